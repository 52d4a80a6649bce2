#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nmb::dots {

// The parsed command line.
struct Args {
  std::string address = "0.0.0.0";
  std::uint16_t port = 3000;
  std::optional<std::filesystem::path> dotdir;
  std::optional<std::filesystem::path> dot_file;
  bool open = false;
  bool verbose = false;
};

// What to do instead of running: print `text` to standard output (help, version) or to standard
// error (usage errors) and leave with `status`.
struct ArgsExit {
  int status;
  std::string text;
  bool to_stderr;
};

// Usage errors leave with this status.
inline constexpr int kUsageErrorStatus = 2;

std::variant<Args, ArgsExit> parse_args (const std::vector<std::string> &argv);

// Debug text of the arguments, in declared order.
std::string debug_text (const Args &args);

} // namespace nmb::dots
