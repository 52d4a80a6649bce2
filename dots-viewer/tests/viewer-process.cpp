#include "viewer-process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace viewer_test {

TempDir::TempDir ()
{
  std::string tmpl = (std::filesystem::temp_directory_path () / "nmb-dots-test-XXXXXX").native ();
  if (::mkdtemp (tmpl.data ()) == nullptr)
    throw std::runtime_error ("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir ()
{
  std::error_code ec;
  // Make anything a test locked down removable again.
  for (auto it = std::filesystem::recursive_directory_iterator (path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator (); it.increment (ec)) {
    std::filesystem::permissions (it->path (), std::filesystem::perms::owner_all,
                                  std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
  }
  std::filesystem::remove_all (path_, ec);
}

unsigned short free_port ()
{
  const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0)
    throw std::runtime_error ("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname (fd, reinterpret_cast<sockaddr *> (&addr), &len);
  ::close (fd);
  return ntohs (addr.sin_port);
}

std::string read_file (const std::filesystem::path &path)
{
  std::ifstream in (path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

void write_file (const std::filesystem::path &path, const std::string &content)
{
  std::ofstream out (path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out)
    throw std::runtime_error ("cannot write " + path.native ());
}

void drop_by_rename (const std::filesystem::path &path, const std::string &content)
{
  const std::filesystem::path temp = path.native () + ".part";
  write_file (temp, content);
  std::filesystem::rename (temp, path);
}

std::filesystem::path viewer_binary ()
{
  if (const char *env = std::getenv ("NMB_DOTS_VIEWER_BINARY"))
    return env;
  return NMB_DOTS_VIEWER_BINARY_PATH;
}

ViewerProcess::ViewerProcess (const std::vector<std::string> &args, std::map<std::string, std::string> env,
                              const std::filesystem::path &scratch)
{
  log_path_ =
      scratch / ("viewer-" + std::to_string (::getpid ()) + "-" + std::to_string (std::random_device{}()) + ".log");
  env.try_emplace ("PATH", std::getenv ("PATH") ? std::getenv ("PATH") : "/usr/bin:/bin");
  env.try_emplace ("HOME", (scratch / "home").native ());
  env.try_emplace ("XDG_CACHE_HOME", (scratch / "cache").native ());
  env.try_emplace ("ASAN_OPTIONS", "detect_leaks=0");
  if (const char *tsan = std::getenv ("TSAN_OPTIONS"))
    env.try_emplace ("TSAN_OPTIONS", tsan);
  std::vector<std::string> env_strings;
  for (const auto &[k, v] : env)
    env_strings.push_back (k + "=" + v);
  std::vector<char *> envp;
  for (auto &s : env_strings)
    envp.push_back (s.data ());
  envp.push_back (nullptr);

  std::string binary = viewer_binary ().native ();
  std::vector<std::string> argv_strings = {binary};
  argv_strings.insert (argv_strings.end (), args.begin (), args.end ());
  std::vector<char *> argv;
  for (auto &s : argv_strings)
    argv.push_back (s.data ());
  argv.push_back (nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_addopen (&actions, 1, log_path_.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2 (&actions, 1, 2);
  posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn (&pid_, binary.c_str (), &actions, nullptr, argv.data (), envp.data ());
  posix_spawn_file_actions_destroy (&actions);
  if (rc != 0)
    throw std::runtime_error ("cannot start " + binary);
}

ViewerProcess::~ViewerProcess ()
{
  if (!status_ && pid_ > 0) {
    ::kill (pid_, SIGKILL);
    int st = 0;
    ::waitpid (pid_, &st, 0);
  }
}

std::string ViewerProcess::log () const
{
  return read_file (log_path_);
}

bool ViewerProcess::wait_for_log (const std::string &text, double seconds) const
{
  return wait_until ([&] { return log ().find (text) != std::string::npos; }, seconds);
}

bool ViewerProcess::wait_listening (unsigned short port, double seconds) const
{
  return wait_until (
      [&] {
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        addr.sin_port = htons (port);
        const bool ok = ::connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) == 0;
        ::close (fd);
        return ok;
      },
      seconds);
}

std::optional<int> ViewerProcess::wait_exit (double seconds)
{
  if (status_)
    return status_;
  wait_until (
      [&] {
        int st = 0;
        if (::waitpid (pid_, &st, WNOHANG) != pid_)
          return false;
        status_ = WIFEXITED (st) ? WEXITSTATUS (st) : 128 + WTERMSIG (st);
        return true;
      },
      seconds);
  return status_;
}

std::size_t ViewerProcess::peak_resident_bytes () const
{
  std::ifstream status ("/proc/" + std::to_string (pid_) + "/status");
  std::string line;
  while (std::getline (status, line)) {
    if (line.starts_with ("VmHWM:"))
      return std::stoull (line.substr (6)) * 1024; // counted in kB
  }
  return 0;
}

void ViewerProcess::interrupt ()
{
  ::kill (pid_, SIGINT);
}

} // namespace viewer_test
