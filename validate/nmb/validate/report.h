/* One reported occurrence of an issue on one reporter. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/miniobject.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/issue.h>

G_BEGIN_DECLS

typedef struct _NmbValidateReporter NmbValidateReporter;
typedef struct _NmbValidateReport NmbValidateReport;

struct _NmbValidateReport {
  NmbMiniObject mini_object;

  NmbValidateIssue *issue; /* not referenced: the registry keeps issues alive */
  NmbValidateReportLevel level;
  NmbValidateReporter *reporter; /* not referenced */
  NmbClockTime timestamp;
  gchar *message;

  GMutex shadow_reports_lock;
  NmbValidateReport *master_report; /* not referenced */
  GList *shadow_reports;
  GList *repeated_reports;

  NmbValidateReportingDetails reporting_level;
  gchar *reporter_name;
  gchar *trace;
  gchar *dotfile_name;

  /*< private >*/
  GList *repeated_reports_tail; /* last link of repeated_reports: appending stays O(1) */
  gpointer _nmb_reserved[3];
};

#define NMB_TYPE_VALIDATE_REPORT (nmb_validate_report_get_type ())
GType nmb_validate_report_get_type (void);

NmbValidateReport *nmb_validate_report_new (NmbValidateIssue *issue, NmbValidateReporter *reporter,
                                            const gchar *message);
NmbValidateReport *nmb_validate_report_ref (NmbValidateReport *report);
void nmb_validate_report_unref (NmbValidateReport *report);

NmbValidateIssue *nmb_validate_report_get_issue (NmbValidateReport *report);
NmbValidateIssueId nmb_validate_report_get_issue_id (NmbValidateReport *report);
NmbValidateReportLevel nmb_validate_report_get_level (NmbValidateReport *report);
gchar *nmb_validate_report_get_message (NmbValidateReport *report);
NmbValidateReporter *nmb_validate_report_get_reporter (NmbValidateReport *report);
gchar *nmb_validate_report_get_reporter_name (NmbValidateReport *report);
NmbValidateReportingDetails nmb_validate_report_get_reporting_level (NmbValidateReport *report);
NmbClockTime nmb_validate_report_get_timestamp (NmbValidateReport *report);
gchar *nmb_validate_report_get_trace (NmbValidateReport *report);
gchar *nmb_validate_report_get_dotfile_name (NmbValidateReport *report);

void nmb_validate_report_set_reporting_level (NmbValidateReport *report, NmbValidateReportingDetails level);
void nmb_validate_report_add_repeated_report (NmbValidateReport *report, NmbValidateReport *repeated_report);
gboolean nmb_validate_report_set_master_report (NmbValidateReport *report, NmbValidateReport *master_report);
gboolean nmb_validate_report_check_abort (NmbValidateReport *report);

G_END_DECLS
