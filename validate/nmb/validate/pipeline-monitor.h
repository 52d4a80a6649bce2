/* The monitor of a top-level pipeline: a bin monitor that also watches the pipeline's bus,
 * prints what the verbosity asks for, turns errors and warnings into reports and creates the
 * scenario that drives the pipeline. */
#pragma once

#include <glib-object.h>
#include <nmb/pipeline.h>
#include <nmb/streamcollection.h>
#include <nmb/validate/bin-monitor.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

typedef struct _NmbValidatePipelineMonitor NmbValidatePipelineMonitor;
typedef struct _NmbValidatePipelineMonitorClass NmbValidatePipelineMonitorClass;

#define NMB_TYPE_VALIDATE_PIPELINE_MONITOR (nmb_validate_pipeline_monitor_get_type ())
#define NMB_VALIDATE_PIPELINE_MONITOR(obj)                                                                             \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_PIPELINE_MONITOR, NmbValidatePipelineMonitor))
#define NMB_VALIDATE_PIPELINE_MONITOR_CLASS(klass)                                                                     \
  (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_VALIDATE_PIPELINE_MONITOR, NmbValidatePipelineMonitorClass))
#define NMB_IS_VALIDATE_PIPELINE_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_PIPELINE_MONITOR))
#define NMB_IS_VALIDATE_PIPELINE_MONITOR_CLASS(klass)                                                                  \
  (G_TYPE_CHECK_CLASS_TYPE ((klass), NMB_TYPE_VALIDATE_PIPELINE_MONITOR))
#define NMB_VALIDATE_PIPELINE_MONITOR_GET_CLASS(obj)                                                                   \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_VALIDATE_PIPELINE_MONITOR, NmbValidatePipelineMonitorClass))
#define NMB_VALIDATE_PIPELINE_MONITOR_CAST(obj) ((NmbValidatePipelineMonitor *)(obj))

struct _NmbValidatePipelineMonitor {
  NmbValidateBinMonitor parent;

  guint print_position_source; /* the 250 ms position timer; 0 when none */
  gboolean buffering;          /* a buffering phase started and is still below 100 % */
  gboolean got_error;          /* an ERROR passed since the pipeline last went below PAUSED; monitor lock */
  gboolean is_playbin;
  gboolean is_playbin3;

  NmbStreamCollection *stream_collection; /* of the last stream-collection message; one reference */
  GList *streams_selected;                /* NmbStream of the last streams-selected message; one reference each */

  gulong deep_notify_id; /* the pipeline's deep property-notify watch; 0 when none */

  /*< private >*/
  gpointer _nmb_reserved[4];
};

struct _NmbValidatePipelineMonitorClass {
  NmbValidateBinMonitorClass parent_class;

  /*< private >*/
  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_pipeline_monitor_get_type (void);

/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidatePipelineMonitor *
nmb_validate_pipeline_monitor_new (NmbPipeline *pipeline, NmbValidateRunner *runner, NmbValidateMonitor *parent);
/* The same with an explicit scenario: @scenario_name, or @structs with
 * @scenario_name as its file name; @force (sub-pipelines) skips the test file and the
 * environment and never prints the position. Transfer full: free with nmb_object_unref. Takes @structs and their
 * structures (transfer full). */
NMB_VALIDATE_API NmbValidatePipelineMonitor *
nmb_validate_pipeline_monitor_new_full (NmbPipeline *pipeline, NmbValidateRunner *runner, NmbValidateMonitor *parent,
                                        const gchar *scenario_name, GList *structs, gboolean force);

G_END_DECLS
