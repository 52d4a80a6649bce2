/* NmbVideoDecoder: the base of video decoders. It owns the "sink" and "src" pads (from the
 * subclass's templates of those names), the list of pending codec frames, timestamps, the output
 * state and its negotiation, and the stream lock; the subclass decodes.
 *
 * Each input buffer becomes one codec frame (packetized input, the default) handed to
 * handle_frame; unpacketized input is gathered in an adapter and cut into frames by parse, which
 * calls nmb_video_decoder_add_to_frame and nmb_video_decoder_have_frame. The subclass answers a
 * frame with nmb_video_decoder_finish_frame (pushed, clipped to the segment), drop_frame (a QoS
 * drop) or release_frame (nothing to show). Serialized events that arrive between frames are held
 * and pushed right before the next frame goes out; EOS drains first. Every base call that takes a
 * frame consumes the caller's reference to it. */
#pragma once

#include <glib-object.h>
#include <nmb/allocator.h>
#include <nmb/base/bufferpool.h>
#include <nmb/element.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/query.h>
#include <nmb/segment.h>
#include <nmb/taglist.h>
#include <nmb/video/video-utils.h>

G_BEGIN_DECLS

#define NMB_TYPE_VIDEO_DECODER (nmb_video_decoder_get_type ())
#define NMB_VIDEO_DECODER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VIDEO_DECODER, NmbVideoDecoder))
#define NMB_IS_VIDEO_DECODER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VIDEO_DECODER))
#define NMB_VIDEO_DECODER_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_VIDEO_DECODER, NmbVideoDecoderClass))
#define NMB_VIDEO_DECODER_GET_CLASS(obj)                                                                               \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_VIDEO_DECODER, NmbVideoDecoderClass))
#define NMB_VIDEO_DECODER_CAST(obj) ((NmbVideoDecoder *)(obj))

#define NMB_VIDEO_DECODER_SINK_NAME "sink"
#define NMB_VIDEO_DECODER_SRC_NAME "src"
#define NMB_VIDEO_DECODER_SINK_PAD(obj) (((NmbVideoDecoder *)(obj))->sinkpad)
#define NMB_VIDEO_DECODER_SRC_PAD(obj) (((NmbVideoDecoder *)(obj))->srcpad)
#define NMB_VIDEO_DECODER_INPUT_SEGMENT(obj) (((NmbVideoDecoder *)(obj))->input_segment)
#define NMB_VIDEO_DECODER_OUTPUT_SEGMENT(obj) (((NmbVideoDecoder *)(obj))->output_segment)

/* The stream lock is recursive: the base holds it around every subclass call made for data,
 * serialized events and state changes, and a subclass may take it again. */
#define NMB_VIDEO_DECODER_STREAM_LOCK(obj) g_rec_mutex_lock (&NMB_VIDEO_DECODER (obj)->stream_lock)
#define NMB_VIDEO_DECODER_STREAM_UNLOCK(obj) g_rec_mutex_unlock (&NMB_VIDEO_DECODER (obj)->stream_lock)

/* Returned by parse (and handle_frame) when more input is needed; never leaves the element. */
#define NMB_VIDEO_DECODER_FLOW_NEED_DATA NMB_FLOW_CUSTOM_SUCCESS

/* Default error budget: this many weighted decoding errors are tolerated (warnings) before one
 * becomes an ERROR message and NMB_FLOW_ERROR. -1 tolerates every error. */
#define NMB_VIDEO_DECODER_MAX_ERRORS 10

typedef struct _NmbVideoDecoder NmbVideoDecoder;
typedef struct _NmbVideoDecoderClass NmbVideoDecoderClass;
typedef struct _NmbVideoDecoderPrivate NmbVideoDecoderPrivate;
typedef struct _NmbAdapter NmbAdapter;

struct _NmbVideoDecoder {
  NmbElement element;
  /*< protected >*/
  NmbPad *sinkpad;
  NmbPad *srcpad;
  GRecMutex stream_lock;
  /* With the stream lock. */
  NmbSegment input_segment;
  NmbSegment output_segment;
  /*< private >*/
  NmbVideoDecoderPrivate *priv;
  gpointer _nmb_reserved[8];
};

/* Every slot may be NULL; the base's own implementations are reachable by chaining up through
 * the parent class. Calls for data, serialized events and state changes hold the stream lock. */
struct _NmbVideoDecoderClass {
  NmbElementClass element_class;

  /* NULL to READY: open the codec library. */
  gboolean (*open) (NmbVideoDecoder *decoder);
  gboolean (*close) (NmbVideoDecoder *decoder);
  /* READY to PAUSED and back. */
  gboolean (*start) (NmbVideoDecoder *decoder);
  gboolean (*stop) (NmbVideoDecoder *decoder);
  /* Unpacketized input: cut the adapter's bytes into frames (add_to_frame, have_frame); answers
   * NMB_VIDEO_DECODER_FLOW_NEED_DATA when the adapter holds no whole frame. */
  NmbFlowReturn (*parse) (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame, NmbAdapter *adapter, gboolean at_eos);
  /* New input caps; the state is the base's (take a reference to keep it). FALSE refuses them. */
  gboolean (*set_format) (NmbVideoDecoder *decoder, NmbVideoCodecState *state);
  /* Older form of flush, called when flush is NULL. */
  gboolean (*reset) (NmbVideoDecoder *decoder, gboolean hard);
  /* EOS: push every frame still held. */
  NmbFlowReturn (*finish) (NmbVideoDecoder *decoder);
  /* One frame to decode; the subclass owns the reference passed in. */
  NmbFlowReturn (*handle_frame) (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame);
  /* Default: the base's event handling (caps, segments, EOS, flushes, held events). */
  gboolean (*sink_event) (NmbVideoDecoder *decoder, NmbEvent *event);
  gboolean (*src_event) (NmbVideoDecoder *decoder, NmbEvent *event);
  /* Default: sets the output caps (once per new output state) and runs an allocation query. */
  gboolean (*negotiate) (NmbVideoDecoder *decoder);
  /* Default: keeps the query's first pool (or a new NmbVideoBufferPool) and allocator, and adds
   * the VIDEO_META pool option when the query lists the video meta API. */
  gboolean (*decide_allocation) (NmbVideoDecoder *decoder, NmbQuery *query);
  /* Default: nothing to propose, TRUE. */
  gboolean (*propose_allocation) (NmbVideoDecoder *decoder, NmbQuery *query);
  /* FLUSH_STOP and caps changes that need a clean slate: drop decoder-internal data. */
  gboolean (*flush) (NmbVideoDecoder *decoder);
  gboolean (*sink_query) (NmbVideoDecoder *decoder, NmbQuery *query);
  gboolean (*src_query) (NmbVideoDecoder *decoder, NmbQuery *query);
  /* Caps of the sink pad; default nmb_video_decoder_proxy_getcaps (decoder, NULL, filter). */
  NmbCaps *(*getcaps) (NmbVideoDecoder *decoder, NmbCaps *filter);
  /* Like finish, at a caps change or a discontinuity, without ending the stream. */
  NmbFlowReturn (*drain) (NmbVideoDecoder *decoder);
  /* Whether a meta of the input buffer is copied to the output buffer; default: metas that have
   * no tags, or only the "video" tag. */
  gboolean (*transform_meta) (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame, NmbMeta *meta);
  /* A gap event: TRUE lets the base forward the gap downstream. */
  gboolean (*handle_missing_data) (NmbVideoDecoder *decoder, NmbClockTime timestamp, NmbClockTime duration);

  /*< private >*/
  gpointer _nmb_reserved[16];
};

GType nmb_video_decoder_get_type (void);

/* Output state: a new state of the given format and size taking framerate, pixel aspect,
 * interlacing, colour description and caps fields from reference (an input state; may be NULL).
 * Returns a new reference (or NULL when the format or size is invalid); the caps are set on the
 * src pad at the next negotiation. */
NmbVideoCodecState *nmb_video_decoder_set_output_state (NmbVideoDecoder *decoder, NmbVideoFormat fmt, guint width,
                                                        guint height, NmbVideoCodecState *reference);
NmbVideoCodecState *nmb_video_decoder_set_interlaced_output_state (NmbVideoDecoder *decoder, NmbVideoFormat fmt,
                                                                   NmbVideoInterlaceMode interlace_mode, guint width,
                                                                   guint height, NmbVideoCodecState *reference);
/* New reference or NULL. */
NmbVideoCodecState *nmb_video_decoder_get_output_state (NmbVideoDecoder *decoder);
/* Runs negotiate when the output state is new or downstream asked to renegotiate. */
gboolean nmb_video_decoder_negotiate (NmbVideoDecoder *decoder);

/* Buffers for output: from the negotiated pool (negotiating first when needed). */
NmbBuffer *nmb_video_decoder_allocate_output_buffer (NmbVideoDecoder *decoder);
/* Sets frame->output_buffer; the frame stays the caller's. */
NmbFlowReturn nmb_video_decoder_allocate_output_frame (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame);
NmbFlowReturn nmb_video_decoder_allocate_output_frame_with_params (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame,
                                                                   NmbBufferPoolAcquireParams *params);
/* New references (or NULL) to what the last allocation query decided. */
NmbBufferPool *nmb_video_decoder_get_buffer_pool (NmbVideoDecoder *decoder);
void nmb_video_decoder_get_allocator (NmbVideoDecoder *decoder, NmbAllocator **allocator, NmbAllocationParams *params);

/* Frame ends (each consumes the frame reference passed in). finish_frame pushes the output
 * buffer, after the events held for it, with the frame's timestamps, clipped to the output
 * segment; a picture that downstream's last QoS event says would arrive too late to be shown
 * (its end at or before the earliest running time asked for) is dropped instead, like
 * drop_frame. drop_frame posts a QoS message (with the decoded and dropped totals in its
 * statistics) and pushes nothing; release_frame pushes nothing and posts nothing (a frame decoded
 * without a picture of its own). The base decodes every frame it is given, since it cannot know
 * which ones later pictures refer to; a subclass that can skip decoding asks
 * nmb_video_decoder_get_max_decode_time and answers a late frame with drop_frame. */
NmbFlowReturn nmb_video_decoder_finish_frame (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame);
NmbFlowReturn nmb_video_decoder_drop_frame (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame);
void nmb_video_decoder_release_frame (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame);

/* Pending frames: new references (NULL when none). get_frames returns a list of references,
 * oldest first, to free with g_list_free_full (l, (GDestroyNotify) nmb_video_codec_frame_unref). */
NmbVideoCodecFrame *nmb_video_decoder_get_frame (NmbVideoDecoder *decoder, int frame_number);
NmbVideoCodecFrame *nmb_video_decoder_get_oldest_frame (NmbVideoDecoder *decoder);
GList *nmb_video_decoder_get_frames (NmbVideoDecoder *decoder);

/* Unpacketized input, from parse: move size bytes of the adapter into the current frame, then
 * hand the frame to handle_frame. */
void nmb_video_decoder_add_to_frame (NmbVideoDecoder *decoder, int n_bytes);
NmbFlowReturn nmb_video_decoder_have_frame (NmbVideoDecoder *decoder);

void nmb_video_decoder_set_packetized (NmbVideoDecoder *decoder, gboolean packetized);
gboolean nmb_video_decoder_get_packetized (NmbVideoDecoder *decoder);
/* When TRUE (the default is FALSE) data before caps is refused as not negotiated. */
void nmb_video_decoder_set_needs_format (NmbVideoDecoder *decoder, gboolean enabled);
gboolean nmb_video_decoder_get_needs_format (NmbVideoDecoder *decoder);
/* Whether the sink pad answers accept-caps from its template and the getcaps result alone. */
void nmb_video_decoder_set_use_default_pad_acceptcaps (NmbVideoDecoder *decoder, gboolean use);

/* Error budget: errors up to num (weighted) are posted as warnings; -1 never fails. */
void nmb_video_decoder_set_max_errors (NmbVideoDecoder *decoder, gint num);
gint nmb_video_decoder_get_max_errors (NmbVideoDecoder *decoder);

/* Codec latency added to the latency query answer; sends a latency message when it changes. */
void nmb_video_decoder_set_latency (NmbVideoDecoder *decoder, NmbClockTime min_latency, NmbClockTime max_latency);
void nmb_video_decoder_get_latency (NmbVideoDecoder *decoder, NmbClockTime *min_latency, NmbClockTime *max_latency);

/* Sink caps for a caps query: the sink template (or caps, when given) with width, height,
 * framerate and pixel-aspect-ratio of each downstream structure copied in, intersected with
 * filter. Downstream ANY (or no peer) gives caps unchanged. */
NmbCaps *nmb_video_decoder_proxy_getcaps (NmbVideoDecoder *decoder, NmbCaps *caps, NmbCaps *filter);

/* Tags merged with upstream's and pushed before the next frame; NULL clears. */
void nmb_video_decoder_merge_tags (NmbVideoDecoder *decoder, const NmbTagList *tags, NmbTagMergeMode mode);

/* Bytes per second seen on the input so far, or 0. */
gint nmb_video_decoder_get_estimate_rate (NmbVideoDecoder *decoder);

/* Running time left before frame's deadline (negative: late), or G_MAXINT64 without a clock. */
NmbClockTimeDiff nmb_video_decoder_get_max_decode_time (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame);

/* Counts a decoding error of `weight` against the budget. Within the budget it posts a WARNING
 * and answers NMB_FLOW_OK; past it, an ERROR message (domain, code, text, debug) and
 * NMB_FLOW_ERROR. text and debug are taken over (NULL: the domain's default text / none). */
NmbFlowReturn _nmb_video_decoder_error (NmbVideoDecoder *decoder, gint weight, GQuark domain, gint code, gchar *text,
                                        gchar *debug, const gchar *file, const gchar *function, gint line);
/* printf into a new string; NULL format gives NULL. */
gchar *_nmb_video_decoder_printf (const gchar *format, ...);

/* NMB_VIDEO_DECODER_ERROR (dec, 1, STREAM, DECODE, (NULL), ("frame %u broken", n), ret); */
#define NMB_VIDEO_DECODER_ERROR(el, weight, domain, code, text, debug, ret)                                            \
  G_STMT_START                                                                                                         \
  {                                                                                                                    \
    gchar *__nmb_txt = _nmb_video_decoder_printf text;                                                                 \
    gchar *__nmb_dbg = _nmb_video_decoder_printf debug;                                                                \
    ret = _nmb_video_decoder_error (NMB_VIDEO_DECODER_CAST (el), weight, NMB_##domain##_ERROR,                         \
                                    NMB_##domain##_ERROR_##code, __nmb_txt, __nmb_dbg, __FILE__, G_STRFUNC, __LINE__); \
  }                                                                                                                    \
  G_STMT_END

G_END_DECLS
