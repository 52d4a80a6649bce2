#pragma once
// Runs the real nmb-dots-viewer binary for end-to-end tests: temporary folders, a free port,
// a controlled environment and bounded waits.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace viewer_test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
  TempDir ();
  ~TempDir ();
  TempDir (const TempDir &) = delete;
  TempDir &operator= (const TempDir &) = delete;
  const std::filesystem::path &path () const { return path_; }

private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port ();

std::string read_file (const std::filesystem::path &path);
void write_file (const std::filesystem::path &path, const std::string &content);

// Writes `content` under a temporary name in the same folder and renames it to `path`, the way
// pipelines drop their graphs.
void drop_by_rename (const std::filesystem::path &path, const std::string &content);

// Polls `condition` every 10 ms for at most `seconds`.
template <class F>
bool wait_until (F condition, double seconds = 10.0);

class ViewerProcess {
public:
  // Starts the binary with `args`; `env` is added to a minimal environment (PATH, HOME and
  // XDG_CACHE_HOME point into `scratch` unless given).
  ViewerProcess (const std::vector<std::string> &args, std::map<std::string, std::string> env,
                 const std::filesystem::path &scratch);
  ~ViewerProcess ();
  ViewerProcess (const ViewerProcess &) = delete;
  ViewerProcess &operator= (const ViewerProcess &) = delete;

  // Waits until the log shows `text`; false after `seconds`.
  bool wait_for_log (const std::string &text, double seconds = 10.0) const;
  bool wait_listening (unsigned short port, double seconds = 10.0) const;
  // Exit status once ended, nullopt while running (bounded wait).
  std::optional<int> wait_exit (double seconds = 10.0);
  void interrupt ();
  std::string log () const;
  // The most resident memory the process has had so far, in bytes; 0 once it ended.
  std::size_t peak_resident_bytes () const;

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_path_;
};

std::filesystem::path viewer_binary ();

} // namespace viewer_test

#include "viewer-process-impl.h"
