/* NmbAudioMeta: the audio layout of one buffer (its info, how many samples per channel it holds
 * and, for non-interleaved audio, where each channel's plane starts). */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>
#include <nmb/meta.h>
#include <nmb/audio/audio-info.h>

G_BEGIN_DECLS

typedef struct {
  NmbMeta meta;
  NmbAudioInfo info;
  gsize samples;
  /* Non-interleaved: byte offset of each channel's plane; NULL for interleaved audio. Points into
   * priv_offsets_arr for up to 8 channels, else to memory owned by the meta. */
  gsize *offsets;
  /*< private >*/
  gsize priv_offsets_arr[8];
  gpointer _nmb_reserved[4];
} NmbAudioMeta;

/* API "NmbAudioMetaAPI" (tags "audio", "channels", "rate"), implementation "NmbAudioMeta". */
#define NMB_AUDIO_META_API_TYPE (nmb_audio_meta_api_get_type ())
GType nmb_audio_meta_api_get_type (void);
const NmbMetaInfo *nmb_audio_meta_get_info (void);

#define nmb_buffer_get_audio_meta(b) ((NmbAudioMeta *)nmb_buffer_get_meta ((b), NMB_AUDIO_META_API_TYPE))
/* offsets (channels entries) only for non-interleaved info; NULL there means planes of samples
 * frames laid one after the other. NULL (nothing added) for an invalid info, offsets given for
 * interleaved audio, or planes that overlap or do not fit the buffer. */
NmbAudioMeta *nmb_buffer_add_audio_meta (NmbBuffer *buffer, const NmbAudioInfo *info, gsize samples,
                                         const gsize *offsets);

G_END_DECLS
