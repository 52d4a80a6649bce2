/*
 * Turns a raised issue into a report and carries it through interception, storage, the runner and
 * the fatal check. State for each reporter lives in a lazily created record attached to the
 * GObject, so implementers of the interface need no storage of their own. The first report of an
 * issue is stored and goes on to the runner; later ones are folded into it or dropped, unless the
 * stored one was expected. GLib log messages can be routed into the same path for one chosen
 * reporter at a time. A fatal report prints the runner's results and ends the process.
 */
#include "nmb/validate/reporter.h"

#include <nmb/debug.h>
#include <nmb/mutex-guard.h>

#include <atomic>
#include <mutex>
#include <string>

#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/runner.h"

namespace {

using nmb::validate::GCharPtr;

// Created by get_private and released by private_free together with the reporter. The runner is
// held weakly, so a reporter does not keep it alive.
struct ReporterPrivate {
  GWeakRef runner;
  GHashTable *reports; // issue id -> report, one reference each
  gchar *name;
  // Guards the table, and is also held while a repeat is appended to a stored report, because that
  // append takes no lock itself.
  GMutex reports_lock;
};

constexpr char kPrivateKey[] = "nmb-validate-reporter-private";

// Guards the lazy creation of the private records.
std::mutex private_creation_mutex;

// The reporter that GLib log messages become reports of; the last call wins.
GWeakRef log_reporter;
// Identifies the record whose reporter owns the log capture; it is only compared by address. The
// weak reference cannot serve for this in private_free, since it is already cleared by the time
// the object's data is released.
ReporterPrivate *log_reporter_private = nullptr;
// Guards log_reporter_private and the handler ids. capture_log does not take it and relies on the
// weak reference being readable from several threads.
std::mutex log_capture_mutex;
guint log_handler_ids[3] = {0, 0, 0};
constexpr const char *kCapturedDomains[] = {"Nembra", "GLib", "GLib-GObject"};

// The caller holds log_capture_mutex. An id of 0 means no handler is installed for the domain at
// that index, and resetting ids to 0 makes a second call harmless.
void restore_default_log_handlers_locked ()
{
  g_log_set_default_handler (g_log_default_handler, nullptr);
  for (gsize i = 0; i < G_N_ELEMENTS (kCapturedDomains); ++i) {
    if (log_handler_ids[i])
      g_log_remove_handler (kCapturedDomains[i], log_handler_ids[i]);
    log_handler_ids[i] = 0;
  }
}

// Destroy notify of the data attached to the reporter. The log handlers are removed only if this
// reporter still owns the capture: when A and then B enabled it, freeing A leaves B's handlers in
// place.
void private_free (gpointer data)
{
  auto *priv = static_cast<ReporterPrivate *> (data);
  {
    std::lock_guard<std::mutex> lock (log_capture_mutex);
    if (log_reporter_private == priv) {
      restore_default_log_handlers_locked ();
      log_reporter_private = nullptr;
      g_weak_ref_set (&log_reporter, nullptr);
    }
  }
  g_hash_table_unref (priv->reports);
  g_free (priv->name);
  _nmb_mutex_clear (&priv->reports_lock);
  g_weak_ref_clear (&priv->runner);
  g_free (priv);
}

// Lookup and creation share one lock, because two threads that both found nothing would each
// attach a record, and the second would free the one the first is already using.
ReporterPrivate *get_private (NmbValidateReporter *reporter)
{
  std::lock_guard<std::mutex> lock (private_creation_mutex);
  auto *priv = static_cast<ReporterPrivate *> (g_object_get_data (G_OBJECT (reporter), kPrivateKey));
  if (priv)
    return priv;
  priv = g_new0 (ReporterPrivate, 1);
  g_weak_ref_init (&priv->runner, nullptr);
  // Issue ids are stored directly as pointer keys and need no freeing. Replacing or removing an
  // entry drops the table's reference to the report.
  priv->reports = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr,
                                         reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
  g_mutex_init (&priv->reports_lock);
  g_object_set_data_full (G_OBJECT (reporter), kPrivateKey, priv, private_free);
  return priv;
}

// Chooses the debug log level for a report; levels less severe than an issue, such as expected,
// fall to the default.
NmbDebugLevel log_level_for (NmbValidateReportLevel level)
{
  switch (level) {
    case NMB_VALIDATE_REPORT_LEVEL_CRITICAL:
      return NMB_LEVEL_ERROR;
    case NMB_VALIDATE_REPORT_LEVEL_WARNING:
      return NMB_LEVEL_WARNING;
    case NMB_VALIDATE_REPORT_LEVEL_ISSUE:
      return NMB_LEVEL_LOG;
    default:
      return NMB_LEVEL_DEBUG;
  }
}

// The first fatal report ends the run: it prints what the runner holds and exits under this lock,
// which it never releases. A fatal report raised meanwhile on another thread waits here for that
// exit, so the reports and the final block print once.
std::mutex fatal_report_mutex;
// Set on the thread that is ending the run: a fatal report raised while it prints ends the run
// at once instead of waiting for itself.
thread_local bool ending_run = false;

[[noreturn]] void end_run (NmbValidateRunner *runner, NmbValidateReport *report)
{
  // The flag is set before locking and printing, so a fatal report raised by the printing on this
  // same thread skips both and goes straight to the abort. Locking the mutex a second time here
  // would hang the thread.
  if (!ending_run) {
    ending_run = true;
    fatal_report_mutex.lock ();
    if (runner)
      nmb_validate_runner_printf (runner);
  }
  NmbValidateIssue *issue = report->issue;
  nmb_validate_abort ("Fatal report received: " NMB_TIME_FORMAT " <%s>: %u (%s) : %s: %s: %s",
                      NMB_TIME_ARGS (report->timestamp), report->reporter_name, issue->issue_id,
                      nmb_validate_report_level_get_name (issue->default_level), issue->area, issue->summary,
                      report->message);
}

// Set while this thread is inside the capture handler: a log raised by the report path itself
// must not come back as a report (it would re-enter locks held further up).
thread_local bool in_log_capture = false;

// A message goes to GLib's default handler, after a stack trace, when no reporter is alive, when
// it is an error, or when this thread is already capturing. Otherwise a critical or warning
// becomes a report.
void capture_log (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  // This is a strong reference, so the reporter cannot go away while it is reporting; both ways
  // out drop it.
  auto *reporter = static_cast<GObject *> (g_weak_ref_get (&log_reporter));
  if (!reporter || (level & G_LOG_LEVEL_ERROR) || in_log_capture) {
    if (gchar *trace = nmb_debug_get_stack_trace (NMB_STACK_TRACE_SHOW_FULL)) {
      nmb_validate_printf (nullptr, "\nStack trace:\n%s\n", trace);
      g_free (trace);
    }
    if (reporter)
      g_object_unref (reporter);
    g_log_default_handler (domain, level, message, data);
    return;
  }
  // Set before reporting, so that a GLib warning raised while the report is being handled takes
  // the default branch above.
  in_log_capture = true;
  if (level & G_LOG_LEVEL_CRITICAL)
    nmb_validate_report (NMB_VALIDATE_REPORTER (reporter), NMB_VALIDATE_ISSUE_ID ("g-log::critical"), "%s", message);
  else if (level & G_LOG_LEVEL_WARNING)
    nmb_validate_report (NMB_VALIDATE_REPORTER (reporter), NMB_VALIDATE_ISSUE_ID ("g-log::warning"), "%s", message);
  // message, info and debug levels are swallowed
  in_log_capture = false;
  g_object_unref (reporter);
}

// The property is construct-only, so a later change of runner goes through
// nmb_validate_reporter_set_runner, which writes the weak reference and sends the notification
// itself.
void reporter_default_init (gpointer iface, gpointer)
{
  g_object_interface_install_property (
      iface,
      g_param_spec_object (
          "validate-runner", "Validate Runner", "The Validate runner to report errors to", NMB_TYPE_VALIDATE_RUNNER,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
}

} // namespace

extern "C" {

GType nmb_validate_reporter_get_type (void)
{
  static const GType type = [] {
    GType t = g_type_register_static_simple (G_TYPE_INTERFACE, g_intern_static_string ("NmbValidateReporter"),
                                             sizeof (NmbValidateReporterInterface), reporter_default_init, 0, nullptr,
                                             static_cast<GTypeFlags> (0));
    // The GObject prerequisite is what allows the private record to be attached to any reporter.
    g_type_interface_add_prerequisite (t, G_TYPE_OBJECT);
    return t;
  }();
  return type;
}

// Takes ownership of the name, which must come from a GLib allocation, and frees the previous one.
// Do not pass the pointer returned by nmb_validate_reporter_get_name, as it would be freed and
// then stored.
void nmb_validate_reporter_set_name (NmbValidateReporter *reporter, gchar *name)
{
  g_return_if_fail (NMB_IS_VALIDATE_REPORTER (reporter));
  ReporterPrivate *priv = get_private (reporter);
  g_free (priv->name);
  priv->name = name;
}

// The string still belongs to the reporter and lasts until the next change of name.
const gchar *nmb_validate_reporter_get_name (NmbValidateReporter *reporter)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_REPORTER (reporter), nullptr);
  return get_private (reporter)->name;
}

void nmb_validate_reporter_set_runner (NmbValidateReporter *reporter, NmbValidateRunner *runner)
{
  g_return_if_fail (NMB_IS_VALIDATE_REPORTER (reporter));
  g_weak_ref_set (&get_private (reporter)->runner, runner);
  g_object_notify (G_OBJECT (reporter), "validate-runner");
}

// Gives a new strong reference that the caller must release, or null when no runner was set or it
// is gone.
NmbValidateRunner *nmb_validate_reporter_get_runner (NmbValidateReporter *reporter)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_REPORTER (reporter), nullptr);
  return static_cast<NmbValidateRunner *> (g_weak_ref_get (&get_private (reporter)->runner));
}

NmbValidateReportingDetails nmb_validate_reporter_get_reporting_level (NmbValidateReporter *reporter)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_REPORTER (reporter), NMB_VALIDATE_SHOW_UNKNOWN);
  auto *iface = NMB_VALIDATE_REPORTER_GET_INTERFACE (reporter);
  return iface->get_reporting_level ? iface->get_reporting_level (reporter) : NMB_VALIDATE_SHOW_UNKNOWN;
}

NmbPipeline *nmb_validate_reporter_get_pipeline (NmbValidateReporter *reporter)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_REPORTER (reporter), nullptr);
  auto *iface = NMB_VALIDATE_REPORTER_GET_INTERFACE (reporter);
  return iface->get_pipeline ? iface->get_pipeline (reporter) : nullptr;
}

// Gives null when the issue has no stored report. No reference is added, so the result is borrowed
// from the table and lasts only while the entry does.
NmbValidateReport *nmb_validate_reporter_get_report (NmbValidateReporter *reporter, NmbValidateIssueId issue_id)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_REPORTER (reporter), nullptr);
  ReporterPrivate *priv = get_private (reporter);
  nmb::ScopedLock lock (&priv->reports_lock);
  auto *report = static_cast<NmbValidateReport *> (g_hash_table_lookup (priv->reports, GUINT_TO_POINTER (issue_id)));
  return report;
}

// The caller owns the list and one reference per entry. The references are taken under the lock,
// so a purge on another thread cannot free a report first. The order is that of the hash table,
// not of the reports' arrival.
GList *nmb_validate_reporter_get_reports (NmbValidateReporter *reporter)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_REPORTER (reporter), nullptr);
  ReporterPrivate *priv = get_private (reporter);
  GList *result = nullptr;
  nmb::ScopedLock lock (&priv->reports_lock);
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, priv->reports);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    result = g_list_prepend (result, nmb_validate_report_ref (static_cast<NmbValidateReport *> (value)));
  return g_list_reverse (result);
}

// Counts distinct issues, not occurrences: one issue raised five times and another raised once
// give 2.
gint nmb_validate_reporter_get_reports_count (NmbValidateReporter *reporter)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_REPORTER (reporter), 0);
  ReporterPrivate *priv = get_private (reporter);
  nmb::ScopedLock lock (&priv->reports_lock);
  gint count = g_hash_table_size (priv->reports);
  return count;
}

// After a purge the next occurrence of an issue counts as the first again, so it is stored and can
// reach the runner.
void nmb_validate_reporter_purge_reports (NmbValidateReporter *reporter)
{
  g_return_if_fail (NMB_IS_VALIDATE_REPORTER (reporter));
  ReporterPrivate *priv = get_private (reporter);
  nmb::ScopedLock lock (&priv->reports_lock);
  g_hash_table_remove_all (priv->reports);
}

void nmb_validate_report_valist (NmbValidateReporter *reporter, NmbValidateIssueId issue_id, const gchar *format,
                                 va_list var_args)
{
  NmbValidateIssue *issue = nmb_validate_issue_from_id (issue_id);
  g_return_if_fail (issue != nullptr);
  g_return_if_fail (NMB_IS_VALIDATE_REPORTER (reporter));

  std::string message = nmb::validate::vformat (format, var_args);
  NmbValidateReport *report = nmb_validate_report_new (issue, reporter, message.c_str ());

  NMB_CAT_LEVEL_LOG (nmb_validate_debug, log_level_for (report->level), NULL, "<%s> %u (%s) : %s: %s : %s",
                     nmb_validate_reporter_get_name (reporter), issue->issue_id,
                     nmb_validate_report_level_get_name (issue->default_level), issue->area, issue->summary,
                     message.c_str ());

  auto *iface = NMB_VALIDATE_REPORTER_GET_INTERFACE (reporter);
  // Interception comes before storage and may change the report, for example by linking it to a
  // master. A reporter without the hook reports normally.
  NmbValidateInterceptionReturn action =
      iface->intercept_report ? iface->intercept_report (reporter, report) : NMB_VALIDATE_REPORTER_REPORT;
  // A dropped report is neither stored nor checked for being fatal.
  if (action == NMB_VALIDATE_REPORTER_DROP) {
    nmb_validate_report_unref (report);
    return;
  }
  // A copy folded into a report upstream never reaches the runner's expected issues itself: it is
  // expected when the report it repeats is, and then not fatal either.
  if (report->master_report &&
      std::atomic_ref (report->master_report->level).load () == NMB_VALIDATE_REPORT_LEVEL_EXPECTED)
    report->level = NMB_VALIDATE_REPORT_LEVEL_EXPECTED;

  NmbValidateRunner *runner = nmb_validate_reporter_get_runner (reporter);
  ReporterPrivate *priv = get_private (reporter);

  bool repeated = false;
  {
    // Lookup and insertion stay under one lock, so of two threads raising the same issue only one
    // is treated as the first.
    nmb::ScopedLock lock (&priv->reports_lock);
    auto *previous =
        static_cast<NmbValidateReport *> (g_hash_table_lookup (priv->reports, GUINT_TO_POINTER (issue_id)));
    // A stored report that was expected does not absorb later ones: the new report replaces it and
    // continues to the runner and the fatal check.
    if (previous && previous->level != NMB_VALIDATE_REPORT_LEVEL_EXPECTED) {
      // A repetition: folded into the stored report, or dropped; it goes no further either way.
      NmbValidateReportingDetails mine = nmb_validate_reporter_get_reporting_level (reporter);
      // Repeats are kept when this reporter shows all, when its level is unknown and the runner's
      // default is to show all, or when the issue asks for full details. In other cases the repeat
      // leaves no record.
      bool keep = mine == NMB_VALIDATE_SHOW_ALL ||
                  (mine == NMB_VALIDATE_SHOW_UNKNOWN && runner &&
                   nmb_validate_runner_get_default_reporting_level (runner) == NMB_VALIDATE_SHOW_ALL) ||
                  (issue->flags & NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS);
      if (keep)
        nmb_validate_report_add_repeated_report (previous, report);
      repeated = true;
    } else {
      g_hash_table_insert (priv->reports, GUINT_TO_POINTER (issue_id), nmb_validate_report_ref (report));
    }
  }
  if (repeated) {
    // Drops the creation reference. A kept repeat survives through the reference held by the
    // stored report's list.
    nmb_validate_report_unref (report);
    if (runner)
      g_object_unref (runner);
    return;
  }

  // The runner sees the report before the fatal check, so one it marks as expected does not end
  // the run, and a fatal one can be part of the results printed at the end. An action other than
  // REPORT skips the runner but not the fatal check.
  if (runner && action == NMB_VALIDATE_REPORTER_REPORT)
    nmb_validate_runner_add_report (runner, report);

  if (nmb_validate_report_check_abort (report))
    end_run (runner, report);

  if (runner)
    g_object_unref (runner);
  nmb_validate_report_unref (report);
}

void nmb_validate_report (NmbValidateReporter *reporter, NmbValidateIssueId issue_id, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  nmb_validate_report_valist (reporter, issue_id, format, args);
  va_end (args);
}

void nmb_validate_reporter_report_simple (NmbValidateReporter *reporter, NmbValidateIssueId issue_id,
                                          const gchar *message)
{
  // The message is passed as an argument, not as the format, so a percent sign in it is printed
  // literally.
  nmb_validate_report (reporter, issue_id, "%s", message);
}

void nmb_validate_reporter_set_handle_g_logs (NmbValidateReporter *reporter)
{
  g_return_if_fail (NMB_IS_VALIDATE_REPORTER (reporter));
  // Fetched before log_capture_mutex is taken, so the lock used for creating records is not
  // acquired inside it.
  ReporterPrivate *priv = get_private (reporter);
  std::lock_guard<std::mutex> lock (log_capture_mutex);
  g_weak_ref_set (&log_reporter, reporter);
  // Removes handlers from an earlier call first; otherwise their ids would be overwritten below
  // and they could no longer be removed.
  restore_default_log_handlers_locked ();
  // The default handler covers domains outside the captured list, while the loop installs a
  // handler for each listed domain.
  g_log_set_default_handler (capture_log, nullptr);
  const auto mask = static_cast<GLogLevelFlags> (0xfffffffc);
  for (gsize i = 0; i < G_N_ELEMENTS (kCapturedDomains); ++i)
    log_handler_ids[i] = g_log_set_handler (kCapturedDomains[i], mask, capture_log, nullptr);
  log_reporter_private = priv;
}

} // extern "C"
