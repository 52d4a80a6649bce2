/* Channel positions: where each channel of a stream is meant to be heard. Caps carry them as a
 * "channel-mask" bitmask with bit n for position n, channels in increasing position order. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define NMB_AUDIO_MAX_CHANNELS 64

typedef enum {
  /* Channels without a position (a "channel-mask" of 0, or none given for more than two). */
  NMB_AUDIO_CHANNEL_POSITION_NONE = -3,
  NMB_AUDIO_CHANNEL_POSITION_MONO = -2,
  NMB_AUDIO_CHANNEL_POSITION_INVALID = -1,
  NMB_AUDIO_CHANNEL_POSITION_FRONT_LEFT = 0,
  NMB_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
  NMB_AUDIO_CHANNEL_POSITION_FRONT_CENTER,
  NMB_AUDIO_CHANNEL_POSITION_LFE1,
  NMB_AUDIO_CHANNEL_POSITION_REAR_LEFT,
  NMB_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
  NMB_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
  NMB_AUDIO_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
  NMB_AUDIO_CHANNEL_POSITION_REAR_CENTER,
  NMB_AUDIO_CHANNEL_POSITION_LFE2,
  NMB_AUDIO_CHANNEL_POSITION_SIDE_LEFT,
  NMB_AUDIO_CHANNEL_POSITION_SIDE_RIGHT,
  NMB_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT,
  NMB_AUDIO_CHANNEL_POSITION_TOP_FRONT_RIGHT,
  NMB_AUDIO_CHANNEL_POSITION_TOP_FRONT_CENTER,
  NMB_AUDIO_CHANNEL_POSITION_TOP_CENTER,
  NMB_AUDIO_CHANNEL_POSITION_TOP_REAR_LEFT,
  NMB_AUDIO_CHANNEL_POSITION_TOP_REAR_RIGHT,
  NMB_AUDIO_CHANNEL_POSITION_TOP_SIDE_LEFT,
  NMB_AUDIO_CHANNEL_POSITION_TOP_SIDE_RIGHT,
  NMB_AUDIO_CHANNEL_POSITION_TOP_REAR_CENTER,
  NMB_AUDIO_CHANNEL_POSITION_BOTTOM_FRONT_CENTER,
  NMB_AUDIO_CHANNEL_POSITION_BOTTOM_FRONT_LEFT,
  NMB_AUDIO_CHANNEL_POSITION_BOTTOM_FRONT_RIGHT,
  NMB_AUDIO_CHANNEL_POSITION_WIDE_LEFT,
  NMB_AUDIO_CHANNEL_POSITION_WIDE_RIGHT,
  NMB_AUDIO_CHANNEL_POSITION_SURROUND_LEFT,
  NMB_AUDIO_CHANNEL_POSITION_SURROUND_RIGHT,
} NmbAudioChannelPosition;

/* Enum "NmbAudioChannelPosition"; nicks are the lower-case names with dashes ("front-left",
 * "lfe1", "mono", "none", "invalid"). */
#define NMB_TYPE_AUDIO_CHANNEL_POSITION (nmb_audio_channel_position_get_type ())
GType nmb_audio_channel_position_get_type (void);
/* Static nick, or NULL for a value outside the enum. */
const gchar *nmb_audio_channel_position_to_string (NmbAudioChannelPosition position);

/* The mask of real positions; FALSE when a position repeats or is not a real one (MONO and NONE
 * give FALSE unless they are the only channel or, for NONE, every channel). */
gboolean nmb_audio_channel_positions_to_mask (const NmbAudioChannelPosition *position, gint channels,
                                              gboolean force_order, guint64 *channel_mask);
/* Positions in increasing bit order; FALSE when the mask does not have exactly channels bits. A
 * zero mask gives NONE for every channel (MONO for one channel). */
gboolean nmb_audio_channel_positions_from_mask (gint channels, guint64 channel_mask, NmbAudioChannelPosition *position);
/* The usual mask for a channel count without one (mono, stereo); 0 for other counts. */
guint64 nmb_audio_channel_get_fallback_mask (gint channels);

G_END_DECLS
