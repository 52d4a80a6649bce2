#include "dot-watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace nmb::dots {
namespace {

// Renames and removals are what the feed reports; creations are needed to follow new folders.
// Writes, attribute changes and accesses are not asked for at all, which keeps the queue short.
constexpr std::uint32_t kWatchMask = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE | IN_ONLYDIR;

bool is_below (const std::filesystem::path &path, const std::filesystem::path &dir)
{
  const std::string &p = path.native ();
  const std::string &d = dir.native ();
  return p == d || (p.size () > d.size () && p.compare (0, d.size (), d) == 0 && p[d.size ()] == '/');
}

} // namespace

DotWatcher::DotWatcher (Callback callback) : callback_ (std::move (callback))
{
  inotify_fd_ = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0)
    throw std::system_error (errno, std::generic_category (), "inotify_init1");
  wake_fd_ = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close (inotify_fd_);
    throw std::system_error (err, std::generic_category (), "eventfd");
  }
}

DotWatcher::~DotWatcher ()
{
  if (thread_.joinable () && thread_.get_id () == std::this_thread::get_id ()) {
    // Last owner dropped from a delivery: the thread ends on its own once the callback returns.
    thread_.detach ();
  } else if (thread_.joinable ()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write (wake_fd_, &one, sizeof one);
    thread_.join ();
  }
  ::close (wake_fd_);
  ::close (inotify_fd_);
}

void DotWatcher::watch_recursive (const std::filesystem::path &root)
{
  add_tree (root, true, nullptr);
  thread_ = std::thread ([this] { run (); });
}

void DotWatcher::add_tree (const std::filesystem::path &dir, bool is_root, std::vector<std::filesystem::path> *found)
{
  const int wd = ::inotify_add_watch (inotify_fd_, dir.c_str (), kWatchMask);
  if (wd < 0) {
    if (is_root)
      throw std::system_error (errno, std::generic_category (), "watching " + dir.native ());
    return; // gone again, or not a folder: nothing to follow
  }
  // inotify hands out one descriptor per folder, so a folder seen before (through a link that
  // loops back) is not walked again.
  const auto [it, inserted] = watches_.emplace (wd, dir);
  if (!inserted)
    return;
  std::error_code ec;
  std::filesystem::directory_iterator entries (dir, ec);
  if (ec)
    return;
  // The watch is in place before the listing: a file that lands meanwhile is both listed and
  // reported, never neither.
  for (; entries != std::filesystem::directory_iterator (); entries.increment (ec)) {
    if (ec)
      break;
    std::error_code type_ec;
    if (std::filesystem::is_directory (entries->path (), type_ec))
      add_tree (entries->path (), false, found);
    else if (found != nullptr)
      found->push_back (entries->path ());
  }
}

void DotWatcher::forget_tree (const std::filesystem::path &dir)
{
  for (auto it = watches_.begin (); it != watches_.end ();) {
    if (is_below (it->second, dir)) {
      ::inotify_rm_watch (inotify_fd_, it->first);
      it = watches_.erase (it);
    } else {
      ++it;
    }
  }
}

void DotWatcher::run ()
{
  alignas (inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    if (::poll (fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      callback_ (WatchError{std::string ("poll: ") + std::strerror (errno)});
      return;
    }
    if (fds[1].revents != 0)
      return;
    while (true) {
      const ssize_t n = ::read (inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        if (errno != EAGAIN)
          callback_ (WatchError{std::string ("read: ") + std::strerror (errno)});
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto *event = reinterpret_cast<const inotify_event *> (buf + off);
        handle (*event);
        off += static_cast<ssize_t> (sizeof (inotify_event) + event->len);
      }
    }
  }
}

void DotWatcher::handle (const inotify_event &event)
{
  if (event.mask & IN_Q_OVERFLOW) {
    callback_ (WatchError{"the kernel's event queue overflowed: some changes were missed"});
    return;
  }
  if (event.mask & IN_IGNORED) {
    watches_.erase (event.wd);
    return;
  }
  const auto folder = watches_.find (event.wd);
  if (folder == watches_.end () || event.len == 0)
    return;
  const std::filesystem::path path = folder->second / event.name;
  const bool is_dir = (event.mask & IN_ISDIR) != 0;

  WatchEvent out;
  out.paths.push_back (path);
  WatchEvent found{WatchEventKind::Found, {}};
  if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
    out.kind = WatchEventKind::Rename;
    if (is_dir && (event.mask & IN_MOVED_FROM))
      forget_tree (path);
    if (is_dir && (event.mask & IN_MOVED_TO))
      add_tree (path, false, &found.paths);
  } else if (event.mask & IN_DELETE) {
    out.kind = WatchEventKind::Remove;
  } else if (event.mask & IN_CREATE) {
    out.kind = WatchEventKind::Create;
    if (is_dir)
      add_tree (path, false, &found.paths);
  } else {
    return;
  }
  callback_ (out);
  if (!found.paths.empty ())
    callback_ (found);
}

} // namespace nmb::dots
