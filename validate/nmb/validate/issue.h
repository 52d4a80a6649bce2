/* Issue types: the registered kinds of problem that reports name. */
#pragma once

#include <glib-object.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

typedef GQuark NmbValidateIssueId;

typedef struct _NmbValidateIssue {
  NmbValidateIssueId issue_id;
  gchar *summary;
  gchar *description;
  gchar *area;
  gchar *name;
  NmbValidateReportLevel default_level;
  gint refcount;
  NmbValidateIssueFlags flags;
} NmbValidateIssue;

#define NMB_TYPE_VALIDATE_ISSUE (nmb_validate_issue_get_type ())
#define NMB_VALIDATE_ISSUE_ID_UNKNOWN 0

NMB_VALIDATE_API GType nmb_validate_issue_get_type (void);

/* Transfer full: free with nmb_validate_issue_unref, or hand it to nmb_validate_issue_register. */
NMB_VALIDATE_API NmbValidateIssue *nmb_validate_issue_new (NmbValidateIssueId issue_id, const gchar *summary,
                                                           const gchar *description,
                                                           NmbValidateReportLevel default_level);
/* Transfer full: free with nmb_validate_issue_unref, or hand it to nmb_validate_issue_register. */
NMB_VALIDATE_API NmbValidateIssue *nmb_validate_issue_new_full (NmbValidateIssueId issue_id, const gchar *summary,
                                                                const gchar *description,
                                                                NmbValidateReportLevel default_level,
                                                                NmbValidateIssueFlags flags);
/* Takes the caller's reference on @issue (transfer full). */
NMB_VALIDATE_API void nmb_validate_issue_register (NmbValidateIssue *issue);
/* Transfer none: the issue registry keeps it. */
NMB_VALIDATE_API NmbValidateIssue *nmb_validate_issue_from_id (NmbValidateIssueId issue_id);
NMB_VALIDATE_API NmbValidateIssueId nmb_validate_issue_get_id (NmbValidateIssue *issue);
NMB_VALIDATE_API void nmb_validate_issue_set_default_level (NmbValidateIssue *issue, NmbValidateReportLevel level);
/* Transfer full: the new reference is freed with nmb_validate_issue_unref. */
NMB_VALIDATE_API NmbValidateIssue *nmb_validate_issue_ref (NmbValidateIssue *issue);
NMB_VALIDATE_API void nmb_validate_issue_unref (NmbValidateIssue *issue);

/* Transfer none: a static string. */
NMB_VALIDATE_API const gchar *nmb_validate_report_level_get_name (NmbValidateReportLevel level);
NMB_VALIDATE_API NmbValidateReportLevel nmb_validate_report_level_from_name (const gchar *level_name);

NMB_VALIDATE_API void nmb_validate_report_load_issues (void);
NMB_VALIDATE_API void nmb_validate_print_issues (void);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* Destroys the registry and its references; a later load builds it again. */
void issues_deinit (void);

} // namespace nmb::validate
#endif
