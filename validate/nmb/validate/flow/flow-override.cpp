/*
 * Logs the traffic of one pad and judges that log when the run ends. Creation reads the
 * configuration entry and registers the handlers, start chooses the mode and opens the log, the
 * handlers append lines, and the check closes the log and compares it line by line with the
 * expectation file. The check is connected to the runner's "stopping" signal once the flow learns
 * its runner. Handlers may run on several threads, so one mutex guards the open file, its error
 * mark and the attached and checked marks. Text that arrives before start or after the check is
 * dropped.
 */
#include "nmb/validate/flow/flow-override.h"

#include <glib/gstdio.h>
#include <nmb/buffer.h>
#include <nmb/event.h>
#include <nmb/mutex-guard.h>
#include <nmb/object.h>
#include <nmb/value.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nmb/validate/flow/diff.h"
#include "nmb/validate/flow/formatting.h"
#include "nmb/validate/init.h"
#include "nmb/validate/issue.h"
#include "nmb/validate/output.h"
#include "nmb/validate/override-registry.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/runner.h"
#include "nmb/validate/utils.h"

using nmb::validate::GCharPtr;
using nmb::validate::StrvPtr;

namespace {

constexpr const char *kMismatch = "validateflow::mismatch";
constexpr const char *kNotAttached = "validateflow::not-attached";

/* Characters that cannot stand in a file name on every system become dashes. */
std::string file_name_part (std::string_view pad_name)
{
  // Each character is replaced one for one: "mux:src/0" becomes "mux-src-0", which gives the file
  // name "log-mux-src-0-expected".
  std::string part (pad_name);
  for (char &c : part)
    if (std::string_view ("\"*/:<>?\\|").find (c) != std::string_view::npos)
      c = '-';
  return part;
}

// Serves as both the buffer handler and the buffer probe handler. It stays silent unless
// record_buffers is set, which "record-buffers" or a checksum kind other than none does.
void log_buffer (NmbValidateOverride *override, NmbValidateMonitor *, NmbBuffer *buffer)
{
  auto *flow = VALIDATE_FLOW_OVERRIDE (override);
  if (!flow->record_buffers)
    return;
  GCharPtr text (
      nmb::validate::flow_format_buffer (buffer, flow->checksum_type, flow->logged_fields, flow->ignored_fields));
  nmb::validate::flow_override_printf (flow, "buffer: %s\n", text.get ());
}

void log_event (NmbValidateOverride *override, NmbValidateMonitor *, NmbEvent *event)
{
  auto *flow = VALIDATE_FLOW_OVERRIDE (override);
  GCharPtr text (nmb::validate::flow_format_event (event, flow->caps_properties, flow->logged_fields,
                                                   flow->ignored_fields, flow->ignored_event_types,
                                                   flow->logged_event_types, flow->logged_upstream_event_types));
  // A null text means the type lists filtered the event out, so no line is written. Unlike buffer
  // lines, event lines do not depend on record_buffers.
  if (text)
    nmb::validate::flow_override_printf (flow, "event %s\n", text.get ());
}

void runner_stopping (NmbValidateRunner *, ValidateFlowOverride *flow)
{
  nmb::validate::flow_override_check (flow);
}

// Reacts to the "validate-runner" notification by hooking the end check to the new runner.
void runner_set (ValidateFlowOverride *flow, GParamSpec *, gpointer)
{
  // The getter hands over a reference, dropped at the end; stopping_runner keeps just the bare
  // pointer for comparison.
  NmbValidateRunner *runner = nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (flow));
  if (!runner)
    return;
  // Each monitor the flow is attached to sets the runner again, from whatever thread made the
  // monitor: the end check is connected once per runner.
  bool connect = false;
  {
    // Test and mark happen under one lock, so two threads that bring the same runner cannot both
    // connect the check.
    nmb::ScopedLock lock (&flow->output_file_mutex);
    if (runner != flow->stopping_runner) {
      flow->stopping_runner = runner;
      connect = true;
    }
  }
  // As an object connection this goes away with the flow, so a runner that outlives the flow no
  // longer calls it.
  if (connect)
    g_signal_connect_object (runner, "stopping", G_CALLBACK (runner_stopping), flow, G_CONNECT_DEFAULT);
  g_object_unref (runner);
}

StrvPtr strv_of (NmbStructure *config, const char *field)
{
  // The list belongs to the caller: flow_override_new releases it into the flow, and finalize
  // frees it.
  return StrvPtr (nmb_validate_utils_get_strv (config, field));
}

/* The body of a "logged-fields"/"ignored-fields" value read as a structure named @name. */
NmbStructure *fields_structure (const char *name, const char *body)
{
  // With @name "logged" and @body "buffer={pts}" the parsed text is "logged,buffer={pts}". The
  // result is null when the text does not parse, which the caller has to test.
  std::string text = std::string (name) + "," + body;
  return nmb_structure_from_string (text.c_str (), nullptr);
}

/* Splits at line feeds; a final line feed ends the last line rather than starting an empty one,
 * so a file one line longer than the other shows as exactly that line. */
std::vector<std::string> split_lines (std::string_view text)
{
  // The text "a\n\nb\n" gives the three lines "a", "" and "b"; an empty text gives no lines at
  // all.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size ()) {
    size_t end = text.find ('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back (text.substr (start));
      break;
    }
    lines.emplace_back (text.substr (start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string read_whole (const char *path, const char *what)
{
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents (path, &contents, &length, &error))
    nmb_validate_abort ("Failed to open %s: %s Reason: %s", what, path, error->message);
  // Built from the length rather than up to the first zero byte, so zero bytes in a file take part
  // in the comparison.
  std::string text (contents, length);
  g_free (contents);
  return text;
}

/* Line @i, or the next one when line @i is empty (the log's blank separator lines), or
 * "<nothing>". */
std::string shown_line (const std::vector<std::string> &lines, size_t i)
{
  // For the lines "a", "" and "b", index 1 shows "b" and index 3 shows "<nothing>".
  if (i < lines.size () && !lines[i].empty ())
    return lines[i];
  if (i + 1 < lines.size ())
    return lines[i + 1];
  return "<nothing>";
}

void report_mismatch (ValidateFlowOverride *flow, const std::vector<std::string> &expected,
                      const std::vector<std::string> &actual, size_t i)
{
  // The diff reads both files from disk, so the log must already be closed, and thereby flushed,
  // when this runs.
  nmb::validate::flow_show_diff (flow->expectations_file_path, flow->actual_results_file_path);
  nmb_validate_report (NMB_VALIDATE_REPORTER (flow), NMB_VALIDATE_ISSUE_ID (kMismatch),
                       "Mismatch error in pad %s, line %llu. Expected:\n%s\nActual:\n%s\n", flow->pad_name,
                       static_cast<unsigned long long> (i + 1), shown_line (expected, i).c_str (),
                       shown_line (actual, i).c_str ());
}

void register_issues ()
{
  struct {
    const char *id;
    const char *text;
  } issues[] = {
      {kMismatch, "The recorded log does not match the expectation file."},
      {kNotAttached, "The pad to monitor was never attached."},
  };
  for (const auto &issue : issues) {
    NmbValidateIssueId id = NMB_VALIDATE_ISSUE_ID (issue.id);
    // Ids that are already known are skipped, so the repeated calls, one per new flow, add no
    // duplicates.
    if (!nmb_validate_issue_from_id (id))
      nmb_validate_issue_register (
          nmb_validate_issue_new (id, issue.text, issue.text, NMB_VALIDATE_REPORT_LEVEL_CRITICAL));
  }
}

} // namespace

// Also defines validate_flow_override_parent_class, through which finalize chains up.
G_DEFINE_TYPE (ValidateFlowOverride, validate_flow_override, NMB_TYPE_VALIDATE_OVERRIDE)

static void validate_flow_override_attached (NmbValidateOverride *override)
{
  auto *flow = VALIDATE_FLOW_OVERRIDE (override);
  // The end check reads this mark, possibly on another thread, hence the lock.
  nmb::ScopedLock lock (&flow->output_file_mutex);
  flow->was_attached = TRUE;
}

static void validate_flow_override_finalize (GObject *object)
{
  // Frees what the flow owns; config is missing from the list because it is borrowed.
  auto *flow = VALIDATE_FLOW_OVERRIDE (object);
  g_free (flow->pad_name);
  g_free (flow->expectations_dir);
  g_free (flow->actual_results_dir);
  g_strfreev (flow->caps_properties);
  if (flow->ignored_fields)
    nmb_structure_free (flow->ignored_fields);
  if (flow->logged_fields)
    nmb_structure_free (flow->logged_fields);
  g_strfreev (flow->logged_event_types);
  g_strfreev (flow->logged_upstream_event_types);
  g_strfreev (flow->ignored_event_types);
  g_free (flow->expectations_file_path);
  g_free (flow->actual_results_file_path);
  g_free (flow->output_file_path);
  // Still open when the log was started but no end check closed it.
  if (flow->output_file)
    fclose (flow->output_file);
  // The mutex goes after the file it guards, and the parent's finalize runs last, once the fields
  // of this type are released.
  _nmb_mutex_clear (&flow->output_file_mutex);
  G_OBJECT_CLASS (validate_flow_override_parent_class)->finalize (object);
}

static void validate_flow_override_class_init (ValidateFlowOverrideClass *klass)
{
  // The issues are registered while the class is made, so the type must not be used before the
  // library is initialised.
  g_assert (nmb_validate_is_initialized ());
  G_OBJECT_CLASS (klass)->finalize = validate_flow_override_finalize;
  klass->parent_class.attached = validate_flow_override_attached;
  register_issues ();
}

static void validate_flow_override_init (ValidateFlowOverride *flow)
{
  g_mutex_init (&flow->output_file_mutex);
  // GObject fills a new instance with zeros, and zero is the MD5 kind, so "none" has to be set
  // explicitly.
  flow->checksum_type = VALIDATE_FLOW_CHECKSUM_TYPE_NONE;
  NMB_OBJECT_FLAG_SET (flow, NMB_OBJECT_FLAG_MAY_BE_LEAKED);
}

ValidateFlowOverride *nmb::validate::flow_override_new (NmbStructure *config)
{
  const gchar *pad_name = nmb_structure_get_string (config, "pad");
  if (!pad_name)
    nmb_validate_error_structure (config, "pad property is mandatory, not found in %p\aA", config);

  auto *flow =
      static_cast<ValidateFlowOverride *> (g_object_ref_sink (g_object_new (VALIDATE_TYPE_FLOW_OVERRIDE, nullptr)));
  // The class is made on first use; the issues go again into a registry rebuilt since then.
  register_issues ();
  flow->config = config;
  flow->pad_name = g_strdup (pad_name);

  nmb_structure_get_boolean (config, "record-buffers", &flow->record_buffers);
  // Accepts a boolean, where true means SHA-1, or the nick of a kind, such as "md5" or "as-id".
  if (const GValue *checksum = nmb_structure_get_value (config, "buffers-checksum")) {
    if (G_VALUE_HOLDS_BOOLEAN (checksum)) {
      flow->checksum_type =
          g_value_get_boolean (checksum) ? VALIDATE_FLOW_CHECKSUM_TYPE_SHA1 : VALIDATE_FLOW_CHECKSUM_TYPE_NONE;
    } else {
      guint value = 0;
      nmb_validate_utils_enum_from_str (VALIDATE_FLOW_TYPE_CHECKSUM_TYPE,
                                        nmb_structure_get_string (config, "buffers-checksum"), &value);
      // The lookup stores an unsigned value although three kinds are negative: raw-hex, which is
      // -3, arrives as 4294967293, and the cast through gint turns it back into -3.
      flow->checksum_type = static_cast<ValidateFlowChecksumType> (static_cast<gint> (value));
    }
    // A checksum appears on buffer lines, so asking for one turns buffer logging on even where
    // "record-buffers" is false.
    if (flow->checksum_type != VALIDATE_FLOW_CHECKSUM_TYPE_NONE)
      flow->record_buffers = TRUE;
  }
  flow->caps_properties = strv_of (config, "caps-properties").release ();
  flow->logged_event_types = strv_of (config, "logged-event-types").release ();
  flow->logged_upstream_event_types = strv_of (config, "logged-upstream-event-types").release ();
  flow->ignored_event_types = strv_of (config, "ignored-event-types").release ();

  if (const GValue *ignored = nmb_structure_get_value (config, "ignored-fields")) {
    if (!G_VALUE_HOLDS_STRING (ignored))
      nmb_validate_error_structure (config, "Invalid value type for `ignored-fields`: '%s' instead of 'string'",
                                    G_VALUE_TYPE_NAME (ignored));
    const gchar *body = g_value_get_string (ignored);
    flow->ignored_fields = fields_structure ("ignored", body ? body : "");
    if (!flow->ignored_fields)
      nmb_validate_error_structure (config, "Could not parse 'ignored-event-fields' structure: `%s`", body ? body : "");
  } else {
    flow->ignored_fields = nmb_structure_new_from_string ("ignored,stream-start={stream-id}");
  }
  // A configured list that does not mention stream-start still gets this entry. To have the
  // stream-id logged, the configuration must name its own stream-start list, in "ignored-fields"
  // without stream-id or in "logged-fields" with it.
  if (!nmb_structure_has_field (flow->ignored_fields, "stream-start"))
    nmb_structure_set (flow->ignored_fields, "stream-start", G_TYPE_STRING, "stream-id", nullptr);

  if (const GValue *logged = nmb_structure_get_value (config, "logged-fields")) {
    // A string is used as it stands and another type is serialised first, so both forms pass
    // through the same parser.
    GCharPtr body (G_VALUE_HOLDS_STRING (logged) ? g_value_dup_string (logged) : nmb_value_serialize (logged));
    flow->logged_fields = fields_structure ("logged", body ? body.get () : "");
    if (!flow->logged_fields)
      nmb_validate_error_structure (config, "Could not parse 'logged-fields' %s", body ? body.get () : "");
  }

  const gchar *expectations_dir = nmb_structure_get_string (config, "expectations-dir");
  const gchar *actual_results_dir = nmb_structure_get_string (config, "actual-results-dir");
  flow->expectations_dir = g_strdup (expectations_dir ? expectations_dir : ".");
  flow->actual_results_dir = g_strdup (actual_results_dir ? actual_results_dir : ".");

  // Characters are replaced for the file names only; pad_name keeps its configured form for
  // registration and messages.
  std::string part = file_name_part (pad_name);
  std::string expected_name = "log-" + part + "-expected";
  std::string actual_name = "log-" + part + "-actual";
  flow->expectations_file_path = g_build_filename (flow->expectations_dir, expected_name.c_str (), nullptr);
  flow->actual_results_file_path = g_build_filename (flow->actual_results_dir, actual_name.c_str (), nullptr);

  auto *override = NMB_VALIDATE_OVERRIDE (flow);
  nmb_validate_override_set_buffer_handler (override, log_buffer);
  nmb_validate_override_set_buffer_probe_handler (override, log_buffer);
  nmb_validate_override_set_event_handler (override, log_event);
  // Connected before the registration below, so that the first runner a monitor sets is already
  // noticed.
  g_signal_connect (flow, "notify::validate-runner", G_CALLBACK (runner_set), nullptr);
  nmb_validate_override_register_by_name (flow->pad_name, override);
  return flow;
}

void nmb::validate::flow_override_start (ValidateFlowOverride *flow, ValidateFlowGenerate generate)
{
  g_return_if_fail (VALIDATE_IS_FLOW_OVERRIDE (flow));
  const bool exists = g_file_test (flow->expectations_file_path, G_FILE_TEST_EXISTS);
  gboolean local = FALSE;
  const bool has_local = nmb_structure_get_boolean (flow->config, "generate-expectations", &local);

  // The process-wide value beats the entry's own "generate-expectations", which beats the default.
  // Either explicit setting, when false, demands an existing expectation file. The default writes
  // the file when it is absent and checks against it when it is present.
  bool writing;
  bool need_file;
  if (generate != VALIDATE_FLOW_GENERATE_UNSET) {
    writing = generate == VALIDATE_FLOW_GENERATE_TRUE;
    need_file = !writing;
  } else if (has_local) {
    writing = local;
    need_file = !writing;
  } else {
    writing = !exists;
    need_file = false;
  }
  if (need_file && !exists)
    nmb_validate_error_structure (flow->config,
                                  "Not writing expectations and configured expectation file %s doesn't exist in "
                                  "config:\n       > %p\aA",
                                  flow->expectations_file_path, flow->config);

  flow->mode = writing ? VALIDATE_FLOW_MODE_WRITING_EXPECTATIONS : VALIDATE_FLOW_MODE_CHECKING;
  g_free (flow->output_file_path);
  // When checking, the log goes to the actual-results file, so the expectation file stays
  // untouched for the comparison.
  flow->output_file_path = g_strdup (writing ? flow->expectations_file_path : flow->actual_results_file_path);

  if (writing)
    nmb_validate_printf (nullptr, "**-> Writing expectations file: '%s'**\n", flow->expectations_file_path);
  else
    nmb_validate_printf (nullptr, "**-> Checking expectations file: '%s'**\n", flow->expectations_file_path);

  GCharPtr folder (g_path_get_dirname (flow->output_file_path));
  if (g_mkdir_with_parents (folder.get (), 0755) != 0)
    nmb_validate_abort ("Could not create directory tree: %s Reason: %s", folder.get (), g_strerror (errno));

  nmb::ScopedLock lock (&flow->output_file_mutex);
  // Starting again replaces a log that is still open, and mode "wb" then empties whatever the file
  // held.
  if (flow->output_file)
    fclose (flow->output_file);
  flow->output_file = g_fopen (flow->output_file_path, "wb");
  if (!flow->output_file)
    nmb_validate_abort ("Could not open for writing: %s", flow->output_file_path);
}

void nmb::validate::flow_override_printf (ValidateFlowOverride *flow, const gchar *format, ...)
{
  g_return_if_fail (VALIDATE_IS_FLOW_OVERRIDE (flow));
  // Held through the whole write, so that lines from several threads do not mix.
  nmb::ScopedLock lock (&flow->output_file_mutex);
  if (!flow->output_file || flow->error_writing_file)
    return;
  va_list args;
  va_start (args, format);
  int written = vfprintf (flow->output_file, format, args);
  va_end (args);
  if (written < 0) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Writing to file %s failed", flow->output_file_path);
    flow->error_writing_file = TRUE;
  }
}

gboolean nmb::validate::flow_override_adopt_runner (ValidateFlowOverride *flow, gpointer runner)
{
  g_return_val_if_fail (VALIDATE_IS_FLOW_OVERRIDE (flow), FALSE);
  {
    // This block must end before the runner is set: the notification runs runner_set, which takes
    // the same mutex, and a GMutex is not recursive.
    nmb::ScopedLock lock (&flow->output_file_mutex);
    if (flow->stopping_runner)
      return FALSE;
    // With the runner marked here, runner_set connects no "stopping" handler for it. After a TRUE
    // result the end check therefore has to be called directly.
    flow->stopping_runner = runner;
  }
  // Setting the runner notifies "validate-runner", which finds the runner already connected.
  nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (flow), NMB_VALIDATE_RUNNER (runner));
  return TRUE;
}

void nmb::validate::flow_override_check (ValidateFlowOverride *flow)
{
  g_return_if_fail (VALIDATE_IS_FLOW_OVERRIDE (flow));
  bool attached = false;
  {
    nmb::ScopedLock lock (&flow->output_file_mutex);
    // The first caller sets the mark and does the work; a later signal or direct call returns
    // here.
    if (flow->checked)
      return;
    flow->checked = TRUE;
    attached = flow->was_attached;
    if (flow->output_file) {
      // Closing flushes the buffered rest. That can reveal a write error that vfprintf did not
      // report, and it completes the file for the reading below.
      if (fclose (flow->output_file) != 0 && !flow->error_writing_file) {
        NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Writing to file %s failed", flow->output_file_path);
        flow->error_writing_file = TRUE;
      }
      // Cleared so that late log lines are dropped and finalize does not close the file a second
      // time.
      flow->output_file = nullptr;
    }
  }

  // Tested before the mode, so a pad that never appeared is also reported in a run that writes
  // expectations.
  if (!attached) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (flow), NMB_VALIDATE_ISSUE_ID (kNotAttached),
                         "The test ended without the pad ever being attached: %s", flow->pad_name);
    return;
  }
  if (flow->mode == VALIDATE_FLOW_MODE_WRITING_EXPECTATIONS) {
    nmb_validate_skip_test ("wrote expectation files for %s.\n", flow->pad_name);
    return;
  }

  std::vector<std::string> expected = split_lines (read_whole (flow->expectations_file_path, "expectations file"));
  std::vector<std::string> actual = split_lines (read_whole (flow->actual_results_file_path, "actual results file"));

  nmb_validate_printf (flow, "Checking that flow %s matches expected flow %s\n", flow->expectations_file_path,
                       flow->actual_results_file_path);
  size_t i = 0;
  for (; i < expected.size () && i < actual.size (); ++i) {
    if (expected[i] != actual[i]) {
      report_mismatch (flow, expected, actual, i);
      return;
    }
  }
  nmb_validate_printf (flow, "OK\n");
  if (expected.size () != actual.size ())
    report_mismatch (flow, expected, actual, i);
}
