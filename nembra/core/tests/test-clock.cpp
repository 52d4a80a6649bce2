/* NmbClock and NmbSystemClock: time, calibration, single and periodic ids, waits. */
#include <nmb/clock.h>
#include <nmb/systemclock.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// obtain returns a new reference to the clock shared by the whole process, so a test that changes
// a clock creates its own.
struct SystemClock : testing::Test {
  NmbClock *clock = nullptr;
  void SetUp () override { clock = nmb_system_clock_obtain (); }
  void TearDown () override { nmb_object_unref (clock); }
};

TEST_F (SystemClock, IsSharedAndMonotonic)
{
  NmbClock *again = nmb_system_clock_obtain ();
  EXPECT_EQ (again, clock);
  nmb_object_unref (again);
  NmbClockTime a = nmb_clock_get_time (clock);
  NmbClockTime b = nmb_clock_get_time (clock);
  EXPECT_NE (a, NMB_CLOCK_TIME_NONE);
  // Not strictly less, because two quick reads may return the same time.
  EXPECT_LE (a, b);
  EXPECT_GT (nmb_clock_get_resolution (clock), 0u);
}

TEST_F (SystemClock, CalibrationMapsInternalToExternalTime)
{
  // A separate clock, so the calibration does not shift the shared one used by the other tests.
  NmbClock *own = NMB_CLOCK (g_object_new (NMB_TYPE_SYSTEM_CLOCK, nullptr));
  g_object_ref_sink (own);
  // Maps t to external + (t - internal) * num / denom. For 1500 that is 5000 + 500 * 2 / 1 = 6000;
  // NONE passes through unscaled.
  nmb_clock_set_calibration (own, 1000, 5000, 2, 1);
  // The _unlocked call leaves locking to its caller, so the object lock is held around all three.
  NMB_OBJECT_LOCK (own);
  EXPECT_EQ (nmb_clock_adjust_unlocked (own, 1000), 5000u);
  EXPECT_EQ (nmb_clock_adjust_unlocked (own, 1500), 6000u);
  EXPECT_EQ (nmb_clock_adjust_unlocked (own, NMB_CLOCK_TIME_NONE), NMB_CLOCK_TIME_NONE);
  NMB_OBJECT_UNLOCK (own);
  NmbClockTime internal, external, num, denom;
  nmb_clock_get_calibration (own, &internal, &external, &num, &denom);
  EXPECT_EQ (internal, 1000u);
  EXPECT_EQ (external, 5000u);
  EXPECT_EQ (num, 2u);
  EXPECT_EQ (denom, 1u);
  nmb_object_unref (own);
}

TEST_F (SystemClock, WaitOnAPastTimeIsEarlyWithPositiveJitter)
{
  NmbClockTime now = nmb_clock_get_time (clock);
  NmbClockID id = nmb_clock_new_single_shot_id (clock, now - 10 * NMB_MSECOND);
  NmbClockTimeDiff jitter = 0;
  EXPECT_EQ (nmb_clock_id_wait (id, &jitter), NMB_CLOCK_EARLY);
  // Jitter is the current time minus the requested time, so a target 10 ms in the past gives at
  // least 10 ms.
  EXPECT_GE (jitter, 10 * NMB_MSECOND);
  EXPECT_EQ (nmb_clock_id_get_time (id), now - 10 * NMB_MSECOND);
  EXPECT_TRUE (nmb_clock_id_uses_clock (id, clock));
  nmb_clock_id_unref (id);
}

TEST_F (SystemClock, WaitReturnsOkOnceTheTimeIsReached)
{
  // Far enough ahead that a loaded machine does not reach it before the wait starts.
  NmbClockTime target = nmb_clock_get_time (clock) + 100 * NMB_MSECOND;
  NmbClockID id = nmb_clock_new_single_shot_id (clock, target);
  // Starts positive, so the check below passes only if the wait really wrote a negative value.
  NmbClockTimeDiff jitter = 1;
  EXPECT_EQ (nmb_clock_id_wait (id, &jitter), NMB_CLOCK_OK);
  EXPECT_LT (jitter, 0);
  EXPECT_GE (nmb_clock_get_time (clock), target);
  nmb_clock_id_unref (id);
}

TEST_F (SystemClock, NoneTimeIsBadTime)
{
  NmbClockID id = nmb_clock_new_single_shot_id (clock, NMB_CLOCK_TIME_NONE);
  // A null jitter pointer is allowed when the caller does not need the value.
  EXPECT_EQ (nmb_clock_id_wait (id, nullptr), NMB_CLOCK_BADTIME);
  nmb_clock_id_unref (id);
}

TEST_F (SystemClock, UnscheduleWakesAWaitingThread)
{
  NmbClockID id = nmb_clock_new_single_shot_id (clock, nmb_clock_get_time (clock) + 60 * NMB_SECOND);
  std::atomic<int> result{-1};
  // Lives on this stack frame, so the waiter has to be joined before the test returns.
  struct Args {
    NmbClockID id;
    std::atomic<int> *result;
  } args{id, &result};
  GThread *t = g_thread_new (
      "waiter",
      [] (gpointer data) -> gpointer {
        auto *a = static_cast<Args *> (data);
        *a->result = nmb_clock_id_wait (a->id, nullptr);
        return nullptr;
      },
      &args);
  // Polls for about half a second until the entry is BUSY, so that the unschedule meets a thread
  // that is really waiting. Should the loop run out first, the later wait still returns
  // UNSCHEDULED.
  for (int i = 0; i < 1000 && __atomic_load_n (&NMB_CLOCK_ENTRY_STATUS (id), __ATOMIC_SEQ_CST) != NMB_CLOCK_BUSY; i++)
    g_usleep (500);
  nmb_clock_id_unschedule (id);
  g_thread_join (t);
  EXPECT_EQ (result.load (), NMB_CLOCK_UNSCHEDULED);
  /* Unscheduled for good: a later wait does not block. */
  EXPECT_EQ (nmb_clock_id_wait (id, nullptr), NMB_CLOCK_UNSCHEDULED);
  nmb_clock_id_unref (id);
}

TEST_F (SystemClock, PeriodicIdAdvancesByItsInterval)
{
  NmbClockTime start = nmb_clock_get_time (clock);
  NmbClockID id = nmb_clock_new_periodic_id (clock, start, NMB_MSECOND);
  // Each wait moves the id on by one interval, whether it returned on time or late, so three waits
  // end at start + 3 ms.
  for (int i = 0; i < 3; i++)
    nmb_clock_id_wait (id, nullptr);
  EXPECT_EQ (nmb_clock_id_get_time (id), start + 3 * NMB_MSECOND);
  nmb_clock_id_unref (id);
}

TEST_F (SystemClock, AsyncWaitCallsBackOnceAndPeriodicUntilUnscheduled)
{
  struct Hits {
    std::atomic<int> n{0};
  } single, periodic;
  // Returns TRUE for both ids, yet the single-shot one must still fire only once.
  auto cb = [] (NmbClock *, NmbClockTime, NmbClockID, gpointer data) -> gboolean {
    static_cast<Hits *> (data)->n++;
    return TRUE;
  };
  NmbClockTime now = nmb_clock_get_time (clock);
  NmbClockID one = nmb_clock_new_single_shot_id (clock, now + NMB_MSECOND);
  NmbClockID many = nmb_clock_new_periodic_id (clock, now, NMB_MSECOND);
  EXPECT_EQ (nmb_clock_id_wait_async (one, cb, &single, nullptr), NMB_CLOCK_OK);
  EXPECT_EQ (nmb_clock_id_wait_async (many, cb, &periodic, nullptr), NMB_CLOCK_OK);
  // Ends as soon as both goals are met; 2000 sleeps of 500 microseconds allow about a second for
  // that.
  for (int i = 0; i < 2000 && (single.n < 1 || periodic.n < 3); i++)
    g_usleep (500);
  nmb_clock_id_unschedule (many);
  EXPECT_EQ (single.n.load (), 1);
  EXPECT_GE (periodic.n.load (), 3);
  int after = periodic.n.load ();
  g_usleep (5000);
  // Allows one more hit, as a callback may already have been under way when the id was
  // unscheduled.
  EXPECT_LE (periodic.n.load (), after + 1);
  nmb_clock_id_unref (one);
  nmb_clock_id_unref (many);
}

TEST_F (SystemClock, DefaultCanBeReplacedAndRestored)
{
  NmbClock *other = NMB_CLOCK (g_object_new (NMB_TYPE_SYSTEM_CLOCK, nullptr));
  g_object_ref_sink (other);
  nmb_system_clock_set_default (other);
  NmbClock *got = nmb_system_clock_obtain ();
  EXPECT_EQ (got, other);
  nmb_object_unref (got);
  // Null removes the replacement, so the next obtain returns a different clock. This matters
  // beyond the test because the default is global to the process.
  nmb_system_clock_set_default (nullptr);
  got = nmb_system_clock_obtain ();
  EXPECT_NE (got, other);
  nmb_object_unref (got);
  nmb_object_unref (other);
}

TEST (ClockId, CompareOrdersByTime)
{
  NmbClock *clock = nmb_system_clock_obtain ();
  // These ids are never waited on; 10 and 20 serve only as times to compare.
  NmbClockID a = nmb_clock_new_single_shot_id (clock, 10);
  NmbClockID b = nmb_clock_new_single_shot_id (clock, 20);
  EXPECT_LT (nmb_clock_id_compare_func (a, b), 0);
  EXPECT_GT (nmb_clock_id_compare_func (b, a), 0);
  EXPECT_EQ (nmb_clock_id_compare_func (a, a), 0);
  nmb_clock_id_unref (a);
  nmb_clock_id_unref (b);
  nmb_object_unref (clock);
}

} // namespace
