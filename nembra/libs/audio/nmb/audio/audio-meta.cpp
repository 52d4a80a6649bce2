/*
 * Attaches an audio description to a buffer and carries it along when the buffer is copied. Adding
 * one first validates the info and, for non-interleaved audio, that the planes lie inside the
 * buffer without overlapping; only then is the meta created, so a refusal leaves the buffer
 * unchanged. Plane offsets sit in a small array inside the meta or, for more channels, in heap
 * memory that the free callback releases.
 */
#include <nmb/audio/audio-meta.h>

#include <algorithm>
#include <vector>

namespace {

gboolean audio_meta_init (NmbMeta *meta, gpointer, NmbBuffer *)
{
  auto *ameta = (NmbAudioMeta *)meta;
  nmb_audio_info_init (&ameta->info);
  ameta->samples = 0;
  // A null pointer here is what interleaved audio keeps, and what the free callback accepts.
  ameta->offsets = nullptr;
  return TRUE;
}

void audio_meta_free (NmbMeta *meta, NmbBuffer *)
{
  auto *ameta = (NmbAudioMeta *)meta;
  // The inline array is part of the meta itself, so only a separate allocation may go to g_free.
  if (ameta->offsets && ameta->offsets != ameta->priv_offsets_arr)
    g_free (ameta->offsets);
  ameta->offsets = nullptr;
}

gboolean audio_meta_transform (NmbBuffer *dest, NmbMeta *meta, NmbBuffer *buffer, GQuark type, gpointer data)
{
  if (!NMB_META_TRANSFORM_IS_COPY (type))
    return FALSE;
  auto *copy = (NmbMetaTransformCopy *)data;
  /* A region of the buffer no longer holds whole planes. */
  if (copy && copy->region && (copy->offset != 0 || copy->size != nmb_buffer_get_size (buffer)))
    return TRUE;
  auto *src = (NmbAudioMeta *)meta;
  // Adding through the public function gives dest its own offsets and checks the planes against
  // the size of dest.
  return nmb_buffer_add_audio_meta (dest, &src->info, src->samples, src->offsets) != nullptr;
}

} // namespace

extern "C" {

GType nmb_audio_meta_api_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const gchar *tags[] = {NMB_META_TAG_AUDIO_STR, "channels", "rate", nullptr};
    g_once_init_leave (&type_id, nmb_meta_api_type_register ("NmbAudioMetaAPI", tags));
  }
  return (GType)type_id;
}

const NmbMetaInfo *nmb_audio_meta_get_info (void)
{
  static const NmbMetaInfo *info = nullptr;
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    // The pointer is stored before the once flag is released, so a thread that skips the block
    // sees it set.
    info = nmb_meta_register (NMB_AUDIO_META_API_TYPE, "NmbAudioMeta", sizeof (NmbAudioMeta), audio_meta_init,
                              audio_meta_free, audio_meta_transform);
    g_once_init_leave (&once, 1);
  }
  return info;
}

NmbAudioMeta *nmb_buffer_add_audio_meta (NmbBuffer *buffer, const NmbAudioInfo *info, gsize samples,
                                         const gsize *offsets)
{
  g_return_val_if_fail (buffer != nullptr && info != nullptr, nullptr);
  if (!info->finfo || info->finfo->width <= 0 || info->channels <= 0 || info->channels > NMB_AUDIO_MAX_CHANNELS)
    return nullptr;
  bool planar = info->layout == NMB_AUDIO_LAYOUT_NON_INTERLEAVED;
  if (offsets && !planar)
    return nullptr;

  std::vector<gsize> planes;
  if (planar) {
    gsize plane_size = samples * (gsize)(info->finfo->width / 8);
    gsize buffer_size = nmb_buffer_get_size (buffer);
    for (gint c = 0; c < info->channels; c++)
      planes.push_back (offsets ? offsets[c] : (gsize)c * plane_size);
    // Sorted in a copy, because planes must stay in channel order. Offsets {200, 0} are valid if
    // the planes do not overlap.
    std::vector<gsize> sorted = planes;
    std::sort (sorted.begin (), sorted.end ());
    for (size_t i = 0; i < sorted.size (); i++) {
      // Subtracting avoids a wrapping sum. With 200-byte planes at 0 and 200, a 400-byte buffer
      // passes, while 399 bytes leave only 199 for the second.
      if (sorted[i] > buffer_size || plane_size > buffer_size - sorted[i])
        return nullptr;
      if (i + 1 < sorted.size () && sorted[i] + plane_size > sorted[i + 1])
        return nullptr;
    }
  }

  auto *meta = (NmbAudioMeta *)nmb_buffer_add_meta (buffer, nmb_audio_meta_get_info (), nullptr);
  if (!meta)
    return nullptr;
  meta->info = *info;
  meta->samples = samples;
  if (planar) {
    // Up to 8 channels use the inline array and need no allocation.
    meta->offsets = planes.size () <= G_N_ELEMENTS (meta->priv_offsets_arr) ? meta->priv_offsets_arr
                                                                            : g_new (gsize, planes.size ());
    std::copy (planes.begin (), planes.end (), meta->offsets);
  }
  return meta;
}

} // extern "C"
