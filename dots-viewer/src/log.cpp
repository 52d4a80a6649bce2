/*
 * Works out the log level from a filter, builds the stderr logger with it, and turns foreign text
 * into forms that fit on one log line. init_logging prefers the environment's filter, falls back
 * to the default one and installs a new logger under a mutex. logger() returns a reference that
 * outlives its lock, so init_logging has to run before other threads log: replacing the shared
 * pointer can destroy the logger they are using.
 */
#include "log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace nmb::dots {
namespace {

std::string_view trim (std::string_view s)
{
  while (!s.empty () && (s.front () == ' ' || s.front () == '\t'))
    s.remove_prefix (1);
  while (!s.empty () && (s.back () == ' ' || s.back () == '\t'))
    s.remove_suffix (1);
  return s;
}

// Ignores case. An unknown word gives nullopt, which lets the filter parser try it as a target
// name next.
std::optional<spdlog::level::level_enum> parse_level (std::string_view text)
{
  std::string lower;
  for (char c : text)
    lower += static_cast<char> (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace")
    return spdlog::level::trace;
  if (lower == "debug")
    return spdlog::level::debug;
  if (lower == "info")
    return spdlog::level::info;
  if (lower == "warn" || lower == "warning")
    return spdlog::level::warn;
  if (lower == "error")
    return spdlog::level::err;
  if (lower == "off")
    return spdlog::level::off;
  return std::nullopt;
}

bool is_target_name (std::string_view text)
{
  if (text.empty ())
    return false;
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

std::shared_ptr<spdlog::logger> make_logger (spdlog::level::level_enum level)
{
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt> ();
  auto log = std::make_shared<spdlog::logger> (std::string (kLogTarget), std::move (sink));
  // The time is formatted in UTC because the pattern ends it with a literal Z. %^ and %$ bound the
  // coloured part, and the level is padded to five characters to keep columns aligned.
  log->set_formatter (std::make_unique<spdlog::pattern_formatter> ("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v",
                                                                   spdlog::pattern_time_type::utc));
  log->set_level (level);
  // Console lines are flushed one by one so a log tailed by another process is never torn.
  log->flush_on (spdlog::level::trace);
  return log;
}

std::mutex logger_mutex;
std::shared_ptr<spdlog::logger> current_logger;

} // namespace

// Walks the directives once, keeping the best target match and the default apart. For
// "warn,nmb_dots_viewer=debug" the first sets the default to warn, the second matches all 15
// characters of the target, and the result is debug. With "warn,other=debug" nothing matches and
// warn applies.
std::optional<spdlog::level::level_enum> parse_log_filter (std::string_view filter, std::string_view target)
{
  // Without any directive that covers the target, its events are off.
  spdlog::level::level_enum level = spdlog::level::off;
  std::size_t best = 0;
  bool have_default = false;
  spdlog::level::level_enum default_level = spdlog::level::off;
  while (true) {
    const std::size_t comma = filter.find (',');
    const std::string_view directive = trim (filter.substr (0, comma));
    // Empty directives are skipped, so a stray comma is no error, and an empty filter parses with
    // the result off.
    if (!directive.empty ()) {
      const std::size_t eq = directive.find ('=');
      if (eq == std::string_view::npos) {
        // Level words are tried first, so "info" is always a level and never a bare target.
        if (auto l = parse_level (directive)) {
          have_default = true;
          default_level = *l;
        } else if (is_target_name (directive)) {
          if (target.starts_with (directive) && directive.size () >= best) {
            best = directive.size ();
            level = spdlog::level::trace;
          }
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view name = trim (directive.substr (0, eq));
        const auto l = parse_level (trim (directive.substr (eq + 1)));
        if (!l || !is_target_name (name))
          return std::nullopt;
        // The prefix is plain text, so "nmb" covers the target too. With >= the later of two
        // equally long names wins.
        if (target.starts_with (name) && name.size () >= best) {
          best = name.size ();
          level = *l;
        }
      }
    }
    if (comma == std::string_view::npos)
      break;
    filter.remove_prefix (comma + 1);
  }
  // Target names are never empty, so a best of 0 means that none matched. The default therefore
  // yields to a matching target wherever it stands in the filter.
  if (best == 0 && have_default)
    level = default_level;
  return level;
}

std::string default_log_filter (bool verbose)
{
  return std::string ("warn,") + std::string (kLogTarget) + (verbose ? "=trace" : "=info");
}

void init_logging (bool verbose)
{
  std::optional<spdlog::level::level_enum> level;
  // An unset variable and a filter that does not parse both leave `level` empty and lead to the
  // default filter.
  if (const char *env = std::getenv (kLogFilterVariable))
    level = parse_log_filter (env);
  if (!level)
    level = parse_log_filter (default_log_filter (verbose));
  std::lock_guard lock (logger_mutex);
  current_logger = make_logger (level.value_or (spdlog::level::info));
}

spdlog::logger &logger ()
{
  std::lock_guard lock (logger_mutex);
  if (!current_logger)
    current_logger = make_logger (spdlog::level::info);
  return *current_logger;
}

std::string debug_form (std::string_view text)
{
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char> (ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf (buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_form (const std::filesystem::path &path)
{
  return debug_form (std::string_view (path.native ()));
}

// The limit covers the kept text only; the ellipsis and size are added on top. With a limit of 4,
// "abc€" (6 bytes) would be cut inside the euro sign, so the cut moves back to 3 and gives "abc…
// (6 bytes)".
std::string log_excerpt (std::string_view text, std::size_t max_bytes)
{
  if (text.size () <= max_bytes)
    return std::string (text);
  std::size_t cut = max_bytes;
  // Back up over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char> (text[cut]) & 0xC0) == 0x80)
    --cut;
  return std::string (text.substr (0, cut)) + "\u2026 (" + std::to_string (text.size ()) + " bytes)";
}

LogSpan::LogSpan (std::string_view name, std::string fields) : name_ (name), fields_ (std::move (fields)) {}

LogSpan::~LogSpan ()
{
  // Doubled braces print as single ones, so name "x" with fields "a=1" logs "x{a=1}: close".
  logger ().trace ("{}{{{}}}: close", name_, fields_);
}

} // namespace nmb::dots
