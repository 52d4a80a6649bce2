/* The core's object, stream and state locks are GLib mutexes, waited on with GLib conditions.
 * GLib is not built with ThreadSanitizer and its mutexes use futexes directly, so the checker
 * would not see them and would report every access they protect as a race. These wrappers are
 * what the lock macros (NMB_OBJECT_LOCK, NMB_PAD_STREAM_LOCK, NMB_STATE_LOCK) and the core's
 * condition waits use: plain GLib calls in a normal build, and the same calls announced to the
 * checker in a ThreadSanitizer build. A condition wait must go through _nmb_cond_wait or
 * _nmb_cond_wait_until when its mutex is taken with these wrappers. */
#ifndef __NMB_MUTEX_H__
#define __NMB_MUTEX_H__

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
#define NMB_LOCKS_ANNOTATED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NMB_LOCKS_ANNOTATED 1
#endif
#endif

#ifdef NMB_LOCKS_ANNOTATED
#include <sanitizer/tsan_interface.h>
#define _NMB_TSAN(call) call
#define _NMB_TSAN_FLAG(flag) (flag)
#else
#define _NMB_TSAN(call) ((void)0)
#define _NMB_TSAN_FLAG(flag) 0u
#endif

/* The start of a core object's dispose and finalize. GLib's reference count is invisible to the
 * checker: a thread-checked build announces each drop (g_object_unref in object.cpp), and the
 * thread that drops the last one takes them up here, after everything the other holders did
 * before they let go. */
#define _NMB_TSAN_LAST_REF(object) _NMB_TSAN (__tsan_acquire (object))

/* In a thread-checked build, makes a class when its library is loaded, before any thread runs: the
 * streaming threads that make the first instances would otherwise race to make it, and GLib
 * publishes a new class behind its own locks, which the checker cannot follow. Used at file scope,
 * once per file. */
#ifdef NMB_LOCKS_ANNOTATED
#define _NMB_TSAN_MAKE_CLASS_AT_LOAD(type)                                                                             \
  [[gnu::constructor]] static void _nmb_tsan_make_class_at_load ()                                                     \
  {                                                                                                                    \
    g_type_class_unref (g_type_class_ref (type));                                                                      \
  }
#else
#define _NMB_TSAN_MAKE_CLASS_AT_LOAD(type)
#endif

G_BEGIN_DECLS

static inline void _nmb_mutex_lock (GMutex *m)
{
  _NMB_TSAN (__tsan_mutex_pre_lock (m, 0));
  g_mutex_lock (m);
  _NMB_TSAN (__tsan_mutex_post_lock (m, 0, 0));
}

static inline gboolean _nmb_mutex_trylock (GMutex *m)
{
  _NMB_TSAN (__tsan_mutex_pre_lock (m, __tsan_mutex_try_lock));
  gboolean locked = g_mutex_trylock (m);
  _NMB_TSAN (__tsan_mutex_post_lock (m, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0));
  return locked;
}

static inline void _nmb_mutex_unlock (GMutex *m)
{
  _NMB_TSAN (__tsan_mutex_pre_unlock (m, 0));
  g_mutex_unlock (m);
  _NMB_TSAN (__tsan_mutex_post_unlock (m, 0));
}

/* For the owner's finalize: the memory may hold another object's lock next. */
static inline void _nmb_mutex_clear (GMutex *m)
{
  _NMB_TSAN (__tsan_mutex_destroy (m, 0));
  g_mutex_clear (m);
}

static inline void _nmb_rec_mutex_lock (GRecMutex *m)
{
  _NMB_TSAN (__tsan_mutex_pre_lock (m, __tsan_mutex_write_reentrant));
  g_rec_mutex_lock (m);
  _NMB_TSAN (__tsan_mutex_post_lock (m, __tsan_mutex_write_reentrant, 0));
}

static inline gboolean _nmb_rec_mutex_trylock (GRecMutex *m)
{
  const unsigned flags = _NMB_TSAN_FLAG (__tsan_mutex_write_reentrant | __tsan_mutex_try_lock);
  (void)flags;
  _NMB_TSAN (__tsan_mutex_pre_lock (m, flags));
  gboolean locked = g_rec_mutex_trylock (m);
  _NMB_TSAN (__tsan_mutex_post_lock (m, flags | (locked ? 0 : __tsan_mutex_try_lock_failed), 0));
  return locked;
}

static inline void _nmb_rec_mutex_unlock (GRecMutex *m)
{
  _NMB_TSAN (__tsan_mutex_pre_unlock (m, 0));
  g_rec_mutex_unlock (m);
  _NMB_TSAN (__tsan_mutex_post_unlock (m, 0));
}

static inline void _nmb_rec_mutex_clear (GRecMutex *m)
{
  _NMB_TSAN (__tsan_mutex_destroy (m, 0));
  g_rec_mutex_clear (m);
}

/* The wait gives the mutex up and takes it back: the checker hears both. */
static inline void _nmb_cond_wait (GCond *cond, GMutex *m)
{
  _NMB_TSAN (__tsan_mutex_pre_unlock (m, 0));
  _NMB_TSAN (__tsan_mutex_post_unlock (m, 0));
  g_cond_wait (cond, m);
  _NMB_TSAN (__tsan_mutex_pre_lock (m, 0));
  _NMB_TSAN (__tsan_mutex_post_lock (m, 0, 0));
}

static inline gboolean _nmb_cond_wait_until (GCond *cond, GMutex *m, gint64 end_time)
{
  _NMB_TSAN (__tsan_mutex_pre_unlock (m, 0));
  _NMB_TSAN (__tsan_mutex_post_unlock (m, 0));
  gboolean signalled = g_cond_wait_until (cond, m, end_time);
  _NMB_TSAN (__tsan_mutex_pre_lock (m, 0));
  _NMB_TSAN (__tsan_mutex_post_lock (m, 0, 0));
  return signalled;
}

G_END_DECLS

#endif /* __NMB_MUTEX_H__ */
