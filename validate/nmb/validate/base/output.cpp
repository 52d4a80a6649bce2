/*
 * Prints validation messages and reports to one or more streams and ends the process when a test
 * has to bail out. Set-up reads the environment, loads the issues and opens the outputs that later
 * prints share; tear-down undoes this so that set-up can run afresh. The report printers pass
 * their pieces through nmb_validate_printf to nmb_validate_printf_valist, which adds a prefix
 * naming the source, logs a one-line copy and writes the text to each output. Positions and
 * skipped tests can also travel to a server as JSON. Bail-outs leave this path and write straight
 * to standard error.
 */
#include "nmb/validate/output.h"

#include <nmb/debug.h>
#include <nmb/mutex-guard.h>
#include <nmb/object.h>
#include <nmb/printf.h>
#include <nmb/utils.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "nmb/validate/issue.h"
#include "nmb/validate/base/output-private.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/base/server-link-private.h"
#include "nmb/validate/base/source-hooks.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/server-link.h"

extern "C" {
NMB_DEBUG_CATEGORY (nmb_validate_debug);
NMB_DEBUG_CATEGORY (nmb_validate_report_debug);
}

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::StrvPtr;
using nmb::validate::time_text;

// Only the low eight bits of an exit status reach the parent on POSIX systems, so it sees 238 (256
// - 18).
constexpr int kBailOutStatus = -18;

// Stays null until set_source_hooks is called, and readers then skip the hook branch. The table is
// not owned, so it has to outlive every print.
std::atomic<const nmb::validate::SourceHooks *> source_hooks{nullptr};

// Has no destructor, so copies made while the vector grows close nothing; close_outputs does that
// once per owned stream.
struct Output {
  FILE *stream;
  bool owned; // files we opened; standard output and error are never closed
};

// Written only during set-up and tear-down, read by every print.
NmbValidateDebugFlags debug_flags =
    static_cast<NmbValidateDebugFlags> (NMB_VALIDATE_FATAL_CRITICALS | NMB_VALIDATE_PRINT_ISSUES);
// The "none" value doubles as the mark that set-up has not run yet.
NmbClockTime start_time = NMB_CLOCK_TIME_NONE;
std::vector<Output> outputs;
GRegex *newline_regex = nullptr;

// The position line always ends with a carriage return so that it overwrites itself.
constexpr bool kPositionEndsWithCarriageReturn = true;

// Flags from the environment replace the defaults instead of adding to them: "print_warnings"
// alone leaves FATAL_CRITICALS and PRINT_ISSUES off. Without the variable the defaults stay.
void parse_debug_flags ()
{
  const char *value = g_getenv ("NMB_VALIDATE");
  if (!value)
    return;
  static const GDebugKey keys[] = {
      {"fatal_criticals", NMB_VALIDATE_FATAL_CRITICALS}, {"fatal_warnings", NMB_VALIDATE_FATAL_WARNINGS},
      {"fatal_issues", NMB_VALIDATE_FATAL_ISSUES},       {"print_issues", NMB_VALIDATE_PRINT_ISSUES},
      {"print_warnings", NMB_VALIDATE_PRINT_WARNINGS},   {"print_criticals", NMB_VALIDATE_PRINT_CRITICALS},
  };
  debug_flags = static_cast<NmbValidateDebugFlags> (g_parse_debug_string (value, keys, G_N_ELEMENTS (keys)));
}

void open_outputs ()
{
  // Set-up may be called repeatedly; opening again would truncate the log files and duplicate each
  // output.
  if (!outputs.empty ())
    return;
  const char *value = g_getenv ("NMB_VALIDATE_FILE");
  if (!value || !*value) {
    outputs.push_back ({stdout, false});
    return;
  }
  // "run.log;stderr" gives two outputs, and each print then goes to both.
  StrvPtr pieces (g_strsplit (value, ";", -1));
  for (gchar **p = pieces.get (); *p; ++p) {
    if (g_strcmp0 (*p, "stderr") == 0) {
      outputs.push_back ({stderr, false});
    } else if (g_strcmp0 (*p, "stdout") == 0) {
      outputs.push_back ({stdout, false});
    } else {
      FILE *file = fopen (*p, "w");
      if (!file) {
        // Saved at once, because later library calls may overwrite errno.
        int err = errno;
        fprintf (stderr, "Could not open log file '%s' for writing: %s\n", *p, g_strerror (err));
        // Falling back to standard error keeps the messages that were meant for the file.
        outputs.push_back ({stderr, false});
      } else {
        outputs.push_back ({file, true});
      }
    }
  }
}

void close_outputs ()
{
  for (auto &o : outputs) {
    if (o.owned)
      fclose (o.stream);
  }
  // The empty list sends later prints to standard output and lets open_outputs read the variable
  // again.
  outputs.clear ();
}

void write_outputs (const std::string &text)
{
  // One write and one flush per output: whole texts never interleave within an output.
  for (auto &o : outputs) {
    fwrite (text.data (), 1, text.size (), o.stream);
    fflush (o.stream);
  }
}

// Makes "a\nb" into "ab", so that one print stays one line in the debug log.
std::string flatten (const std::string &text)
{
  std::string flat;
  flat.reserve (text.size ());
  for (char c : text)
    if (c != '\n')
      flat.push_back (c);
  return flat;
}

// Ends the process from whatever thread we are on: the outputs are flushed by hand and _exit
// skips the static destructors, which must not run while streaming threads still use them.
[[noreturn]] void bail_out (const std::string &line)
{
  fputs (line.c_str (), stderr);
  fflush (stderr);
  for (auto &o : outputs)
    fflush (o.stream);
  // _exit does not flush stdio buffers, so whatever other streams still hold has to be written
  // before it.
  fflush (nullptr);
  _exit (kBailOutStatus);
}

} // namespace

namespace nmb::validate {

std::string vformat (const char *format, va_list args)
{
  va_list copy;
  // Formatting uses up a va_list, so it works on a copy and the caller's list stays the caller's
  // to end.
  G_VA_COPY (copy, args);
  gchar *text = nullptr;
  int len = nmb_info_vasprintf (&text, format, copy);
  va_end (copy);
  // A failed formatting yields an empty string, so callers need no error check.
  std::string out = (len >= 0 && text) ? std::string (text, len) : std::string ();
  g_free (text);
  return out;
}

std::string format (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  std::string out = vformat (fmt, args);
  va_end (args);
  return out;
}

std::string time_text (NmbClockTime t)
{
  return format (NMB_TIME_FORMAT, NMB_TIME_ARGS (t));
}

std::string caps_text (const NmbCaps *caps)
{
  if (!caps)
    return "(NULL)";
  GCharPtr text (nmb_caps_to_string (caps));
  return text.get ();
}

// Empty when the descriptor cannot show colours, so callers can join it in unconditionally. Pass
// reset_color the same descriptor, or a colour may be left on.
std::string red_color (int fd)
{
  if (!g_log_writer_supports_color (fd))
    return {};
  GCharPtr color (nmb_debug_construct_term_color (NMB_DEBUG_FG_RED));
  return color.get ();
}

std::string reset_color (int fd)
{
  if (!g_log_writer_supports_color (fd))
    return {};
  return "\033[0m";
}

void ensure_debug_categories ()
{
  NMB_DEBUG_CATEGORY_INIT (nmb_validate_debug, "validate", 0, "Validation library");
  NMB_DEBUG_CATEGORY_INIT (nmb_validate_report_debug, "nmbvalidatereport", NMB_DEBUG_FG_YELLOW,
                           "Nmb validate reporting");
}

void set_source_hooks (const SourceHooks *hooks)
{
  // Release pairs with the acquire loads below: a thread that sees the pointer also sees the
  // filled table behind it.
  source_hooks.store (hooks, std::memory_order_release);
}

} // namespace nmb::validate

extern "C" {

void nmb_validate_report_init (void)
{
  nmb::validate::ensure_debug_categories ();
  nmb_validate_report_get_type ();

  // Runs once per set-up, as loading the issues twice would be refused; a repeated call only goes
  // through the steps below.
  if (start_time == NMB_CLOCK_TIME_NONE) {
    start_time = nmb_util_get_timestamp ();
    parse_debug_flags ();
    nmb_validate_report_load_issues ();
  }
  nmb::validate::server_link_open ();
  open_outputs ();
  if (!newline_regex)
    newline_regex = g_regex_new ("\n", G_REGEX_MULTILINE, static_cast<GRegexMatchFlags> (0), nullptr);
}

} // extern "C"

void nmb::validate::report_deinit ()
{
  if (newline_regex)
    g_regex_unref (newline_regex);
  newline_regex = nullptr;
  nmb::validate::issues_deinit ();
  start_time = NMB_CLOCK_TIME_NONE;
  // Needed because parse_debug_flags leaves the flags alone when the variable is unset, so old
  // values would survive into the next set-up.
  debug_flags = static_cast<NmbValidateDebugFlags> (NMB_VALIDATE_FATAL_CRITICALS | NMB_VALIDATE_PRINT_ISSUES);
  nmb::validate::server_link_close ();
  // Last, so that anything printed by the earlier steps still reaches the configured outputs.
  close_outputs ();
}

NmbValidateDebugFlags nmb::validate::get_debug_flags ()
{
  return debug_flags;
}

NmbClockTime nmb::validate::report_start_time ()
{
  // Before set-up the answer is 0, so callers do not do arithmetic with the "none" value.
  return start_time == NMB_CLOCK_TIME_NONE ? 0 : start_time;
}

extern "C" {

void nmb_validate_printf_valist (gpointer source, const gchar *format, va_list args)
{
  std::string text;
  // Actions and action types are mini objects, not GObjects: they are told apart first.
  const nmb::validate::SourceHooks *hooks = source_hooks.load (std::memory_order_acquire);
  if (source && hooks && hooks->claims (source)) {
    // A hook that returns false suppresses the message altogether: it is neither logged nor
    // written.
    if (!hooks->printf_prefix (source, text))
      return;
  } else if (source && NMB_IS_VALIDATE_REPORTER (source) &&
             nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (source))) {
    text = nmb::validate::format ("\n%s --> ", nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (source)));
  } else if (source && NMB_IS_OBJECT (source)) {
    // A reporter without a name also ends up here or in the next branch, provided that it is an
    // object of that kind.
    text = nmb::validate::format ("\n%s --> ", NMB_OBJECT_NAME (source));
  } else if (source && G_IS_OBJECT (source)) {
    text = nmb::validate::format ("\n<%s@%p> --> ", G_OBJECT_TYPE_NAME (source), source);
  }
  text += nmb::validate::vformat (format, args);

  // The text is passed as an argument to "%s", so percent signs in it are not read as formats.
  NMB_CAT_LEVEL_LOG (nmb_validate_report_debug, source ? NMB_LEVEL_INFO : NMB_LEVEL_DEBUG, NULL, "%s",
                     flatten (text).c_str ());
  if (outputs.empty ()) {
    // Printing before set-up (or after tear-down) still reaches the default output.
    fwrite (text.data (), 1, text.size (), stdout);
    fflush (stdout);
    return;
  }
  write_outputs (text);
}

void nmb_validate_printf (gpointer source, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  nmb_validate_printf_valist (source, format, args);
  va_end (args);
}

void nmb_validate_print_position (NmbClockTime position, NmbClockTime duration, gdouble rate, gchar *extra_info)
{
  // Takes over extra_info, so the caller passes a heap string it no longer needs, or null.
  GCharPtr extra (extra_info);
  nmb_validate_printf (nullptr, "<position: %s duration: %s speed: %f %s/>%c", time_text (position).c_str (),
                       time_text (duration).c_str (), rate, extra ? extra.get () : "",
                       kPositionEndsWithCarriageReturn ? '\r' : '\n');
  if (!nmb::validate::has_server_link ())
    return;

  JsonBuilder *builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "position");
  json_builder_set_member_name (builder, "position");
  // JSON-GLib integers are signed 64-bit values, hence the cast.
  json_builder_add_int_value (builder, static_cast<gint64> (position));
  json_builder_set_member_name (builder, "duration");
  json_builder_add_int_value (builder, static_cast<gint64> (duration));
  json_builder_set_member_name (builder, "speed");
  json_builder_add_double_value (builder, rate);
  json_builder_end_object (builder);
  // json_builder_get_root gives the caller its own node, which is passed on here; only the builder
  // is released afterwards.
  nmb_validate_send (json_builder_get_root (builder));
  g_object_unref (builder);
}

void nmb_validate_report_print_level (NmbValidateReport *report)
{
  // Names are right-aligned to ten columns, so "critical" gets two leading spaces and the colons
  // line up.
  nmb_validate_printf (nullptr, "%10s : %s\n", nmb_validate_report_level_get_name (report->level),
                       report->issue->summary);
}

void nmb_validate_report_print_detected_on (NmbValidateReport *report)
{
  std::string line =
      nmb::validate::format ("%*s Detected on <%s", 12, "", report->reporter_name ? report->reporter_name : "(null)");
  {
    // Guards the shadow list only while the line is built; printing happens after the release, so
    // slow outputs do not hold up threads waiting for the lock. Reporter a with shadows b and c
    // gives "<a, b, c>".
    nmb::ScopedLock lock (&report->shadow_reports_lock);
    for (GList *l = report->shadow_reports; l; l = l->next) {
      auto *shadow = static_cast<NmbValidateReport *> (l->data);
      line += ", ";
      line += shadow->reporter_name ? shadow->reporter_name : "(null)";
    }
  }
  line += ">\n";
  nmb_validate_printf (nullptr, "%s", line.c_str ());
}

void nmb_validate_report_print_details (NmbValidateReport *report)
{
  if (!report->message)
    return;
  StrvPtr lines (g_strsplit (report->message, "\n", -1));
  nmb_validate_printf (nullptr, "%*s Details : %s\n", 12, "", lines.get ()[0]);
  for (gchar **l = lines.get () + 1; *l; ++l)
    nmb_validate_printf (nullptr, "%*s%s\n", 21, "", *l);
}

static void print_dotfile (NmbValidateReport *report)
{
  if (!report->dotfile_name)
    return;
  const char *url = g_getenv ("NMB_VALIDATE_DEBUG_DUMP_DOT_URL");
  // The URL wins when both variables are set; it only changes the printed location.
  const char *dir = url ? url : g_getenv ("NMB_DEBUG_DUMP_DOT_DIR");
  if (dir)
    nmb_validate_printf (nullptr, "%*s dotfile : %s%s%s.dot\n", 12, "", dir, G_DIR_SEPARATOR_S, report->dotfile_name);
  else
    nmb_validate_printf (nullptr, "%*s dotfile : no dotfile produced as NMB_DEBUG_DUMP_DOT_DIR is not set.\n", 12, "");
}

static void print_trace (NmbValidateReport *report)
{
  if (!report->trace)
    return;
  nmb_validate_printf (nullptr, "%*s backtrace :\n", 12, "");
  StrvPtr lines (g_strsplit (report->trace, "\n", -1));
  for (gchar **l = lines.get (); *l; ++l) {
    // "a\nb\n" splits into "a", "b" and "". Only that last empty piece is dropped; blank lines
    // inside the trace are kept.
    if (!**l && !l[1])
      break; // the trace's own final line end adds no line
    nmb_validate_printf (nullptr, "%*s%s\n", 15, "", *l);
  }
}

void nmb_validate_report_print_description (NmbValidateReport *report)
{
  if (report->issue->description)
    nmb_validate_printf (nullptr, "%*s Description : %s\n", 12, "", report->issue->description);
}

void nmb_validate_report_printf (NmbValidateReport *report)
{
  nmb_validate_report_print_level (report);
  nmb_validate_report_print_detected_on (report);
  nmb_validate_report_print_details (report);
  // Repeats contribute only their message, since level, reporters and description are printed once
  // from the main report.
  for (GList *l = report->repeated_reports; l; l = l->next)
    nmb_validate_report_print_details (static_cast<NmbValidateReport *> (l->data));
  print_dotfile (report);
  print_trace (report);
  nmb_validate_report_print_description (report);
  nmb_validate_printf (nullptr, "\n");
}

gboolean nmb_validate_report_should_print (NmbValidateReport *report)
{
  const guint print_mask = NMB_VALIDATE_PRINT_ISSUES | NMB_VALIDATE_PRINT_WARNINGS | NMB_VALIDATE_PRINT_CRITICALS;
  // With no print flag set nothing is filtered: "fatal_criticals" alone prints every report.
  if (!(debug_flags & print_mask))
    return TRUE;
  const int level = report->level;
  // Relies on the numeric order of the levels: PRINT_ISSUES admits everything up to ISSUE,
  // PRINT_WARNINGS everything up to WARNING, and PRINT_CRITICALS exactly one level.
  return (level <= NMB_VALIDATE_REPORT_LEVEL_ISSUE && (debug_flags & NMB_VALIDATE_PRINT_ISSUES)) ||
         (level <= NMB_VALIDATE_REPORT_LEVEL_WARNING && (debug_flags & NMB_VALIDATE_PRINT_WARNINGS)) ||
         (level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL && (debug_flags & NMB_VALIDATE_PRINT_CRITICALS));
}

void nmb_validate_skip_test (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  std::string reason = nmb::validate::vformat (format, args);
  va_end (args);

  // Unlike positions, a skip goes either to the outputs, as a TAP line, or to the server, not to
  // both. The process carries on afterwards.
  if (!nmb::validate::has_server_link ()) {
    nmb_validate_printf (nullptr, "ok 1 # SKIP %s", reason.c_str ());
    return;
  }
  JsonBuilder *builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "skip-test");
  json_builder_set_member_name (builder, "details");
  json_builder_add_string_value (builder, reason.c_str ());
  json_builder_end_object (builder);
  nmb_validate_send (json_builder_get_root (builder));
  g_object_unref (builder);
}

void nmb_validate_abort (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  std::string message = nmb::validate::vformat (format, args);
  va_end (args);
  bail_out ("Bail out! " + message + "\n");
}

void nmb_validate_error_structure (gpointer structure_or_action, const gchar *format, ...)
{
  // Colour support is asked of standard error because bail_out writes there.
  const int fd = fileno (stderr);
  std::string red = nmb::validate::red_color (fd);
  std::string reset = nmb::validate::reset_color (fd);

  std::string filename = "Unknown";
  std::string debug;
  int lineno = -1;
  const nmb::validate::SourceHooks *hooks = source_hooks.load (std::memory_order_acquire);
  // Zeroed, so fields the hook leaves alone read as null and keep the defaults above.
  nmb::validate::SourceLocation location{};
  if (structure_or_action && hooks && hooks->location (structure_or_action, location)) {
    if (location.filename)
      filename = location.filename;
    if (location.debug)
      debug = location.debug;
    lineno = location.lineno;
  } else if (structure_or_action && NMB_IS_STRUCTURE (structure_or_action)) {
    auto *structure = static_cast<NmbStructure *> (structure_or_action);
    if (const char *f = nmb_structure_get_string (structure, "__filename__"))
      filename = f;
    if (const char *d = nmb_structure_get_string (structure, "__debug__"))
      debug = d;
    if (!nmb_structure_get_int (structure, "__lineno__", &lineno))
      lineno = -1;
    // The strings were copied above, so removal is harmless to them. It comes before formatting,
    // so the message cannot pick these fields up from the structure.
    nmb_structure_remove_fields (structure, "__filename__", "__debug__", "__lineno__", NULL);
  }

  va_list args;
  va_start (args, format);
  std::string message = nmb::validate::vformat (format, args);
  va_end (args);

  // With no location known this reads "Unknown:-1: message".
  std::string text = nmb::validate::format ("%s:%d: %s\n", filename.c_str (), lineno, message.c_str ());
  text += debug;
  bail_out ("Bail out! " + red + "ERROR" + reset + ": " + text + "\n\n");
}

} // extern "C"
