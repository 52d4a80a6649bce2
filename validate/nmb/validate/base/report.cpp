/*
 * Implements the reference-counted record of one occurrence of an issue, with its message,
 * timestamp, optional stack trace and links to related reports. Creation fills the record and
 * decides whether a trace is worth taking; later reads go through accessors that hand out copies
 * or references for most owned values. Related reports hang off it in two lists: repeats of the
 * same issue, and shadows folded into a master report. The fatal check combines the record's
 * current level with the library's debug flags, so a level changed after creation changes the
 * outcome.
 */
#include "nmb/validate/report.h"

#include <json-glib/json-glib.h>
#include <nmb/debug.h>
#include <nmb/mutex-guard.h>
#include <nmb/utils.h>

#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/runner.h"
#include "nmb/validate/base/output-private.h"

namespace {

// Runs when the last reference goes. Both lists own one reference per entry; issue, reporter and
// master_report are plain pointers and are left alone. A master holds references to its shadows
// while a shadow only points back, so the two form no reference cycle.
void report_free (NmbMiniObject *mini)
{
  auto *report = reinterpret_cast<NmbValidateReport *> (mini);
  g_free (report->message);
  g_free (report->reporter_name);
  g_free (report->trace);
  g_free (report->dotfile_name);
  g_list_free_full (report->shadow_reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
  g_list_free_full (report->repeated_reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
  _nmb_mutex_clear (&report->shadow_reports_lock);
  g_free (report);
}

// Writes the report's current level, which may differ from the default level of its issue. A
// missing reporter name or message becomes an explicit JSON null, so the member is present either
// way.
JsonNode *serialize_report (gconstpointer boxed)
{
  auto *report = static_cast<const NmbValidateReport *> (boxed);
  JsonBuilder *builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "report");
  json_builder_set_member_name (builder, "issue-id");
  json_builder_add_string_value (builder, g_quark_to_string (report->issue->issue_id));
  json_builder_set_member_name (builder, "summary");
  json_builder_add_string_value (builder, report->issue->summary);
  json_builder_set_member_name (builder, "level");
  json_builder_add_string_value (builder, nmb_validate_report_level_get_name (report->level));
  json_builder_set_member_name (builder, "detected-on");
  if (report->reporter_name)
    json_builder_add_string_value (builder, report->reporter_name);
  else
    json_builder_add_null_value (builder);
  json_builder_set_member_name (builder, "details");
  if (report->message)
    json_builder_add_string_value (builder, report->message);
  else
    json_builder_add_null_value (builder);
  json_builder_end_object (builder);
  // The root is handed over to the caller, so it outlives the builder released next.
  JsonNode *root = json_builder_get_root (builder);
  g_object_unref (builder);
  return root;
}

// The reporter's own level can rule a trace out first, then the issue's flags decide, with
// FORCE_BACKTRACE winning when both flags are set, then the runner's levels. What remains gets a
// trace only when it is critical or would end the run. The report's issue and level must already
// be set, because the tests read them.
bool should_take_trace (NmbValidateReport *report, NmbValidateReporter *reporter)
{
  NmbValidateReportingDetails details = nmb_validate_reporter_get_reporting_level (reporter);
  if (details != NMB_VALIDATE_SHOW_ALL && details != NMB_VALIDATE_SHOW_UNKNOWN)
    return false;
  if (report->issue->flags & NMB_VALIDATE_ISSUE_FLAGS_FORCE_BACKTRACE)
    return true;
  if (report->issue->flags & NMB_VALIDATE_ISSUE_FLAGS_NO_BACKTRACE)
    return false;

  NmbValidateReportingDetails by_name = NMB_VALIDATE_SHOW_UNKNOWN;
  NmbValidateReportingDetails runner_default = NMB_VALIDATE_SHOW_UNKNOWN;
  // The runner comes with a strong reference that has to be dropped. Without one both levels stay
  // unknown and the last test decides.
  if (NmbValidateRunner *runner = nmb_validate_reporter_get_runner (reporter)) {
    by_name = nmb_validate_runner_get_reporting_level_for_name (runner, g_quark_to_string (report->issue->issue_id));
    runner_default = nmb_validate_runner_get_default_reporting_level (runner);
    g_object_unref (runner);
  }
  if (runner_default == NMB_VALIDATE_SHOW_ALL || by_name == NMB_VALIDATE_SHOW_ALL)
    return true;
  return nmb_validate_report_check_abort (report) || report->level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL;
}

} // namespace

extern "C" {

GType nmb_validate_report_get_type (void)
{
  // The function-local static registers the type once even when threads race here. Copying a boxed
  // value adds a reference, so copies share one report.
  static const GType type = [] {
    GType t = g_boxed_type_register_static (g_intern_static_string ("NmbValidateReport"),
                                            reinterpret_cast<GBoxedCopyFunc> (nmb_mini_object_boxed_ref),
                                            reinterpret_cast<GBoxedFreeFunc> (nmb_mini_object_boxed_unref));
    json_boxed_register_serialize_func (t, JSON_NODE_OBJECT, serialize_report);
    return t;
  }();
  return type;
}

// The zeroed allocation leaves both lists, master_report and dotfile_name null. Issue and reporter
// are stored without taking a reference, while the name is copied, so renaming the reporter later
// does not alter the report. The trace comes last, since should_take_trace reads fields set before
// it.
NmbValidateReport *nmb_validate_report_new (NmbValidateIssue *issue, NmbValidateReporter *reporter,
                                            const gchar *message)
{
  g_return_val_if_fail (issue != nullptr, nullptr);
  auto *report = g_new0 (NmbValidateReport, 1);
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (report), NMB_MINI_OBJECT_FLAG_MAY_BE_LEAKED,
                        nmb_validate_report_get_type (), nullptr, nullptr, report_free);
  report->issue = issue;
  report->level = issue->default_level;
  report->reporter = reporter;
  report->timestamp = nmb_util_get_timestamp () - nmb::validate::report_start_time ();
  report->message = g_strdup (message);
  g_mutex_init (&report->shadow_reports_lock);
  report->reporting_level = NMB_VALIDATE_SHOW_UNKNOWN;
  report->reporter_name = reporter ? g_strdup (nmb_validate_reporter_get_name (reporter)) : nullptr;
  if (reporter && should_take_trace (report, reporter))
    report->trace = nmb_debug_get_stack_trace (NMB_STACK_TRACE_SHOW_FULL);
  return report;
}

NmbValidateReport *nmb_validate_report_ref (NmbValidateReport *report)
{
  return reinterpret_cast<NmbValidateReport *> (nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (report)));
}

void nmb_validate_report_unref (NmbValidateReport *report)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (report));
}

NmbValidateIssue *nmb_validate_report_get_issue (NmbValidateReport *report)
{
  return nmb_validate_issue_ref (report->issue);
}

NmbValidateIssueId nmb_validate_report_get_issue_id (NmbValidateReport *report)
{
  return report->issue->issue_id;
}

NmbValidateReportLevel nmb_validate_report_get_level (NmbValidateReport *report)
{
  return report->level;
}

// The caller owns the copy and frees it with g_free; a report without a message gives null.
gchar *nmb_validate_report_get_message (NmbValidateReport *report)
{
  return g_strdup (report->message);
}

NmbValidateReporter *nmb_validate_report_get_reporter (NmbValidateReport *report)
{
  return report->reporter ? NMB_VALIDATE_REPORTER (g_object_ref (report->reporter)) : nullptr;
}

gchar *nmb_validate_report_get_reporter_name (NmbValidateReport *report)
{
  return g_strdup (report->reporter_name);
}

NmbValidateReportingDetails nmb_validate_report_get_reporting_level (NmbValidateReport *report)
{
  return report->reporting_level;
}

NmbClockTime nmb_validate_report_get_timestamp (NmbValidateReport *report)
{
  return report->timestamp;
}

gchar *nmb_validate_report_get_trace (NmbValidateReport *report)
{
  return g_strdup (report->trace);
}

gchar *nmb_validate_report_get_dotfile_name (NmbValidateReport *report)
{
  return g_strdup (report->dotfile_name);
}

void nmb_validate_report_set_reporting_level (NmbValidateReport *report, NmbValidateReportingDetails level)
{
  report->reporting_level = level;
}

// Takes its own reference, so the caller still releases the one it holds. No lock is taken here:
// calls for the same report must be serialized by the caller.
void nmb_validate_report_add_repeated_report (NmbValidateReport *report, NmbValidateReport *repeated_report)
{
  // Repeats of a busy issue can number in the millions: append at the remembered tail.
  GList *link = g_list_alloc ();
  link->data = nmb_validate_report_ref (repeated_report);
  link->prev = report->repeated_reports_tail;
  if (report->repeated_reports_tail)
    report->repeated_reports_tail->next = link;
  else
    report->repeated_reports = link;
  report->repeated_reports_tail = link;
}

// Returns FALSE and leaves the report unlinked when the master shows monitor, all or count
// details. Otherwise the report points at the master and is listed as a shadow unless one from the
// same reporter is there already. For reports from reporters A, B and A in turn the list ends with
// two entries, yet all three calls return TRUE.
gboolean nmb_validate_report_set_master_report (NmbValidateReport *report, NmbValidateReport *master_report)
{
  switch (master_report->reporting_level) {
    case NMB_VALIDATE_SHOW_MONITOR:
    case NMB_VALIDATE_SHOW_ALL:
    case NMB_VALIDATE_SHOW_COUNT:
      return FALSE;
    default:
      break;
  }
  report->master_report = master_report;
  // Held over both the search and the append, so two threads cannot both list the same reporter.
  nmb::ScopedLock lock (&master_report->shadow_reports_lock);
  bool present = false;
  for (GList *l = master_report->shadow_reports; l; l = l->next) {
    if (static_cast<NmbValidateReport *> (l->data)->reporter == report->reporter) {
      present = true;
      break;
    }
  }
  if (!present)
    master_report->shadow_reports = g_list_append (master_report->shadow_reports, nmb_validate_report_ref (report));
  return TRUE;
}

// Lower level values are more severe, and each flag also covers the levels above its own. With
// only FATAL_WARNINGS set, a critical or a warning gives TRUE and an issue gives FALSE.
gboolean nmb_validate_report_check_abort (NmbValidateReport *report)
{
  const guint flags = nmb::validate::get_debug_flags ();
  const int level = report->level;
  if (level > NMB_VALIDATE_REPORT_LEVEL_ISSUE)
    return FALSE; // ignore, unknown, expected
  return (level <= NMB_VALIDATE_REPORT_LEVEL_ISSUE && (flags & NMB_VALIDATE_FATAL_ISSUES)) ||
         (level <= NMB_VALIDATE_REPORT_LEVEL_WARNING && (flags & NMB_VALIDATE_FATAL_WARNINGS)) ||
         (level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL && (flags & NMB_VALIDATE_FATAL_CRITICALS));
}

} // extern "C"
