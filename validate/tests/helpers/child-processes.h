// What the tests of actions that start outside programs check at their end: that no process they
// started is left, running or unreaped.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace test {

// The state letter and the parent of process @pid from /proc ('\0' when it is gone).
inline char process_state (int pid, int *parent = nullptr)
{
  gchar *text = nullptr;
  const std::string path = "/proc/" + std::to_string (pid) + "/stat";
  if (!g_file_get_contents (path.c_str (), &text, nullptr, nullptr))
    return '\0';
  // "pid (name) S ppid ...": the name may hold blanks and parentheses, the last ')' ends it.
  const std::string stat (text);
  g_free (text);
  const std::size_t end = stat.rfind (')');
  if (end == std::string::npos || end + 4 > stat.size ())
    return '\0';
  if (parent)
    *parent = std::atoi (stat.c_str () + end + 4);
  return stat[end + 2];
}

// Whether process @pid has ended (gone, or a zombie nobody reaped yet).
inline bool process_ended (int pid)
{
  const char state = process_state (pid);
  return state == '\0' || state == 'Z' || state == 'X';
}

// The processes whose parent is this one, zombies included.
inline std::vector<int> child_processes ()
{
  std::vector<int> out;
  GDir *proc = g_dir_open ("/proc", 0, nullptr);
  if (!proc)
    return out;
  const int self = static_cast<int> (getpid ());
  while (const gchar *name = g_dir_read_name (proc)) {
    char *end = nullptr;
    const long pid = std::strtol (name, &end, 10);
    int parent = 0;
    if (*end == '\0' && pid > 0 && process_state (static_cast<int> (pid), &parent) != '\0' && parent == self)
      out.push_back (static_cast<int> (pid));
  }
  g_dir_close (proc);
  return out;
}

// The children of this process still there after at most @bound_ms: a child that ended by
// itself is reaped by GLib's own watch a moment later.
inline std::vector<int> children_left (guint bound_ms = 3000)
{
  const gint64 deadline = g_get_monotonic_time () + static_cast<gint64> (bound_ms) * 1000;
  std::vector<int> left = child_processes ();
  while (!left.empty () && g_get_monotonic_time () < deadline) {
    g_usleep (20 * 1000);
    left = child_processes ();
  }
  return left;
}

// Waits at most @bound_ms for process @pid to end.
inline bool process_ends_within (int pid, guint bound_ms)
{
  const gint64 deadline = g_get_monotonic_time () + static_cast<gint64> (bound_ms) * 1000;
  while (!process_ended (pid) && g_get_monotonic_time () < deadline)
    g_usleep (20 * 1000);
  return process_ended (pid);
}

} // namespace test
