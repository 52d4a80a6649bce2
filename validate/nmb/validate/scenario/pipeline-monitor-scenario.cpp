/*
 * Turns one of several sources into a scenario and hangs it on the pipeline's bin monitor. The
 * sources are tried in a fixed order and the first that applies ends the search: the forced
 * arguments, then the test file's hand-over, then the environment variable, whose value is first
 * filtered by pipeline name. The paths meet in store_scenario, which keeps one scenario per
 * monitor, so when several are created in a row the last successful one stays.
 */
#include "nmb/validate/scenario/pipeline-monitor-scenario.h"

#include <nmb/structure.h>

#include <string>

#include "nmb/validate/base/private.h"
#include "nmb/validate/base/test-file-hooks.h"
#include "nmb/validate/scenario.h"

namespace nmb::validate {

namespace {

/* The calls into the scenario code: a scenario by name(s) separated by ":", and one from the
 * structures of a file (taken over). */
NmbValidateScenario *scenario_from_names (NmbValidateRunner *runner, NmbPipeline *pipeline, const gchar *names)
{
  return nmb_validate_scenario_factory_create (runner, NMB_ELEMENT (pipeline), names);
}

NmbValidateScenario *scenario_from_structs (NmbValidateRunner *runner, NmbPipeline *pipeline, GList *structs,
                                            const gchar *name)
{
  return nmb_validate_scenario_from_structs (runner, NMB_ELEMENT (pipeline), structs, name);
}

/* The test file's hand-over of its scenario. */
bool test_file_scenario (GList **structs, gchar **name, gchar **file_name)
{
  const nmb::validate::TestFileHooks *test_file = nmb::validate::test_file_hooks ();
  if (!test_file) {
    *structs = nullptr;
    *name = nullptr;
    *file_name = nullptr;
    return false;
  }
  return test_file->scenario (structs, name, file_name);
}

// Takes over the caller's reference to the scenario. A NULL scenario, from a creation that failed,
// leaves the stored one in place. The new pointer is stored before the old reference is dropped,
// so the monitor's field does not point at a released scenario meanwhile.
void store_scenario (NmbValidatePipelineMonitor *monitor, NmbValidateScenario *scenario)
{
  if (!scenario)
    return;
  auto *bin_monitor = NMB_VALIDATE_BIN_MONITOR (monitor);
  NmbValidateScenario *previous = bin_monitor->scenario;
  bin_monitor->scenario = scenario;
  if (previous)
    g_object_unref (previous);
}

void create_from_environment (NmbValidatePipelineMonitor *monitor, NmbValidateRunner *runner, const gchar *value)
{
  ObjectPtr<NmbPipeline> pipeline (nmb_validate_monitor_get_pipeline (NMB_VALIDATE_MONITOR (monitor)));
  if (!pipeline) {
    NMB_CAT_INFO_OBJECT (nmb_validate_debug, monitor,
                         "Not creating scenario as monitor already does not have a target.");
    return;
  }
  for (const std::string &names : scenario_names_for_pipeline (value, NMB_OBJECT_NAME (pipeline.get ())))
    store_scenario (monitor, scenario_from_names (runner, pipeline.get (), names.c_str ()));
}

} // namespace

// For a pipeline "play0", the value "a->play*;b;c->x*;d" gives "a" and "b": the first pattern
// matches, the second entry has none, and "c->x*" fails and ends the loop before "d" is looked at.
// Entries with empty names, as in ";;" or "->play*", add nothing.
std::vector<std::string> scenario_names_for_pipeline (std::string_view value, const gchar *pipeline_name)
{
  std::vector<std::string> result;
  while (!value.empty ()) {
    std::string_view entry = value.substr (0, value.find (';'));
    value = entry.size () < value.size () ? value.substr (entry.size () + 1) : std::string_view ();
    std::string_view names = entry;
    if (auto arrow = entry.find ("->"); arrow != std::string_view::npos) {
      names = entry.substr (0, arrow);
      std::string pattern (entry.substr (arrow + 2));
      if (!g_pattern_match_simple (pattern.c_str (), pipeline_name ? pipeline_name : "")) {
        NMB_CAT_INFO (nmb_validate_debug, "Not attaching to pipeline %s as not matching pattern %s", pipeline_name,
                      pattern.c_str ());
        break;
      }
    }
    if (!names.empty ())
      result.emplace_back (names);
  }
  return result;
}

void pipeline_monitor_create_scenarios (NmbValidatePipelineMonitor *monitor, gboolean *print_position_enabled,
                                        const gchar *name, GList *structs, gboolean force)
{
  ObjectPtr<NmbValidateRunner> runner (nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (monitor)));
  ObjectPtr<NmbPipeline> pipeline (nmb_validate_monitor_get_pipeline (NMB_VALIDATE_MONITOR (monitor)));

  // A forced call does not fall through to the test file or the environment: with neither
  // structures nor a name it creates nothing. Structures win over the name, which then only labels
  // them.
  if (force) {
    *print_position_enabled = FALSE;
    if (structs)
      store_scenario (monitor, scenario_from_structs (runner.get (), pipeline.get (), structs, name));
    else if (name)
      store_scenario (monitor, scenario_from_names (runner.get (), pipeline.get (), name));
    return;
  }
  // Without force a given list has no use; it was taken over all the same.
  g_list_free_full (structs, reinterpret_cast<GDestroyNotify> (nmb_structure_free));

  GList *file_structs = nullptr;
  gchar *file_scenario_name = nullptr, *file_name = nullptr;
  if (test_file_scenario (&file_structs, &file_scenario_name, &file_name)) {
    // The guards free both strings on return, so they have to outlive the creation calls below,
    // which still read them.
    GCharPtr owned_name (file_scenario_name), owned_file (file_name);
    *print_position_enabled = TRUE;
    if (file_scenario_name)
      store_scenario (monitor, scenario_from_names (runner.get (), pipeline.get (), file_scenario_name));
    else
      store_scenario (monitor, scenario_from_structs (runner.get (), pipeline.get (), file_structs, file_name));
    return;
  }

  if (const gchar *value = g_getenv ("NMB_VALIDATE_SCENARIO"))
    create_from_environment (monitor, runner.get (), value);
}

} // namespace nmb::validate
