/* NmbTask and NmbPoll: the two thread primitives under pads and network elements. */
#include <nmb/poll.h>
#include <nmb/task.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <tuple>
#include <cerrno>

#include <unistd.h>

namespace {

// Shared by a test and the task thread. The atomics may be polled while the task runs; the two
// plain pointers are read there without a lock, so they must be set before nmb_task_start.
struct Counter {
  std::atomic<int> runs{0};
  std::atomic<bool> ran_without_stream_lock{false};
  NmbTask *task = nullptr;
  GRecMutex *lock = nullptr;
};

/* Whether some thread holds @lock, asked from a thread of its own: the lock is recursive, so a try
 * from the thread that holds it would succeed all the same. */
bool held_by_someone (GRecMutex *lock)
{
  bool held = false;
  std::thread probe ([&] {
    // The try fails while another thread holds the lock. When it succeeds, the probe itself has to
    // unlock, since a recursive mutex belongs to the thread that took it.
    held = !_nmb_rec_mutex_trylock (lock);
    if (!held)
      _nmb_rec_mutex_unlock (lock);
  });
  // Joining also orders the probe's write to the plain bool before the read below.
  probe.join ();
  return held;
}

void count_run (gpointer data)
{
  auto *c = static_cast<Counter *> (data);
  // The flag is set before runs goes up, so a test that has seen the count has also seen the
  // verdict of that iteration.
  if (c->lock && !held_by_someone (c->lock))
    c->ran_without_stream_lock = true;
  c->runs++;
  g_usleep (100);
}

// Polls with 5000 sleeps of 1 ms, so it gives up after about five seconds, with one last check
// after the final sleep.
template <typename Pred>
bool wait_for (Pred pred)
{
  for (int i = 0; i < 5000; i++) {
    if (pred ())
      return true;
    g_usleep (1000);
  }
  return pred ();
}

TEST (Task, RunsRepeatedlyOnItsOwnThreadUntilStoppedAndJoined)
{
  Counter c;
  NmbTask *task = nmb_task_new (count_run, &c, nullptr);
  EXPECT_EQ (nmb_task_get_state (task), NMB_TASK_STOPPED);
  ASSERT_TRUE (nmb_task_start (task));
  ASSERT_TRUE (wait_for ([&] { return c.runs.load () > 3; }));
  NMB_OBJECT_LOCK (task);
  // The thread field is read under the object lock because the task changes it when its thread
  // goes; after the join it is null.
  GThread *thread = task->thread;
  NMB_OBJECT_UNLOCK (task);
  EXPECT_NE (thread, nullptr);
  EXPECT_NE (thread, g_thread_self ());
  ASSERT_TRUE (nmb_task_stop (task));
  ASSERT_TRUE (nmb_task_join (task));
  // Once joined, nothing can raise the count, so it must be the same 2 ms later.
  int after = c.runs.load ();
  g_usleep (2000);
  EXPECT_EQ (c.runs.load (), after);
  NMB_OBJECT_LOCK (task);
  EXPECT_EQ (task->thread, nullptr);
  NMB_OBJECT_UNLOCK (task);
  nmb_object_unref (task);
}

TEST (Task, HoldsTheStreamLockAroundEveryIteration)
{
  GRecMutex lock;
  g_rec_mutex_init (&lock);
  Counter c;
  c.lock = &lock;
  NmbTask *task = nmb_task_new (count_run, &c, nullptr);
  nmb_task_set_lock (task, &lock);
  ASSERT_TRUE (nmb_task_start (task));
  ASSERT_TRUE (wait_for ([&] { return c.runs.load () > 0; }));
  /* Taking the stream lock from here blocks the task between iterations. */
  _nmb_rec_mutex_lock (&lock);
  // An iteration runs with the lock held, so none can be in progress here and the count cannot
  // move until the unlock. That unlock must come before the join, or the task thread could stay
  // blocked on the lock and never end.
  int frozen = c.runs.load ();
  g_usleep (3000);
  EXPECT_EQ (c.runs.load (), frozen);
  _nmb_rec_mutex_unlock (&lock);
  nmb_task_stop (task);
  nmb_task_join (task);
  EXPECT_FALSE (c.ran_without_stream_lock.load ());
  nmb_object_unref (task);
  // The lock is cleared last because the task uses it until it is joined.
  _nmb_rec_mutex_clear (&lock);
}

TEST (Task, PauseKeepsTheThreadButStopsTheFunction)
{
  Counter c;
  NmbTask *task = nmb_task_new (count_run, &c, nullptr);
  nmb_task_start (task);
  ASSERT_TRUE (wait_for ([&] { return c.runs.load () > 0; }));
  nmb_task_pause (task);
  EXPECT_EQ (nmb_task_get_state (task), NMB_TASK_PAUSED);
  // Pausing may return while an iteration is still running. An iteration sleeps 100 microseconds,
  // so 1 ms lets it finish before the count is sampled.
  g_usleep (1000);
  int paused_at = c.runs.load ();
  g_usleep (3000);
  EXPECT_EQ (c.runs.load (), paused_at);
  NMB_OBJECT_LOCK (task);
  EXPECT_NE (task->thread, nullptr);
  NMB_OBJECT_UNLOCK (task);
  nmb_task_start (task);
  EXPECT_TRUE (wait_for ([&] { return c.runs.load () > paused_at; }));
  nmb_task_stop (task);
  nmb_task_join (task);
  nmb_object_unref (task);
}

void stop_self (gpointer data)
{
  auto *c = static_cast<Counter *> (data);
  c->runs++;
  /* A task may end itself from its own function; joining itself would deadlock and is refused. */
  nmb_task_stop (c->task);
}

TEST (Task, StopsItselfAndCanBeStartedAgain)
{
  Counter c;
  NmbTask *task = nmb_task_new (stop_self, &c, nullptr);
  // stop_self reads this pointer, which exists only after nmb_task_new, so it is filled in before
  // the start.
  c.task = task;
  nmb_task_start (task);
  // The count rises before the task stops itself, so a count of 1 alone could be seen while it
  // still runs, and the join would be refused.
  ASSERT_TRUE (wait_for ([&] { return c.runs.load () == 1 && nmb_task_get_state (task) == NMB_TASK_STOPPED; }));
  EXPECT_TRUE (nmb_task_join (task));
  nmb_task_start (task);
  ASSERT_TRUE (wait_for ([&] { return c.runs.load () == 2; }));
  nmb_task_stop (task);
  nmb_task_join (task);
  nmb_object_unref (task);
}

TEST (Task, JoinOfARunningTaskIsRefused)
{
  Counter c;
  NmbTask *task = nmb_task_new (count_run, &c, nullptr);
  nmb_task_start (task);
  // Swallows what the refused join logs; the old handler returns right after it.
  auto old = g_log_set_default_handler ([] (const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
  EXPECT_FALSE (nmb_task_join (task));
  g_log_set_default_handler (old, nullptr);
  nmb_task_stop (task);
  EXPECT_TRUE (nmb_task_join (task));
  nmb_object_unref (task);
}

void free_counter_flag (gpointer data)
{
  *static_cast<bool *> (data) = true;
}

TEST (Task, NotifyRunsWhenTheTaskIsFinalized)
{
  bool freed = false;
  // The task is never started: dropping the only reference is enough to run the notify, which gets
  // the same pointer as the function.
  NmbTask *task = nmb_task_new ([] (gpointer) {}, &freed, free_counter_flag);
  EXPECT_FALSE (freed);
  nmb_object_unref (task);
  EXPECT_TRUE (freed);
}

TEST (Poll, WaitTimesOutWithZero)
{
  NmbPoll *set = nmb_poll_new (TRUE);
  ASSERT_NE (set, nullptr);
  EXPECT_EQ (nmb_poll_wait (set, 2 * NMB_MSECOND), 0);
  nmb_poll_free (set);
}

TEST (Poll, ReadableDescriptorIsReported)
{
  int fds[2];
  ASSERT_EQ (pipe (fds), 0);
  NmbPoll *set = nmb_poll_new (TRUE);
  NmbPollFD pfd;
  nmb_poll_fd_init (&pfd);
  pfd.fd = fds[0];
  ASSERT_TRUE (nmb_poll_add_fd (set, &pfd));
  // Adding a descriptor does not choose what to watch. Only reading is enabled here, so can_write
  // stays false below.
  ASSERT_TRUE (nmb_poll_fd_ctl_read (set, &pfd, TRUE));
  ASSERT_EQ (write (fds[1], "x", 1), 1);
  EXPECT_EQ (nmb_poll_wait (set, NMB_SECOND), 1);
  EXPECT_TRUE (nmb_poll_fd_can_read (set, &pfd));
  EXPECT_FALSE (nmb_poll_fd_can_write (set, &pfd));
  EXPECT_TRUE (nmb_poll_remove_fd (set, &pfd));
  EXPECT_FALSE (nmb_poll_remove_fd (set, &pfd));
  nmb_poll_free (set);
  close (fds[0]);
  close (fds[1]);
}

TEST (Poll, FlushingWakesAWaitingThreadWithEBUSY)
{
  NmbPoll *set = nmb_poll_new (TRUE);
  // The start values 1 and 0 differ from the expected -1 and EBUSY, so the checks pass only if the
  // waiter wrote both.
  std::atomic<int> result{1}, err{0};
  GThread *t = g_thread_new (
      "waiter",
      [] (gpointer data) -> gpointer {
        // Takes ownership of the tuple allocated by the caller, so it is freed when the thread
        // function returns.
        std::unique_ptr<std::tuple<NmbPoll *, std::atomic<int> *, std::atomic<int> *>> args (
            static_cast<std::tuple<NmbPoll *, std::atomic<int> *, std::atomic<int> *> *> (data));
        int r = nmb_poll_wait (std::get<0> (*args), NMB_CLOCK_TIME_NONE);
        *std::get<2> (*args) = errno;
        *std::get<1> (*args) = r;
        return nullptr;
      },
      new std::tuple<NmbPoll *, std::atomic<int> *, std::atomic<int> *> (set, &result, &err));
  // Gives the waiter time to block. If it is late the outcome is the same, since flushing lasts
  // until it is switched off.
  g_usleep (2000);
  nmb_poll_set_flushing (set, TRUE);
  g_thread_join (t);
  EXPECT_EQ (result.load (), -1);
  EXPECT_EQ (err.load (), EBUSY);
  /* Still flushing: the next wait returns at once. */
  errno = 0;
  EXPECT_EQ (nmb_poll_wait (set, NMB_SECOND), -1);
  EXPECT_EQ (errno, EBUSY);
  nmb_poll_set_flushing (set, FALSE);
  EXPECT_EQ (nmb_poll_wait (set, NMB_MSECOND), 0);
  nmb_poll_free (set);
}

TEST (Poll, RestartInterruptsTheWait)
{
  NmbPoll *set = nmb_poll_new (TRUE);
  // The restart comes before the wait and is remembered, so the wait fails with EINTR instead of
  // sleeping for a second.
  nmb_poll_restart (set);
  errno = 0;
  EXPECT_EQ (nmb_poll_wait (set, NMB_SECOND), -1);
  EXPECT_EQ (errno, EINTR);
  nmb_poll_free (set);
}

} // namespace
