/*
 * Supplies the caps, codec state and meta handling that codec elements have in common. The caps
 * part combines what downstream accepts with the sink template, and the state part turns input
 * caps into a new codec state. The meta part copies selected metas between buffers, with a tag
 * test that can serve as the selection.
 */
#include <nmb/video/video-codec-helpers.h>

#include <nmb/structure.h>

#include <cstring>
#include <vector>

namespace nmb::video {

namespace {

constexpr const char *proxied_fields[] = {"width", "height", "framerate", "pixel-aspect-ratio"};

} // namespace

NmbCaps *proxy_sink_caps (NmbPad *sinkpad, NmbPad *srcpad, NmbCaps *caps, NmbCaps *filter)
{
  nmb::CapsRef templ (caps ? nmb_caps_ref (caps) : nmb_pad_get_pad_template_caps (sinkpad));
  nmb::CapsRef srctempl (nmb_pad_get_pad_template_caps (srcpad));
  nmb::CapsRef allowed (nmb_pad_peer_query_caps (srcpad, srctempl.get ()));

  nmb::CapsRef result;
  if (!allowed || nmb_caps_is_any (allowed.get ())) {
    result = templ;
  } else if (nmb_caps_is_empty (allowed.get ())) {
    result = nmb::CapsRef (nmb_caps_new_empty ());
  } else {
    nmb::CapsRef proxied (nmb_caps_new_empty ());
    // Each template structure is paired with each downstream one: 2 and 3 of them give 6
    // candidates.
    for (guint i = 0; i < nmb_caps_get_size (templ.get ()); i++) {
      const NmbStructure *ts = nmb_caps_get_structure (templ.get (), i);
      for (guint j = 0; j < nmb_caps_get_size (allowed.get ()); j++) {
        const NmbStructure *as = nmb_caps_get_structure (allowed.get (), j);
        // Starting from the template's structure keeps the name and the remaining fields of the
        // codec's input; a proxied field that downstream leaves out keeps the template's value.
        NmbStructure *s = nmb_structure_copy (ts);
        for (const char *field : proxied_fields) {
          if (const GValue *v = nmb_structure_get_value (as, field))
            nmb_structure_set_value (s, field, v);
        }
        nmb_caps_append_structure (proxied.get (), s);
      }
    }
    /* The template's own limits still hold on the proxied fields. */
    result = nmb::CapsRef (nmb_caps_intersect (proxied.get (), templ.get ()));
  }
  if (filter)
    result = nmb::CapsRef (nmb_caps_intersect (filter, result.get ()));
  return result.release ();
}

NmbVideoCodecState *codec_state_from_caps (NmbCaps *caps)
{
  NmbVideoCodecState *state = _nmb_video_codec_state_new ();
  // Caps that do not parse as video still yield a state, with its info set to initial values.
  if (!nmb_video_info_from_caps (&state->info, caps))
    nmb_video_info_init (&state->info);
  state->caps = nmb_caps_ref (caps);
  if (nmb_caps_get_size (caps) > 0) {
    const GValue *v = nmb_structure_get_value (nmb_caps_get_structure (caps, 0), "codec_data");
    // The type is checked before unboxing, and the state takes its own reference to the buffer.
    if (v && G_VALUE_HOLDS (v, NMB_TYPE_BUFFER))
      state->codec_data = nmb_buffer_ref (static_cast<NmbBuffer *> (g_value_get_boxed (v)));
  }
  return state;
}

void copy_metas (NmbBuffer *from, NmbBuffer *to, const std::function<bool (NmbMeta *)> &keep)
{
  // The walk over the list ends before any callback or transform runs, so neither can disturb the
  // iteration.
  std::vector<NmbMeta *> metas;
  gpointer iter = nullptr;
  while (NmbMeta *meta = nmb_buffer_iterate_meta (from, &iter))
    metas.push_back (meta);
  for (NmbMeta *meta : metas) {
    // A meta without a transform cannot be copied, so it is skipped without asking keep.
    if (!meta->info->transform_func || !keep (meta))
      continue;
    NmbMetaTransformCopy copy{FALSE, 0, (gsize)-1};
    meta->info->transform_func (to, meta, from, _nmb_meta_transform_copy, &copy);
  }
}

bool meta_has_only_tag (NmbMeta *meta, const char *allowed_tag)
{
  const gchar *const *tags = nmb_meta_api_type_get_tags (meta->info->api);
  if (!tags)
    return true;
  for (; *tags; tags++) {
    // One foreign tag is enough to refuse: with "a" allowed, the tags "a" and "b" give false. A
    // null allowed_tag refuses any tag.
    if (!allowed_tag || std::strcmp (*tags, allowed_tag) != 0)
      return false;
  }
  return true;
}

} // namespace nmb::video
