#include "nmb/validate/scenario/child-process.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef G_OS_UNIX
#include <csignal>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include "nmb/validate/base/private.h"

namespace nmb::validate {

namespace {

constexpr const char kDrainKey[] = "nmb-validate-child-drain";
/* After a kill, how long the pipes may take to close: a process that left the group (a daemon
 * of its own session) can hold them open. */
constexpr guint kCloseGraceMs = 1000;

using Clock = std::chrono::steady_clock;

#ifdef G_OS_UNIX
void child_setup (gpointer parent)
{
  // Between fork and exec: only async-signal-safe calls.
  setpgid (0, 0);
#ifdef __linux__
  prctl (PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the line above: then nobody is left to end this child.
  if (getppid () != static_cast<pid_t> (GPOINTER_TO_INT (parent)))
    _exit (127);
#else
  (void)parent;
#endif
}
#endif

/* Threads reading pipes until they end or the record goes. The cancellable's wake-up descriptor
 * is made here and given back here, in the thread that also cancels: left to the readers, GLib
 * would make it in the first one and close it in the last one. The pipes are closed here as well,
 * once their readers are joined, so that no descriptor is closed in one thread (GLib's
 * child-watch thread, when it drops the last reference of the process) while another still
 * reads it. */
struct Drain {
  GCancellable *cancellable = g_cancellable_new ();
  GPollFD wakeup{};
  bool has_wakeup = g_cancellable_make_pollfd (cancellable, &wakeup);
  std::vector<std::thread> readers;
  std::vector<GInputStream *> pipes;
  std::mutex lock;
  std::condition_variable changed;
  guint running = 0;

  Drain () = default;
  Drain (const Drain &) = delete;
  Drain &operator= (const Drain &) = delete;

  /* Reads @pipe on a thread of its own, appending what it reads to @keep when given. */
  void add (GInputStream *pipe, std::string *keep)
  {
    pipes.push_back (G_INPUT_STREAM (g_object_ref (pipe)));
    {
      std::lock_guard<std::mutex> guard (lock);
      ++running;
    }
    readers.emplace_back (&Drain::read_until_closed, this, pipe, keep);
  }

  /* Whether every pipe ended before @deadline. */
  bool wait_ended (Clock::time_point deadline)
  {
    std::unique_lock<std::mutex> guard (lock);
    return changed.wait_until (guard, deadline, [this] { return running == 0; });
  }

  ~Drain ()
  {
    g_cancellable_cancel (cancellable);
    for (std::thread &t : readers)
      t.join ();
    for (GInputStream *pipe : pipes) {
      g_input_stream_close (pipe, nullptr, nullptr);
      g_object_unref (pipe);
    }
    if (has_wakeup)
      g_cancellable_release_fd (cancellable);
    g_object_unref (cancellable);
  }

private:
  void read_until_closed (GInputStream *stream, std::string *keep)
  {
    char scratch[4096];
    gssize n;
    while ((n = g_input_stream_read (stream, scratch, sizeof scratch, cancellable, nullptr)) > 0) {
      if (keep)
        keep->append (scratch, static_cast<std::size_t> (n));
    }
    std::lock_guard<std::mutex> guard (lock);
    --running;
    changed.notify_all ();
  }
};

void drain_free (gpointer data)
{
  delete static_cast<Drain *> (data);
}

/* Waits until GLib has reaped @process and stored how it ended, or until @deadline passes (none
 * when unset); true when it has. GLib's own waits hand the caller's main context to GLib's worker
 * thread, which then writes into it behind GLib's locks; this wait shares nothing with that
 * thread but the child's identifier, which the worker clears once the end is stored. The child's
 * end itself is awaited on a process descriptor where the system has them. */
bool wait_reaped (GSubprocess *process, std::optional<Clock::time_point> deadline)
{
  int child = -1;
#ifdef __linux__
  if (const gchar *id = g_subprocess_get_identifier (process)) {
    const long pid = std::strtol (id, nullptr, 10);
    if (pid > 0)
      child = static_cast<int> (syscall (SYS_pidfd_open, static_cast<pid_t> (pid), 0));
  }
#endif
  bool child_ended = child < 0;
  bool reaped = false;
  for (;;) {
    if (!g_subprocess_get_identifier (process)) {
      reaped = true;
      break;
    }
    const Clock::time_point now = Clock::now ();
    if (deadline && now >= *deadline)
      break;
    // Until the child ends, its descriptor wakes this wait; after, the worker is a moment away.
    auto step = std::chrono::milliseconds (child_ended ? 1 : 100);
    if (deadline)
      step = std::min (step, std::chrono::ceil<std::chrono::milliseconds> (*deadline - now));
#ifdef G_OS_UNIX
    if (!child_ended) {
      struct pollfd p = {child, POLLIN, 0};
      child_ended = poll (&p, 1, static_cast<int> (step.count ())) > 0;
      continue;
    }
#endif
    std::this_thread::sleep_for (step);
  }
#ifdef G_OS_UNIX
  if (child >= 0)
    close (child);
#endif
  return reaped;
}

gboolean flag_expired (gpointer flag)
{
  *static_cast<bool *> (flag) = true;
  return G_SOURCE_REMOVE;
}

} // namespace

bool iterate_until (GMainContext *context, const bool &done, guint bound_ms)
{
  bool expired = false;
  GSource *timer = g_timeout_source_new (bound_ms);
  g_source_set_callback (timer, flag_expired, &expired, nullptr);
  g_source_attach (timer, context);
  while (!done && !expired)
    g_main_context_iteration (context, TRUE);
  g_source_destroy (timer);
  g_source_unref (timer);
  return done;
}

void child_launcher_prepare (GSubprocessLauncher *launcher)
{
#ifdef G_OS_UNIX
  g_subprocess_launcher_set_child_setup (launcher, child_setup, GINT_TO_POINTER (getpid ()), nullptr);
#else
  (void)launcher;
#endif
}

void child_process_end (GSubprocess *process)
{
#ifdef G_OS_UNIX
  // The identifier is there only until the child is reaped, so its number cannot have been
  // given to another process yet. The group's kill reaches the child itself, as it leads the
  // group; a child started without child_launcher_prepare() leads none and is killed alone.
  // (GLib's own kill would be sent from GLib's worker thread, with a record handed over to it.)
  if (const gchar *id = g_subprocess_get_identifier (process)) {
    const long pid = std::strtol (id, nullptr, 10);
    if (pid > 0 && kill (-static_cast<pid_t> (pid), SIGKILL) != 0)
      kill (static_cast<pid_t> (pid), SIGKILL);
  }
#else
  g_subprocess_force_exit (process);
#endif
  wait_reaped (process, std::nullopt);
  // Stops the readers, if any, and closes their pipes.
  g_object_set_data (G_OBJECT (process), kDrainKey, nullptr);
}

void child_process_drain (GSubprocess *process, GInputStream *pipe)
{
  auto *drain = static_cast<Drain *> (g_object_get_data (G_OBJECT (process), kDrainKey));
  if (!drain) {
    drain = new Drain;
    g_object_set_data_full (G_OBJECT (process), kDrainKey, drain, drain_free);
  }
  drain->add (pipe, nullptr);
}

ChildOutcome child_process_wait_bounded (GSubprocess *process, guint bound_ms)
{
  ChildOutcome outcome;
  const Clock::time_point deadline = Clock::now () + std::chrono::milliseconds (bound_ms);
  // Standard error is read on a thread of ours, and closed once that thread is done.
  auto drain = std::make_unique<Drain> ();
  if (GInputStream *errors = g_subprocess_get_stderr_pipe (process))
    drain->add (errors, &outcome.error_output);

  if (!wait_reaped (process, deadline) || !drain->wait_ended (deadline)) {
    outcome.timed_out = true;
    child_process_end (process);
    // The pipe closes once its last writer is gone; one that escaped the group is not waited for.
    drain->wait_ended (Clock::now () + std::chrono::milliseconds (kCloseGraceMs));
  }
  drain.reset ();
  outcome.successful = !outcome.timed_out && g_subprocess_get_successful (process);
  return outcome;
}

} // namespace nmb::validate
