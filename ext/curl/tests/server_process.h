// A test peer running as a child process in a process group of its own, stopped (the whole
// group) and reaped when the object goes; it also dies with the test process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace curltest {

/* A TCP port on 127.0.0.1 that nothing listens on right now. */
unsigned short free_port ();

/* TRUE once something accepts connections on 127.0.0.1:port; gives up after `seconds`. */
bool wait_for_port (unsigned short port, double seconds);

class ServerProcess {
public:
  /* Starts argv[0] (looked up on PATH) with its output going to log_path. */
  ServerProcess (std::vector<std::string> argv, std::string log_path);
  ~ServerProcess ();
  ServerProcess (const ServerProcess &) = delete;
  ServerProcess &operator= (const ServerProcess &) = delete;

  /* Waits (bounded) until the port accepts connections; FALSE when it did not, or the
   * process ended first. */
  bool wait_listening (unsigned short port, double seconds = 20.0) const;
  bool running () const;
  /* What the process wrote so far (for failure messages). */
  std::string output () const;

private:
  pid_t pid_ = -1;
  mutable bool exited_ = false; /* reaped already */
  std::string log_path_;
};

} // namespace curltest
