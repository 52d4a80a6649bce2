// An override module for the tests: three overrides, and a process-wide level change that shows
// when the module ran relative to override files.
#include <gmodule.h>
#include <nmb/validate/issue.h>
#include <nmb/validate/override-registry.h>

extern "C" G_MODULE_EXPORT int nmb_validate_create_overrides (void)
{
  const NmbValidateIssueId id = g_quark_from_static_string ("buffer::after-eos");
  nmb_validate_issue_set_default_level (nmb_validate_issue_from_id (id), NMB_VALIDATE_REPORT_LEVEL_CRITICAL);

  NmbValidateOverride *by_name = nmb_validate_override_new ();
  nmb_validate_override_change_severity (by_name, id, NMB_VALIDATE_REPORT_LEVEL_IGNORE);
  nmb_validate_override_register_by_name ("module-src.*", by_name);
  g_object_unref (by_name);

  NmbValidateOverride *by_klass = nmb_validate_override_new ();
  nmb_validate_override_change_severity (by_klass, id, NMB_VALIDATE_REPORT_LEVEL_WARNING);
  nmb_validate_override_register_by_klass ("Sink", by_klass);
  g_object_unref (by_klass);

  NmbValidateOverride *by_type = nmb_validate_override_new ();
  nmb_validate_override_register_by_type (G_TYPE_OBJECT, by_type);
  g_object_unref (by_type);
  return 3;
}
