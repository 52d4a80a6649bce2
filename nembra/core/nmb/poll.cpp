/*
 * Wraps poll() around a locked list of descriptors, adding an eventfd to each wait so that other
 * threads can interrupt it. Callers register descriptors and choose read or write interest;
 * nmb_poll_wait copies that list and sleeps on the copy, and the can_read, can_write, has_closed
 * and has_error queries then take their answers from it. Restart and flushing requests set their
 * flag first and write the eventfd second, so a woken waiter finds the reason already in place.
 * Only one thread at a time may wait on a set.
 */
#include <nmb/poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

/* One eventfd wakes the waiting thread; flushing and restart requests are flags beside it so a
 * wake-up is never lost between the check and the poll call. */
struct _NmbPoll {
  std::mutex lock;
  std::vector<pollfd> fds;    /* what callers registered */
  std::vector<pollfd> active; /* copy handed to poll(), results read from here */
  int wake_fd = -1;
  bool controllable = false;
  std::atomic<bool> flushing{false};
  std::atomic<int> restarts{0};
  std::atomic<bool> waiting{false};
};

namespace {

// Matches by descriptor number, not by NmbPollFD address. The result points into the vector, so
// callers hold the lock for as long as they use it.
pollfd *find (NmbPoll *set, const NmbPollFD *fd)
{
  for (auto &p : set->fds)
    if (p.fd == fd->fd)
      return &p;
  return nullptr;
}

const pollfd *find_result (const NmbPoll *set, const NmbPollFD *fd)
{
  for (const auto &p : set->active)
    if (p.fd == fd->fd)
      return &p;
  return nullptr;
}

void wake (NmbPoll *set)
{
  if (set->wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t r = write (set->wake_fd, &one, sizeof one);
    (void)r;
  }
}

// Reading resets the eventfd counter to zero, so several wake-ups written before it count as one.
void drain (NmbPoll *set)
{
  uint64_t value;
  ssize_t r = read (set->wake_fd, &value, sizeof value);
  (void)r;
}

} // namespace

NmbPoll *nmb_poll_new (gboolean controllable)
{
  auto *set = new NmbPoll;
  set->wake_fd = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (set->wake_fd < 0) {
    // Cleaning up may change errno, and the caller needs the value eventfd left.
    int saved = errno;
    delete set;
    errno = saved;
    return nullptr;
  }
  set->controllable = controllable;
  return set;
}

void nmb_poll_free (NmbPoll *set)
{
  if (!set)
    return;
  if (set->wake_fd >= 0)
    close (set->wake_fd);
  delete set;
}

void nmb_poll_fd_init (NmbPollFD *fd)
{
  g_return_if_fail (fd != nullptr);
  fd->fd = -1;
  fd->idx = -1;
}

gboolean nmb_poll_add_fd (NmbPoll *set, NmbPollFD *fd)
{
  g_return_val_if_fail (set != nullptr && fd != nullptr && fd->fd >= 0, FALSE);
  std::lock_guard guard (set->lock);
  // Adding a registered descriptor again keeps its interest bits. A new one starts with none, yet
  // poll() still reports POLLERR, POLLHUP and POLLNVAL for it.
  if (!find (set, fd))
    set->fds.push_back (pollfd{fd->fd, 0, 0});
  fd->idx = 0;
  return TRUE;
}

gboolean nmb_poll_remove_fd (NmbPoll *set, NmbPollFD *fd)
{
  g_return_val_if_fail (set != nullptr && fd != nullptr, FALSE);
  std::lock_guard guard (set->lock);
  auto it = std::find_if (set->fds.begin (), set->fds.end (), [&] (const pollfd &p) { return p.fd == fd->fd; });
  if (it == set->fds.end ())
    return FALSE;
  set->fds.erase (it);
  fd->idx = -1;
  return TRUE;
}

static gboolean ctl (NmbPoll *set, NmbPollFD *fd, short bits, gboolean active)
{
  g_return_val_if_fail (set != nullptr && fd != nullptr, FALSE);
  std::lock_guard guard (set->lock);
  pollfd *p = find (set, fd);
  if (!p)
    return FALSE;
  if (active)
    p->events |= bits;
  else
    p->events &= ~bits;
  return TRUE;
}

gboolean nmb_poll_fd_ctl_read (NmbPoll *set, NmbPollFD *fd, gboolean active)
{
  return ctl (set, fd, POLLIN | POLLPRI, active);
}

gboolean nmb_poll_fd_ctl_write (NmbPoll *set, NmbPollFD *fd, gboolean active)
{
  return ctl (set, fd, POLLOUT, active);
}

// Answers from the copy used by the last wait, so a descriptor added since then gives FALSE until
// the next one.
static gboolean has (const NmbPoll *set, NmbPollFD *fd, short bits)
{
  g_return_val_if_fail (set != nullptr && fd != nullptr, FALSE);
  const pollfd *p = find_result (set, fd);
  return p && (p->revents & bits) != 0;
}

gboolean nmb_poll_fd_can_read (const NmbPoll *set, NmbPollFD *fd)
{
  return has (set, fd, POLLIN | POLLPRI);
}
gboolean nmb_poll_fd_can_write (const NmbPoll *set, NmbPollFD *fd)
{
  return has (set, fd, POLLOUT);
}
gboolean nmb_poll_fd_has_closed (const NmbPoll *set, NmbPollFD *fd)
{
  return has (set, fd, POLLHUP);
}
gboolean nmb_poll_fd_has_error (const NmbPoll *set, NmbPollFD *fd)
{
  return has (set, fd, POLLERR | POLLNVAL);
}

gint nmb_poll_wait (NmbPoll *set, NmbClockTime timeout)
{
  g_return_val_if_fail (set != nullptr, -1);
  bool expected = false;
  if (!set->waiting.compare_exchange_strong (expected, true)) {
    errno = EPERM;
    return -1;
  }
  // Gives up the waiter's place on every return path below.
  struct Done {
    NmbPoll *s;
    ~Done () { s->waiting = false; }
  } done{set};

  if (set->flushing) {
    errno = EBUSY;
    return -1;
  }
  {
    // poll() sleeps without the lock, so other threads can change the set meanwhile; their changes
    // count from the next wait.
    std::lock_guard guard (set->lock);
    set->active = set->fds;
  }
  // The eventfd must stay last: back() looks for it there after poll(), and pop_back() takes it
  // off before ready descriptors are reported.
  set->active.push_back (pollfd{set->wake_fd, POLLIN, 0});

  const gint64 deadline =
      timeout == NMB_CLOCK_TIME_NONE
          ? -1
          : g_get_monotonic_time () + static_cast<gint64> (std::min<NmbClockTime> (timeout / 1000, G_MAXINT64 / 2));
  for (;;) {
    int ms = -1;
    if (deadline >= 0) {
      gint64 left = deadline - g_get_monotonic_time ();
      // Rounded up so that poll() does not wake before the deadline: 1500 us left gives 2 ms, not
      // 1. With no time left it is 0, a check without sleeping.
      ms = left <= 0 ? 0 : static_cast<int> (std::min<gint64> ((left + 999) / 1000, G_MAXINT));
    }
    int res = poll (set->active.data (), set->active.size (), ms);
    if (res < 0 && errno != EINTR)
      return -1;
    bool woken = false;
    if (res > 0 && (set->active.back ().revents & POLLIN)) {
      drain (set);
      woken = true;
      // poll() counted the eventfd as well: with it and one registered descriptor ready, res drops
      // from 2 to 1.
      res--;
    }
    if (set->flushing) {
      errno = EBUSY;
      return -1;
    }
    // The exchange folds all pending restarts into one interruption.
    if (set->restarts.exchange (0) > 0 && res <= 0) {
      errno = EINTR;
      return -1;
    }
    if (res > 0) {
      set->active.pop_back ();
      return res;
    }
    /* A stale wake-up (flushing set and cleared again before this wait) or a signal: wait on
     * for what is left of the timeout. */
    if (!woken && res == 0 && deadline >= 0 && g_get_monotonic_time () >= deadline)
      return 0;
    if (deadline >= 0 && g_get_monotonic_time () >= deadline)
      return 0;
  }
}

void nmb_poll_set_controllable (NmbPoll *set, gboolean controllable)
{
  g_return_if_fail (set != nullptr);
  std::lock_guard guard (set->lock);
  set->controllable = controllable;
}

void nmb_poll_restart (NmbPoll *set)
{
  g_return_if_fail (set != nullptr);
  if (!set->controllable)
    return;
  set->restarts++;
  wake (set);
}

void nmb_poll_set_flushing (NmbPoll *set, gboolean flushing)
{
  g_return_if_fail (set != nullptr);
  set->flushing = flushing != FALSE;
  if (flushing)
    wake (set);
}
