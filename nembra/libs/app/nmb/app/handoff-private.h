/* The lock and condition through which the application's threads and the streaming thread hand
 * samples to each other. Both sides take the lock for a few dozen nanoseconds per sample, at
 * rates near a million a second, so what matters is what happens when they meet:
 * - the lock spins a little before sleeping (an adaptive mutex): a holder is about to leave,
 *   and putting the other thread to sleep and waking it costs two system calls;
 * - a wait spins a little before sleeping, watching a counter every notification bumps: the
 *   other side usually delivers within a microsecond or two, and a waiter that never went to
 *   sleep costs the notifier no system call to wake;
 * - a notification nobody waits for is one load of a shared counter, so the side that is ahead
 *   does not touch the other's cache lines for nothing.
 * The spinning is bounded in time, so a wait that lasts goes to sleep as any other. */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace nmb::app {

class Mutex {
public:
  Mutex ()
  {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init (&attr);
    pthread_mutexattr_settype (&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init (&mutex_, &attr);
    pthread_mutexattr_destroy (&attr);
  }
  ~Mutex () { pthread_mutex_destroy (&mutex_); }
  Mutex (const Mutex &) = delete;
  Mutex &operator= (const Mutex &) = delete;

  void lock () { pthread_mutex_lock (&mutex_); }
  bool try_lock () { return pthread_mutex_trylock (&mutex_) == 0; }
  void unlock () { pthread_mutex_unlock (&mutex_); }
  pthread_mutex_t *native_handle () { return &mutex_; }

private:
  pthread_mutex_t mutex_;
};

using Lock = std::unique_lock<Mutex>;

class Condition {
public:
  Condition ()
  {
    pthread_condattr_t attr;
    pthread_condattr_init (&attr);
    pthread_condattr_setclock (&attr, CLOCK_MONOTONIC);
    pthread_cond_init (&cond_, &attr);
    pthread_condattr_destroy (&attr);
  }
  ~Condition () { pthread_cond_destroy (&cond_); }
  Condition (const Condition &) = delete;
  Condition &operator= (const Condition &) = delete;

  /* Whatever a waiter waits for may have changed. Callable with or without the lock, after the
   * change was made under it: a waiter counts itself under the lock before it lets go of it,
   * so one that could miss the change is seen here. With nobody waiting this is one load. */
  void notify_all ()
  {
    if (waiting_.load (std::memory_order_acquire) == 0)
      return;
    changes_.fetch_add (1, std::memory_order_release);
    pthread_cond_broadcast (&cond_);
  }

  /* Waits, the lock held on entry and on return, until ready() holds. */
  template <typename Ready>
  void wait (Lock &lock, Ready ready)
  {
    if (ready ())
      return;
    Waiting counted (waiting_);
    if (spin (lock) && ready ())
      return;
    while (!ready ())
      pthread_cond_wait (&cond_, lock.mutex ()->native_handle ());
  }

  /* As wait, for at most timeout; ready()'s last answer. */
  template <typename Ready>
  bool wait_for (Lock &lock, std::chrono::nanoseconds timeout, Ready ready)
  {
    timespec deadline;
    clock_gettime (CLOCK_MONOTONIC, &deadline);
    auto secs = std::chrono::duration_cast<std::chrono::seconds> (timeout);
    deadline.tv_sec += (time_t)secs.count ();
    deadline.tv_nsec += (long)(timeout - secs).count ();
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
    if (ready ())
      return true;
    Waiting counted (waiting_);
    if (timeout > spin_budget && spin (lock) && ready ())
      return true;
    while (!ready ()) {
      if (pthread_cond_timedwait (&cond_, lock.mutex ()->native_handle (), &deadline) == ETIMEDOUT)
        return ready ();
    }
    return true;
  }

private:
  static constexpr std::chrono::nanoseconds spin_budget{std::chrono::microseconds (5)};

  /* Counts a waiter for its whole wait; made and dropped with the lock held. */
  class Waiting {
  public:
    explicit Waiting (std::atomic<unsigned> &count) : count_ (count)
    {
      count_.fetch_add (1, std::memory_order_relaxed);
    }
    ~Waiting () { count_.fetch_sub (1, std::memory_order_relaxed); }
    Waiting (const Waiting &) = delete;
    Waiting &operator= (const Waiting &) = delete;

  private:
    std::atomic<unsigned> &count_;
  };

  /* With the lock released, watches for a notification for a short while; the lock is held
   * again on return. True when one came. */
  bool spin (Lock &lock)
  {
    const unsigned seen = changes_.load (std::memory_order_acquire);
    lock.unlock ();
    bool changed = false;
    const auto until = std::chrono::steady_clock::now () + spin_budget;
    for (unsigned i = 1;; i++) {
      if (changes_.load (std::memory_order_acquire) != seen) {
        changed = true;
        break;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause ();
#endif
      if (i % 16 == 0 && std::chrono::steady_clock::now () >= until)
        break;
    }
    lock.lock ();
    return changed;
  }

  pthread_cond_t cond_;
  std::atomic<unsigned> changes_{0};
  std::atomic<unsigned> waiting_{0};
};

} // namespace nmb::app
