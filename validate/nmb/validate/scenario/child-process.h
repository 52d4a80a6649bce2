/* The outside programs that actions start (run-command's command, start-http-server's server):
 * how they are started so that none outlives the run, how they are ended, and how their output
 * is kept from filling up. */
#pragma once

#include <gio/gio.h>

#include <string>

namespace nmb::validate {

/* Makes every child that @launcher starts the leader of a process group of its own, so that
 * ending it also ends what it started, and (on Linux) killed when the thread that started it
 * goes away, which covers the ways out that skip every clean-up (a fatal report, a crash). */
void child_launcher_prepare (GSubprocessLauncher *launcher);

/* Kills @process and every process of its group while it runs, then reaps it and stops the
 * reading that child_process_drain() started. Safe on a child that already ended. */
void child_process_end (GSubprocess *process);

/* Reads and drops, on a thread of its own, what @process writes on @pipe (one of its piped
 * outputs), so that a chatty child never blocks on a full pipe. The reading stops when the pipe
 * closes or when the child is ended with child_process_end(). */
void child_process_drain (GSubprocess *process, GInputStream *pipe);

/* Iterates @context (the thread-default one of the caller) until @done holds or @bound_ms pass;
 * returns @done. */
bool iterate_until (GMainContext *context, const bool &done, guint bound_ms);

/* How a bounded child ended. */
struct ChildOutcome {
  /* The child's standard error, as the bytes it wrote. */
  std::string error_output;
  /* The time bound passed and the child was killed. */
  bool timed_out = false;
  /* The child exited by itself with status 0. */
  bool successful = false;
};

/* Waits at most @bound_ms for @process (started with its standard error piped) while reading its
 * standard error; a child still running then is ended with child_process_end(). */
ChildOutcome child_process_wait_bounded (GSubprocess *process, guint bound_ms);

} // namespace nmb::validate
