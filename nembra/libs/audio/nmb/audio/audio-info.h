/* NmbAudioInfo: one raw audio stream (sample format, layout, rate, channels and their positions),
 * read from and written to "audio/x-raw" caps. */
#pragma once

#include <glib-object.h>
#include <nmb/caps.h>
#include <nmb/audio/audio-channels.h>
#include <nmb/audio/audio-format.h>

G_BEGIN_DECLS

/* Enum "NmbAudioLayout", nicks (and caps text) "interleaved" and "non-interleaved". */
typedef enum {
  NMB_AUDIO_LAYOUT_INTERLEAVED = 0,
  NMB_AUDIO_LAYOUT_NON_INTERLEAVED = 1,
} NmbAudioLayout;

/* Flags "NmbAudioFlags": "none" (0), "unpositioned" (1). */
typedef enum {
  NMB_AUDIO_FLAG_NONE = 0,
  /* The channels have no positions (NONE each). */
  NMB_AUDIO_FLAG_UNPOSITIONED = (1 << 0),
} NmbAudioFlags;

#define NMB_TYPE_AUDIO_LAYOUT (nmb_audio_layout_get_type ())
GType nmb_audio_layout_get_type (void);
#define NMB_TYPE_AUDIO_FLAGS (nmb_audio_flags_get_type ())
GType nmb_audio_flags_get_type (void);

typedef struct {
  const NmbAudioFormatInfo *finfo;
  NmbAudioFlags flags;
  NmbAudioLayout layout;
  gint rate;
  gint channels;
  /* Bytes per frame: one sample of every channel. */
  gint bpf;
  NmbAudioChannelPosition position[NMB_AUDIO_MAX_CHANNELS];
} NmbAudioInfo;

#define NMB_AUDIO_INFO_FORMAT(info) ((info)->finfo->format)
#define NMB_AUDIO_INFO_NAME(info) ((info)->finfo->name)
#define NMB_AUDIO_INFO_WIDTH(info) ((info)->finfo->width)
#define NMB_AUDIO_INFO_DEPTH(info) ((info)->finfo->depth)
#define NMB_AUDIO_INFO_BPS(info) ((info)->finfo->width / 8)
#define NMB_AUDIO_INFO_FLAGS(info) ((info)->flags)
#define NMB_AUDIO_INFO_IS_UNPOSITIONED(info) (((info)->flags & NMB_AUDIO_FLAG_UNPOSITIONED) != 0)
#define NMB_AUDIO_INFO_LAYOUT(info) ((info)->layout)
#define NMB_AUDIO_INFO_RATE(info) ((info)->rate)
#define NMB_AUDIO_INFO_CHANNELS(info) ((info)->channels)
#define NMB_AUDIO_INFO_BPF(info) ((info)->bpf)
#define NMB_AUDIO_INFO_POSITION(info, c) ((info)->position[c])

/* Boxed "NmbAudioInfo". */
#define NMB_TYPE_AUDIO_INFO (nmb_audio_info_get_type ())
GType nmb_audio_info_get_type (void);
NmbAudioInfo *nmb_audio_info_new (void);
/* NULL when the caps do not describe raw audio. */
NmbAudioInfo *nmb_audio_info_new_from_caps (const NmbCaps *caps);
NmbAudioInfo *nmb_audio_info_copy (const NmbAudioInfo *info);
void nmb_audio_info_free (NmbAudioInfo *info);
/* UNKNOWN format, nothing else set. */
void nmb_audio_info_init (NmbAudioInfo *info);

/* Interleaved audio; position NULL gives mono / stereo positions for 1 / 2 channels and
 * unpositioned channels otherwise. FALSE (info reset) for a non-raw format, a rate or channel
 * count out of range, or positions that repeat. */
gboolean nmb_audio_info_set_format (NmbAudioInfo *info, NmbAudioFormat format, gint rate, gint channels,
                                    const NmbAudioChannelPosition *position);

/* Reads the first structure of fixed "audio/x-raw" caps: "format" (string), "rate" and
 * "channels" (int) are required; "layout" defaults to interleaved; "channel-mask" (bitmask)
 * gives the positions (0: unpositioned); without it one channel is mono, two are front left and
 * right, more are unpositioned. FALSE, info untouched, otherwise. */
gboolean nmb_audio_info_from_caps (NmbAudioInfo *info, const NmbCaps *caps);
/* Fields format, layout, rate, channels, then channel-mask for more than one channel. NULL for
 * an info without a raw format. */
NmbCaps *nmb_audio_info_to_caps (const NmbAudioInfo *info);
gboolean nmb_audio_info_is_equal (const NmbAudioInfo *info, const NmbAudioInfo *other);

G_END_DECLS
