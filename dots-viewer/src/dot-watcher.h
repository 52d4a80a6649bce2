#pragma once

#include <sys/inotify.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace nmb::dots {

// Found: files that were already inside a folder when it came under watch (created or moved into
// the tree); nothing else would ever report them, since they arrived before the watch did.
enum class WatchEventKind { Rename, Remove, Create, Modify, Access, Found, Other };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Other;
  std::vector<std::filesystem::path> paths;
};

struct WatchError {
  std::string message;
};

using WatchDelivery = std::variant<WatchEvent, WatchError>;

// Recursive watch of one folder on inotify, delivering on a thread of its own, one delivery at a
// time. Folders created or moved in later are watched too, and the files already inside them are
// delivered as one Found event; folders moved out stop being watched.
class DotWatcher {
public:
  using Callback = std::function<void (const WatchDelivery &)>;

  // Throws std::system_error when inotify cannot be set up.
  explicit DotWatcher (Callback callback);
  // Stops the thread and waits for it; never call from the callback.
  ~DotWatcher ();
  DotWatcher (const DotWatcher &) = delete;
  DotWatcher &operator= (const DotWatcher &) = delete;

  // Watches `root` and every folder below it, then starts delivering. Throws std::system_error
  // when `root` itself cannot be watched.
  void watch_recursive (const std::filesystem::path &root);

private:
  // Watches `dir` and the folders below it that are not watched yet; the other entries of those
  // folders are appended to `found` when given.
  void add_tree (const std::filesystem::path &dir, bool is_root, std::vector<std::filesystem::path> *found);
  void forget_tree (const std::filesystem::path &dir);
  void run ();
  void handle (const struct inotify_event &event);

  Callback callback_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  // Touched only by the watching thread once it runs (and by watch_recursive before).
  std::map<int, std::filesystem::path> watches_;
  std::thread thread_;
};

} // namespace nmb::dots
