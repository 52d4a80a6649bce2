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

enum class WatchEventKind { Rename, Remove, Create, Modify, Access, Other };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Other;
  std::vector<std::filesystem::path> paths;
};

struct WatchError {
  std::string message;
};

using WatchDelivery = std::variant<WatchEvent, WatchError>;

// Recursive watch of one folder on inotify, delivering on a thread of its own, one delivery at a
// time. Folders created or moved in later are watched too; folders moved out stop being watched.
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
  void add_tree (const std::filesystem::path &dir, bool is_root);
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
