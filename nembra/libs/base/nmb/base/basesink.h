/* NmbBaseSink: the base of elements that consume a stream. It prerolls (completes the change to
 * PAUSED when the first buffer or EOS arrives and holds it there), renders each buffer at its
 * running time on the pipeline clock when "sync" is on, drops buffers later than "max-lateness"
 * when "qos" is on (and says so in QOS messages), keeps the last rendered sample, answers
 * accept-caps, position, duration and segment queries, and posts EOS when the stream ends.
 * Its position is the start of the buffer it prerolled, once rendering the end of the last
 * buffer rendered, clamped to the segment and in stream time; before any buffer (after a
 * start or a flush) the question goes upstream.
 * With "qos" on, every buffer synchronised on the clock also sends a QOS event upstream: diff is
 * how late it was (negative: early; type UNDERFLOW when late, OVERFLOW otherwise), timestamp its
 * running time. Latency queries are answered live when the sink synchronises and upstream is
 * live, with upstream's bounds; the pipeline's LATENCY event delays every clock wait.
 * Subclasses implement render (and preroll, unlock, unlock_stop, ... as needed). */
#pragma once

#include <glib-object.h>
#include <nmb/element.h>
#include <nmb/sample.h>
#include <nmb/segment.h>

G_BEGIN_DECLS

#define NMB_TYPE_BASE_SINK (nmb_base_sink_get_type ())
#define NMB_BASE_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_BASE_SINK, NmbBaseSink))
#define NMB_BASE_SINK_CAST(obj) ((NmbBaseSink *)(obj))
#define NMB_IS_BASE_SINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_BASE_SINK))
#define NMB_BASE_SINK_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_BASE_SINK, NmbBaseSinkClass))
#define NMB_BASE_SINK_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_BASE_SINK, NmbBaseSinkClass))
#define NMB_BASE_SINK_PAD(obj) (NMB_BASE_SINK_CAST (obj)->sinkpad)

typedef struct _NmbBaseSink NmbBaseSink;
typedef struct _NmbBaseSinkClass NmbBaseSinkClass;
typedef struct _NmbBaseSinkPrivate NmbBaseSinkPrivate;

struct _NmbBaseSink {
  NmbElement element;
  NmbPad *sinkpad;
  /* With the preroll lock: */
  GMutex preroll_lock;
  GCond preroll_cond;
  gboolean eos;
  gboolean need_preroll;
  gboolean have_preroll;
  gboolean flushing;
  gboolean have_newsegment;
  NmbSegment segment;
  /*< private >*/
  NmbBaseSinkPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbBaseSinkClass {
  NmbElementClass element_class;
  /* Caps the sink can take (filter may be NULL); default: the pad template's. */
  NmbCaps *(*get_caps) (NmbBaseSink *sink, NmbCaps *filter);
  gboolean (*set_caps) (NmbBaseSink *sink, NmbCaps *caps);
  NmbCaps *(*fixate) (NmbBaseSink *sink, NmbCaps *caps);
  /* READY to PAUSED and PAUSED to READY (after the pad is deactivated). */
  gboolean (*start) (NmbBaseSink *sink);
  gboolean (*stop) (NmbBaseSink *sink);
  /* Called from another thread to make a blocked render/preroll return at once (flush, going to
   * READY); unlock_stop once the streaming thread has left, before streaming resumes. */
  gboolean (*unlock) (NmbBaseSink *sink);
  gboolean (*unlock_stop) (NmbBaseSink *sink);
  gboolean (*query) (NmbBaseSink *sink, NmbQuery *query);
  /* Events reaching the sink pad; subclasses chain up to the default, which handles flushes,
   * EOS, segments and caps. */
  gboolean (*event) (NmbBaseSink *sink, NmbEvent *event);
  /* start/end of a buffer in running-time units of the segment; default: pts and pts+duration. */
  void (*get_times) (NmbBaseSink *sink, NmbBuffer *buffer, NmbClockTime *start, NmbClockTime *end);
  gboolean (*propose_allocation) (NmbBaseSink *sink, NmbQuery *query);
  NmbFlowReturn (*prepare) (NmbBaseSink *sink, NmbBuffer *buffer);
  NmbFlowReturn (*preroll) (NmbBaseSink *sink, NmbBuffer *buffer);
  NmbFlowReturn (*render) (NmbBaseSink *sink, NmbBuffer *buffer);
  /*< private >*/
  gpointer _nmb_reserved[8];
};

GType nmb_base_sink_get_type (void);

/* Properties: "sync" (TRUE), "max-lateness" (int64 ns, -1 = unlimited, the default), "qos"
 * (FALSE), "async" (TRUE), "enable-last-sample" (TRUE), "last-sample" (NmbSample, read-only),
 * "ts-offset" (int64, 0). */
void nmb_base_sink_set_sync (NmbBaseSink *sink, gboolean sync);
gboolean nmb_base_sink_get_sync (NmbBaseSink *sink);
void nmb_base_sink_set_max_lateness (NmbBaseSink *sink, gint64 max_lateness);
gint64 nmb_base_sink_get_max_lateness (NmbBaseSink *sink);
void nmb_base_sink_set_qos_enabled (NmbBaseSink *sink, gboolean enabled);
gboolean nmb_base_sink_is_qos_enabled (NmbBaseSink *sink);
void nmb_base_sink_set_async_enabled (NmbBaseSink *sink, gboolean enabled);
gboolean nmb_base_sink_is_async_enabled (NmbBaseSink *sink);
void nmb_base_sink_set_last_sample_enabled (NmbBaseSink *sink, gboolean enabled);
gboolean nmb_base_sink_is_last_sample_enabled (NmbBaseSink *sink);
/* New reference or NULL. */
NmbSample *nmb_base_sink_get_last_sample (NmbBaseSink *sink);
/* Buffers rendered and dropped for lateness since the last start. */
void nmb_base_sink_get_stats (NmbBaseSink *sink, guint64 *rendered, guint64 *dropped);

/* For subclasses that block in render: waits while the sink is prerolled in PAUSED; FLUSHING
 * when flushed meanwhile. Call with the preroll lock held. */
NmbFlowReturn nmb_base_sink_wait_preroll (NmbBaseSink *sink);

G_END_DECLS
