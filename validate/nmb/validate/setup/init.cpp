/*
 * Starts and shuts down the validation library, and keeps the one runner that is waiting to be
 * picked up. Start-up installs the callback tables, brings up reports, scenarios, checks and
 * plugins, and ends by creating a runner if none is waiting. The runner is stored with a flag
 * telling whether a reference is held here: taking the runner passes that reference on, and
 * shutdown drops it if it was not taken.
 */
#include "nmb/validate/init.h"

#include <nmb/mutex-guard.h>
#include <nmb/utils.h>

#include <clocale>

#include "nmb/validate/config.h"
#include "nmb/validate/extra-checks.h"
#include "nmb/validate/flow/validate-flow.h"
#include "nmb/validate/mockdecryptor.h"
#include "nmb/validate/monitor-factory.h"
#include "nmb/validate/output.h"
#include "nmb/validate/override-registry.h"
#include "nmb/validate/plugins.h"
#include "nmb/validate/action-type.h"
#include "nmb/validate/builtin-actions.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/base/runner-hooks.h"
#include "nmb/validate/monitor/monitor-hooks.h"
#include "nmb/validate/scenario/pipeline-monitor-scenario.h"
#include "nmb/validate/test-file.h"
#include "nmb/validate/base/output-private.h"

namespace {

// Recursive: a runner constructed during initialisation initialises through the same lock.
GRecMutex init_lock;
bool initialized = false;
NmbClockTime start_time = 0;

// Guarded by init_lock.
NmbValidateRunner *waiting_runner = nullptr;
// False means the pointer is only borrowed: it may be forgotten, but not unreferenced here.
bool waiting_runner_owned = false;

gpointer monitor_pipeline (NmbPipeline *pipeline, NmbValidateRunner *runner)
{
  return nmb_validate_monitor_factory_create (NMB_OBJECT (pipeline), runner, nullptr);
}

void register_elements ()
{
  nmb::validate::mockdecryptor_register ();
}

GList *library_config ()
{
  return nmb_validate_plugin_get_config (nullptr);
}

GList *all_config ()
{
  return nmb_validate_get_config (nullptr);
}

GList *overrides ()
{
  return nmb_validate_override_registry_get_override_list (nmb_validate_override_registry_get ());
}

// Registered by address, so it has to stay in place for the whole process.
constexpr nmb::validate::RunnerHooks kRunnerHooks{monitor_pipeline, register_elements, library_config, all_config,
                                                  overrides};

} // namespace

namespace nmb::validate {
// Reads zero until nmb_validate_init has taken its timestamp; shutdown does not reset it.
NmbClockTime library_start_time ()
{
  return start_time;
}
} // namespace nmb::validate

extern "C" {

void nmb_validate_init_debug (void)
{
  nmb::validate::ensure_debug_categories ();
}

gboolean nmb_validate_is_initialized (void)
{
  nmb::ScopedLock lock (&init_lock);
  gboolean result = initialized;
  return result;
}

void nmb_validate_init (void)
{
  nmb::ScopedLock lock (&init_lock);
  if (initialized) {
    return;
  }
  nmb::validate::ensure_debug_categories ();
  nmb::validate::set_runner_hooks (&kRunnerHooks);
  nmb::validate::set_pipeline_scenario_hook (nmb::validate::pipeline_monitor_create_scenarios);
  start_time = nmb_util_get_timestamp ();
  g_quark_from_static_string ("validate-monitor");
  // Numbers are written and read with a decimal point whatever the user's locale.
  setlocale (LC_NUMERIC, "C");

  nmb_validate_report_init ();
  nmb::validate::init_scenarios ();
  // Set before the remaining steps because creating a runner below re-enters this function on the
  // same thread. The nested call must return at the check above, or it would start the whole
  // sequence again. Other threads wait on the lock meanwhile.
  initialized = true;
  nmb_validate_extra_checks_init ();
  nmb_validate_flow_init ();
  nmb_validate_init_plugins ();
  // Last: overrides may change the level of any issue, the ones registered just above included.
  nmb_validate_override_registry_preload ();

  // A runner already registered through set_waiting_runner is kept; otherwise the one made here is
  // owned until it is taken or shutdown drops it.
  if (!waiting_runner) {
    auto *runner = static_cast<NmbValidateRunner *> (g_object_new (NMB_TYPE_VALIDATE_RUNNER, nullptr));
    nmb::validate::runner_mark_user_created (runner);
    waiting_runner = runner;
    waiting_runner_owned = true;
  }
  nmb::validate::config_actions_set_runner (waiting_runner);
}

void nmb_validate_deinit (void)
{
  nmb::validate::config_deinit ();

  NmbValidateRunner *unclaimed;
  {
    nmb::ScopedLock lock (&init_lock);
    // A borrowed runner is merely forgotten. Both fields are cleared under the lock, and the unref
    // follows once it is released.
    unclaimed = waiting_runner_owned ? waiting_runner : nullptr;
    waiting_runner = nullptr;
    waiting_runner_owned = false;
  }
  if (unclaimed)
    g_object_unref (unclaimed);

  nmb::validate::test_file_deinit ();
  nmb_validate_scenario_deinit ();
  nmb::validate::flow_deinit ();
  nmb::validate::plugins_deinit ();

  {
    nmb::ScopedLock lock (&init_lock);
    nmb::validate::override_registry_deinit ();
    // From here on nmb_validate_init would run its full sequence again.
    initialized = false;
  }
  nmb::validate::report_deinit ();
}

} // extern "C"

void nmb::validate::set_waiting_runner (NmbValidateRunner *runner, gboolean owned)
{
  nmb::ScopedLock lock (&init_lock);
  waiting_runner = runner;
  waiting_runner_owned = owned;
}

// Does nothing unless the given runner is the waiting one, so a newer registration survives. No
// reference is dropped.
void nmb::validate::clear_waiting_runner (NmbValidateRunner *runner)
{
  nmb::ScopedLock lock (&init_lock);
  if (waiting_runner == runner) {
    waiting_runner = nullptr;
    waiting_runner_owned = false;
  }
}

// Moves the held reference to the caller, so a second call yields NULL. A borrowed runner also
// gives NULL and stays registered.
NmbValidateRunner *nmb::validate::take_waiting_runner (void)
{
  nmb::ScopedLock lock (&init_lock);
  NmbValidateRunner *runner = waiting_runner_owned ? waiting_runner : nullptr;
  if (runner) {
    waiting_runner = nullptr;
    waiting_runner_owned = false;
  }
  return runner;
}
