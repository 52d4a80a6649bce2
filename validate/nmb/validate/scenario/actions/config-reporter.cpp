/*
 * Holds one process-wide GObject that implements the reporter interface and passes its stored
 * reports on to a runner. config_reporter() makes the object on demand, and both the reset and the
 * hand-over go through it. A new initialisation calls config_reporter_reset() before its actions
 * report; config_actions_set_runner() follows once there is a runner, as a reset after it would
 * detach that runner again.
 */
#include "nmb/validate/scenario/actions/config-reporter.h"

#include <nmb/mutex-guard.h>

#include "nmb/validate/builtin-actions.h"
#include "nmb/validate/runner.h"

/* A reporter of its own: what the configuration actions report is kept until the run's runner
 * exists, then handed to it, so that a failed configuration action counts in the run's result. */
struct NmbValidateConfigReporter {
  GObject parent;
};

struct NmbValidateConfigReporterClass {
  GObjectClass parent_class;
};

namespace {

// GObject property ids start at 1, so PROP_0 only fills the reserved zero.
enum { PROP_0, PROP_RUNNER };

// Overrides no interface method, so the interface's defaults apply.
void config_reporter_iface_init (NmbValidateReporterInterface *) {}

GMutex reporter_lock;
// Guarded by reporter_lock while being created. It is not released here: a reset empties the
// object and keeps it, so pointers already returned stay valid.
NmbValidateReporter *the_reporter = nullptr;

} // namespace

G_DEFINE_TYPE_WITH_CODE (NmbValidateConfigReporter, nmb_validate_config_reporter, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (NMB_TYPE_VALIDATE_REPORTER, config_reporter_iface_init))

static void nmb_validate_config_reporter_set_property (GObject *object, guint prop_id, const GValue *value,
                                                       GParamSpec *pspec)
{
  if (prop_id == PROP_RUNNER)
    nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (object),
                                      static_cast<NmbValidateRunner *> (g_value_get_object (value)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void nmb_validate_config_reporter_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  // The value takes over the getter's reference without adding one, so no unref follows.
  if (prop_id == PROP_RUNNER)
    g_value_take_object (value, nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (object)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void nmb_validate_config_reporter_class_init (NmbValidateConfigReporterClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = nmb_validate_config_reporter_set_property;
  object_class->get_property = nmb_validate_config_reporter_get_property;
  // The interface declares this property; the override ties it to PROP_RUNNER, which both
  // accessors test.
  g_object_class_override_property (object_class, PROP_RUNNER, "validate-runner");
}

static void nmb_validate_config_reporter_init (NmbValidateConfigReporter *self)
{
  nmb_validate_reporter_set_name (NMB_VALIDATE_REPORTER (self), g_strdup ("configuration"));
}

namespace nmb::validate {

NmbValidateReporter *config_reporter ()
{
  // Covers the check and the creation together, or two first callers could each make a reporter.
  nmb::ScopedLock lock (&reporter_lock);
  if (!the_reporter)
    the_reporter = NMB_VALIDATE_REPORTER (g_object_new (nmb_validate_config_reporter_get_type (), nullptr));
  return the_reporter;
}

void config_reporter_reset ()
{
  NmbValidateReporter *reporter = config_reporter ();
  // Without this, reports of an earlier initialisation would be handed to the next runner.
  nmb_validate_reporter_purge_reports (reporter);
  nmb_validate_reporter_set_runner (reporter, nullptr);
}

} // namespace nmb::validate

void nmb::validate::config_actions_set_runner (NmbValidateRunner *runner)
{
  NmbValidateReporter *reporter = nmb::validate::config_reporter ();
  nmb_validate_reporter_set_runner (reporter, runner);
  // NULL only detaches the reporter; there is nobody to hand reports to.
  if (!runner)
    return;
  GList *reports = nmb_validate_reporter_get_reports (reporter);
  for (GList *l = reports; l; l = l->next)
    nmb_validate_runner_add_report (runner, static_cast<NmbValidateReport *> (l->data));
  // Frees the list and drops the reference held through each element, after the runner has been
  // given them all.
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
}
