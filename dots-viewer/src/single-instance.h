#pragma once

#include <string>
#include <string_view>

namespace nmb::dots {

// A system-wide named lock, held by at most one process at a time and released when that process
// ends, however it ends. It is an abstract-namespace Unix socket bound to the name: the kernel
// frees the name with the socket, so a crashed instance never leaves a stale lock behind.
class SingleInstance {
public:
  // Tries to take the lock. single() tells whether it was free (and is now held).
  // Throws std::system_error when the lock cannot be tried at all.
  explicit SingleInstance (std::string_view name);
  ~SingleInstance ();
  SingleInstance (const SingleInstance &) = delete;
  SingleInstance &operator= (const SingleInstance &) = delete;

  bool single () const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

} // namespace nmb::dots
