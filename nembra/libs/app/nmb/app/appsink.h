/* NmbAppSink: a sink that hands what reaches it to the application. Each rendered buffer becomes
 * a sample carrying the caps and the segment in force, queued until the application pulls it;
 * the preroll buffer is kept apart for pull_preroll. The queue is bounded by "max-buffers",
 * "max-bytes" and "max-time" (0: no bound): when full, the streaming thread waits for a pull, or
 * with "drop" the oldest samples are discarded. Pulls return NULL once the stream has ended and
 * the queue is empty, and when the sink is not started (READY or NULL). */
#pragma once

#include <glib-object.h>
#include <nmb/base/basesink.h>
#include <nmb/query.h>
#include <nmb/sample.h>

G_BEGIN_DECLS

#define NMB_TYPE_APP_SINK (nmb_app_sink_get_type ())
#define NMB_APP_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_APP_SINK, NmbAppSink))
#define NMB_APP_SINK_CAST(obj) ((NmbAppSink *)(obj))
#define NMB_IS_APP_SINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_APP_SINK))
#define NMB_APP_SINK_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_APP_SINK, NmbAppSinkClass))

typedef struct _NmbAppSink NmbAppSink;
typedef struct _NmbAppSinkClass NmbAppSinkClass;
typedef struct _NmbAppSinkPrivate NmbAppSinkPrivate;

/* Called from the streaming thread with no lock of the sink held, so they may pull. eos: the
 * stream ended (before the EOS message is posted); new_preroll and new_sample: a sample can be
 * pulled, their answer is the flow return of the streaming thread; new_event: a serialized
 * event other than caps, segment, flushes and EOS reached the sink (it goes on to the base
 * class whatever the answer); propose_allocation: answers allocation queries. */
typedef struct {
  void (*eos) (NmbAppSink *appsink, gpointer user_data);
  NmbFlowReturn (*new_preroll) (NmbAppSink *appsink, gpointer user_data);
  NmbFlowReturn (*new_sample) (NmbAppSink *appsink, gpointer user_data);
  gboolean (*new_event) (NmbAppSink *appsink, gpointer user_data);
  gboolean (*propose_allocation) (NmbAppSink *appsink, NmbQuery *query, gpointer user_data);
  /*< private >*/
  gpointer _nmb_reserved[4];
} NmbAppSinkCallbacks;

struct _NmbAppSink {
  NmbBaseSink basesink;
  /*< private >*/
  NmbAppSinkPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbAppSinkClass {
  NmbBaseSinkClass basesink_class;
  /* Signals. */
  void (*eos) (NmbAppSink *appsink);
  NmbFlowReturn (*new_preroll) (NmbAppSink *appsink);
  NmbFlowReturn (*new_sample) (NmbAppSink *appsink);
  /* Action signals. */
  NmbSample *(*pull_preroll) (NmbAppSink *appsink);
  NmbSample *(*pull_sample) (NmbAppSink *appsink);
  NmbSample *(*try_pull_preroll) (NmbAppSink *appsink, NmbClockTime timeout);
  NmbSample *(*try_pull_sample) (NmbAppSink *appsink, NmbClockTime timeout);
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_app_sink_get_type (void);

/* Properties: "caps" (NmbCaps, NULL = anything), "eos" (read-only), "emit-signals" (FALSE),
 * "max-buffers" (uint, 0), "max-bytes" (uint64, 0), "max-time" (uint64 ns, 0), "drop" (FALSE),
 * "wait-on-eos" (TRUE: the EOS message waits until every queued sample was pulled),
 * "buffer-list" (FALSE; lists reach the sink split into buffers, so samples always carry one
 * buffer).
 * Signals, emitted only while "emit-signals" is TRUE (callbacks are always called): "eos",
 * "new-preroll", "new-sample" (returning NmbFlowReturn); action signals "pull-preroll",
 * "pull-sample", "try-pull-preroll" and "try-pull-sample" (guint64 timeout in ns) returning a
 * new sample reference or NULL. */

void nmb_app_sink_set_caps (NmbAppSink *appsink, const NmbCaps *caps);
/* New reference or NULL. */
NmbCaps *nmb_app_sink_get_caps (NmbAppSink *appsink);
/* TRUE when not started, or when the stream ended and every sample was pulled. */
gboolean nmb_app_sink_is_eos (NmbAppSink *appsink);
void nmb_app_sink_set_emit_signals (NmbAppSink *appsink, gboolean emit);
gboolean nmb_app_sink_get_emit_signals (NmbAppSink *appsink);
void nmb_app_sink_set_max_buffers (NmbAppSink *appsink, guint max);
guint nmb_app_sink_get_max_buffers (NmbAppSink *appsink);
void nmb_app_sink_set_max_bytes (NmbAppSink *appsink, guint64 max);
guint64 nmb_app_sink_get_max_bytes (NmbAppSink *appsink);
void nmb_app_sink_set_max_time (NmbAppSink *appsink, NmbClockTime max);
NmbClockTime nmb_app_sink_get_max_time (NmbAppSink *appsink);
void nmb_app_sink_set_drop (NmbAppSink *appsink, gboolean drop);
gboolean nmb_app_sink_get_drop (NmbAppSink *appsink);
void nmb_app_sink_set_wait_on_eos (NmbAppSink *appsink, gboolean wait);
gboolean nmb_app_sink_get_wait_on_eos (NmbAppSink *appsink);
void nmb_app_sink_set_buffer_list_support (NmbAppSink *appsink, gboolean enable_lists);
gboolean nmb_app_sink_get_buffer_list_support (NmbAppSink *appsink);

/* Block until a sample is there (or NULL at the end of the stream or when stopped). The try
 * forms wait at most timeout ns (NMB_CLOCK_TIME_NONE: no limit; 0: do not wait). */
NmbSample *nmb_app_sink_pull_preroll (NmbAppSink *appsink);
NmbSample *nmb_app_sink_pull_sample (NmbAppSink *appsink);
NmbSample *nmb_app_sink_try_pull_preroll (NmbAppSink *appsink, NmbClockTime timeout);
NmbSample *nmb_app_sink_try_pull_sample (NmbAppSink *appsink, NmbClockTime timeout);

/* Replaces the callbacks (copied; NULL clears them). The notify of the callbacks replaced, and
 * of the last ones when the sink is disposed, is called exactly once with their user data,
 * after any call of them still running has returned. */
void nmb_app_sink_set_callbacks (NmbAppSink *appsink, const NmbAppSinkCallbacks *callbacks, gpointer user_data,
                                 GDestroyNotify notify);

G_END_DECLS
