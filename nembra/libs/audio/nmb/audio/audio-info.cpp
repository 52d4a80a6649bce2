/*
 * Builds, copies, compares and converts the description of one raw audio stream. Both ways of
 * setting it, from explicit values and from caps, go through one helper that checks the values and
 * derives the frame size and the unpositioned flag. Each works on a local copy and assigns it to
 * the caller's struct only on success. Writing caps reverses the reading, with the positions
 * packed into a channel mask. The format pointer refers to the static format table, so plain
 * struct copies are enough.
 */
#include <nmb/audio/audio-info.h>

#include <nmb/value.h>

#include <cstring>
#include <string_view>

namespace {

// nmb_audio_info_to_caps indexes this array by layout value, so the rows must stay in enum order.
const GEnumValue layout_values[] = {
    {NMB_AUDIO_LAYOUT_INTERLEAVED, "NMB_AUDIO_LAYOUT_INTERLEAVED", "interleaved"},
    {NMB_AUDIO_LAYOUT_NON_INTERLEAVED, "NMB_AUDIO_LAYOUT_NON_INTERLEAVED", "non-interleaved"},
    {0, nullptr, nullptr},
};

// Width 0 marks UNKNOWN and ENCODED, and a number outside the table gives a null row; all of these
// count as not raw.
bool is_raw_format (NmbAudioFormat format)
{
  const NmbAudioFormatInfo *finfo = nmb_audio_format_get_info (format);
  return finfo && finfo->width > 0;
}

/* bpf must fit a gint, so channels * bytes per sample is bounded well below that. */
bool fill (NmbAudioInfo *info, NmbAudioFormat format, gint rate, gint channels, NmbAudioLayout layout,
           const NmbAudioChannelPosition *position)
{
  // With at most 64 channels of 8 bytes each, bpf cannot exceed 512.
  if (!is_raw_format (format) || rate <= 0 || channels <= 0 || channels > NMB_AUDIO_MAX_CHANNELS)
    return false;
  info->finfo = nmb_audio_format_get_info (format);
  info->rate = rate;
  info->channels = channels;
  info->layout = layout;
  // Uses storage width rather than depth: two channels of S24_32LE give 2 * (32 / 8) = 8 bytes.
  info->bpf = channels * (info->finfo->width / 8);
  info->flags = NMB_AUDIO_FLAG_NONE;
  if (position) {
    guint64 mask;
    // The mask itself is thrown away. The call only validates the positions, and order is not
    // forced, so right before left is accepted.
    if (!nmb_audio_channel_positions_to_mask (position, channels, FALSE, &mask))
      return false;
    for (gint i = 0; i < channels; i++)
      info->position[i] = position[i];
  } else {
    // The fallback mask always has a matching number of bits or is zero, so this gives MONO for
    // one channel, front left and right for two, and NONE for more.
    nmb_audio_channel_positions_from_mask (channels, nmb_audio_channel_get_fallback_mask (channels), info->position);
  }
  // Looking at the first channel is enough, because NONE is accepted only when every channel has
  // it.
  if (info->position[0] == NMB_AUDIO_CHANNEL_POSITION_NONE)
    info->flags = NMB_AUDIO_FLAG_UNPOSITIONED;
  return true;
}

} // namespace

extern "C" {

GType nmb_audio_layout_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_enum_register_static ("NmbAudioLayout", layout_values));
  return (GType)type_id;
}

GType nmb_audio_flags_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const GFlagsValue values[] = {
        {NMB_AUDIO_FLAG_NONE, "NMB_AUDIO_FLAG_NONE", "none"},
        {NMB_AUDIO_FLAG_UNPOSITIONED, "NMB_AUDIO_FLAG_UNPOSITIONED", "unpositioned"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave (&type_id, g_flags_register_static ("NmbAudioFlags", values));
  }
  return (GType)type_id;
}

GType nmb_audio_info_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_boxed_type_register_static ("NmbAudioInfo", (GBoxedCopyFunc)nmb_audio_info_copy,
                                                               (GBoxedFreeFunc)nmb_audio_info_free));
  return (GType)type_id;
}

NmbAudioInfo *nmb_audio_info_new (void)
{
  auto *info = g_new0 (NmbAudioInfo, 1);
  nmb_audio_info_init (info);
  return info;
}

NmbAudioInfo *nmb_audio_info_new_from_caps (const NmbCaps *caps)
{
  NmbAudioInfo *info = nmb_audio_info_new ();
  // A failed read frees the new info, so the caller owns the result only when it is not null.
  if (!nmb_audio_info_from_caps (info, caps)) {
    nmb_audio_info_free (info);
    return nullptr;
  }
  return info;
}

NmbAudioInfo *nmb_audio_info_copy (const NmbAudioInfo *info)
{
  g_return_val_if_fail (info != nullptr, nullptr);
  // A flat copy suffices: the one pointer inside, finfo, refers to static data.
  return (NmbAudioInfo *)g_memdup2 (info, sizeof (NmbAudioInfo));
}

void nmb_audio_info_free (NmbAudioInfo *info)
{
  g_free (info);
}

void nmb_audio_info_init (NmbAudioInfo *info)
{
  g_return_if_fail (info != nullptr);
  memset (info, 0, sizeof (*info));
  // Points at the UNKNOWN row instead of null, so the accessor macros that go through finfo work
  // on a fresh info.
  info->finfo = nmb_audio_format_get_info (NMB_AUDIO_FORMAT_UNKNOWN);
  // Zeroed memory would read as FRONT_LEFT, which is 0, so unused entries are marked INVALID
  // explicitly.
  for (auto &p : info->position)
    p = NMB_AUDIO_CHANNEL_POSITION_INVALID;
}

gboolean nmb_audio_info_set_format (NmbAudioInfo *info, NmbAudioFormat format, gint rate, gint channels,
                                    const NmbAudioChannelPosition *position)
{
  g_return_val_if_fail (info != nullptr, FALSE);
  // Filling a local first also lets position point into info itself, since info is not written
  // until the positions have been read.
  NmbAudioInfo out;
  nmb_audio_info_init (&out);
  if (!fill (&out, format, rate, channels, NMB_AUDIO_LAYOUT_INTERLEAVED, position)) {
    nmb_audio_info_init (info);
    return FALSE;
  }
  *info = out;
  return TRUE;
}

gboolean nmb_audio_info_from_caps (NmbAudioInfo *info, const NmbCaps *caps)
{
  g_return_val_if_fail (info != nullptr, FALSE);
  if (!caps || nmb_caps_get_size (caps) < 1)
    return FALSE;
  const NmbStructure *s = nmb_caps_get_structure (caps, 0);
  if (!nmb_structure_has_name (s, "audio/x-raw"))
    return FALSE;
  // A null string maps to UNKNOWN, which the raw format check below refuses.
  NmbAudioFormat format = nmb_audio_format_from_string (nmb_structure_get_string (s, "format"));
  gint rate, channels;
  if (!is_raw_format (format) || !nmb_structure_get_int (s, "rate", &rate) ||
      !nmb_structure_get_int (s, "channels", &channels))
    return FALSE;
  NmbAudioLayout layout = NMB_AUDIO_LAYOUT_INTERLEAVED;
  if (nmb_structure_has_field (s, "layout")) {
    const gchar *text = nmb_structure_get_string (s, "layout");
    if (!text)
      return FALSE;
    std::string_view l (text);
    if (l == "non-interleaved")
      layout = NMB_AUDIO_LAYOUT_NON_INTERLEAVED;
    else if (l != "interleaved")
      return FALSE;
  }
  if (channels <= 0 || channels > NMB_AUDIO_MAX_CHANNELS)
    return FALSE;
  // The fallback applies only when the field is absent. An explicit mask of 0 for two channels
  // replaces it and makes them unpositioned.
  guint64 mask = nmb_audio_channel_get_fallback_mask (channels);
  if (const GValue *v = nmb_structure_get_value (s, "channel-mask")) {
    // A plain integer such as channel-mask=3 is refused even though its number would fit.
    if (!NMB_VALUE_HOLDS_BITMASK (v))
      return FALSE;
    mask = nmb_value_get_bitmask (v);
  }
  NmbAudioChannelPosition position[NMB_AUDIO_MAX_CHANNELS];
  if (!nmb_audio_channel_positions_from_mask (channels, mask, position))
    return FALSE;
  NmbAudioInfo out;
  nmb_audio_info_init (&out);
  if (!fill (&out, format, rate, channels, layout, position))
    return FALSE;
  *info = out;
  return TRUE;
}

NmbCaps *nmb_audio_info_to_caps (const NmbAudioInfo *info)
{
  g_return_val_if_fail (info != nullptr && info->finfo != nullptr, nullptr);
  if (!is_raw_format (info->finfo->format) || info->channels <= 0)
    return nullptr;
  NmbStructure *s = nmb_structure_new ("audio/x-raw", "format", G_TYPE_STRING, info->finfo->name, "layout",
                                       G_TYPE_STRING, layout_values[info->layout].value_nick, "rate", G_TYPE_INT,
                                       info->rate, "channels", G_TYPE_INT, info->channels, NULL);
  if (info->channels > 1) {
    guint64 mask = 0;
    // Unpositioned channels keep mask 0, and it is still written: without the field, two channels
    // would be read back as front left and right.
    if (!NMB_AUDIO_INFO_IS_UNPOSITIONED (info) &&
        !nmb_audio_channel_positions_to_mask (info->position, info->channels, FALSE, &mask)) {
      // No caps carry the structure yet, so it has to be freed here.
      nmb_structure_free (s);
      return nullptr;
    }
    nmb::AutoValue v (NMB_TYPE_BITMASK);
    nmb_value_set_bitmask (v.get (), mask);
    nmb_structure_set_value (s, "channel-mask", v.get ());
  }
  return nmb_caps_new_full (s, NULL);
}

gboolean nmb_audio_info_is_equal (const NmbAudioInfo *info, const NmbAudioInfo *other)
{
  g_return_val_if_fail (info != nullptr && other != nullptr, FALSE);
  // Format rows can be compared by pointer because each format has one row in the table.
  if (info->finfo != other->finfo || info->flags != other->flags || info->layout != other->layout ||
      info->rate != other->rate || info->channels != other->channels || info->bpf != other->bpf)
    return FALSE;
  // Entries past the channel count are ignored, as they describe no channel.
  for (gint i = 0; i < info->channels; i++)
    if (info->position[i] != other->position[i])
      return FALSE;
  return TRUE;
}

} // extern "C"
