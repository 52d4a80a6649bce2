/*
 * Takes the named lock by binding a Unix socket and keeps the descriptor open for as long as the
 * object lives, since closing it releases the name.
 */
#include "single-instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace nmb::dots {

SingleInstance::SingleInstance (std::string_view name)
{
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the name lives in the abstract namespace, not on disk.
  if (name.size () > sizeof (addr.sun_path) - 1) {
    throw std::system_error (ENAMETOOLONG, std::generic_category (), "single-instance lock name");
  }
  std::memcpy (addr.sun_path + 1, name.data (), name.size ());
  const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::system_error (errno, std::generic_category (), "single-instance lock");
  // Abstract names are not NUL-terminated, so the length itself delimits them: a 5-byte name gives
  // the offset of sun_path plus 6.
  const auto len = static_cast<socklen_t> (offsetof (sockaddr_un, sun_path) + 1 + name.size ());
  if (::bind (fd, reinterpret_cast<const sockaddr *> (&addr), len) == 0) {
    fd_ = fd;
    return;
  }
  // Saved first because close() may overwrite errno.
  const int err = errno;
  ::close (fd);
  // A name already in use is a normal outcome: fd_ stays -1 and single() returns false.
  if (err != EADDRINUSE)
    throw std::system_error (err, std::generic_category (), "single-instance lock");
}

SingleInstance::~SingleInstance ()
{
  if (fd_ >= 0)
    ::close (fd_);
}

} // namespace nmb::dots
