/*
 * Finds graph files on disk, dates them, names them and reads their text. A listing walks the tree
 * and stores each path with its creation stamp, and content is read separately through
 * read_utf8_file, so collecting stays cheap in memory. Failures come back as nullopt or as a
 * skipped entry rather than as a thrown error code. Nothing is cached: each call looks at the file
 * system afresh.
 */
#include "dot-files.h"

#include "utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace nmb::dots {
namespace {

class Fd {
public:
  explicit Fd (int fd) : fd_ (fd) {}
  ~Fd ()
  {
    if (fd_ >= 0)
      ::close (fd_);
  }
  Fd (const Fd &) = delete;
  Fd &operator= (const Fd &) = delete;
  int get () const { return fd_; }

private:
  int fd_;
};

// Walks one folder and recurses into its subfolders. The ancestors list holds the device and inode
// of the folders on the current path only, which identify a folder whatever name or link led to
// it. A link back to a parent therefore stops the descent, while a folder linked from two separate
// places is listed under both.
void collect (const std::filesystem::path &dir, std::vector<DotFile> &out,
              std::vector<std::pair<dev_t, ino_t>> &ancestors)
{
  struct stat st {};
  if (::stat (dir.c_str (), &st) != 0)
    return;
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  for (const auto &a : ancestors) {
    if (a == id)
      return;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it (dir, ec);
  if (ec)
    return;
  ancestors.push_back (id);
  for (; it != std::filesystem::directory_iterator (); it.increment (ec)) {
    if (ec)
      break;
    const std::filesystem::path &path = it->path ();
    std::error_code type_ec;
    // is_directory follows symbolic links, which is why the cycle check above is needed.
    if (std::filesystem::is_directory (path, type_ec)) {
      collect (path, out, ancestors);
    } else if (is_dot_file (path)) {
      // A file that vanished since it was listed has no stamp and is left out.
      if (auto stamp = creation_stamp (path))
        out.push_back ({path, *stamp});
    }
  }
  // Without this, a sibling link to the same folder would be mistaken for a cycle.
  ancestors.pop_back ();
}

} // namespace

bool is_dot_file (const std::filesystem::path &path)
{
  return path.extension () == ".dot";
}

std::optional<CreationStamp> creation_stamp (const std::filesystem::path &path)
{
  struct statx stx {};
  if (::statx (AT_FDCWD, path.c_str (), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &stx) != 0) {
    return std::nullopt;
  }
  // The kernel sets in stx_mask only the fields it really filled in, so a missing birth time shows
  // here and not as a failed call.
  if (stx.stx_mask & STATX_BTIME)
    return CreationStamp{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
  if (stx.stx_mask & STATX_MTIME)
    return CreationStamp{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  return std::nullopt;
}

std::uint64_t to_epoch_millis (const CreationStamp &stamp)
{
  if (stamp.seconds < 0)
    return 0;
  // Truncates to whole milliseconds: 2 seconds and 345678901 nanoseconds give 2345.
  return static_cast<std::uint64_t> (stamp.seconds) * 1000u + stamp.nanoseconds / 1000000u;
}

std::uint64_t file_creation_time (const std::filesystem::path &path)
{
  const auto stamp = creation_stamp (path);
  return stamp ? to_epoch_millis (*stamp) : 0;
}

std::string dot_name (const std::filesystem::path &root, const std::filesystem::path &path)
{
  std::filesystem::path relative = path.lexically_relative (root);
  // lexically_relative yields an empty path when no relative form exists, for instance between an
  // absolute and a relative path; the full path then serves as the name.
  if (relative.empty ())
    relative = path;
  return to_utf8_lossy (relative.generic_string ());
}

void collect_dot_files (const std::filesystem::path &dir, std::vector<DotFile> &out)
{
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  collect (dir, out, ancestors);
}

std::optional<std::string> read_utf8_file (const std::filesystem::path &path, std::string &error)
{
  // Non-blocking so that a pipe named like a graph cannot hang the reader; only regular files are
  // read at all.
  Fd fd (::open (path.c_str (), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get () < 0) {
    error = std::strerror (errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat (fd.get (), &st) != 0) {
    error = std::strerror (errno);
    return std::nullopt;
  }
  if (S_ISDIR (st.st_mode)) {
    error = std::strerror (EISDIR);
    return std::nullopt;
  }
  if (!S_ISREG (st.st_mode)) {
    error = "not a regular file";
    return std::nullopt;
  }
  // Read straight into the text at its expected size; a file that grows meanwhile is read on.
  // One byte more than the size, so the read that finds the end needs no reallocation.
  std::string content (st.st_size > 0 ? static_cast<std::size_t> (st.st_size) + 1 : 1, '\0');
  std::size_t used = 0;
  // For a 10-byte file the buffer is 11 bytes: the first read can take 10, the second asks for the
  // last byte, gets 0 and ends the loop.
  while (true) {
    if (used == content.size ())
      content.resize (content.size () + 65536);
    const ssize_t n = ::read (fd.get (), content.data () + used, content.size () - used);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      error = std::strerror (errno);
      return std::nullopt;
    }
    if (n == 0)
      break;
    used += static_cast<std::size_t> (n);
  }
  // Cuts off the unused zero bytes, which would otherwise count as part of the text.
  content.resize (used);
  if (!is_valid_utf8 (content)) {
    error = "content is not valid UTF-8";
    return std::nullopt;
  }
  return content;
}

} // namespace nmb::dots
