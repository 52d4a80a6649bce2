/* An override: issue levels changed for the monitors it is attached to, and handlers that
 * monitors call for what they see. */
#pragma once

#include <glib-object.h>
#include <nmb/caps.h>
#include <nmb/object.h>
#include <nmb/validate/export.h>
#include <nmb/validate/issue.h>
#include <nmb/validate/reporter.h>

/* Gives an override one handler slot for each kind of traffic a monitor can see, a setter to fill
   it and a function that takes the same arguments as the handler so that a monitor can pass on
   what it sees. Issue levels are changed and asked for by issue id, apart from the handlers.
   Subclasses add behaviour through two class methods tied to attaching. One override can serve
   several monitors, so its handlers and levels are shared state among them. */
G_BEGIN_DECLS

typedef struct _NmbBuffer NmbBuffer;
/* Forward declarations are enough here because the types are used only through pointers. Code that
   reads their fields has to include the full headers itself. */
typedef struct _NmbEvent NmbEvent;
typedef struct _NmbQuery NmbQuery;
typedef struct _NmbElement NmbElement;
typedef struct _NmbValidateMonitor NmbValidateMonitor;
typedef struct _NmbValidateBinMonitor NmbValidateBinMonitor;
typedef struct _NmbValidateOverride NmbValidateOverride;
typedef struct _NmbValidateOverrideClass NmbValidateOverrideClass;
typedef struct _NmbValidateOverridePrivate NmbValidateOverridePrivate;

/* No handler takes a user-data pointer, so its own state has to be reached through the override,
   for instance a subclass instance or data set on the object. The void return and the plain
   pointer mean it can neither give the caller a result nor hand back another buffer. */
typedef void (*NmbValidateOverrideBufferHandler) (NmbValidateOverride *override, NmbValidateMonitor *pad_monitor,
                                                  NmbBuffer *buffer);
typedef void (*NmbValidateOverrideEventHandler) (NmbValidateOverride *override, NmbValidateMonitor *pad_monitor,
                                                 NmbEvent *event);
typedef void (*NmbValidateOverrideQueryHandler) (NmbValidateOverride *override, NmbValidateMonitor *pad_monitor,
                                                 NmbQuery *query);
/* Same signature as the set-caps handler type, so the compiler accepts one in place of the other. */
typedef void (*NmbValidateOverrideGetCapsHandler) (NmbValidateOverride *override, NmbValidateMonitor *pad_monitor,
                                                   NmbCaps *caps);
typedef void (*NmbValidateOverrideSetCapsHandler) (NmbValidateOverride *override, NmbValidateMonitor *pad_monitor,
                                                   NmbCaps *caps);
/* Here the monitor is a bin's, though its static type is the general one: a handler needs a cast
   to reach bin fields. */
typedef void (*NmbValidateOverrideElementAddedHandler) (NmbValidateOverride *override, NmbValidateMonitor *bin_monitor,
                                                        NmbElement *element);

#define NMB_TYPE_VALIDATE_OVERRIDE (nmb_validate_override_get_type ())
#define NMB_VALIDATE_OVERRIDE(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_OVERRIDE, NmbValidateOverride))
#define NMB_IS_VALIDATE_OVERRIDE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_OVERRIDE))
/* Reads the class pointer out of the instance, so unlike the type check above, which is false for
   NULL, it must not be given NULL. */
#define NMB_VALIDATE_OVERRIDE_GET_CLASS(obj)                                                                           \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_VALIDATE_OVERRIDE, NmbValidateOverrideClass))

struct _NmbValidateOverride {
  /* Has to stay first: casts between the override and its parent types rely on both starting at
     the same address. */
  NmbObject object;

  /* GObject zero-fills new instances, so a slot stays NULL until something sets it. */
  NmbValidateOverrideBufferHandler buffer_handler;
  NmbValidateOverrideEventHandler event_handler;
  NmbValidateOverrideQueryHandler query_handler;
  NmbValidateOverrideBufferHandler buffer_probe_handler;
  NmbValidateOverrideGetCapsHandler getcaps_handler;
  NmbValidateOverrideSetCapsHandler setcaps_handler;
  NmbValidateOverrideElementAddedHandler element_added_handler;

  /*< private >*/
  NmbValidateOverridePrivate *priv;
  /* Room for later fields without changing the struct size that subclasses embed: adding one
     pointer means cutting the array from 4 to 3. */
  gpointer _nmb_reserved[4];
};

struct _NmbValidateOverrideClass {
  NmbObjectClass parent_class;

  /* Receives the monitor, so the answer can differ from one monitor to the next. */
  gboolean (*can_attach) (NmbValidateOverride *override, NmbValidateMonitor *monitor);
  /* Gets no monitor: an implementation that needs to know which one was involved can see it only
     in can_attach. */
  void (*attached) (NmbValidateOverride *override);

  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_override_get_type (void);

/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidateOverride *nmb_validate_override_new (void);
/* Ids are made with NMB_VALIDATE_ISSUE_ID, a quark: equal text gives the same id within a process,
   but the number may differ between runs, so keep the text, not the number. */
NMB_VALIDATE_API void nmb_validate_override_change_severity (NmbValidateOverride *override, NmbValidateIssueId issue_id,
                                                             NmbValidateReportLevel new_level);
NMB_VALIDATE_API NmbValidateReportLevel nmb_validate_override_get_severity (NmbValidateOverride *override,
                                                                            NmbValidateIssueId issue_id,
                                                                            NmbValidateReportLevel default_level);

NMB_VALIDATE_API void nmb_validate_override_set_buffer_handler (NmbValidateOverride *override,
                                                                NmbValidateOverrideBufferHandler handler);
/* Takes the same handler type as the setter above, so mixing up the two buffer slots compiles
   without a warning. */
NMB_VALIDATE_API void nmb_validate_override_set_buffer_probe_handler (NmbValidateOverride *override,
                                                                      NmbValidateOverrideBufferHandler handler);
NMB_VALIDATE_API void nmb_validate_override_set_event_handler (NmbValidateOverride *override,
                                                               NmbValidateOverrideEventHandler handler);
NMB_VALIDATE_API void nmb_validate_override_set_query_handler (NmbValidateOverride *override,
                                                               NmbValidateOverrideQueryHandler handler);
NMB_VALIDATE_API void nmb_validate_override_set_getcaps_handler (NmbValidateOverride *override,
                                                                 NmbValidateOverrideGetCapsHandler handler);
NMB_VALIDATE_API void nmb_validate_override_set_setcaps_handler (NmbValidateOverride *override,
                                                                 NmbValidateOverrideSetCapsHandler handler);
NMB_VALIDATE_API void nmb_validate_override_set_element_added_handler (NmbValidateOverride *override,
                                                                       NmbValidateOverrideElementAddedHandler handler);

NMB_VALIDATE_API void nmb_validate_override_buffer_handler (NmbValidateOverride *override, NmbValidateMonitor *monitor,
                                                            NmbBuffer *buffer);
NMB_VALIDATE_API void nmb_validate_override_buffer_probe_handler (NmbValidateOverride *override,
                                                                  NmbValidateMonitor *monitor, NmbBuffer *buffer);
NMB_VALIDATE_API void nmb_validate_override_event_handler (NmbValidateOverride *override, NmbValidateMonitor *monitor,
                                                           NmbEvent *event);
NMB_VALIDATE_API void nmb_validate_override_query_handler (NmbValidateOverride *override, NmbValidateMonitor *monitor,
                                                           NmbQuery *query);
NMB_VALIDATE_API void nmb_validate_override_getcaps_handler (NmbValidateOverride *override, NmbValidateMonitor *monitor,
                                                             NmbCaps *caps);
NMB_VALIDATE_API void nmb_validate_override_setcaps_handler (NmbValidateOverride *override, NmbValidateMonitor *monitor,
                                                             NmbCaps *caps);
NMB_VALIDATE_API void nmb_validate_override_element_added_handler (NmbValidateOverride *override,
                                                                   NmbValidateMonitor *monitor, NmbElement *element);

/* The registry lists one entry per matching registration: an override registered under both a name
   and a klass that fit the same monitor is listed twice for it. */
NMB_VALIDATE_API gboolean nmb_validate_override_can_attach (NmbValidateOverride *override, NmbValidateMonitor *monitor);
NMB_VALIDATE_API void nmb_validate_override_attached (NmbValidateOverride *override);

G_END_DECLS
