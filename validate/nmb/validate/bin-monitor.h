/* The monitor of a bin: an element monitor that also puts a monitor on every child element,
 * present and future, and holds the scenario of a pipeline. */
#pragma once

#include <glib-object.h>
#include <nmb/bin.h>
#include <nmb/validate/element-monitor.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

typedef struct _NmbValidateScenario NmbValidateScenario;
typedef struct _NmbValidateBinMonitor NmbValidateBinMonitor;
typedef struct _NmbValidateBinMonitorClass NmbValidateBinMonitorClass;

#define NMB_TYPE_VALIDATE_BIN_MONITOR (nmb_validate_bin_monitor_get_type ())
#define NMB_VALIDATE_BIN_MONITOR(obj)                                                                                  \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_BIN_MONITOR, NmbValidateBinMonitor))
#define NMB_VALIDATE_BIN_MONITOR_CLASS(klass)                                                                          \
  (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_VALIDATE_BIN_MONITOR, NmbValidateBinMonitorClass))
#define NMB_IS_VALIDATE_BIN_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_BIN_MONITOR))
#define NMB_IS_VALIDATE_BIN_MONITOR_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), NMB_TYPE_VALIDATE_BIN_MONITOR))
#define NMB_VALIDATE_BIN_MONITOR_GET_CLASS(obj)                                                                        \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_VALIDATE_BIN_MONITOR, NmbValidateBinMonitorClass))
#define NMB_VALIDATE_BIN_MONITOR_CAST(obj) ((NmbValidateBinMonitor *)(obj))

struct _NmbValidateBinMonitor {
  NmbValidateElementMonitor parent;

  GList *element_monitors;       /* NmbValidateElementMonitor, newest first; one reference each; monitor lock */
  NmbValidateScenario *scenario; /* one reference or NULL; set by the pipeline monitor */

  gulong element_added_id;
  gulong element_removed_id;

  /*< private >*/
  gpointer _nmb_reserved[4];
};

struct _NmbValidateBinMonitorClass {
  NmbValidateElementMonitorClass parent_class;

  /*< private >*/
  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_bin_monitor_get_type (void);

/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidateBinMonitor *nmb_validate_bin_monitor_new (NmbBin *bin, NmbValidateRunner *runner,
                                                                      NmbValidateMonitor *parent);
/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidateScenario *nmb_validate_bin_monitor_get_scenario (NmbValidateBinMonitor *monitor);

G_END_DECLS
