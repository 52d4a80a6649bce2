/* NmbStreamSink: the common part of the stand-in's sinks. One sink pad; prerolls on the first
 * buffer (the state change to PAUSED completes asynchronously then, with "async"), blocks while
 * PAUSED, waits for each buffer's running time on the clock with "sync", returns EOS after EOS
 * and posts the EOS message when its EOS is due, loses its preroll on a flush; answers position,
 * duration, segment and latency queries. Subclasses render buffers. */
#pragma once

#include <nmb/element.h>
#include <nmb/segment.h>

G_BEGIN_DECLS

#define NMB_TYPE_STREAM_SINK (nmb_stream_sink_get_type())
#define NMB_STREAM_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), NMB_TYPE_STREAM_SINK, NmbStreamSink))
#define NMB_STREAM_SINK_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), NMB_TYPE_STREAM_SINK, NmbStreamSinkClass))
#define NMB_STREAM_SINK_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), NMB_TYPE_STREAM_SINK, NmbStreamSinkClass))

typedef struct _NmbStreamSink NmbStreamSink;
typedef struct _NmbStreamSinkClass NmbStreamSinkClass;
typedef struct _NmbStreamSinkPrivate NmbStreamSinkPrivate;

struct _NmbStreamSink {
  NmbElement element;
  NmbPad *sinkpad;
  NmbStreamSinkPrivate *priv;
};

struct _NmbStreamSinkClass {
  NmbElementClass parent_class;

  /* Called for the preroll buffer (when PAUSED) and for every buffer when it is due. */
  NmbFlowReturn (*preroll)(NmbStreamSink *sink, NmbBuffer *buffer);
  NmbFlowReturn (*render)(NmbStreamSink *sink, NmbBuffer *buffer);
  /* Serialized events before the sink looks at them; FALSE refuses the event. */
  gboolean (*event)(NmbStreamSink *sink, NmbEvent *event);
};

GType nmb_stream_sink_get_type(void);

G_END_DECLS
