/* NmbTimelineSrc: the part the stand-in's generated sources (fakesrc, testvideosrc,
 * testaudiosrc) share on top of the base push source. Buffer n of the stream has a fixed place on
 * a time line given by the subclass, so every buffer can be made again after a seek: a TIME seek
 * restarts with the buffer that holds the seek position, which the segment then clips to the
 * position. Controlled properties take their values at each buffer's stream time before it is
 * made. With "is-live" the source hands each buffer out when the pipeline clock reaches its end. */
#pragma once

#include <nmb/base/pushsrc.h>

G_BEGIN_DECLS

#define NMB_TYPE_TIMELINE_SRC (nmb_timeline_src_get_type ())
#define NMB_TIMELINE_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_TIMELINE_SRC, NmbTimelineSrc))
#define NMB_TIMELINE_SRC_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_TIMELINE_SRC, NmbTimelineSrcClass))
#define NMB_TIMELINE_SRC_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_TIMELINE_SRC, NmbTimelineSrcClass))

typedef struct _NmbTimelineSrc NmbTimelineSrc;
typedef struct _NmbTimelineSrcClass NmbTimelineSrcClass;
typedef struct _NmbTimelineSrcPrivate NmbTimelineSrcPrivate;

struct _NmbTimelineSrc {
  NmbPushSrc parent;
  NmbTimelineSrcPrivate *priv;
};

struct _NmbTimelineSrcClass {
  NmbPushSrcClass parent_class;
  /* Start of buffer n in ns, or NMB_CLOCK_TIME_NONE when the buffers have no time line (they go
   * out untimed and the source cannot seek). Called from any thread. */
  NmbClockTime (*timestamp) (NmbTimelineSrc *src, guint64 n);
  /* The buffer that holds `time` (rounded down); default from the first buffer's duration. The
   * base corrects the answer by one against `timestamp` where rounding put it off. */
  guint64 (*index_at) (NmbTimelineSrc *src, NmbClockTime time);
  /* Makes buffer n (0 = first of the stream); time stamps and offsets are set afterwards. */
  NmbFlowReturn (*fill) (NmbTimelineSrc *src, guint64 n, NmbBuffer **buffer);
};

GType nmb_timeline_src_get_type (void);

G_END_DECLS
