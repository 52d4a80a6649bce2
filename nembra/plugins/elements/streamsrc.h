/* NmbStreamSrc: the common part of the stand-in's sources. One source pad, a streaming task
 * that sends stream-start, caps and segment before data, counts buffers ("num-buffers"), waits
 * for the clock when live ("is-live"), answers seeks in TIME (flushing or not) and position,
 * duration, seeking and latency queries. Subclasses say which caps they send and fill each
 * buffer. */
#pragma once

#include <nmb/element.h>
#include <nmb/segment.h>

G_BEGIN_DECLS

#define NMB_TYPE_STREAM_SRC (nmb_stream_src_get_type())
#define NMB_STREAM_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), NMB_TYPE_STREAM_SRC, NmbStreamSrc))
#define NMB_STREAM_SRC_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), NMB_TYPE_STREAM_SRC, NmbStreamSrcClass))
#define NMB_STREAM_SRC_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), NMB_TYPE_STREAM_SRC, NmbStreamSrcClass))

typedef struct _NmbStreamSrc NmbStreamSrc;
typedef struct _NmbStreamSrcClass NmbStreamSrcClass;
typedef struct _NmbStreamSrcPrivate NmbStreamSrcPrivate;

struct _NmbStreamSrc {
  NmbElement element;
  NmbPad *srcpad;
  NmbStreamSrcPrivate *priv;
};

struct _NmbStreamSrcClass {
  NmbElementClass parent_class;

  /* The fixed caps to send, called in the streaming thread before the first buffer: NULL sends
   * no caps (untyped data), empty caps mean negotiation failed. */
  NmbCaps *(*fixate)(NmbStreamSrc *src, NmbCaps *peer_caps);
  /* Duration of one buffer in ns, NMB_CLOCK_TIME_NONE when the source has no time line. */
  NmbClockTime (*buffer_duration)(NmbStreamSrc *src);
  /* Optional exact time line: the start of buffer `n`, and the first buffer starting at or after
   * `time`. Without them buffer n starts at n * buffer_duration. */
  NmbClockTime (*timestamp)(NmbStreamSrc *src, guint64 n);
  guint64 (*index_at)(NmbStreamSrc *src, NmbClockTime time);
  /* Fills the buffer with index `n` (0 = first of the stream). EOS ends the stream. */
  NmbFlowReturn (*create)(NmbStreamSrc *src, guint64 n, NmbBuffer **buffer);
  /* Total duration in ns, or NMB_CLOCK_TIME_NONE. */
  NmbClockTime (*get_duration)(NmbStreamSrc *src);
  /* Start and stop of the streaming (READY<->PAUSED): opening files and the like. */
  gboolean (*start)(NmbStreamSrc *src);
  gboolean (*stop)(NmbStreamSrc *src);
};

GType nmb_stream_src_get_type(void);

/* Current segment of the stream (streaming thread only). */
const NmbSegment *nmb_stream_src_get_segment(NmbStreamSrc *src);

G_END_DECLS
