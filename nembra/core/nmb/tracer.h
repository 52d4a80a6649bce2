/* NmbTracer: an object that hooks into the framework's inner events by name. The only hook so
 * far is "element-new", called in the creating thread for every element constructed. */
#pragma once

#include <glib.h>
#include <glib-object.h>
#include <nmb/object.h>
#include <nmb/plugin.h>

G_BEGIN_DECLS

#define NMB_TYPE_TRACER (nmb_tracer_get_type ())
#define NMB_TRACER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_TRACER, NmbTracer))
#define NMB_IS_TRACER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_TRACER))
#define NMB_TRACER_CAST(obj) ((NmbTracer *)(obj))

typedef struct _NmbElement NmbElement;
typedef struct _NmbTracer NmbTracer;
typedef struct _NmbTracerClass NmbTracerClass;
typedef struct _NmbTracerPrivate NmbTracerPrivate;

/* Property "params" (string): the text given after the tracer's name in NMB_TRACERS. */
struct _NmbTracer {
  NmbObject object;

  /*< private >*/
  NmbTracerPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbTracerClass {
  NmbObjectClass parent_class;
  gpointer _nmb_reserved[4];
};

/* Signature of an "element-new" hook: the tracer, the monotonic time in ns, the new element. */
typedef void (*NmbTracerHookElementNew) (GObject *self, guint64 ts, NmbElement *element);

GType nmb_tracer_get_type (void);

/* Calls `func` for every event of kind `detail` (NULL: every kind) until the tracer is disposed.
 * The tracer is not referenced by the hook. */
void nmb_tracing_register_hook (NmbTracer *tracer, const gchar *detail, GCallback func);

/* TRUE while any hook is installed: a cheap test for callers on hot paths. */
gboolean nmb_tracing_is_active (void);

/* Registers a tracer type the framework creates by name from NMB_TRACERS. */
gboolean nmb_tracer_register (NmbPlugin *plugin, const gchar *name, GType type);

/* Tracers the framework created from NMB_TRACERS, as a new list of new references. */
GList *nmb_tracing_get_active_tracers (void);

/* Internal: called by element construction. */
void _nmb_tracer_element_new (NmbElement *element);
/* Internal: creates the tracers named in NMB_TRACERS ("name;name(params)"), and drops them. */
void _nmb_tracing_init (void);
void _nmb_tracing_deinit (void);

G_END_DECLS
