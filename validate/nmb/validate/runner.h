/* Collects the reports of one validation run, prints them and turns them into an exit code. It is
 * a tracer of the framework, so that it sees every pipeline created while it lives. */
#pragma once

#include <glib-object.h>
#include <nmb/pipeline.h>
#include <nmb/tracer.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>
#include <nmb/validate/report.h>

G_BEGIN_DECLS

#define NMB_TYPE_VALIDATE_RUNNER (nmb_validate_runner_get_type ())
#define NMB_VALIDATE_RUNNER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_RUNNER, NmbValidateRunner))
#define NMB_IS_VALIDATE_RUNNER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_RUNNER))

typedef struct _NmbValidateRunner NmbValidateRunner;
typedef struct _NmbValidateRunnerClass NmbValidateRunnerClass;
typedef struct _NmbValidateRunnerPrivate NmbValidateRunnerPrivate;

struct _NmbValidateRunner {
  NmbTracer object;
  /*< private >*/
  NmbValidateRunnerPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbValidateRunnerClass {
  NmbTracerClass parent_class;
  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_runner_get_type (void);

/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidateRunner *nmb_validate_runner_new (void);
NMB_VALIDATE_API void nmb_validate_runner_add_report (NmbValidateRunner *runner, NmbValidateReport *report);
NMB_VALIDATE_API int nmb_validate_runner_exit (NmbValidateRunner *runner, gboolean print_result);
NMB_VALIDATE_API int nmb_validate_runner_printf (NmbValidateRunner *runner);
/* Transfer full: free with g_list_free_full (list, nmb_validate_report_unref). */
NMB_VALIDATE_API GList *nmb_validate_runner_get_reports (NmbValidateRunner *runner);
NMB_VALIDATE_API guint nmb_validate_runner_get_reports_count (NmbValidateRunner *runner);
NMB_VALIDATE_API NmbValidateReportingDetails
nmb_validate_runner_get_default_reporting_level (NmbValidateRunner *runner);
NMB_VALIDATE_API NmbValidateReportingDetails
nmb_validate_runner_get_reporting_level_for_name (NmbValidateRunner *runner, const gchar *name);
NMB_VALIDATE_API void nmb_validate_runner_set_monitor_all_pipelines (NmbValidateRunner *runner, gboolean monitor_all);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* Whether the element-new hook puts a monitor on @pipeline. */
gboolean runner_should_monitor (NmbValidateRunner *runner, NmbPipeline *pipeline);
/* Replaces the expected issues with copies of @entries ("expected-issue" structures). Their
 * "details" patterns are compiled here: a bad one ends the run with a located error. */
void runner_set_expected_issues (NmbValidateRunner *runner, GList *entries);
void runner_mark_user_created (NmbValidateRunner *runner);

} // namespace nmb::validate
#endif
