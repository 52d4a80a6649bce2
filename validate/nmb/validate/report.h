/* One reported occurrence of an issue on one reporter. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/miniobject.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>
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
NMB_VALIDATE_API GType nmb_validate_report_get_type (void);

/* Transfer full: free with nmb_validate_report_unref. */
NMB_VALIDATE_API NmbValidateReport *nmb_validate_report_new (NmbValidateIssue *issue, NmbValidateReporter *reporter,
                                                             const gchar *message);
/* Transfer full: the new reference is freed with nmb_validate_report_unref. */
NMB_VALIDATE_API NmbValidateReport *nmb_validate_report_ref (NmbValidateReport *report);
NMB_VALIDATE_API void nmb_validate_report_unref (NmbValidateReport *report);

/* Transfer full: free with nmb_validate_issue_unref. */
NMB_VALIDATE_API NmbValidateIssue *nmb_validate_report_get_issue (NmbValidateReport *report);
NMB_VALIDATE_API NmbValidateIssueId nmb_validate_report_get_issue_id (NmbValidateReport *report);
NMB_VALIDATE_API NmbValidateReportLevel nmb_validate_report_get_level (NmbValidateReport *report);
/* Transfer full: free with g_free. */
NMB_VALIDATE_API gchar *nmb_validate_report_get_message (NmbValidateReport *report);
/* Transfer full: free with g_object_unref. */
NMB_VALIDATE_API NmbValidateReporter *nmb_validate_report_get_reporter (NmbValidateReport *report);
/* Transfer full: free with g_free. */
NMB_VALIDATE_API gchar *nmb_validate_report_get_reporter_name (NmbValidateReport *report);
NMB_VALIDATE_API NmbValidateReportingDetails nmb_validate_report_get_reporting_level (NmbValidateReport *report);
NMB_VALIDATE_API NmbClockTime nmb_validate_report_get_timestamp (NmbValidateReport *report);
/* Transfer full: free with g_free. */
NMB_VALIDATE_API gchar *nmb_validate_report_get_trace (NmbValidateReport *report);
/* Transfer full: free with g_free. */
NMB_VALIDATE_API gchar *nmb_validate_report_get_dotfile_name (NmbValidateReport *report);

NMB_VALIDATE_API void nmb_validate_report_set_reporting_level (NmbValidateReport *report,
                                                               NmbValidateReportingDetails level);
/* Takes a reference of its own on @repeated_report (transfer none). */
NMB_VALIDATE_API void nmb_validate_report_add_repeated_report (NmbValidateReport *report,
                                                               NmbValidateReport *repeated_report);
NMB_VALIDATE_API gboolean nmb_validate_report_set_master_report (NmbValidateReport *report,
                                                                 NmbValidateReport *master_report);
NMB_VALIDATE_API gboolean nmb_validate_report_check_abort (NmbValidateReport *report);

G_END_DECLS
