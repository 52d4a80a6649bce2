#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nmb::dots {

// Every event of the program is logged under this target; the filter names it.
inline constexpr std::string_view kLogTarget = "nmb_dots_viewer";
// Environment variable holding the log filter, e.g. "warn,nmb_dots_viewer=debug".
inline constexpr const char *kLogFilterVariable = "NMB_DOTS_VIEWER_LOG";

// The level that a filter gives `target`: comma-separated directives, each either a level
// ("warn", the default for every target) or "target=level" (a bare target enables all levels).
// The longest target that prefixes `target` wins. nullopt when the filter does not parse.
std::optional<spdlog::level::level_enum> parse_log_filter (std::string_view filter,
                                                           std::string_view target = kLogTarget);

// The filter used when the variable is unset or does not parse.
std::string default_log_filter (bool verbose);

// Installs the console logger with the filter of the environment (or the default).
void init_logging (bool verbose);

// The program's logger; a console logger at "info" until init_logging ran.
spdlog::logger &logger ();

// Debug form of a path or a text: in double quotes with backslashes, quotes and control
// characters escaped, so odd file names cannot forge log lines.
std::string debug_form (std::string_view text);
std::string debug_form (const std::filesystem::path &path);
inline std::string debug_form (const std::string &text)
{
  return debug_form (std::string_view (text));
}
inline std::string debug_form (const char *text)
{
  return debug_form (std::string_view (text));
}

// At most the first `max_bytes` of `text` for a log line, cut before a character that would not
// fit, followed by "…" and the whole size when something was left out: whatever a peer sends,
// one log line stays short.
std::string log_excerpt (std::string_view text, std::size_t max_bytes = 128);

// Scope of one operation; its closing is logged at TRACE with its fields.
class LogSpan {
public:
  LogSpan (std::string_view name, std::string fields);
  ~LogSpan ();
  LogSpan (const LogSpan &) = delete;
  LogSpan &operator= (const LogSpan &) = delete;

private:
  std::string name_;
  std::string fields_;
};

} // namespace nmb::dots
