/* Choosing element factories by kind, rank and caps: what autoplugging elements ask the registry. */
#include <nmb/element.h>
#include <nmb/elementfactory.h>
#include <nmb/padtemplate.h>
#include <nmb/registry.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Links each element kind bit to the klass word that nmb_element_factory_list_is_type looks for. A
// new single kind bit needs a row here, or asking for it alone matches nothing.
const std::pair<NmbElementFactoryListType, const char *> kind_words[] = {
    {NMB_ELEMENT_FACTORY_TYPE_DECODER, "Decoder"},
    {NMB_ELEMENT_FACTORY_TYPE_ENCODER, "Encoder"},
    {NMB_ELEMENT_FACTORY_TYPE_SINK, "Sink"},
    {NMB_ELEMENT_FACTORY_TYPE_SRC, "Source"},
    {NMB_ELEMENT_FACTORY_TYPE_MUXER, "Muxer"},
    {NMB_ELEMENT_FACTORY_TYPE_DEMUXER, "Demuxer"},
    {NMB_ELEMENT_FACTORY_TYPE_PARSER, "Parser"},
    {NMB_ELEMENT_FACTORY_TYPE_PAYLOADER, "Payloader"},
    {NMB_ELEMENT_FACTORY_TYPE_DEPAYLOADER, "Depayloader"},
    {NMB_ELEMENT_FACTORY_TYPE_FORMATTER, "Formatter"},
    {NMB_ELEMENT_FACTORY_TYPE_DECRYPTOR, "Decryptor"},
    {NMB_ELEMENT_FACTORY_TYPE_ENCRYPTOR, "Encryptor"},
    {NMB_ELEMENT_FACTORY_TYPE_HARDWARE, "Hardware"},
};
// Kept apart from the kinds because the two groups are combined with AND, while rows within a
// group are combined with OR.
const std::pair<NmbElementFactoryListType, const char *> media_words[] = {
    {NMB_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, "Video"},       {NMB_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO, "Audio"},
    {NMB_ELEMENT_FACTORY_TYPE_MEDIA_IMAGE, "Image"},       {NMB_ELEMENT_FACTORY_TYPE_MEDIA_SUBTITLE, "Subtitle"},
    {NMB_ELEMENT_FACTORY_TYPE_MEDIA_METADATA, "Metadata"},
};

/* The class of the factory's type, referenced while the object lives. */
class FactoryClass {
public:
  // An invalid or non-element type leaves klass_ null, which templates() turns into an empty list,
  // so callers need no check of their own.
  explicit FactoryClass (NmbElementFactory *factory)
  {
    GType type = nmb_element_factory_get_element_type (factory);
    if (type != G_TYPE_INVALID && g_type_is_a (type, NMB_TYPE_ELEMENT))
      klass_ = static_cast<NmbElementClass *> (g_type_class_ref (type));
  }
  ~FactoryClass ()
  {
    if (klass_)
      g_type_class_unref (klass_);
  }
  // A copy would release the same class reference a second time in its destructor.
  FactoryClass (const FactoryClass &) = delete;
  FactoryClass &operator= (const FactoryClass &) = delete;
  GList *templates () const { return klass_ ? nmb_element_class_get_pad_template_list (klass_) : nullptr; }

private:
  NmbElementClass *klass_ = nullptr;
};

// In the "all" case the caps must be a subset of the template's, so the argument order matters. If
// the caps allow widths 1 to 100 and the template 1 to 50, "any" is true because they overlap, but
// "all" is false; widths 10 to 20 pass both.
bool template_takes (NmbPadTemplate *templ, const NmbCaps *caps, bool all)
{
  NmbCaps *tcaps = nmb_pad_template_get_caps (templ);
  // A template without caps takes nothing, unlike one with ANY caps, which takes everything.
  if (!tcaps)
    return false;
  bool takes =
      nmb_caps_is_any (tcaps) || (all ? nmb_caps_is_subset (caps, tcaps) : nmb_caps_can_intersect (tcaps, caps));
  nmb_caps_unref (tcaps);
  return takes;
}

// Shared by the four caps queries and the list filter. For "all", a single template must cover the
// caps alone: two templates that each cover half do not add up to a match.
bool can_take (NmbElementFactory *factory, const NmbCaps *caps, NmbPadDirection direction, bool all)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), FALSE);
  g_return_val_if_fail (caps != nullptr, FALSE);
  // Must stay in scope for the whole loop, as it keeps the class that owns the templates
  // referenced; each return releases it.
  FactoryClass klass (factory);
  for (GList *l = klass.templates (); l; l = l->next) {
    auto *templ = static_cast<NmbPadTemplate *> (l->data);
    if (NMB_PAD_TEMPLATE_DIRECTION (templ) == direction && template_takes (templ, caps, all))
      return true;
  }
  return false;
}

} // namespace

const GList *nmb_element_factory_get_pad_templates (NmbElementFactory *factory)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), nullptr);
  /* Element classes stay alive once made (types are static), so the list outlives the reference. */
  FactoryClass klass (factory);
  return klass.templates ();
}

guint nmb_element_factory_get_num_pad_templates (NmbElementFactory *factory)
{
  // A NULL list has length 0, so a factory without templates gives 0. The cast is there because
  // g_list_length takes a non-const list; nothing is changed.
  return g_list_length (const_cast<GList *> (nmb_element_factory_get_pad_templates (factory)));
}

// In these four wrappers the direction is that of the factory's own pad: the sink variants ask
// what it can accept, the src variants what it can put out.
gboolean nmb_element_factory_can_sink_any_caps (NmbElementFactory *factory, const NmbCaps *caps)
{
  return can_take (factory, caps, NMB_PAD_SINK, false);
}
gboolean nmb_element_factory_can_src_any_caps (NmbElementFactory *factory, const NmbCaps *caps)
{
  return can_take (factory, caps, NMB_PAD_SRC, false);
}
gboolean nmb_element_factory_can_sink_all_caps (NmbElementFactory *factory, const NmbCaps *caps)
{
  return can_take (factory, caps, NMB_PAD_SINK, true);
}
gboolean nmb_element_factory_can_src_all_caps (NmbElementFactory *factory, const NmbCaps *caps)
{
  return can_take (factory, caps, NMB_PAD_SRC, true);
}

// Needs both a kind match and a media match. For klass "Codec/Decoder/Video", DECODER with
// MEDIA_VIDEO gives TRUE and DECODER with MEDIA_AUDIO gives FALSE. MEDIA_VIDEO alone also gives
// FALSE, as no kind was asked for. A factory without klass metadata is of no type.
gboolean nmb_element_factory_list_is_type (NmbElementFactory *factory, NmbElementFactoryListType type)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), FALSE);
  const gchar *klass = nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_KLASS);
  if (!klass)
    return FALSE;
  gchar **words = g_strsplit (klass, "/", -1);
  // Captures only the pointer, so it must not be called once the words are freed below.
  auto has = [words] (const char *word) { return g_strv_contains (const_cast<const gchar *const *> (words), word); };
  bool kind = (type & NMB_ELEMENT_FACTORY_TYPE_ANY) == NMB_ELEMENT_FACTORY_TYPE_ANY;
  // One match is enough: DECODER with HARDWARE also accepts a decoder that has no "Hardware" word.
  for (const auto &[bit, word] : kind_words)
    kind = kind || ((type & bit) && has (word));
  // With DECODER alone no media bit is set, so this starts out true and the media words do not
  // matter.
  bool media = (type & NMB_ELEMENT_FACTORY_TYPE_MEDIA_ANY) == 0;
  for (const auto &[bit, word] : media_words)
    media = media || ((type & bit) && has (word));
  g_strfreev (words);
  return kind && media;
}

GList *nmb_element_factory_list_get_elements (NmbElementFactoryListType type, guint minrank)
{
  std::vector<NmbElementFactory *> kept;
  GList *all = nmb_registry_get_feature_list (nmb_registry_get (), NMB_TYPE_ELEMENT_FACTORY);
  for (GList *l = all; l; l = l->next) {
    auto *factory = NMB_ELEMENT_FACTORY (l->data);
    // The rank test is inclusive and comes first, which spares the string splitting for factories
    // ranked too low.
    if (nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (factory)) >= minrank &&
        nmb_element_factory_list_is_type (factory, type))
      kept.push_back (NMB_ELEMENT_FACTORY (g_object_ref (factory)));
  }
  // The kept factories hold their own references by now, so they survive the release of the
  // registry's list.
  nmb_plugin_feature_list_free (all);
  // Ranks are compared rather than subtracted, since they are unsigned and a difference would
  // wrap. Factories "b" at 256, "c" at 128 and "a" at 256 come out as a, b, c.
  std::stable_sort (kept.begin (), kept.end (), [] (NmbElementFactory *a, NmbElementFactory *b) {
    guint ra = nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (a));
    guint rb = nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (b));
    if (ra != rb)
      return ra > rb;
    return g_strcmp0 (nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (a)),
                      nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (b))) < 0;
  });
  GList *out = nullptr;
  // Walking backwards and prepending keeps the sorted order without a search for the list's end at
  // each step. The references in the vector move to the list.
  for (auto it = kept.rbegin (); it != kept.rend (); ++it)
    out = g_list_prepend (out, *it);
  return out;
}

// Leaves the input list and its references alone; a NULL list, or one where nothing matches, gives
// NULL.
GList *nmb_element_factory_list_filter (GList *list, const NmbCaps *caps, NmbPadDirection direction,
                                        gboolean subsetonly)
{
  g_return_val_if_fail (caps != nullptr, nullptr);
  GList *out = nullptr;
  for (GList *l = list; l; l = l->next) {
    auto *factory = NMB_ELEMENT_FACTORY (l->data);
    if (can_take (factory, caps, direction, subsetonly != FALSE))
      out = g_list_prepend (out, g_object_ref (factory));
  }
  // Prepending built the result back to front, so this restores the input order, which keeps a
  // list sorted by rank sorted.
  return g_list_reverse (out);
}
