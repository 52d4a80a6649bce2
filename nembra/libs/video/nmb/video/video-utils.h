/* The units the video decoder and encoder bases trade with their subclasses.
 *
 * NmbVideoCodecState describes one side of a codec: the raw video info, the caps it came from or
 * goes out as, codec data and the caps the allocation query is made with. NmbVideoCodecFrame is
 * one picture on its way through a codec, from the input buffer that carried it to the output
 * buffer that answers it, known by its system frame number. Both are reference counted boxed
 * types; references are atomic, the fields themselves are guarded by the owning element's stream
 * lock. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/clocktime.h>
#include <nmb/video/video-info.h>

G_BEGIN_DECLS

typedef struct _NmbVideoCodecState NmbVideoCodecState;

struct _NmbVideoCodecState {
  /*< private >*/
  gint ref_count;
  /*< public >*/
  NmbVideoInfo info;
  /* Owned references, NULL when unset. */
  NmbCaps *caps;
  NmbBuffer *codec_data;
  NmbCaps *allocation_caps;
  /*< private >*/
  gpointer _nmb_reserved[8];
};

#define NMB_TYPE_VIDEO_CODEC_STATE (nmb_video_codec_state_get_type ())
GType nmb_video_codec_state_get_type (void);
NmbVideoCodecState *nmb_video_codec_state_ref (NmbVideoCodecState *state);
void nmb_video_codec_state_unref (NmbVideoCodecState *state);

typedef enum {
  /* Decoded only to feed later frames: never pushed. */
  NMB_VIDEO_CODEC_FRAME_FLAG_DECODE_ONLY = (1 << 0),
  NMB_VIDEO_CODEC_FRAME_FLAG_SYNC_POINT = (1 << 1),
  NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME = (1 << 2),
  NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME_HEADERS = (1 << 3),
  NMB_VIDEO_CODEC_FRAME_FLAG_CORRUPTED = (1 << 4),
} NmbVideoCodecFrameFlags;

#define NMB_TYPE_VIDEO_CODEC_FRAME_FLAGS (nmb_video_codec_frame_flags_get_type ())
GType nmb_video_codec_frame_flags_get_type (void);

typedef struct _NmbVideoCodecFrame NmbVideoCodecFrame;

struct _NmbVideoCodecFrame {
  /*< private >*/
  gint ref_count;
  guint32 flags;
  /*< public >*/
  /* Numbered by the base in arrival order, from 0 after each start. */
  guint32 system_frame_number;
  guint32 decode_frame_number;
  guint32 presentation_frame_number;
  NmbClockTime dts;
  NmbClockTime pts;
  NmbClockTime duration;
  /* Frames since the last sync point (0 on a sync point), -1 when unknown. */
  gint distance_from_sync;
  /* Owned references, NULL when unset. */
  NmbBuffer *input_buffer;
  NmbBuffer *output_buffer;
  /* Running time by which the frame should be out (decoders, for QoS); NONE when unknown. */
  NmbClockTime deadline;
  /*< private >*/
  /* Serialized events held until this frame is pushed (NmbEvent *, oldest first). */
  GList *events;
  gpointer user_data;
  GDestroyNotify user_data_destroy_notify;
  gint abidata[8];
  gpointer _nmb_reserved[8];
};

#define NMB_VIDEO_CODEC_FRAME_FLAGS(frame) ((frame)->flags)
#define NMB_VIDEO_CODEC_FRAME_FLAG_IS_SET(frame, flag) (!!(NMB_VIDEO_CODEC_FRAME_FLAGS (frame) & (flag)))
#define NMB_VIDEO_CODEC_FRAME_SET_FLAG(frame, flag) (NMB_VIDEO_CODEC_FRAME_FLAGS (frame) |= (flag))
#define NMB_VIDEO_CODEC_FRAME_UNSET_FLAG(frame, flag) (NMB_VIDEO_CODEC_FRAME_FLAGS (frame) &= ~(guint32)(flag))

#define NMB_VIDEO_CODEC_FRAME_IS_DECODE_ONLY(frame)                                                                    \
  NMB_VIDEO_CODEC_FRAME_FLAG_IS_SET (frame, NMB_VIDEO_CODEC_FRAME_FLAG_DECODE_ONLY)
#define NMB_VIDEO_CODEC_FRAME_SET_DECODE_ONLY(frame)                                                                   \
  NMB_VIDEO_CODEC_FRAME_SET_FLAG (frame, NMB_VIDEO_CODEC_FRAME_FLAG_DECODE_ONLY)
#define NMB_VIDEO_CODEC_FRAME_IS_SYNC_POINT(frame)                                                                     \
  NMB_VIDEO_CODEC_FRAME_FLAG_IS_SET (frame, NMB_VIDEO_CODEC_FRAME_FLAG_SYNC_POINT)
#define NMB_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame)                                                                    \
  NMB_VIDEO_CODEC_FRAME_SET_FLAG (frame, NMB_VIDEO_CODEC_FRAME_FLAG_SYNC_POINT)
#define NMB_VIDEO_CODEC_FRAME_UNSET_SYNC_POINT(frame)                                                                  \
  NMB_VIDEO_CODEC_FRAME_UNSET_FLAG (frame, NMB_VIDEO_CODEC_FRAME_FLAG_SYNC_POINT)
#define NMB_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame)                                                                 \
  NMB_VIDEO_CODEC_FRAME_FLAG_IS_SET (frame, NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME)
#define NMB_VIDEO_CODEC_FRAME_SET_FORCE_KEYFRAME(frame)                                                                \
  NMB_VIDEO_CODEC_FRAME_SET_FLAG (frame, NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME)
#define NMB_VIDEO_CODEC_FRAME_UNSET_FORCE_KEYFRAME(frame)                                                              \
  NMB_VIDEO_CODEC_FRAME_UNSET_FLAG (frame, NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME)
#define NMB_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME_HEADERS(frame)                                                         \
  NMB_VIDEO_CODEC_FRAME_FLAG_IS_SET (frame, NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME_HEADERS)
#define NMB_VIDEO_CODEC_FRAME_SET_FORCE_KEYFRAME_HEADERS(frame)                                                        \
  NMB_VIDEO_CODEC_FRAME_SET_FLAG (frame, NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME_HEADERS)
#define NMB_VIDEO_CODEC_FRAME_UNSET_FORCE_KEYFRAME_HEADERS(frame)                                                      \
  NMB_VIDEO_CODEC_FRAME_UNSET_FLAG (frame, NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME_HEADERS)
#define NMB_VIDEO_CODEC_FRAME_IS_CORRUPTED(frame)                                                                      \
  NMB_VIDEO_CODEC_FRAME_FLAG_IS_SET (frame, NMB_VIDEO_CODEC_FRAME_FLAG_CORRUPTED)
#define NMB_VIDEO_CODEC_FRAME_SET_CORRUPTED(frame)                                                                     \
  NMB_VIDEO_CODEC_FRAME_SET_FLAG (frame, NMB_VIDEO_CODEC_FRAME_FLAG_CORRUPTED)

#define NMB_TYPE_VIDEO_CODEC_FRAME (nmb_video_codec_frame_get_type ())
GType nmb_video_codec_frame_get_type (void);
NmbVideoCodecFrame *nmb_video_codec_frame_ref (NmbVideoCodecFrame *frame);
/* The last reference frees the buffers, held events and user data (calling its notify). */
void nmb_video_codec_frame_unref (NmbVideoCodecFrame *frame);
/* Replaces the user data; the old data's notify runs first. */
void nmb_video_codec_frame_set_user_data (NmbVideoCodecFrame *frame, gpointer user_data, GDestroyNotify notify);
gpointer nmb_video_codec_frame_get_user_data (NmbVideoCodecFrame *frame);

/* For the bases: a frame with one reference, every time NONE, distance_from_sync -1. */
NmbVideoCodecFrame *_nmb_video_codec_frame_new (void);
/* For the bases: a state with one reference and an initialised info. */
NmbVideoCodecState *_nmb_video_codec_state_new (void);

G_END_DECLS

#ifdef __cplusplus
#include <memory>
namespace nmb {
struct VideoCodecFrameUnref {
  void operator() (NmbVideoCodecFrame *f) const { nmb_video_codec_frame_unref (f); }
};
struct VideoCodecStateUnref {
  void operator() (NmbVideoCodecState *s) const { nmb_video_codec_state_unref (s); }
};
using VideoCodecFramePtr = std::unique_ptr<NmbVideoCodecFrame, VideoCodecFrameUnref>;
using VideoCodecStatePtr = std::unique_ptr<NmbVideoCodecState, VideoCodecStateUnref>;
} // namespace nmb
#endif
