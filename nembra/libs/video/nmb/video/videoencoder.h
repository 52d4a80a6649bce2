/* NmbVideoEncoder: the base of video encoders. It owns the "sink" and "src" pads (from the
 * subclass's templates of those names), the list of pending codec frames, the input and output
 * states and their negotiation, and the stream lock; the subclass encodes.
 *
 * Every raw input buffer becomes one codec frame handed to handle_frame; the subclass answers
 * it, now or later, with nmb_video_encoder_finish_frame, which pushes the frame's output buffer
 * (or nothing, when it has none) after the events held for it. Force-key-unit requests, upstream
 * on the src pad or downstream on the sink pad, mark the next frame (at or after the requested
 * running time) FORCE_KEYFRAME (and FORCE_KEYFRAME_HEADERS when headers were asked for); when the
 * subclass finishes a sync-point frame that answers a request, a downstream force-key-unit event
 * goes out in front of it. Every base call that takes a frame consumes the caller's reference. */
#pragma once

#include <glib-object.h>
#include <nmb/allocator.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/query.h>
#include <nmb/segment.h>
#include <nmb/taglist.h>
#include <nmb/video/video-utils.h>

G_BEGIN_DECLS

#define NMB_TYPE_VIDEO_ENCODER (nmb_video_encoder_get_type ())
#define NMB_VIDEO_ENCODER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VIDEO_ENCODER, NmbVideoEncoder))
#define NMB_IS_VIDEO_ENCODER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VIDEO_ENCODER))
#define NMB_VIDEO_ENCODER_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_VIDEO_ENCODER, NmbVideoEncoderClass))
#define NMB_VIDEO_ENCODER_GET_CLASS(obj)                                                                               \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_VIDEO_ENCODER, NmbVideoEncoderClass))
#define NMB_VIDEO_ENCODER_CAST(obj) ((NmbVideoEncoder *)(obj))

#define NMB_VIDEO_ENCODER_SINK_NAME "sink"
#define NMB_VIDEO_ENCODER_SRC_NAME "src"
#define NMB_VIDEO_ENCODER_SINK_PAD(obj) (((NmbVideoEncoder *)(obj))->sinkpad)
#define NMB_VIDEO_ENCODER_SRC_PAD(obj) (((NmbVideoEncoder *)(obj))->srcpad)
#define NMB_VIDEO_ENCODER_INPUT_SEGMENT(obj) (((NmbVideoEncoder *)(obj))->input_segment)
#define NMB_VIDEO_ENCODER_OUTPUT_SEGMENT(obj) (((NmbVideoEncoder *)(obj))->output_segment)

/* Recursive; held by the base around every subclass call for data, serialized events and state
 * changes. */
#define NMB_VIDEO_ENCODER_STREAM_LOCK(obj) g_rec_mutex_lock (&NMB_VIDEO_ENCODER (obj)->stream_lock)
#define NMB_VIDEO_ENCODER_STREAM_UNLOCK(obj) g_rec_mutex_unlock (&NMB_VIDEO_ENCODER (obj)->stream_lock)

/* A handle_frame answer meaning "finished the frame without pushing anything". */
#define NMB_VIDEO_ENCODER_FLOW_DROPPED NMB_FLOW_CUSTOM_SUCCESS_1

typedef struct _NmbVideoEncoder NmbVideoEncoder;
typedef struct _NmbVideoEncoderClass NmbVideoEncoderClass;
typedef struct _NmbVideoEncoderPrivate NmbVideoEncoderPrivate;

struct _NmbVideoEncoder {
  NmbElement element;
  /*< protected >*/
  NmbPad *sinkpad;
  NmbPad *srcpad;
  GRecMutex stream_lock;
  /* With the stream lock. */
  NmbSegment input_segment;
  NmbSegment output_segment;
  /*< private >*/
  NmbVideoEncoderPrivate *priv;
  gpointer _nmb_reserved[8];
};

/* Every slot may be NULL; the base's own implementations are reachable by chaining up through
 * the parent class. */
struct _NmbVideoEncoderClass {
  NmbElementClass element_class;

  gboolean (*open) (NmbVideoEncoder *encoder);
  gboolean (*close) (NmbVideoEncoder *encoder);
  gboolean (*start) (NmbVideoEncoder *encoder);
  gboolean (*stop) (NmbVideoEncoder *encoder);
  /* New input caps; the state is the base's (take a reference to keep it). FALSE refuses them.
   * The subclass usually sets its output state and negotiates here. */
  gboolean (*set_format) (NmbVideoEncoder *encoder, NmbVideoCodecState *state);
  /* One raw frame; the subclass owns the reference passed in. */
  NmbFlowReturn (*handle_frame) (NmbVideoEncoder *encoder, NmbVideoCodecFrame *frame);
  /* Older form of flush, called when flush is NULL. */
  gboolean (*reset) (NmbVideoEncoder *encoder, gboolean hard);
  /* EOS: push every frame still held. */
  NmbFlowReturn (*finish) (NmbVideoEncoder *encoder);
  /* Last look at a frame's output buffer before it is pushed. */
  NmbFlowReturn (*pre_push) (NmbVideoEncoder *encoder, NmbVideoCodecFrame *frame);
  /* Sink caps; default nmb_video_encoder_proxy_getcaps (encoder, NULL, filter). */
  NmbCaps *(*getcaps) (NmbVideoEncoder *encoder, NmbCaps *filter);
  gboolean (*sink_event) (NmbVideoEncoder *encoder, NmbEvent *event);
  gboolean (*src_event) (NmbVideoEncoder *encoder, NmbEvent *event);
  /* Default: sets the output caps of the new output state and runs an allocation query. */
  gboolean (*negotiate) (NmbVideoEncoder *encoder);
  /* Default: keeps the query's first allocator and parameters. */
  gboolean (*decide_allocation) (NmbVideoEncoder *encoder, NmbQuery *query);
  /* Default: adds the video meta API to the query. */
  gboolean (*propose_allocation) (NmbVideoEncoder *encoder, NmbQuery *query);
  /* FLUSH_STOP: drop encoder-internal data. */
  gboolean (*flush) (NmbVideoEncoder *encoder);
  gboolean (*sink_query) (NmbVideoEncoder *encoder, NmbQuery *query);
  gboolean (*src_query) (NmbVideoEncoder *encoder, NmbQuery *query);
  /* Whether a meta of the input buffer is copied to the output buffer; default: metas that have
   * no tags. */
  gboolean (*transform_meta) (NmbVideoEncoder *encoder, NmbVideoCodecFrame *frame, NmbMeta *meta);

  /*< private >*/
  gpointer _nmb_reserved[16];
};

GType nmb_video_encoder_get_type (void);

/* Output state with caps (taken over) completed from reference (framerate, pixel aspect, size
 * when caps lack them; may be NULL). Returns a new reference; the caps are set on the src pad
 * at the next negotiation. */
NmbVideoCodecState *nmb_video_encoder_set_output_state (NmbVideoEncoder *encoder, NmbCaps *caps,
                                                        NmbVideoCodecState *reference);
/* New references or NULL. */
NmbVideoCodecState *nmb_video_encoder_get_output_state (NmbVideoEncoder *encoder);
NmbVideoCodecState *nmb_video_encoder_get_input_state (NmbVideoEncoder *encoder);
gboolean nmb_video_encoder_negotiate (NmbVideoEncoder *encoder);

/* Pushes frame->output_buffer (when set) with the frame's timestamps, after the held events and,
 * for the first output, the stream headers; consumes the frame reference. */
NmbFlowReturn nmb_video_encoder_finish_frame (NmbVideoEncoder *encoder, NmbVideoCodecFrame *frame);

/* A buffer of size bytes from the negotiated allocator (negotiating first when needed). */
NmbBuffer *nmb_video_encoder_allocate_output_buffer (NmbVideoEncoder *encoder, gsize size);
/* Sets frame->output_buffer; the frame stays the caller's. */
NmbFlowReturn nmb_video_encoder_allocate_output_frame (NmbVideoEncoder *encoder, NmbVideoCodecFrame *frame, gsize size);
void nmb_video_encoder_get_allocator (NmbVideoEncoder *encoder, NmbAllocator **allocator, NmbAllocationParams *params);

/* Pending frames: new references (NULL when none); get_frames gives a list of references,
 * oldest first. */
NmbVideoCodecFrame *nmb_video_encoder_get_frame (NmbVideoEncoder *encoder, int frame_number);
NmbVideoCodecFrame *nmb_video_encoder_get_oldest_frame (NmbVideoEncoder *encoder);
GList *nmb_video_encoder_get_frames (NmbVideoEncoder *encoder);

void nmb_video_encoder_set_latency (NmbVideoEncoder *encoder, NmbClockTime min_latency, NmbClockTime max_latency);
void nmb_video_encoder_get_latency (NmbVideoEncoder *encoder, NmbClockTime *min_latency, NmbClockTime *max_latency);
/* Output timestamps are raised to at least min_pts (DTS may stay below). */
void nmb_video_encoder_set_min_pts (NmbVideoEncoder *encoder, NmbClockTime min_pts);

/* Sink caps for a caps query: the sink template (or caps, when given) with width, height,
 * framerate and pixel-aspect-ratio of each downstream structure copied in, intersected with
 * filter. */
NmbCaps *nmb_video_encoder_proxy_getcaps (NmbVideoEncoder *encoder, NmbCaps *caps, NmbCaps *filter);

/* Stream headers (a list of NmbBuffer *, taken over) pushed, flagged HEADER, before the first
 * output buffer and again before a key unit that asked for headers. */
void nmb_video_encoder_set_headers (NmbVideoEncoder *encoder, GList *headers);

/* Tags merged with upstream's and pushed before the next frame; NULL clears. */
void nmb_video_encoder_merge_tags (NmbVideoEncoder *encoder, const NmbTagList *tags, NmbTagMergeMode mode);

G_END_DECLS
