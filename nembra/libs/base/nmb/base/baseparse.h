/* NmbBaseParse: the base of elements that cut a byte stream into frames (parsers, and decoders
 * of raw formats). The base gathers input in an adapter, either pushed by upstream or pulled by
 * its own task when upstream can serve byte ranges, and offers the subclass everything gathered
 * so far (at least the minimum frame size) in handle_frame. The subclass answers by skipping
 * garbage (*skipsize), by finishing a frame of some size (nmb_base_parse_finish_frame), or by
 * doing neither to ask for more data. At EOS whatever is left is offered once more, even when
 * it is shorter than the minimum frame size, in a frame flagged DRAIN.
 *
 * The offered buffer shares upstream's memory, one memory per upstream buffer it draws from:
 * reading a few bytes of it (nmb_buffer_extract) copies only those, mapping it whole merges it.
 * Pulling, the base asks upstream for 64 KiB at a time, or for a whole frame when the minimum
 * frame size is larger, reading again the start of it that a full 64 KiB read brought in (after
 * a short answer, only the missing bytes): a stream of such frames then reaches the subclass
 * with each frame at the start of a buffer of its own.
 *
 * Downstream always sees a TIME segment. It keeps the seqnum of the seek that caused it: in push
 * mode that of upstream's segment (which carries the seek's), in pull mode the seek's own.
 * Output buffers carry the input's timestamps when a frame starts where an input buffer started,
 * otherwise times interpolated from the frame rate. Seeks in TIME are forwarded upstream in push
 * mode (converted to BYTES when upstream refuses TIME) and served by the task in pull mode. */
#pragma once

#include <glib-object.h>
#include <nmb/element.h>
#include <nmb/segment.h>

G_BEGIN_DECLS

#define NMB_TYPE_BASE_PARSE (nmb_base_parse_get_type ())
#define NMB_BASE_PARSE(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_BASE_PARSE, NmbBaseParse))
#define NMB_BASE_PARSE_CAST(obj) ((NmbBaseParse *)(obj))
#define NMB_IS_BASE_PARSE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_BASE_PARSE))
#define NMB_BASE_PARSE_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_BASE_PARSE, NmbBaseParseClass))
#define NMB_BASE_PARSE_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_BASE_PARSE, NmbBaseParseClass))
#define NMB_BASE_PARSE_SRC_PAD(obj) (NMB_BASE_PARSE_CAST (obj)->srcpad)
#define NMB_BASE_PARSE_SINK_PAD(obj) (NMB_BASE_PARSE_CAST (obj)->sinkpad)

/* handle_frame/pre_push_frame answer: the frame was handled and nothing goes downstream. */
#define NMB_BASE_PARSE_FLOW_DROPPED NMB_FLOW_CUSTOM_SUCCESS
/* detect answer: not decided yet, offer more data. */
#define NMB_BASE_PARSE_FLOW_NEED_DATA NMB_FLOW_CUSTOM_SUCCESS_1

/* Element state flags in NmbBaseParse.flags, readable by the subclass in handle_frame. */
typedef enum {
  /* The data follows a discontinuity or skipped bytes: the subclass should resynchronise. */
  NMB_BASE_PARSE_FLAG_LOST_SYNC = (1 << 0),
  /* The stream has ended: this is what is left. */
  NMB_BASE_PARSE_FLAG_DRAINING = (1 << 1)
} NmbBaseParseFlags;

#define NMB_BASE_PARSE_LOST_SYNC(parse) (!!(NMB_BASE_PARSE_CAST (parse)->flags & NMB_BASE_PARSE_FLAG_LOST_SYNC))
#define NMB_BASE_PARSE_DRAINING(parse) (!!(NMB_BASE_PARSE_CAST (parse)->flags & NMB_BASE_PARSE_FLAG_DRAINING))

typedef enum {
  NMB_BASE_PARSE_FRAME_FLAG_NONE = 0,
  /* Set by the base on the first offer of a frame (cleared when it is offered again after more
   * data came in). */
  NMB_BASE_PARSE_FRAME_FLAG_NEW_FRAME = (1 << 0),
  /* Set by the subclass: the finished bytes make no output buffer (headers it consumed). */
  NMB_BASE_PARSE_FRAME_FLAG_NO_FRAME = (1 << 1),
  /* Set by the base: output entirely outside the segment is dropped instead of pushed. */
  NMB_BASE_PARSE_FRAME_FLAG_CLIP = (1 << 2),
  /* Set by the subclass: consume the bytes but drop the output. */
  NMB_BASE_PARSE_FRAME_FLAG_DROP = (1 << 3),
  /* Set by the base: the stream ended and this frame holds all that is left, possibly fewer bytes
   * than the minimum frame size. */
  NMB_BASE_PARSE_FRAME_FLAG_DRAIN = (1 << 4)
} NmbBaseParseFrameFlags;

typedef struct _NmbBaseParseFrame NmbBaseParseFrame;

/* One frame on its way through the parser. `buffer` is the input offered (owned by the frame,
 * read it; its first byte is the frame's first; it may hold several memories); the subclass may put its own output in
 * `out_buffer` (owned by the frame) before finishing, otherwise the finished bytes of `buffer` are
 * pushed. `offset` is the byte position of the first byte in the upstream stream (NONE when
 * unknown); `overhead` the bytes of the frame that are not payload (-1: the whole frame is
 * overhead), used for bitrate estimates. */
struct _NmbBaseParseFrame {
  NmbBuffer *buffer;
  NmbBuffer *out_buffer;
  guint flags;
  guint64 offset;
  gint overhead;
  /*< private >*/
  gint size;
  guint _private_flags;
  gpointer _nmb_reserved[4];
};

#define NMB_TYPE_BASE_PARSE_FRAME (nmb_base_parse_frame_get_type ())
GType nmb_base_parse_frame_get_type (void);

/* A frame for nmb_base_parse_push_frame, holding a reference to buffer (the caller keeps its
 * own). Free with nmb_base_parse_frame_free. */
NmbBaseParseFrame *nmb_base_parse_frame_new (NmbBuffer *buffer, NmbBaseParseFrameFlags flags, gint overhead);
/* Sets every field of a caller-allocated frame to its empty value. */
void nmb_base_parse_frame_init (NmbBaseParseFrame *frame);
NmbBaseParseFrame *nmb_base_parse_frame_copy (NmbBaseParseFrame *frame);
/* Releases the buffers (and frees frames made by _new or _copy). */
void nmb_base_parse_frame_free (NmbBaseParseFrame *frame);

typedef struct _NmbBaseParse NmbBaseParse;
typedef struct _NmbBaseParseClass NmbBaseParseClass;
typedef struct _NmbBaseParsePrivate NmbBaseParsePrivate;

struct _NmbBaseParse {
  NmbElement element;
  NmbPad *sinkpad;
  NmbPad *srcpad;
  /* NmbBaseParseFlags, with the stream lock. */
  guint flags;
  /* The output (TIME) segment, with the stream lock. */
  NmbSegment segment;
  /*< private >*/
  NmbBaseParsePrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbBaseParseClass {
  NmbElementClass element_class;
  /* READY to PAUSED (before data) and PAUSED to READY. */
  gboolean (*start) (NmbBaseParse *parse);
  gboolean (*stop) (NmbBaseParse *parse);
  /* Input caps. Without this vfunc the caps go downstream unchanged; with it the subclass sets
   * the output caps itself (nmb_pad_set_caps on the source pad). */
  gboolean (*set_sink_caps) (NmbBaseParse *parse, NmbCaps *caps);
  /* Required. See the file comment: finish a frame, set *skipsize (> 0) to drop leading bytes,
   * or do neither to wait for more data. A flow below OK stops the stream (post an error first
   * for ERROR). */
  NmbFlowReturn (*handle_frame) (NmbBaseParse *parse, NmbBaseParseFrame *frame, gint *skipsize);
  /* Last look at a finished frame before it is pushed, timestamps set; may set DROP or answer
   * NMB_BASE_PARSE_FLOW_DROPPED. */
  NmbFlowReturn (*pre_push_frame) (NmbBaseParse *parse, NmbBaseParseFrame *frame);
  /* Conversions between BYTES, TIME and DEFAULT (frames); default nmb_base_parse_convert_default. */
  gboolean (*convert) (NmbBaseParse *parse, NmbFormat src_format, gint64 src_value, NmbFormat dest_format,
                       gint64 *dest_value);
  /* Events and queries of the two pads; subclasses chain up to these defaults for whatever they
   * do not handle themselves. */
  gboolean (*sink_event) (NmbBaseParse *parse, NmbEvent *event);
  gboolean (*src_event) (NmbBaseParse *parse, NmbEvent *event);
  gboolean (*sink_query) (NmbBaseParse *parse, NmbQuery *query);
  gboolean (*src_query) (NmbBaseParse *parse, NmbQuery *query);
  /* Caps the sink pad accepts (filter may be NULL); default: the template's, narrowed by what
   * downstream takes when the subclass keeps caps unchanged. */
  NmbCaps *(*get_sink_caps) (NmbBaseParse *parse, NmbCaps *filter);
  /* Called before the first handle_frame with all the data gathered so far: OK once the format
   * is known, NMB_BASE_PARSE_FLOW_NEED_DATA for more, an error to stop. At EOS, NEED_DATA ends
   * detection and the data goes to handle_frame. */
  NmbFlowReturn (*detect) (NmbBaseParse *parse, NmbBuffer *buffer);
  /*< private >*/
  gpointer _nmb_reserved[8];
};

GType nmb_base_parse_get_type (void);

/* Bytes handle_frame needs at least (default 1); effective from the next offer. */
void nmb_base_parse_set_min_frame_size (NmbBaseParse *parse, guint min_size);
/* Total duration of the stream in fmt (TIME or BYTES), -1 for unknown; answered to duration
 * queries. interval is the update interval (in frames) for estimates, 0 for a fixed value. */
void nmb_base_parse_set_duration (NmbBaseParse *parse, NmbFormat fmt, gint64 duration, gint interval);
/* Frame rate for durations and interpolated timestamps (0/1: unknown). lead_in and lead_out
 * are the frames a seek must start before (end after) the wanted position. */
void nmb_base_parse_set_frame_rate (NmbBaseParse *parse, guint fps_num, guint fps_den, guint lead_in, guint lead_out);
/* The subclass gives the frames exact timestamps itself (default FALSE); informational. */
void nmb_base_parse_set_has_timing_info (NmbBaseParse *parse, gboolean has_timing);
/* Frame starts can be found anywhere in the stream, so seeks may land at any byte (default TRUE).
 * An unsyncable stream is seeked from the closest index entry, else from its start (frames
 * before the target then go out and downstream clips them). */
void nmb_base_parse_set_syncable (NmbBaseParse *parse, gboolean syncable);
/* Input buffers go downstream unchanged, handle_frame is not called (default FALSE). */
void nmb_base_parse_set_passthrough (NmbBaseParse *parse, gboolean passthrough);
/* Frames without a PTS get one interpolated from the previous frame (default TRUE). */
void nmb_base_parse_set_pts_interpolation (NmbBaseParse *parse, gboolean pts_interpolate);
/* Frames without a PTS take their DTS, and the other way round (default TRUE). */
void nmb_base_parse_set_infer_ts (NmbBaseParse *parse, gboolean infer_ts);
/* Average bitrate in bits per second for BYTES/TIME conversions; 0 lets the base estimate it. */
void nmb_base_parse_set_average_bitrate (NmbBaseParse *parse, guint bitrate);

/* From handle_frame: size bytes of the offered data form the frame (size may be 0 to only push
 * out_buffer). Pushes the frame's out_buffer, or those bytes of the input, unless the frame
 * carries NO_FRAME or DROP. Returns the downstream flow. */
NmbFlowReturn nmb_base_parse_finish_frame (NmbBaseParse *parse, NmbBaseParseFrame *frame, gint size);
/* Pushes a frame built by the subclass (out_buffer, else buffer) with the same timestamp rules;
 * the buffers are taken from the frame, the frame itself stays the caller's. */
NmbFlowReturn nmb_base_parse_push_frame (NmbBaseParse *parse, NmbBaseParseFrame *frame);
/* Offers what is gathered as at EOS (DRAIN), from the streaming thread. */
void nmb_base_parse_drain (NmbBaseParse *parse);
/* Remembers that a (key) frame at ts starts at byte offset; pull-mode seeks start from the
 * closest entry before the target. Entries closer than a second to an existing one are ignored
 * unless force is set. TRUE when the entry was stored. */
gboolean nmb_base_parse_add_index_entry (NmbBaseParse *parse, guint64 offset, NmbClockTime ts, gboolean key,
                                         gboolean force);
/* Linear conversions between BYTES and TIME from the duration, the upstream size or the
 * average bitrate, and between TIME and DEFAULT from the frame rate. */
gboolean nmb_base_parse_convert_default (NmbBaseParse *parse, NmbFormat src_format, gint64 src_value,
                                         NmbFormat dest_format, gint64 *dest_value);

G_END_DECLS
