#pragma once
// Shared pieces of the end-to-end tests: a running viewer on a temporary folder and a free port.

#include "viewer-process.h"
#include "ws-test-client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace viewer_test {

// Birth time of a file in milliseconds, read independently of the viewer.
inline std::uint64_t birth_millis (const std::filesystem::path &path)
{
  struct statx stx {};
  if (::statx (AT_FDCWD, path.c_str (), 0, STATX_BTIME | STATX_MTIME, &stx) != 0)
    return 0;
  const auto &t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  return static_cast<std::uint64_t> (t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Writes files one after another so that each one's creation time is later than the one before:
// file systems stamp times from a coarse clock, so files written in a burst can share a stamp.
class Chronology {
public:
  void write (const std::filesystem::path &path, const std::string &content)
  {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      write_file (path, content);
      const auto stamp = birth_stamp (path);
      if (stamp > last_) {
        last_ = stamp;
        return;
      }
      std::filesystem::remove (path);
      std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    throw std::runtime_error ("the clock did not move for " + path.native ());
  }

private:
  static std::pair<std::int64_t, std::uint32_t> birth_stamp (const std::filesystem::path &path)
  {
    struct statx stx {};
    ::statx (AT_FDCWD, path.c_str (), 0, STATX_BTIME | STATX_MTIME, &stx);
    const auto &t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    return {t.tv_sec, t.tv_nsec};
  }
  std::pair<std::int64_t, std::uint32_t> last_{0, 0};
};

class RunningViewer : public ::testing::Test {
protected:
  RunningViewer () { std::filesystem::create_directories (dots); }

  void start (std::vector<std::string> extra_args = {}, std::map<std::string, std::string> env = {})
  {
    std::filesystem::create_directories (dots);
    port = free_port ();
    std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string (port), "-d", dots.native ()};
    args.insert (args.end (), extra_args.begin (), extra_args.end ());
    env.try_emplace ("NMB_DOTS_VIEWER_LOG", "debug");
    viewer = std::make_unique<ViewerProcess> (args, env, scratch.path ());
    ASSERT_TRUE (viewer->wait_listening (port)) << viewer->log ();
  }

  std::unique_ptr<WsTestClient> connect (const std::string &path = "/ws/")
  {
    // Registration happens on the server's thread after the handshake; wait for it so that what
    // the test does next cannot race the registration.
    const std::string added = std::string (path == "/ws/" ? "Viewer" : "Snapshot") + " Client added";
    const auto before = count_of (added);
    auto client = std::make_unique<WsTestClient> (port, path);
    EXPECT_TRUE (wait_until ([&] { return count_of (added) > before; })) << viewer->log ();
    return client;
  }

  std::size_t count_of (const std::string &text) const
  {
    const std::string log = viewer->log ();
    std::size_t n = 0;
    for (std::size_t at = log.find (text); at != std::string::npos; at = log.find (text, at + 1))
      ++n;
    return n;
  }

  std::size_t longest_log_line () const
  {
    std::istringstream log (viewer->log ());
    std::size_t longest = 0;
    for (std::string line; std::getline (log, line);)
      longest = std::max (longest, line.size ());
    return longest;
  }

  static nlohmann::json parse (const std::optional<std::string> &text)
  {
    if (!text)
      return nullptr;
    return nlohmann::json::parse (*text);
  }

  TempDir scratch;
  std::filesystem::path dots = scratch.path () / "dots";
  unsigned short port = 0;
  std::unique_ptr<ViewerProcess> viewer;
};

} // namespace viewer_test
