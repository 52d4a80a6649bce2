/* NmbTask: runs one function over and over on a thread of its own. */
#pragma once

#include <glib.h>
#include <nmb/object.h>

G_BEGIN_DECLS

#define NMB_TYPE_TASK (nmb_task_get_type ())
#define NMB_TASK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_TASK, NmbTask))
#define NMB_IS_TASK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_TASK))
#define NMB_TASK_CAST(obj) ((NmbTask *)(obj))

typedef struct _NmbTask NmbTask;
typedef struct _NmbTaskClass NmbTaskClass;
typedef struct _NmbTaskPrivate NmbTaskPrivate;

typedef void (*NmbTaskFunction) (gpointer user_data);

typedef enum { NMB_TASK_STARTED, NMB_TASK_STOPPED, NMB_TASK_PAUSED } NmbTaskState;

/* `state` and `thread` are read under the task's object lock. `lock` is the stream lock: the
 * task holds it around every call of its function, so whoever takes it waits for the current
 * iteration to finish. */
struct _NmbTask {
  NmbObject object;

  NmbTaskState state;
  GCond cond;
  GRecMutex *lock;
  NmbTaskFunction func;
  gpointer user_data;
  GDestroyNotify notify;
  gboolean running;
  GThread *thread;

  /*< private >*/
  NmbTaskPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbTaskClass {
  NmbObjectClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_task_get_type (void);

NmbTask *nmb_task_new (NmbTaskFunction func, gpointer user_data, GDestroyNotify notify);
void nmb_task_set_lock (NmbTask *task, GRecMutex *mutex);

NmbTaskState nmb_task_get_state (NmbTask *task);
gboolean nmb_task_set_state (NmbTask *task, NmbTaskState state);
gboolean nmb_task_start (NmbTask *task);
gboolean nmb_task_pause (NmbTask *task);
gboolean nmb_task_stop (NmbTask *task);
/* Waits for the thread to end. The task must be stopped first; joining from the task's own
 * thread is refused. */
gboolean nmb_task_join (NmbTask *task);

G_END_DECLS
