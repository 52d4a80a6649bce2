/*
 * Checks the test clock on its own, without an element. Tests that block a wait run it in a second
 * thread, hold the main thread until the entry is pending, release it by crank or unschedule, and
 * join before looking at plain variables. Waiting for the pending entry takes the place of sleeps,
 * so the result does not depend on which thread runs first.
 */
#include <gtest/gtest.h>

#include <nmb/check/testclock.h>

#include <atomic>
#include <thread>

namespace {

// Owns the clock's reference. Declared ahead of the entries and threads that use the clock, so it
// is destroyed last.
struct ClockRef {
  NmbClock *clock = nmb_test_clock_new ();
  ~ClockRef () { nmb_object_unref (clock); }
  NmbTestClock *tc () const { return NMB_TEST_CLOCK (clock); }
};

TEST (TestClock, TimeMovesOnlyForwardAndOnlyWhenTold)
{
  NmbClock *started = nmb_test_clock_new_with_start_time (5 * NMB_SECOND);
  EXPECT_EQ (nmb_clock_get_time (started), (NmbClockTime)(5 * NMB_SECOND));
  nmb_object_unref (started);

  ClockRef c;
  EXPECT_EQ (nmb_clock_get_time (c.clock), 0u);
  nmb_test_clock_set_time (c.tc (), 100);
  // 50 is behind 100 and is ignored, so advancing by 25 gives 125.
  nmb_test_clock_set_time (c.tc (), 50);
  EXPECT_EQ (nmb_clock_get_time (c.clock), 100u);
  nmb_test_clock_advance_time (c.tc (), 25);
  EXPECT_EQ (nmb_clock_get_time (c.clock), 125u);
  EXPECT_EQ (nmb_test_clock_get_next_entry_time (c.tc ()), NMB_CLOCK_TIME_NONE);
  EXPECT_FALSE (nmb_test_clock_peek_next_pending_id (c.tc (), nullptr));
  EXPECT_FALSE (nmb_test_clock_timed_wait_for_next_pending_id (c.tc (), nullptr, 1));
}

TEST (TestClock, CrankReleasesTheNextPendingWaitAtItsTime)
{
  ClockRef c;
  NmbClockID id = nmb_clock_new_single_shot_id (c.clock, NMB_SECOND);
  // Atomic because it is read while the waiter is still blocked, with -1 showing that the wait has
  // not returned; jitter is read only after the join.
  std::atomic<int> result{-1};
  NmbClockTimeDiff jitter = -1;
  std::thread waiter ([&] { result = nmb_clock_id_wait (id, &jitter); });

  NmbClockID pending = nullptr;
  nmb_test_clock_wait_for_next_pending_id (c.tc (), &pending);
  EXPECT_EQ (pending, id);
  nmb_clock_id_unref (pending);
  EXPECT_TRUE (nmb_test_clock_has_id (c.tc (), id));
  EXPECT_EQ (nmb_test_clock_peek_id_count (c.tc ()), 1u);
  EXPECT_EQ (nmb_test_clock_get_next_entry_time (c.tc ()), (NmbClockTime)NMB_SECOND);
  EXPECT_EQ (result, -1);

  EXPECT_TRUE (nmb_test_clock_crank (c.tc ()));
  waiter.join ();
  EXPECT_EQ (result, NMB_CLOCK_OK);
  EXPECT_EQ (jitter, 0);
  EXPECT_EQ (nmb_clock_get_time (c.clock), (NmbClockTime)NMB_SECOND);
  EXPECT_EQ (nmb_test_clock_peek_id_count (c.tc ()), 0u);
  nmb_clock_id_unref (id);
}

TEST (TestClock, CranksReleaseWaitsInTimeOrder)
{
  ClockRef c;
  NmbClockID late = nmb_clock_new_single_shot_id (c.clock, 3 * NMB_SECOND);
  NmbClockID early = nmb_clock_new_single_shot_id (c.clock, 2 * NMB_SECOND);
  std::atomic<int> late_done{0}, early_done{0};
  std::thread t1 ([&] {
    nmb_clock_id_wait (late, nullptr);
    late_done = 1;
  });
  std::thread t2 ([&] {
    nmb_clock_id_wait (early, nullptr);
    early_done = 1;
  });
  // Both must be pending before the first crank: with only the 3 s wait listed, that one would be
  // released first and take the time past 2 s.
  nmb_test_clock_wait_for_multiple_pending_ids (c.tc (), 2);
  EXPECT_EQ (nmb_test_clock_get_next_entry_time (c.tc ()), (NmbClockTime)(2 * NMB_SECOND));
  nmb_test_clock_crank (c.tc ());
  t2.join ();
  EXPECT_EQ (early_done, 1);
  EXPECT_EQ (nmb_clock_get_time (c.clock), (NmbClockTime)(2 * NMB_SECOND));
  nmb_test_clock_crank (c.tc ());
  t1.join ();
  EXPECT_EQ (late_done, 1);
  EXPECT_EQ (nmb_clock_get_time (c.clock), (NmbClockTime)(3 * NMB_SECOND));
  nmb_clock_id_unref (late);
  nmb_clock_id_unref (early);
}

TEST (TestClock, UnscheduledWaitReturnsAtOnceWithoutMovingTime)
{
  ClockRef c;
  NmbClockID id = nmb_clock_new_single_shot_id (c.clock, 10 * NMB_SECOND);
  std::atomic<int> result{-1};
  std::thread waiter ([&] { result = nmb_clock_id_wait (id, nullptr); });
  // Makes sure the unschedule hits a wait that is already blocked; the second wait below covers an
  // entry unscheduled beforehand.
  nmb_test_clock_wait_for_next_pending_id (c.tc (), nullptr);
  nmb_clock_id_unschedule (id);
  waiter.join ();
  EXPECT_EQ (result, NMB_CLOCK_UNSCHEDULED);
  EXPECT_EQ (nmb_clock_get_time (c.clock), 0u);
  EXPECT_EQ (nmb_clock_id_wait (id, nullptr), NMB_CLOCK_UNSCHEDULED);
  nmb_clock_id_unref (id);
}

TEST (TestClock, WaitsAlreadyDueReturnWithTheirLateness)
{
  ClockRef c;
  // The expected lateness is 500 - 200 = 300. No second thread is needed, since a wait that is due
  // does not block.
  nmb_test_clock_set_time (c.tc (), 500);
  NmbClockID id = nmb_clock_new_single_shot_id (c.clock, 200);
  NmbClockTimeDiff jitter = 0;
  EXPECT_EQ (nmb_clock_id_wait (id, &jitter), NMB_CLOCK_OK);
  EXPECT_EQ (jitter, 300);
  nmb_clock_id_unref (id);
}

} // namespace
