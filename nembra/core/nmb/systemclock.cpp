/*
 * Implements a clock on the machine's monotonic time, with waits that block the caller and waits
 * that run a callback. Blocking waits sleep on the caller's own thread, while asynchronous ones
 * enter a time-sorted list that a worker thread drains from the front. The per-clock lock guards
 * this state, and its one condition variable wakes sleepers and worker alike, so each rechecks its
 * own entry after waking. A process-wide default instance sits behind a separate lock.
 */
#include <nmb/systemclock.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <new>
#include <mutex>
#include <vector>

#include <time.h>

/* Waits sleep on one condition variable per clock; unscheduling broadcasts it. Asynchronous
 * entries are served, earliest first, by one thread that exists while any is scheduled. */
struct _NmbSystemClockPrivate {
  std::mutex lock;
  std::condition_variable cond;
  std::vector<NmbClockEntry *> async; /* one reference each, sorted by time */
  // Created by the first asynchronous wait and kept, even with an empty list, until dispose joins
  // it.
  GThread *async_thread = nullptr;
  gboolean async_running = FALSE;
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbSystemClock, nmb_system_clock, NMB_TYPE_CLOCK)

namespace {

std::mutex default_lock;
NmbClock *default_clock = nullptr;

struct PrivLock {
  explicit PrivLock (NmbSystemClockPrivate *p) : guard (p->lock) {}
  std::unique_lock<std::mutex> guard;
};

// Can return on timeout, on a broadcast or spuriously, so callers recheck in a loop. The cap keeps
// the library's deadline, current time plus ns, from overflowing.
void wait_ns (NmbSystemClockPrivate *p, std::unique_lock<std::mutex> &guard, NmbClockTime ns)
{
  p->cond.wait_for (guard, std::chrono::nanoseconds (std::min<NmbClockTime> (ns, G_MAXINT64 / 4)));
}

/* Status is written under the clock's lock but may be polled without it. */
void set_status (NmbClockEntry *entry, NmbClockReturn status)
{
  __atomic_store_n (&entry->status, status, __ATOMIC_SEQ_CST);
}

NmbClockTime monotonic_ns ()
{
  timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return static_cast<NmbClockTime> (ts.tv_sec) * G_GUINT64_CONSTANT (1000000000) + ts.tv_nsec;
}

/* Sleeps on the condition until `entry` is due or unscheduled; the private lock is held. */
NmbClockReturn wait_locked (NmbSystemClock *self, std::unique_lock<std::mutex> &guard, NmbClockEntry *entry,
                            NmbClockTimeDiff *jitter)
{
  auto *p = self->priv;
  NmbClock *clock = NMB_CLOCK (self);
  if (entry->unscheduled)
    return NMB_CLOCK_UNSCHEDULED;
  NmbClockTime now = nmb_clock_get_time (clock);
  // The unsigned subtraction wraps and the cast restores the sign: now 100 and time 130 give -30,
  // so 30 ns remain.
  NmbClockTimeDiff diff = static_cast<NmbClockTimeDiff> (now - entry->time);
  if (jitter)
    *jitter = diff;
  if (diff >= 0) {
    set_status (entry, NMB_CLOCK_EARLY);
    return NMB_CLOCK_EARLY;
  }
  set_status (entry, NMB_CLOCK_BUSY);
  for (;;) {
    // Tested before the time, so an unschedule wins over an entry that came due during the same
    // sleep.
    if (entry->unscheduled) {
      set_status (entry, NMB_CLOCK_UNSCHEDULED);
      return NMB_CLOCK_UNSCHEDULED;
    }
    now = nmb_clock_get_time (clock);
    if (now >= entry->time)
      break;
    wait_ns (p, guard, entry->time - now);
  }
  set_status (entry, NMB_CLOCK_OK);
  return NMB_CLOCK_OK;
}

gpointer async_thread_func (gpointer data)
{
  auto *self = NMB_SYSTEM_CLOCK (data);
  auto *p = self->priv;
  NmbClock *clock = NMB_CLOCK (self);
  std::unique_lock<std::mutex> guard (p->lock);
  while (p->async_running) {
    if (p->async.empty ()) {
      p->cond.wait (guard);
      continue;
    }
    NmbClockEntry *entry = p->async.front ();
    NmbClockTime now = nmb_clock_get_time (clock);
    if (now < entry->time) {
      wait_ns (p, guard, entry->time - now);
      continue; /* the list may have changed */
    }
    // Popping moves the list's reference to this function, which returns it on reinsertion or
    // drops it below.
    p->async.erase (p->async.begin ());
    set_status (entry, NMB_CLOCK_OK);
    NmbClockCallback func = entry->func;
    gpointer user_data = entry->user_data;
    NmbClockTime time = entry->time;
    // The callback runs unlocked so that it can schedule or unschedule entries on this clock
    // without deadlock.
    guard.unlock ();
    if (func)
      func (clock, time, entry, user_data);
    guard.lock ();
    // An unschedule during the callback finds the entry gone from the list and only marks it, so
    // its reference is dropped here. The next time counts from the planned one: 1000 with interval
    // 50 gives 1050, however long the callback took.
    if (entry->type == NMB_CLOCK_ENTRY_PERIODIC && !entry->unscheduled) {
      entry->time += entry->interval;
      auto pos = std::upper_bound (p->async.begin (), p->async.end (), entry,
                                   [] (NmbClockEntry *a, NmbClockEntry *b) { return a->time < b->time; });
      p->async.insert (pos, entry);
    } else {
      guard.unlock ();
      nmb_clock_id_unref (entry);
      guard.lock ();
    }
  }
  return nullptr;
}

NmbClockTime system_get_internal_time (NmbClock *)
{
  return monotonic_ns ();
}

NmbClockTime system_get_resolution (NmbClock *)
{
  timespec ts;
  clock_getres (CLOCK_MONOTONIC, &ts);
  return static_cast<NmbClockTime> (ts.tv_sec) * G_GUINT64_CONSTANT (1000000000) + ts.tv_nsec;
}

NmbClockReturn system_wait (NmbClock *clock, NmbClockEntry *entry, NmbClockTimeDiff *jitter)
{
  auto *self = NMB_SYSTEM_CLOCK (clock);
  PrivLock lock (self->priv);
  return wait_locked (self, lock.guard, entry, jitter);
}

NmbClockReturn system_wait_async (NmbClock *clock, NmbClockEntry *entry)
{
  auto *self = NMB_SYSTEM_CLOCK (clock);
  auto *p = self->priv;
  PrivLock guard (p);
  if (entry->unscheduled)
    return NMB_CLOCK_UNSCHEDULED;
  if (!p->async_thread) {
    // Set before the thread starts, since its loop ends when the flag is FALSE. The lock held here
    // makes the new thread wait until the entry is listed.
    p->async_running = TRUE;
    p->async_thread = g_thread_new ("nmbsystemclock", async_thread_func, self);
  }
  nmb_clock_id_ref (entry);
  set_status (entry, NMB_CLOCK_OK);
  // Goes behind entries with the same time, so equal times are served in the order they were
  // added.
  auto pos = std::upper_bound (p->async.begin (), p->async.end (), entry,
                               [] (NmbClockEntry *a, NmbClockEntry *b) { return a->time < b->time; });
  p->async.insert (pos, entry);
  p->cond.notify_all ();
  return NMB_CLOCK_OK;
}

void system_unschedule (NmbClock *clock, NmbClockEntry *entry)
{
  auto *self = NMB_SYSTEM_CLOCK (clock);
  auto *p = self->priv;
  NmbClockEntry *removed = nullptr;
  {
    PrivLock guard (p);
    entry->unscheduled = TRUE;
    set_status (entry, NMB_CLOCK_UNSCHEDULED);
    auto it = std::find (p->async.begin (), p->async.end (), entry);
    if (it != p->async.end ()) {
      removed = *it;
      p->async.erase (it);
    }
    p->cond.notify_all ();
  }
  if (removed)
    nmb_clock_id_unref (removed);
}

} // namespace

static void nmb_system_clock_dispose (GObject *object)
{
  auto *p = NMB_SYSTEM_CLOCK (object)->priv;
  GThread *thread = nullptr;
  {
    PrivLock guard (p);
    p->async_running = FALSE;
    thread = p->async_thread;
    p->async_thread = nullptr;
    p->cond.notify_all ();
  }
  // Joined without the lock, which the worker needs in order to see the flag and leave. A repeated
  // dispose finds no thread and an empty list.
  if (thread)
    g_thread_join (thread);
  std::vector<NmbClockEntry *> left;
  {
    PrivLock guard (p);
    left.swap (p->async);
  }
  for (auto *e : left)
    nmb_clock_id_unref (e);
  G_OBJECT_CLASS (nmb_system_clock_parent_class)->dispose (object);
}

static void nmb_system_clock_finalize (GObject *object)
{
  auto *p = NMB_SYSTEM_CLOCK (object)->priv;
  // GObject releases the private block as raw memory, so the members built by placement new in
  // init are destroyed by hand.
  p->~NmbSystemClockPrivate ();
  G_OBJECT_CLASS (nmb_system_clock_parent_class)->finalize (object);
}

static void nmb_system_clock_class_init (NmbSystemClockClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = nmb_system_clock_dispose;
  G_OBJECT_CLASS (klass)->finalize = nmb_system_clock_finalize;
  auto *clock_class = NMB_CLOCK_CLASS (klass);
  clock_class->get_internal_time = system_get_internal_time;
  clock_class->get_resolution = system_get_resolution;
  clock_class->wait = system_wait;
  clock_class->wait_async = system_wait_async;
  clock_class->unschedule = system_unschedule;
}

static void nmb_system_clock_init (NmbSystemClock *self)
{
  self->priv = static_cast<NmbSystemClockPrivate *> (nmb_system_clock_get_instance_private (self));
  new (self->priv) NmbSystemClockPrivate ();
}

NmbClock *nmb_system_clock_obtain (void)
{
  std::lock_guard guard (default_lock);
  if (!default_clock) {
    default_clock = NMB_CLOCK (g_object_new (NMB_TYPE_SYSTEM_CLOCK, "name", "NmbSystemClock", nullptr));
    g_object_ref_sink (default_clock);
  }
  return NMB_CLOCK (nmb_object_ref (default_clock));
}

void nmb_system_clock_set_default (NmbClock *new_clock)
{
  NmbClock *old = nullptr;
  {
    std::lock_guard guard (default_lock);
    old = default_clock;
    default_clock = new_clock ? NMB_CLOCK (nmb_object_ref (new_clock)) : nullptr;
  }
  // Released outside the lock, as the last unref runs dispose, which may wait for the worker.
  if (old)
    nmb_object_unref (old);
}
