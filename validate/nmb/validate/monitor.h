/* The base of every monitor: the link from a watched pipeline, bin, element or pad to the runner
 * its reports go to. Every watched object carries its monitor under the object data key
 * "validate-monitor" (a plain pointer, no reference). */
#pragma once

#include <glib-object.h>
#include <nmb/mutex.h>
#include <nmb/object.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>
#include <nmb/validate/override.h>
#include <nmb/validate/reporter.h>
#include <nmb/validate/runner.h>

G_BEGIN_DECLS

typedef struct _NmbElement NmbElement;
typedef struct _NmbPipeline NmbPipeline;
typedef struct _NmbValidateMediaDescriptor NmbValidateMediaDescriptor;
typedef struct _NmbValidateMonitor NmbValidateMonitor;
typedef struct _NmbValidateMonitorClass NmbValidateMonitorClass;

/* The object data key under which a watched object keeps its monitor. */
#define NMB_VALIDATE_MONITOR_DATA_KEY "validate-monitor"

#define NMB_TYPE_VALIDATE_MONITOR (nmb_validate_monitor_get_type ())
#define NMB_VALIDATE_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_MONITOR, NmbValidateMonitor))
#define NMB_VALIDATE_MONITOR_CLASS(klass)                                                                              \
  (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_VALIDATE_MONITOR, NmbValidateMonitorClass))
#define NMB_IS_VALIDATE_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_MONITOR))
#define NMB_IS_VALIDATE_MONITOR_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), NMB_TYPE_VALIDATE_MONITOR))
#define NMB_VALIDATE_MONITOR_GET_CLASS(obj)                                                                            \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_VALIDATE_MONITOR, NmbValidateMonitorClass))
#define NMB_VALIDATE_MONITOR_CAST(obj) ((NmbValidateMonitor *)(obj))

/* The parent monitor: a plain pointer, the parent holds the child and not the other way round. */
#define NMB_VALIDATE_MONITOR_GET_PARENT(m) (NMB_VALIDATE_MONITOR_CAST (m)->parent)

/* The monitor lock: child-monitor lists of element and bin monitors, per-pad state of pad
 * monitors. Announced to the thread checker like the framework's own locks. */
#define NMB_VALIDATE_MONITOR_GET_MUTEX(m) (&NMB_VALIDATE_MONITOR_CAST (m)->mutex)
#define NMB_VALIDATE_MONITOR_LOCK(m) _nmb_mutex_lock (NMB_VALIDATE_MONITOR_GET_MUTEX (m))
#define NMB_VALIDATE_MONITOR_UNLOCK(m) _nmb_mutex_unlock (NMB_VALIDATE_MONITOR_GET_MUTEX (m))

/* Guards the attached overrides; never held together with the monitor lock. */
#define NMB_VALIDATE_MONITOR_OVERRIDES_LOCK(m) _nmb_mutex_lock (&NMB_VALIDATE_MONITOR_CAST (m)->overrides_mutex)
#define NMB_VALIDATE_MONITOR_OVERRIDES_UNLOCK(m) _nmb_mutex_unlock (&NMB_VALIDATE_MONITOR_CAST (m)->overrides_mutex)

struct _NmbValidateMonitor {
  NmbObject object;

  GWeakRef target;   /* the watched pad, element, bin or pipeline; set once through "object" */
  GWeakRef pipeline; /* the pipeline holding the target (the pipeline itself for its monitor) */

  GMutex mutex;
  NmbValidateMonitor *parent; /* no reference */

  GMutex overrides_mutex;
  GQueue overrides; /* NmbValidateOverride, attach order; no reference (the registry keeps them) */
  /* How many there are, read without the lock (atomically) so that the common case of none costs
   * a buffer no lock. */
  gint overrides_count;

  NmbValidateMediaDescriptor *media_descriptor; /* one reference or NULL */

  NmbValidateReportingDetails level;
  NmbValidateVerbosityFlags verbosity;

  /*< private >*/
  gpointer _nmb_reserved[4];
};

struct _NmbValidateMonitorClass {
  NmbObjectClass parent_class;

  /* Subclass set-up, run while the monitor is constructed; the default returns TRUE. */
  gboolean (*setup) (NmbValidateMonitor *monitor);
  /* The element the monitor belongs to (new reference), or NULL. */
  NmbElement *(*get_element) (NmbValidateMonitor *monitor);
  /* Hands a new media descriptor on to the child monitors. */
  void (*set_media_descriptor) (NmbValidateMonitor *monitor, NmbValidateMediaDescriptor *media_descriptor);

  /*< private >*/
  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_monitor_get_type (void);

/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbObject *nmb_validate_monitor_get_target (NmbValidateMonitor *monitor);
/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbPipeline *nmb_validate_monitor_get_pipeline (NmbValidateMonitor *monitor);
/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbElement *nmb_validate_monitor_get_element (NmbValidateMonitor *monitor);
/* Transfer full: free with g_free. */
NMB_VALIDATE_API gchar *nmb_validate_monitor_get_element_name (NmbValidateMonitor *monitor);
NMB_VALIDATE_API void nmb_validate_monitor_set_media_descriptor (NmbValidateMonitor *monitor,
                                                                 NmbValidateMediaDescriptor *media_descriptor);
NMB_VALIDATE_API void nmb_validate_monitor_attach_override (NmbValidateMonitor *monitor, NmbValidateOverride *override);

/* The monitor that @object carries under "validate-monitor", or NULL. Transfer none: @object
 * keeps the monitor. */
NMB_VALIDATE_API NmbValidateMonitor *nmb_validate_lookup_monitor (NmbObject *object);

/*< private >*/
/* Attaches every registered override that matches @monitor (its reporter name, and for monitors
 * of elements the element's types and klass), in registration order. */
NMB_VALIDATE_API void nmb_validate_override_registry_attach_overrides (NmbValidateMonitor *monitor);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (NmbValidateMonitor, g_object_unref)

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* Creates a monitor of @type for @target with "object", "validate-runner", "validate-parent"
 * and, when @pipeline is not NULL, "pipeline" set; runs the construction of the base class. When
 * the set-up refused the target (another monitor got there first), the new monitor is released
 * and the one already on the target is returned (new reference), or NULL. */
NmbValidateMonitor *monitor_create (GType type, gpointer target, NmbValidateRunner *runner, NmbValidateMonitor *parent,
                                    NmbPipeline *pipeline);

/* Holds a monitor's lock for a scope. */
class MonitorLock {
public:
  explicit MonitorLock (NmbValidateMonitor *monitor) : monitor_ (monitor) { NMB_VALIDATE_MONITOR_LOCK (monitor_); }
  ~MonitorLock () { NMB_VALIDATE_MONITOR_UNLOCK (monitor_); }
  MonitorLock (const MonitorLock &) = delete;
  MonitorLock &operator= (const MonitorLock &) = delete;

private:
  NmbValidateMonitor *monitor_;
};

/* Holds a monitor's overrides lock for a scope. */
class MonitorOverridesLock {
public:
  explicit MonitorOverridesLock (NmbValidateMonitor *monitor) : monitor_ (monitor)
  {
    NMB_VALIDATE_MONITOR_OVERRIDES_LOCK (monitor_);
  }
  ~MonitorOverridesLock () { NMB_VALIDATE_MONITOR_OVERRIDES_UNLOCK (monitor_); }
  MonitorOverridesLock (const MonitorOverridesLock &) = delete;
  MonitorOverridesLock &operator= (const MonitorOverridesLock &) = delete;

private:
  NmbValidateMonitor *monitor_;
};

} // namespace nmb::validate
#endif
