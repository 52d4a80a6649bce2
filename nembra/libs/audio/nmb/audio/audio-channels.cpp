/*
 * Registers the channel position enum with GObject and converts between an array with one position
 * per channel and a 64-bit mask with one bit per position. A zero mask stands for both mono and
 * unpositioned audio, and the channel count tells them apart. A mask keeps no channel order, so an
 * array survives the trip to a mask and back only when its positions increase.
 */
#include <nmb/audio/audio-channels.h>

namespace {

#define P(name, nick)                                                                                                  \
  {                                                                                                                    \
    NMB_AUDIO_CHANNEL_POSITION_##name, "NMB_AUDIO_CHANNEL_POSITION_" #name, nick                                       \
  }

// The closing row is recognised by its null nick, because value 0 is FRONT_LEFT.
const GEnumValue position_values[] = {
    P (NONE, "none"),
    P (MONO, "mono"),
    P (INVALID, "invalid"),
    P (FRONT_LEFT, "front-left"),
    P (FRONT_RIGHT, "front-right"),
    P (FRONT_CENTER, "front-center"),
    P (LFE1, "lfe1"),
    P (REAR_LEFT, "rear-left"),
    P (REAR_RIGHT, "rear-right"),
    P (FRONT_LEFT_OF_CENTER, "front-left-of-center"),
    P (FRONT_RIGHT_OF_CENTER, "front-right-of-center"),
    P (REAR_CENTER, "rear-center"),
    P (LFE2, "lfe2"),
    P (SIDE_LEFT, "side-left"),
    P (SIDE_RIGHT, "side-right"),
    P (TOP_FRONT_LEFT, "top-front-left"),
    P (TOP_FRONT_RIGHT, "top-front-right"),
    P (TOP_FRONT_CENTER, "top-front-center"),
    P (TOP_CENTER, "top-center"),
    P (TOP_REAR_LEFT, "top-rear-left"),
    P (TOP_REAR_RIGHT, "top-rear-right"),
    P (TOP_SIDE_LEFT, "top-side-left"),
    P (TOP_SIDE_RIGHT, "top-side-right"),
    P (TOP_REAR_CENTER, "top-rear-center"),
    P (BOTTOM_FRONT_CENTER, "bottom-front-center"),
    P (BOTTOM_FRONT_LEFT, "bottom-front-left"),
    P (BOTTOM_FRONT_RIGHT, "bottom-front-right"),
    P (WIDE_LEFT, "wide-left"),
    P (WIDE_RIGHT, "wide-right"),
    P (SURROUND_LEFT, "surround-left"),
    P (SURROUND_RIGHT, "surround-right"),
    {0, nullptr, nullptr},
};

#undef P

// This is 27, the highest bit either conversion accepts. It must move along with the enum when a
// position is added after SURROUND_RIGHT.
constexpr gint last_position = NMB_AUDIO_CHANNEL_POSITION_SURROUND_RIGHT;

} // namespace

extern "C" {

GType nmb_audio_channel_position_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_enum_register_static ("NmbAudioChannelPosition", position_values));
  return (GType)type_id;
}

const gchar *nmb_audio_channel_position_to_string (NmbAudioChannelPosition position)
{
  for (const GEnumValue *v = position_values; v->value_nick; v++)
    if (v->value == position)
      return v->value_nick;
  return nullptr;
}

gboolean nmb_audio_channel_positions_to_mask (const NmbAudioChannelPosition *position, gint channels,
                                              gboolean force_order, guint64 *channel_mask)
{
  g_return_val_if_fail (position != nullptr && channel_mask != nullptr, FALSE);
  if (channels <= 0 || channels > NMB_AUDIO_MAX_CHANNELS)
    return FALSE;
  if (channels == 1 && position[0] == NMB_AUDIO_CHANNEL_POSITION_MONO) {
    *channel_mask = 0;
    return TRUE;
  }
  // NONE is all or nothing: if the first channel has no position, a single positioned channel
  // after it makes the array invalid.
  if (position[0] == NMB_AUDIO_CHANNEL_POSITION_NONE) {
    for (gint i = 0; i < channels; i++)
      if (position[i] != NMB_AUDIO_CHANNEL_POSITION_NONE)
        return FALSE;
    *channel_mask = 0;
    return TRUE;
  }
  guint64 mask = 0;
  gint previous = -1;
  for (gint i = 0; i < channels; i++) {
    gint p = position[i];
    // The special values are negative, so MONO or NONE among real positions stops here, before it
    // could become a negative shift count.
    if (p < 0 || p > last_position)
      return FALSE;
    if (mask & (G_GUINT64_CONSTANT (1) << p))
      return FALSE;
    // FRONT_RIGHT, FRONT_LEFT gives p = 0 after previous = 1 and is refused under force_order.
    // Without it the same array yields mask 0x3.
    if (force_order && p <= previous)
      return FALSE;
    previous = p;
    mask |= G_GUINT64_CONSTANT (1) << p;
  }
  *channel_mask = mask;
  return TRUE;
}

gboolean nmb_audio_channel_positions_from_mask (gint channels, guint64 channel_mask, NmbAudioChannelPosition *position)
{
  g_return_val_if_fail (position != nullptr, FALSE);
  if (channels <= 0 || channels > NMB_AUDIO_MAX_CHANNELS)
    return FALSE;
  if (channel_mask == 0) {
    if (channels == 1) {
      position[0] = NMB_AUDIO_CHANNEL_POSITION_MONO;
      return TRUE;
    }
    for (gint i = 0; i < channels; i++)
      position[i] = NMB_AUDIO_CHANNEL_POSITION_NONE;
    return TRUE;
  }
  gint n = 0;
  for (gint bit = 0; bit < 64; bit++) {
    if (!(channel_mask & (G_GUINT64_CONSTANT (1) << bit)))
      continue;
    // The count check keeps writes inside the caller's array. With channels = 2 and mask 0x7, bits
    // 0 and 1 are stored and bit 2 returns FALSE, so position may be partly written on failure.
    if (bit > last_position || n >= channels)
      return FALSE;
    position[n++] = (NmbAudioChannelPosition)bit;
  }
  // Too few bits fail here: mask 0x1 for two channels ends with n = 1.
  return n == channels;
}

guint64 nmb_audio_channel_get_fallback_mask (gint channels)
{
  // One channel needs no bits, since nmb_audio_channel_positions_from_mask turns a zero mask into
  // MONO for a count of one and into NONE for larger counts.
  if (channels == 2)
    return (G_GUINT64_CONSTANT (1) << NMB_AUDIO_CHANNEL_POSITION_FRONT_LEFT) |
           (G_GUINT64_CONSTANT (1) << NMB_AUDIO_CHANNEL_POSITION_FRONT_RIGHT);
  return 0;
}

} // extern "C"
