/*
 * Builds the two pads of a codec element and registers abstract element types for codec bases. The
 * class passed in is searched for pad templates, so a subclass's own templates shape its pads.
 * Both pads have their functions before the element receives them, so no pad is ever added half
 * set up.
 */
#include <nmb/video/codec-element.h>

namespace nmb::video {

namespace {

NmbPad *make_pad (NmbElementClass *klass, const char *name, NmbPadDirection direction)
{
  NmbPadTemplate *templ = nmb_element_class_get_pad_template (klass, name);
  // `direction` counts only without a template; otherwise the template brings its own.
  return templ ? nmb_pad_new_from_template (templ, name) : nmb_pad_new (name, direction);
}

} // namespace

void make_codec_pads (NmbElement *element, gpointer g_class, const CodecPadFunctions &functions, NmbPad **sinkpad,
                      NmbPad **srcpad)
{
  auto *eclass = NMB_ELEMENT_CLASS (g_class);
  *sinkpad = make_pad (eclass, "sink", NMB_PAD_SINK);
  *srcpad = make_pad (eclass, "src", NMB_PAD_SRC);
  nmb_pad_set_chain_function_full (*sinkpad, functions.chain, nullptr, nullptr);
  nmb_pad_set_event_function_full (*sinkpad, functions.sink_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (*sinkpad, functions.sink_query, nullptr, nullptr);
  nmb_pad_set_event_function_full (*srcpad, functions.src_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (*srcpad, functions.src_query, nullptr, nullptr);
  nmb_pad_use_fixed_caps (*srcpad);
  nmb_element_add_pad (element, *sinkpad);
  nmb_element_add_pad (element, *srcpad);
}

GType register_codec_type (const gchar *name, guint class_size, GClassInitFunc class_init, guint instance_size,
                           GInstanceInitFunc instance_init)
{
  // The fields are positional, and both sizes must fit in 16 bits, at most 65535.
  const GTypeInfo info = {
      (guint16)class_size,    nullptr, nullptr,       class_init, nullptr, nullptr,
      (guint16)instance_size, 0,       instance_init, nullptr,
  };
  return g_type_register_static (NMB_TYPE_ELEMENT, name, &info, G_TYPE_FLAG_ABSTRACT);
}

} // namespace nmb::video
