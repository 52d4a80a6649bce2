/*
 * Copies a graph file given on the command line into the watched folder and opens the page on it
 * in a browser. open_dot_file drives the steps: it checks the file name, calls copy_into_place,
 * builds the address and spawns the opener. The copy comes first, so the graph is in the folder
 * before the page asks for it. A failed copy is reported through fatal, whereas a browser that
 * cannot be started is returned as error text.
 */
#include "file-handover.h"

#include "browser.h"
#include "cache-dir.h"
#include "log.h"
#include "nmb-dots.h"
#include "process-exit.h"
#include "utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  // Gives up ownership, leaving -1 so that the destructor does not close the descriptor a second
  // time.
  int release () { return std::exchange (fd_, -1); }

private:
  int fd_;
};

// A temporary file that is removed unless it was renamed into place.
class TempFile {
public:
  explicit TempFile (std::string path) : path_ (std::move (path)) {}
  ~TempFile ()
  {
    if (!path_.empty ())
      ::unlink (path_.c_str ());
  }
  TempFile (const TempFile &) = delete;
  TempFile &operator= (const TempFile &) = delete;
  const std::string &path () const { return path_; }
  // Called after the rename, when the temporary name no longer exists; the empty path tells the
  // destructor to unlink nothing.
  void keep () { path_.clear (); }

private:
  std::string path_;
};

std::string errno_text (const std::string &what)
{
  return what + ": " + std::strerror (errno);
}

// write may accept only part of the data, so the loop advances by what was taken until nothing is
// left. On false, errno still holds the reason.
bool write_all (int fd, const char *data, std::size_t size)
{
  while (size > 0) {
    const ssize_t n = ::write (fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t> (n);
  }
  return true;
}

} // namespace

// Returns nullopt on success and the error text on failure. The data goes to a temporary file
// beside the destination and is then renamed over it, so a watcher or reader sees the complete
// file or none of the new content, and an early return leaves an existing destination untouched.
std::optional<std::string> copy_into_place (const std::filesystem::path &source,
                                            const std::filesystem::path &destination)
{
  Fd in (::open (source.c_str (), O_RDONLY | O_CLOEXEC));
  if (in.get () < 0)
    return errno_text (debug_form (source));
  struct stat src {};
  if (::fstat (in.get (), &src) != 0)
    return errno_text (debug_form (source));
  if (!S_ISREG (src.st_mode))
    return debug_form (source) + ": not a regular file";
  struct stat dst {};
  // Device and inode are compared because two different paths, through a link for example, can
  // name the same file. A destination that does not exist yet fails the stat and is copied
  // normally.
  if (::stat (destination.c_str (), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return std::nullopt; // already in place: copying it over itself would truncate it
  }

  // The temporary name does not end in ".dot", so only the final rename is announced.
  std::string name_template =
      (destination.parent_path () / ("." + destination.filename ().native () + ".XXXXXX.tmp")).native ();
  // The 4 is the length of the ".tmp" suffix, which tells mkostemps where the six X characters
  // end. It writes the chosen name back into the template, so temp can be built only afterwards.
  Fd out (::mkostemps (name_template.data (), 4, O_CLOEXEC));
  if (out.get () < 0)
    return errno_text ("temporary file in " + debug_form (destination.parent_path ()));
  TempFile temp (name_template);
  char buf[65536];
  while (true) {
    const ssize_t n = ::read (in.get (), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno_text (debug_form (source));
    }
    if (n == 0)
      break;
    if (!write_all (out.get (), buf, static_cast<std::size_t> (n)))
      return errno_text (debug_form (temp.path ()));
  }
  // mkostemps creates the file readable and writable by its owner only; the source's permission
  // bits are restored before the file becomes visible under its final name.
  if (::fchmod (out.get (), src.st_mode & 0777) != 0)
    return errno_text (debug_form (temp.path ()));
  // Closed by hand because a delayed write error can surface here, and the destructor would ignore
  // it.
  if (::close (out.release ()) != 0)
    return errno_text (debug_form (temp.path ()));
  // Both names are in the same folder, which lets rename replace the destination in one step.
  if (::rename (temp.path ().c_str (), destination.c_str ()) != 0)
    return errno_text (debug_form (destination));
  temp.keep ();
  return std::nullopt;
}

std::string page_address (const NmbDots &state, const std::optional<std::string> &pipeline)
{
  // Only the characters of a host, an IPv6 literal or a port stay as they are.
  std::string address =
      "http://" + percent_encode (state.args ().address, ":[]") + ":" + std::to_string (state.args ().port);
  // A pipeline named "a b.dot" gives "?pipeline=a%20b.dot"; characters such as "&" and "#" are
  // escaped too, so they cannot end the value early.
  if (pipeline)
    address += "?pipeline=" + percent_encode (*pipeline);
  return address;
}

std::variant<Opened, std::string> open_dot_file (const NmbDots &state)
{
  const Args &args = state.args ();
  if (!args.dot_file && !args.open)
    return Opened{};
  const std::filesystem::path folder = args.dotdir ? *args.dotdir : default_dot_dir ();

  std::optional<std::string> pipeline;
  if (args.dot_file) {
    const std::filesystem::path file_name = args.dot_file->filename ();
    // A path ending in a slash has an empty file name, and "." or ".." would make the destination
    // a folder.
    if (file_name.empty () || file_name == "." || file_name == "..") {
      fatal ("Failed to copy .dot file", debug_form (*args.dot_file) + " has no file name");
    }
    if (!is_valid_utf8 (file_name.native ())) {
      fatal ("Failed to copy .dot file", debug_form (*args.dot_file) + ": the file name is not valid UTF-8");
    }
    const std::filesystem::path destination = folder / file_name;
    logger ().info ("Copying {} to {}", debug_form (*args.dot_file), debug_form (destination));
    if (auto error = copy_into_place (*args.dot_file, destination))
      fatal ("Failed to copy .dot file", *error);
    // The copy lies directly in the folder, so its bare file name is also the name the page knows
    // it by.
    pipeline = file_name.native ();
  }
  const std::string address = page_address (state, pipeline);
  logger ().info ("Openning {}", address);
  std::string error;
  const pid_t child = spawn_browser (address, error);
  if (child < 0)
    return error;
  return Opened{true, child};
}

std::variant<Opened, std::string> open_in_running_instance (const NmbDots &state)
{
  // A default Opened means that nothing was launched, here because this process is the only
  // instance.
  if (state.single ())
    return Opened{};
  logger ().info ("Server already running, trying to open dot file");
  return open_dot_file (state);
}

} // namespace nmb::dots
