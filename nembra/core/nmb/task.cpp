#include <nmb/task.h>

struct _NmbTaskPrivate {
  GRecMutex own_lock; /* used until nmb_task_set_lock gives another */
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbTask, nmb_task, NMB_TYPE_OBJECT)

namespace {

using nmb::ObjectLock;

/* `state` is written with the object lock held and atomically, so the thread can see that it
 * is still started without taking the lock for every turn; it locks only to sleep or leave. */
void set_state_locked (NmbTask *task, NmbTaskState state)
{
  __atomic_store_n (&task->state, state, __ATOMIC_RELEASE);
}

gpointer task_thread (gpointer data)
{
  NmbTask *task = NMB_TASK_CAST (data);
  for (;;) {
    if (G_UNLIKELY (__atomic_load_n (&task->state, __ATOMIC_ACQUIRE) != NMB_TASK_STARTED)) {
      NMB_OBJECT_LOCK (task);
      while (task->state == NMB_TASK_PAUSED)
        _nmb_cond_wait (&task->cond, NMB_OBJECT_GET_LOCK (task));
      if (task->state == NMB_TASK_STOPPED)
        break;
      NMB_OBJECT_UNLOCK (task);
    }
    /* Fixed while the thread runs (nmb_task_set_lock refuses then). */
    GRecMutex *lock = task->lock;
    _nmb_rec_mutex_lock (lock);
    task->func (task->user_data);
    _nmb_rec_mutex_unlock (lock);
  }
  task->running = FALSE;
  g_cond_broadcast (&task->cond);
  NMB_OBJECT_UNLOCK (task);
  /* The thread kept the task alive while it ran; this may be the last reference. */
  nmb_object_unref (task);
  return nullptr;
}

} // namespace

static void nmb_task_finalize (GObject *object)
{
  NmbTask *task = NMB_TASK (object);
  if (task->thread) {
    if (task->thread == g_thread_self ())
      g_thread_unref (task->thread);
    else
      g_thread_join (task->thread);
    task->thread = nullptr;
  }
  if (task->notify)
    task->notify (task->user_data);
  g_cond_clear (&task->cond);
  _nmb_rec_mutex_clear (&task->priv->own_lock);
  G_OBJECT_CLASS (nmb_task_parent_class)->finalize (object);
}

static void nmb_task_class_init (NmbTaskClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_task_finalize;
}

static void nmb_task_init (NmbTask *task)
{
  task->priv = static_cast<NmbTaskPrivate *> (nmb_task_get_instance_private (task));
  g_rec_mutex_init (&task->priv->own_lock);
  g_cond_init (&task->cond);
  task->lock = &task->priv->own_lock;
  task->state = NMB_TASK_STOPPED;
}

NmbTask *nmb_task_new (NmbTaskFunction func, gpointer user_data, GDestroyNotify notify)
{
  g_return_val_if_fail (func != nullptr, nullptr);
  auto *task = static_cast<NmbTask *> (g_object_new (NMB_TYPE_TASK, nullptr));
  g_object_ref_sink (task);
  task->func = func;
  task->user_data = user_data;
  task->notify = notify;
  return task;
}

void nmb_task_set_lock (NmbTask *task, GRecMutex *mutex)
{
  g_return_if_fail (NMB_IS_TASK (task));
  ObjectLock guard (task);
  if (task->running) {
    g_critical ("nmb_task_set_lock: the task is running; its lock cannot change now");
    return;
  }
  task->lock = mutex ? mutex : &task->priv->own_lock;
}

NmbTaskState nmb_task_get_state (NmbTask *task)
{
  g_return_val_if_fail (NMB_IS_TASK (task), NMB_TASK_STOPPED);
  ObjectLock guard (task);
  return task->state;
}

gboolean nmb_task_set_state (NmbTask *task, NmbTaskState state)
{
  g_return_val_if_fail (NMB_IS_TASK (task), FALSE);
  GThread *finished = nullptr;
  {
    ObjectLock guard (task);
    set_state_locked (task, state);
    if (state != NMB_TASK_STOPPED && !task->running) {
      /* A thread that ended without being joined is reaped before a new one starts. */
      finished = task->thread;
      task->running = TRUE;
      nmb_object_ref (task);
      GError *err = nullptr;
      task->thread = g_thread_try_new ("nmbtask", task_thread, task, &err);
      if (!task->thread) {
        g_critical ("could not start a task thread: %s", err ? err->message : "unknown error");
        g_clear_error (&err);
        task->running = FALSE;
        set_state_locked (task, NMB_TASK_STOPPED);
        NMB_OBJECT_UNLOCK (task);
        nmb_object_unref (task);
        NMB_OBJECT_LOCK (task);
        if (finished)
          g_thread_unref (finished);
        return FALSE;
      }
    }
    g_cond_broadcast (&task->cond);
  }
  if (finished)
    g_thread_join (finished);
  return TRUE;
}

/* Pauses a task that is not stopped: a streaming function pausing its own task must not undo a
 * stop that another thread asked for meanwhile. */
extern "C" gboolean _nmb_task_pause_unless_stopped (NmbTask *task);
gboolean _nmb_task_pause_unless_stopped (NmbTask *task)
{
  ObjectLock guard (task);
  if (task->state == NMB_TASK_STOPPED)
    return FALSE;
  set_state_locked (task, NMB_TASK_PAUSED);
  g_cond_broadcast (&task->cond);
  return TRUE;
}

gboolean nmb_task_start (NmbTask *task)
{
  return nmb_task_set_state (task, NMB_TASK_STARTED);
}
gboolean nmb_task_pause (NmbTask *task)
{
  return nmb_task_set_state (task, NMB_TASK_PAUSED);
}
gboolean nmb_task_stop (NmbTask *task)
{
  return nmb_task_set_state (task, NMB_TASK_STOPPED);
}

gboolean nmb_task_join (NmbTask *task)
{
  g_return_val_if_fail (NMB_IS_TASK (task), FALSE);
  GThread *thread = nullptr;
  {
    ObjectLock guard (task);
    if (task->state != NMB_TASK_STOPPED) {
      g_critical ("nmb_task_join: stop the task before joining it");
      return FALSE;
    }
    if (task->thread == g_thread_self ()) {
      g_critical ("nmb_task_join: a task cannot join itself");
      return FALSE;
    }
    thread = task->thread;
    task->thread = nullptr;
  }
  if (thread)
    g_thread_join (thread);
  return TRUE;
}
