/* A scoped lock over the annotated lock wrappers of mutex.h, for C++ callers: the mutex is taken
 * when the guard is made and given back when it leaves its scope, on every return path, and a
 * ThreadSanitizer build hears both. A lock handed from one scope to another keeps the explicit
 * _nmb_mutex_lock / _nmb_mutex_unlock calls. Waits on a guarded GMutex go through _nmb_cond_wait
 * or _nmb_cond_wait_until as usual. */
#ifndef __NMB_MUTEX_GUARD_H__
#define __NMB_MUTEX_GUARD_H__

#include <nmb/mutex.h>

#ifdef __cplusplus

namespace nmb {

inline void scoped_lock_take (GMutex *m)
{
  _nmb_mutex_lock (m);
}
inline void scoped_lock_give (GMutex *m)
{
  _nmb_mutex_unlock (m);
}
inline void scoped_lock_take (GRecMutex *m)
{
  _nmb_rec_mutex_lock (m);
}
inline void scoped_lock_give (GRecMutex *m)
{
  _nmb_rec_mutex_unlock (m);
}

/* ScopedLock lock (&priv->lock); works for a GMutex and a GRecMutex alike. */
template <typename Mutex>
class [[nodiscard]] ScopedLock {
public:
  explicit ScopedLock (Mutex *m) : m_ (m) { scoped_lock_take (m_); }
  ~ScopedLock () { scoped_lock_give (m_); }
  ScopedLock (const ScopedLock &) = delete;
  ScopedLock &operator= (const ScopedLock &) = delete;

private:
  Mutex *m_;
};

} // namespace nmb

#endif /* __cplusplus */

#endif /* __NMB_MUTEX_GUARD_H__ */
