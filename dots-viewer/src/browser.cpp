/*
 * Percent-encodes text for URLs and starts the opener program as a child process. spawn_browser
 * returns once the child is launched and does not wait for it to finish; the process id goes to
 * the caller.
 */
#include "browser.h"

#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <vector>

extern char **environ;

namespace nmb::dots {

std::string percent_encode (std::string_view text, std::string_view keep)
{
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and the shift below would index
    // before the start of the table.
    const auto c = static_cast<unsigned char> (ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || keep.find (ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      // High half first: a space is 0x20 and becomes %20.
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

pid_t spawn_browser (const std::string &url, std::string &error)
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  // Listening sockets, client connections, the lock and the watcher stay with the server.
  posix_spawn_file_actions_addclosefrom_np (&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init (&attr);
  sigset_t none;
  sigemptyset (&none);
  // The signal mask and ignored signals survive an exec, so both are reset to give the child
  // normal SIGINT and SIGPIPE behaviour.
  posix_spawnattr_setsigmask (&attr, &none);
  sigset_t defaults;
  sigemptyset (&defaults);
  sigaddset (&defaults, SIGPIPE);
  sigaddset (&defaults, SIGINT);
  posix_spawnattr_setsigdefault (&attr, &defaults);
  posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = kBrowserOpener;
  std::string argument = url;
  std::vector<char *> argv = {program.data (), argument.data (), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp (&pid, program.c_str (), &actions, &attr, argv.data (), environ);
  posix_spawnattr_destroy (&attr);
  posix_spawn_file_actions_destroy (&actions);
  if (rc != 0) {
    // posix_spawnp returns the error number instead of setting errno, so rc is what strerror must
    // see.
    error = std::string (kBrowserOpener) + ": " + std::strerror (rc);
    return -1;
  }
  return pid;
}

} // namespace nmb::dots
