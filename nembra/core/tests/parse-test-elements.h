// Small elements for the parse-launch and dot-dump tests: only pads and properties, no data.
//   ptsrc   (always "src"; int "num", string "label", string "password", element "peer")
//   ptsink  (always "sink")
//   ptfilter(always "sink" and "src")
//   pttee   (always "sink", request "src_%u")
//   ptdemux (always "sink", sometimes "src_%u"; pt_demux_add_pad adds one)
#pragma once

#include <nmb/element.h>
#include <nmb/elementfactory.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>
#include <nmb/plugin.h>

#include <string>

namespace pt {

// Instance data shared by the five test types, whichever pads they have. GObject zero-fills it, so
// strings and peer start as NULL and numbers at 0. The strings and the peer reference are owned
// here and released in finalize.
struct Element {
  NmbElement parent;
  gint num;
  gchar *label;
  gchar *password;
  NmbElement *peer; /* an element-typed property, as a player's sink properties */
  // Number for the next numbered pad. request_new_pad and demux_add_pad both take from it, so an
  // element's names run src_0, src_1, src_2.
  guint next_pad;
};

struct ElementClass {
  NmbElementClass parent_class;
};

// One row of the table that drives registration: plugin_init takes the names from it, and
// class_init turns the booleans into pad templates and, for request_src, a request handler.
struct Spec {
  const char *factory;
  const char *type_name;
  bool src, sink, request_src, sometimes_src;
};

inline const Spec specs[] = {
    {"ptsrc", "PtSrc", true, false, false, false},      {"ptsink", "PtSink", false, true, false, false},
    {"ptfilter", "PtFilter", true, true, false, false}, {"pttee", "PtTee", false, true, true, false},
    {"ptdemux", "PtDemux", false, true, false, true},
};

inline NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
inline NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
inline NmbStaticPadTemplate request_template = NMB_STATIC_PAD_TEMPLATE ("src_%u", NMB_PAD_SRC, NMB_PAD_REQUEST, "ANY");
inline NmbStaticPadTemplate sometimes_template =
    NMB_STATIC_PAD_TEMPLATE ("src_%u", NMB_PAD_SRC, NMB_PAD_SOMETIMES, "ANY");

// Ids start at 1 because GObject reserves property id 0.
enum { PROP_NUM = 1, PROP_LABEL, PROP_PASSWORD, PROP_PEER };

inline void set_property (GObject *object, guint id, const GValue *value, GParamSpec *)
{
  auto *self = reinterpret_cast<Element *> (object);
  if (id == PROP_NUM)
    self->num = g_value_get_int (value);
  else if (id == PROP_LABEL)
    g_free (std::exchange (self->label, g_value_dup_string (value)));
  else if (id == PROP_PASSWORD)
    g_free (std::exchange (self->password, g_value_dup_string (value)));
  else if (id == PROP_PEER) {
    // The value only lends the object, so the element takes its own reference, sinking a floating
    // one. This comes before the old reference is dropped, since setting the same peer again could
    // otherwise free it in between.
    auto *peer = static_cast<NmbElement *> (g_value_get_object (value));
    if (peer)
      g_object_ref_sink (peer);
    if (self->peer)
      g_object_unref (self->peer);
    self->peer = peer;
  }
}

inline void get_property (GObject *object, guint id, GValue *value, GParamSpec *)
{
  auto *self = reinterpret_cast<Element *> (object);
  if (id == PROP_NUM)
    g_value_set_int (value, self->num);
  else if (id == PROP_LABEL)
    g_value_set_string (value, self->label);
  else if (id == PROP_PASSWORD)
    g_value_set_string (value, self->password);
  else if (id == PROP_PEER)
    g_value_set_object (value, self->peer);
}

inline void finalize (GObject *object)
{
  auto *self = reinterpret_cast<Element *> (object);
  g_free (self->label);
  g_free (self->password);
  if (self->peer)
    g_object_unref (self->peer);
  // These types are registered by hand with no stored parent class, so the chain-up peeks at the
  // class of NmbElement. That class is loaded while an instance of a subclass exists.
  G_OBJECT_CLASS (g_type_class_peek (NMB_TYPE_ELEMENT))->finalize (object);
}

// Ignores the requested name and caps and numbers the pads itself: the first two requests on a
// pttee give src_0 and src_1.
inline NmbPad *request_new_pad (NmbElement *element, NmbPadTemplate *templ, const gchar *, const NmbCaps *)
{
  auto *self = reinterpret_cast<Element *> (element);
  std::string name = "src_" + std::to_string (self->next_pad++);
  NmbPad *pad = nmb_pad_new_from_template (templ, name.c_str ());
  nmb_element_add_pad (element, pad);
  return pad;
}

// Serves all five types: data is the type's row in specs, set as class_data by plugin_init.
inline void class_init (gpointer g_class, gpointer data)
{
  auto *spec = static_cast<const Spec *> (data);
  auto *object_class = G_OBJECT_CLASS (g_class);
  auto *element_class = NMB_ELEMENT_CLASS (g_class);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // With this range GObject stops a value such as 150 before set_property sees it, so num needs no
  // check there.
  g_object_class_install_property (object_class, PROP_NUM,
                                   g_param_spec_int ("num", "Num", "A number", -100, 100, 0, flags));
  g_object_class_install_property (object_class, PROP_LABEL,
                                   g_param_spec_string ("label", "Label", "A text", nullptr, flags));
  g_object_class_install_property (object_class, PROP_PASSWORD,
                                   g_param_spec_string ("password", "Password", "A secret", nullptr, flags));
  g_object_class_install_property (object_class, PROP_PEER,
                                   g_param_spec_object ("peer", "Peer", "Another element", NMB_TYPE_ELEMENT, flags));
  nmb_element_class_set_metadata (element_class, spec->type_name, "Testing", "Parse test element", "The team");
  if (spec->src)
    nmb_element_class_add_static_pad_template (element_class, &src_template);
  if (spec->sink)
    nmb_element_class_add_static_pad_template (element_class, &sink_template);
  if (spec->request_src) {
    nmb_element_class_add_static_pad_template (element_class, &request_template);
    element_class->request_new_pad = request_new_pad;
  }
  if (spec->sometimes_src)
    nmb_element_class_add_static_pad_template (element_class, &sometimes_template);
}

// Creates the always pads by looking up the two fixed names in the class: ptfilter gets sink and
// src, pttee just sink. The src_%u templates are left to request_new_pad and demux_add_pad.
inline void instance_init (GTypeInstance *instance, gpointer g_class)
{
  auto *element = NMB_ELEMENT (instance);
  NmbElementClass *klass = NMB_ELEMENT_CLASS (g_class);
  for (const char *name : {"sink", "src"}) {
    NmbPadTemplate *templ = nmb_element_class_get_pad_template (klass, name);
    if (templ && templ->presence == NMB_PAD_ALWAYS)
      nmb_element_add_pad (element, nmb_pad_new_from_template (templ, name));
  }
}

// A demuxer's stream appearing: a new sometimes pad.
inline NmbPad *demux_add_pad (NmbElement *demux)
{
  auto *self = reinterpret_cast<Element *> (demux);
  std::string name = "src_" + std::to_string (self->next_pad++);
  NmbPad *pad = nmb_pad_new_from_static_template (&sometimes_template, name.c_str ());
  // Activated before it is added, so the pad is already usable when it appears on a demuxer that
  // may be running.
  nmb_pad_set_active (pad, TRUE);
  nmb_element_add_pad (demux, pad);
  return pad;
}

inline gboolean plugin_init (NmbPlugin *plugin)
{
  for (const auto &spec : specs) {
    // A registered type name stays taken, so a second run reuses the type found here; GObject
    // refuses to register the same name twice.
    GType type = g_type_from_name (spec.type_name);
    if (!type) {
      GTypeInfo info{};
      info.class_size = sizeof (ElementClass);
      info.class_init = class_init;
      // spec is a reference into the static table, not a loop copy, so this address is still valid
      // when class_init runs at the first use of the class.
      info.class_data = &spec;
      info.instance_size = sizeof (Element);
      info.instance_init = instance_init;
      type = g_type_register_static (NMB_TYPE_ELEMENT, spec.type_name, &info, GTypeFlags (0));
    }
    if (!nmb_element_register (plugin, spec.factory, NMB_RANK_NONE, type))
      return FALSE;
  }
  return TRUE;
}

// Tests have to call this before they create elements by a factory name such as ptsrc; the
// plugin_init passed here does the registering.
inline void register_elements ()
{
  nmb_plugin_register_static (1, 27, "parsetest", "Elements of the parse tests", plugin_init, "1.0", "LGPL",
                              "nembra-tests", "nembra-tests", "https://example.invalid/");
}

} // namespace pt
