/* The interface of everything that reports: monitors, scenarios, overrides, descriptors. */
#pragma once

#include <glib-object.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>
#include <nmb/validate/issue.h>
#include <nmb/validate/report.h>

G_BEGIN_DECLS

typedef struct _NmbPipeline NmbPipeline;
typedef struct _NmbValidateAction NmbValidateAction;
typedef struct _NmbValidateRunner NmbValidateRunner;
typedef struct _NmbValidateReporterInterface NmbValidateReporterInterface;

#define NMB_TYPE_VALIDATE_REPORTER (nmb_validate_reporter_get_type ())
#define NMB_VALIDATE_REPORTER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_REPORTER, NmbValidateReporter))
#define NMB_IS_VALIDATE_REPORTER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_REPORTER))
#define NMB_VALIDATE_REPORTER_GET_INTERFACE(inst)                                                                      \
  (G_TYPE_INSTANCE_GET_INTERFACE ((inst), NMB_TYPE_VALIDATE_REPORTER, NmbValidateReporterInterface))
#define NMB_VALIDATE_REPORTER_CAST(obj) ((NmbValidateReporter *)(obj))

struct _NmbValidateReporterInterface {
  GTypeInterface parent;

  NmbValidateInterceptionReturn (*intercept_report) (NmbValidateReporter *reporter, NmbValidateReport *report);
  NmbValidateReportingDetails (*get_reporting_level) (NmbValidateReporter *reporter);
  NmbPipeline *(*get_pipeline) (NmbValidateReporter *reporter);

  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_reporter_get_type (void);

/* Takes @name (transfer full): it is freed with g_free. */
NMB_VALIDATE_API void nmb_validate_reporter_set_name (NmbValidateReporter *reporter, gchar *name);
/* Transfer none: the reporter keeps the name. */
NMB_VALIDATE_API const gchar *nmb_validate_reporter_get_name (NmbValidateReporter *reporter);
NMB_VALIDATE_API void nmb_validate_reporter_set_runner (NmbValidateReporter *reporter, NmbValidateRunner *runner);
/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidateRunner *nmb_validate_reporter_get_runner (NmbValidateReporter *reporter);
NMB_VALIDATE_API NmbValidateReportingDetails nmb_validate_reporter_get_reporting_level (NmbValidateReporter *reporter);
/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbPipeline *nmb_validate_reporter_get_pipeline (NmbValidateReporter *reporter);

/* Transfer none: the reporter keeps the report. */
NMB_VALIDATE_API NmbValidateReport *nmb_validate_reporter_get_report (NmbValidateReporter *reporter,
                                                                      NmbValidateIssueId issue_id);
/* Transfer full: free with g_list_free_full (list, nmb_validate_report_unref). */
NMB_VALIDATE_API GList *nmb_validate_reporter_get_reports (NmbValidateReporter *reporter);
NMB_VALIDATE_API gint nmb_validate_reporter_get_reports_count (NmbValidateReporter *reporter);
NMB_VALIDATE_API void nmb_validate_reporter_purge_reports (NmbValidateReporter *reporter);

NMB_VALIDATE_API void nmb_validate_report (NmbValidateReporter *reporter, NmbValidateIssueId issue_id,
                                           const gchar *format, ...) G_GNUC_PRINTF (3, 4);
NMB_VALIDATE_API void nmb_validate_report_valist (NmbValidateReporter *reporter, NmbValidateIssueId issue_id,
                                                  const gchar *format, va_list var_args) G_GNUC_PRINTF (3, 0);
/* A report that carries @action's context (file, line, repetition, source text, the sub-action's
 * structure), also printed as an error block under the action; @action may be NULL. */
NMB_VALIDATE_API void nmb_validate_report_action (NmbValidateReporter *reporter, NmbValidateAction *action,
                                                  NmbValidateIssueId issue_id, const gchar *format, ...)
    G_GNUC_PRINTF (4, 5);
NMB_VALIDATE_API void nmb_validate_reporter_report_simple (NmbValidateReporter *reporter, NmbValidateIssueId issue_id,
                                                           const gchar *message);

NMB_VALIDATE_API void nmb_validate_reporter_set_handle_g_logs (NmbValidateReporter *reporter);

/* Turns "area::name" text into the identifier reports use. */
#define NMB_VALIDATE_ISSUE_ID(text) (g_quark_from_static_string (text))

G_END_DECLS
