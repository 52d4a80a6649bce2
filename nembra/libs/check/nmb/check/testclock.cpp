/*
 * Implements a clock as a stored number plus a sorted list of blocked waits, both under one mutex.
 * A waiting thread enters through the class's wait hook, lists its entry and sleeps on the
 * condition variable; the test's thread watches the list and then moves the time with set, advance
 * or crank. Moving the time or unscheduling an entry ends in a broadcast, after which each sleeper
 * rechecks its own condition. The mutex is not recursive, so code holding it must not call a
 * function here that locks again.
 */
#include <nmb/check/testclock.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

/* Guarded by `lock`; the entries' unscheduled and status fields are only touched by this clock's
 * own wait and unschedule, so they are guarded by it too. A C++ mutex rather than the object
 * lock keeps the waits visible to thread checkers. */
struct _NmbTestClockPrivate {
  std::mutex lock;
  // Shared by threads waiting for the time and by threads waiting for the list to fill, hence
  // notify_all: notify_one could wake only a thread whose condition still fails.
  std::condition_variable changed;
  NmbClockTime time = 0;
  /* Blocked waits, earliest first, each holding a reference. */
  std::vector<NmbClockEntry *> pending;
};

namespace {

enum { PROP_0, PROP_START_TIME };

// Deriving from unique_lock lets one object guard a scope and also be passed to the condition
// variable, which has to release and retake the mutex while it sleeps.
struct Lock : std::unique_lock<std::mutex> {
  explicit Lock (NmbTestClock *c) : std::unique_lock<std::mutex> (c->priv->lock) {}
};

// Call with the lock held. Drops the list's reference along with the entry; false means the entry
// was already gone, which is normal for a wait that crank took off the list before its thread
// woke.
bool remove_pending (NmbTestClockPrivate *priv, NmbClockEntry *entry)
{
  auto it = std::find (priv->pending.begin (), priv->pending.end (), entry);
  if (it == priv->pending.end ())
    return false;
  priv->pending.erase (it);
  nmb_clock_id_unref (entry);
  return true;
}

NmbClockTime get_internal_time (NmbClock *clock)
{
  auto *tc = NMB_TEST_CLOCK (clock);
  Lock lock (tc);
  return tc->priv->time;
}

NmbClockTime get_resolution (NmbClock *)
{
  return 1;
}

NmbClockReturn wait (NmbClock *clock, NmbClockEntry *entry, NmbClockTimeDiff *jitter)
{
  auto *tc = NMB_TEST_CLOCK (clock);
  NmbTestClockPrivate *priv = tc->priv;
  Lock lock (tc);
  // An entry unscheduled before its wait began must not block; it returns without being listed and
  // leaves jitter unwritten.
  if (entry->unscheduled)
    return entry->status = NMB_CLOCK_UNSCHEDULED;
  // upper_bound puts a new entry after those with the same time, so equal waits keep their order
  // of arrival: with 2 s and 3 s pending, another 2 s wait lands between them.
  auto pos = std::upper_bound (priv->pending.begin (), priv->pending.end (), entry,
                               [] (NmbClockEntry *a, NmbClockEntry *b) { return a->time < b->time; });
  priv->pending.insert (pos, (NmbClockEntry *)nmb_clock_id_ref (entry));
  priv->changed.notify_all ();
  // An entry already due skips the loop without the lock being released, so other threads do not
  // see it pending. A blocked one rechecks both conditions, because broadcasts also come for other
  // entries.
  while (!entry->unscheduled && priv->time < entry->time)
    priv->changed.wait (lock);
  remove_pending (priv, entry);
  priv->changed.notify_all ();
  if (jitter)
    *jitter = (NmbClockTimeDiff)(priv->time - entry->time);
  return entry->status = entry->unscheduled ? NMB_CLOCK_UNSCHEDULED : NMB_CLOCK_OK;
}

// Only marks the entry and wakes the sleepers; the waiting thread takes its own entry off the
// list. The flag stays set, so this also works on an entry whose wait has not started yet.
void unschedule (NmbClock *clock, NmbClockEntry *entry)
{
  auto *tc = NMB_TEST_CLOCK (clock);
  Lock lock (tc);
  entry->unscheduled = TRUE;
  entry->status = NMB_CLOCK_UNSCHEDULED;
  tc->priv->changed.notify_all ();
}

} // namespace

G_DEFINE_TYPE (NmbTestClock, nmb_test_clock, NMB_TYPE_CLOCK)

static void nmb_test_clock_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *tc = NMB_TEST_CLOCK (object);
  if (prop_id == PROP_START_TIME) {
    Lock lock (tc);
    tc->priv->time = g_value_get_uint64 (value);
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void nmb_test_clock_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *tc = NMB_TEST_CLOCK (object);
  if (prop_id == PROP_START_TIME) {
    Lock lock (tc);
    g_value_set_uint64 (value, tc->priv->time);
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void nmb_test_clock_finalize (GObject *object)
{
  auto *tc = NMB_TEST_CLOCK (object);
  /* Pending waits hold a reference on the clock through their entry, so none is left here. */
  for (NmbClockEntry *e : tc->priv->pending)
    nmb_clock_id_unref (e);
  delete tc->priv;
  G_OBJECT_CLASS (nmb_test_clock_parent_class)->finalize (object);
}

static void nmb_test_clock_class_init (NmbTestClockClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = nmb_test_clock_set_property;
  gobject_class->get_property = nmb_test_clock_get_property;
  gobject_class->finalize = nmb_test_clock_finalize;
  // Construct-only, so that later property writes cannot turn the time back behind set_time's
  // check.
  g_object_class_install_property (
      gobject_class, PROP_START_TIME,
      g_param_spec_uint64 ("start-time", "Start Time", "Start Time of the Clock", 0, G_MAXUINT64, 0,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
  auto *clock_class = NMB_CLOCK_CLASS (klass);
  clock_class->get_internal_time = get_internal_time;
  clock_class->get_resolution = get_resolution;
  clock_class->wait = wait;
  clock_class->unschedule = unschedule;
}

static void nmb_test_clock_init (NmbTestClock *tc)
{
  tc->priv = new NmbTestClockPrivate ();
}

extern "C" {

NmbClock *nmb_test_clock_new (void)
{
  return nmb_test_clock_new_with_start_time (0);
}

NmbClock *nmb_test_clock_new_with_start_time (NmbClockTime start_time)
{
  auto *clock = (NmbClock *)g_object_new (NMB_TYPE_TEST_CLOCK, "start-time", (guint64)start_time, nullptr);
  g_object_ref_sink (clock);
  return clock;
}

void nmb_test_clock_set_time (NmbTestClock *test_clock, NmbClockTime new_time)
{
  g_return_if_fail (NMB_IS_TEST_CLOCK (test_clock));
  g_return_if_fail (NMB_CLOCK_TIME_IS_VALID (new_time));
  Lock lock (test_clock);
  if (new_time <= test_clock->priv->time)
    return;
  test_clock->priv->time = new_time;
  test_clock->priv->changed.notify_all ();
}

void nmb_test_clock_advance_time (NmbTestClock *test_clock, NmbClockTimeDiff delta)
{
  g_return_if_fail (NMB_IS_TEST_CLOCK (test_clock));
  g_return_if_fail (delta >= 0);
  NmbClockTime now;
  {
    // The scope ends before set_time is called, since that takes the same mutex. At time 100 a
    // delta of 25 asks for 125.
    Lock lock (test_clock);
    now = test_clock->priv->time;
  }
  nmb_test_clock_set_time (test_clock, now + (NmbClockTime)delta);
}

guint nmb_test_clock_peek_id_count (NmbTestClock *test_clock)
{
  g_return_val_if_fail (NMB_IS_TEST_CLOCK (test_clock), 0);
  Lock lock (test_clock);
  return (guint)test_clock->priv->pending.size ();
}

gboolean nmb_test_clock_has_id (NmbTestClock *test_clock, NmbClockID id)
{
  g_return_val_if_fail (NMB_IS_TEST_CLOCK (test_clock), FALSE);
  Lock lock (test_clock);
  auto &p = test_clock->priv->pending;
  return std::find (p.begin (), p.end (), (NmbClockEntry *)id) != p.end ();
}

gboolean nmb_test_clock_peek_next_pending_id (NmbTestClock *test_clock, NmbClockID *pending_id)
{
  g_return_val_if_fail (NMB_IS_TEST_CLOCK (test_clock), FALSE);
  Lock lock (test_clock);
  auto &p = test_clock->priv->pending;
  if (p.empty ())
    return FALSE;
  // The reference is taken under the lock, since the waiting thread may drop the list's one as
  // soon as the lock is free.
  if (pending_id)
    *pending_id = nmb_clock_id_ref (p.front ());
  return TRUE;
}

gboolean nmb_test_clock_timed_wait_for_next_pending_id (NmbTestClock *test_clock, NmbClockID *pending_id,
                                                        guint timeout_ms)
{
  g_return_val_if_fail (NMB_IS_TEST_CLOCK (test_clock), FALSE);
  Lock lock (test_clock);
  NmbTestClockPrivate *priv = test_clock->priv;
  priv->changed.wait_for (lock, std::chrono::milliseconds (timeout_ms), [priv] { return !priv->pending.empty (); });
  if (priv->pending.empty ())
    return FALSE;
  if (pending_id)
    *pending_id = nmb_clock_id_ref (priv->pending.front ());
  return TRUE;
}

void nmb_test_clock_wait_for_next_pending_id (NmbTestClock *test_clock, NmbClockID *pending_id)
{
  g_return_if_fail (NMB_IS_TEST_CLOCK (test_clock));
  Lock lock (test_clock);
  NmbTestClockPrivate *priv = test_clock->priv;
  while (priv->pending.empty ())
    priv->changed.wait (lock);
  if (pending_id)
    *pending_id = nmb_clock_id_ref (priv->pending.front ());
}

void nmb_test_clock_wait_for_multiple_pending_ids (NmbTestClock *test_clock, guint count)
{
  g_return_if_fail (NMB_IS_TEST_CLOCK (test_clock));
  Lock lock (test_clock);
  while (test_clock->priv->pending.size () < count)
    test_clock->priv->changed.wait (lock);
}

NmbClockTime nmb_test_clock_get_next_entry_time (NmbTestClock *test_clock)
{
  g_return_val_if_fail (NMB_IS_TEST_CLOCK (test_clock), NMB_CLOCK_TIME_NONE);
  Lock lock (test_clock);
  auto &p = test_clock->priv->pending;
  return p.empty () ? NMB_CLOCK_TIME_NONE : p.front ()->time;
}

// Works on the front entry, the earliest. With waits at 2 s and 3 s and the time at 0, the first
// crank sets 2 s and the second 3 s. An entry already due, for example because set_time passed it
// and its thread has not run yet, is removed with the time unchanged, and the result is FALSE.
gboolean nmb_test_clock_crank (NmbTestClock *test_clock)
{
  g_return_val_if_fail (NMB_IS_TEST_CLOCK (test_clock), FALSE);
  Lock lock (test_clock);
  NmbTestClockPrivate *priv = test_clock->priv;
  while (priv->pending.empty ())
    priv->changed.wait (lock);
  NmbClockEntry *entry = priv->pending.front ();
  bool moved = entry->time > priv->time;
  if (moved)
    priv->time = entry->time;
  /* Taken off the list now, so that the next crank finds the next wait even if this one's
   * thread has not woken up yet. */
  remove_pending (priv, entry);
  priv->changed.notify_all ();
  return moved;
}

} // extern "C"
