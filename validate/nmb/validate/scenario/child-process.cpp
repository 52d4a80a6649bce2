#include "nmb/validate/scenario/child-process.h"

#include <cstdlib>
#include <thread>
#include <vector>

#ifdef G_OS_UNIX
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "nmb/validate/base/private.h"

namespace nmb::validate {

namespace {

constexpr const char kDrainKey[] = "nmb-validate-child-drain";
/* After a kill, how long the pipes may take to close: a process that left the group (a daemon
 * of its own session) can hold them open. */
constexpr guint kCloseGraceMs = 1000;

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

/* The threads reading a child's pipes, stopped when the record goes. */
struct Drain {
  GCancellable *cancellable = g_cancellable_new ();
  std::vector<std::thread> readers;

  ~Drain ()
  {
    g_cancellable_cancel (cancellable);
    for (std::thread &t : readers)
      t.join ();
    g_object_unref (cancellable);
  }
};

void drain_free (gpointer data)
{
  delete static_cast<Drain *> (data);
}

void read_until_closed (GInputStream *stream, GCancellable *cancellable)
{
  char scratch[4096];
  while (g_input_stream_read (stream, scratch, sizeof scratch, cancellable, nullptr) > 0) {
  }
  g_object_unref (stream);
  g_object_unref (cancellable);
}

struct Communication {
  bool done = false;
  GBytes *error_output = nullptr;
  GError *error = nullptr;
};

void communicated (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *c = static_cast<Communication *> (data);
  g_subprocess_communicate_finish (G_SUBPROCESS (source), result, nullptr, &c->error_output, &c->error);
  c->done = true;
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
  // given to another process yet.
  if (const gchar *id = g_subprocess_get_identifier (process)) {
    const long pid = std::strtol (id, nullptr, 10);
    if (pid > 0)
      kill (-static_cast<pid_t> (pid), SIGKILL);
  }
#endif
  g_subprocess_force_exit (process);
  GError *error = nullptr;
  if (!g_subprocess_wait (process, nullptr, &error)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Error waiting for subprocess to exit: %s",
                      error && error->message ? error->message : "unknown error");
    g_clear_error (&error);
  }
  // Stops the readers, if any.
  g_object_set_data (G_OBJECT (process), kDrainKey, nullptr);
}

void child_process_drain (GSubprocess *process, GInputStream *pipe)
{
  auto *drain = static_cast<Drain *> (g_object_get_data (G_OBJECT (process), kDrainKey));
  if (!drain) {
    drain = new Drain;
    g_object_set_data_full (G_OBJECT (process), kDrainKey, drain, drain_free);
  }
  drain->readers.emplace_back (read_until_closed, G_INPUT_STREAM (g_object_ref (pipe)),
                               G_CANCELLABLE (g_object_ref (drain->cancellable)));
}

ChildOutcome child_process_wait_bounded (GSubprocess *process, guint bound_ms)
{
  ChildOutcome outcome;
  GMainContext *context = g_main_context_new ();
  g_main_context_push_thread_default (context);
  GCancellable *cancellable = g_cancellable_new ();
  Communication c;
  g_subprocess_communicate_async (process, nullptr, cancellable, communicated, &c);

  if (!iterate_until (context, c.done, bound_ms)) {
    outcome.timed_out = true;
    child_process_end (process);
    // The pipe closes once its last writer is gone; one that escaped the group is not waited for.
    if (!iterate_until (context, c.done, kCloseGraceMs)) {
      g_cancellable_cancel (cancellable);
      while (!c.done)
        g_main_context_iteration (context, TRUE);
    }
  }
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);
  g_object_unref (cancellable);

  if (c.error_output) {
    gsize size = 0;
    const auto *bytes = static_cast<const char *> (g_bytes_get_data (c.error_output, &size));
    outcome.error_output.assign (bytes ? bytes : "", size);
    g_bytes_unref (c.error_output);
  }
  if (c.error) {
    if (!outcome.timed_out)
      outcome.failure = c.error->message ? c.error->message : "unknown error";
    g_error_free (c.error);
  }
  outcome.successful = !outcome.timed_out && outcome.failure.empty () && g_subprocess_get_successful (process);
  return outcome;
}

} // namespace nmb::validate
