/*
 * Starts a test server as a child process, waits until it accepts TCP connections on the loopback
 * address, and stops it together with its process group. The constructor forks and keeps the
 * child's pid; running() polls that child and notes in exited_ when it has been reaped.
 * wait_listening() alternates this check with short connection attempts, and the destructor sends
 * signals only while exited_ is still false.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace curltest {

namespace {

sockaddr_in loopback (unsigned short port)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  addr.sin_port = htons (port);
  return addr;
}

// Polls every 20 ms instead of blocking, so a child that ignores its signal holds the caller no
// longer than about the limit. ECHILD counts as success, because no such child is left to wait
// for.
bool reap (pid_t pid, std::chrono::milliseconds limit)
{
  auto end = std::chrono::steady_clock::now () + limit;
  while (std::chrono::steady_clock::now () < end) {
    pid_t r = waitpid (pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD))
      return true;
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
  }
  return false;
}

} // namespace

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The number
// is not reserved once the socket closes, and 0 is returned when either call fails.
unsigned short free_port ()
{
  int fd = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback (0);
  socklen_t len = sizeof addr;
  unsigned short port = 0;
  if (bind (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) == 0 &&
      getsockname (fd, reinterpret_cast<sockaddr *> (&addr), &len) == 0)
    port = ntohs (addr.sin_port);
  close (fd);
  return port;
}

bool wait_for_port (unsigned short port, double seconds)
{
  auto end = std::chrono::steady_clock::now () + std::chrono::duration<double> (seconds);
  while (std::chrono::steady_clock::now () < end) {
    int fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback (port);
    bool ok = connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) == 0;
    close (fd);
    if (ok)
      return true;
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
  }
  return false;
}

ServerProcess::ServerProcess (std::vector<std::string> argv, std::string log_path) : log_path_ (std::move (log_path))
{
  // The pointers refer to the strings in argv, and execvp needs the closing null. Building the
  // array before the fork spares the child the allocation.
  std::vector<char *> args;
  for (auto &a : argv)
    args.push_back (a.data ());
  args.push_back (nullptr);
  const pid_t parent = getpid ();
  pid_ = fork ();
  if (pid_ == 0) {
    // Parent and child both call setpgid, so the group is set up whichever of them runs first.
    setpgid (0, 0);
    // The peer goes with the test process, however that ends.
    prctl (PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after the prctl call; a changed parent pid
    // reveals one that died before it.
    if (getppid () != parent)
      _exit (127);
    int fd = open (log_path_.c_str (), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2 (fd, STDOUT_FILENO);
      dup2 (fd, STDERR_FILENO);
      close (fd);
    }
    int devnull = open ("/dev/null", O_RDONLY);
    dup2 (devnull, STDIN_FILENO);
    execvp (args[0], args.data ());
    _exit (127);
  }
  if (pid_ > 0)
    setpgid (pid_, pid_);
}

ServerProcess::~ServerProcess ()
{
  // A peer that has already been reaped may have left its group number to someone else.
  if (pid_ <= 0 || exited_)
    return;
  kill (-pid_, SIGTERM);
  if (!reap (pid_, std::chrono::seconds (5))) {
    kill (-pid_, SIGKILL);
    reap (pid_, std::chrono::seconds (5));
  }
  // Whatever the peer started in its group goes too.
  kill (-pid_, SIGKILL);
}

bool ServerProcess::running () const
{
  if (pid_ <= 0 || exited_)
    return false;
  // waitpid gives 0 while the child runs; its pid or an error both count as ended.
  exited_ = waitpid (pid_, nullptr, WNOHANG) != 0;
  return !exited_;
}

bool ServerProcess::wait_listening (unsigned short port, double seconds) const
{
  auto end = std::chrono::steady_clock::now () + std::chrono::duration<double> (seconds);
  while (std::chrono::steady_clock::now () < end) {
    if (!running ())
      return false;
    if (wait_for_port (port, 0.2))
      return true;
  }
  return false;
}

std::string ServerProcess::output () const
{
  std::ifstream in (log_path_);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

} // namespace curltest
