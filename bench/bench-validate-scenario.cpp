// Costs of scenarios as they grow: loading a scenario file of N action lines, and running N
// actions that each finish at once. Both are meant to grow in proportion to N; the complexity
// line of each benchmark shows the fit. Run it from a Release build.
#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <nmb/nmb.h>
#include <nmb/validate/scenario/scenario-private.h>
#include <nmb/validate/validate.h>

#include <fstream>
#include <string>

namespace {

NmbValidateActionReturn execute_noop (NmbValidateScenario *, NmbValidateAction *)
{
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// The library, a runner and an action type that does nothing, for the whole program; the
// scenario's printing goes nowhere so that the figures are the engine's own.
NmbValidateRunner *runner ()
{
  static NmbValidateRunner *instance = [] {
    g_setenv ("NMB_VALIDATE_FILE", "/dev/null", TRUE);
    g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
    nmb_init (nullptr, nullptr);
    nmb_validate_init ();
    nmb_validate_register_action_type ("bench-noop", "bench", execute_noop, nullptr, "Does nothing",
                                       NMB_VALIDATE_ACTION_TYPE_NONE);
    return nmb_validate_runner_new ();
  }();
  return instance;
}

// A scenario file of @lines action lines in a temporary folder, removed with the object.
class ScenarioFile {
public:
  explicit ScenarioFile (int lines)
  {
    dir_ = g_dir_make_tmp ("nmbvalidate-bench-XXXXXX", nullptr);
    path_ = std::string (dir_) + "/long.scenario";
    std::ofstream out (path_);
    out << "meta, handles-states=true\n";
    for (int i = 0; i < lines; ++i)
      out << "bench-noop, index=" << i << "\n";
  }
  ~ScenarioFile ()
  {
    g_unlink (path_.c_str ());
    g_rmdir (dir_);
    g_free (dir_);
  }
  ScenarioFile (const ScenarioFile &) = delete;
  ScenarioFile &operator= (const ScenarioFile &) = delete;
  const char *path () const { return path_.c_str (); }

private:
  gchar *dir_;
  std::string path_;
};

void drop (NmbValidateScenario *scenario)
{
  // The execution source holds a reference of its own.
  if (scenario->priv->execute_actions_source_id)
    g_source_remove (scenario->priv->execute_actions_source_id);
  scenario->priv->execute_actions_source_id = 0;
  g_object_unref (scenario);
}

void BM_LoadScenario (benchmark::State &state)
{
  const ScenarioFile file (static_cast<int> (state.range (0)));
  NmbElement *pipeline = nmb_pipeline_new ("pipe");
  for (auto _ : state) {
    NmbValidateScenario *scenario = nmb_validate_scenario_factory_create (runner (), pipeline, file.path ());
    if (!scenario) {
      state.SkipWithError ("the scenario did not load");
      break;
    }
    state.PauseTiming ();
    drop (scenario);
    state.ResumeTiming ();
  }
  nmb_object_unref (pipeline);
  state.SetComplexityN (state.range (0));
}
BENCHMARK (BM_LoadScenario)
    ->RangeMultiplier (10)
    ->Range (1000, 100000)
    ->Complexity (benchmark::oN)
    ->Unit (benchmark::kMillisecond);

void BM_RunSynchronousActions (benchmark::State &state)
{
  const ScenarioFile file (static_cast<int> (state.range (0)));
  NmbElement *pipeline = nmb_pipeline_new ("pipe");
  for (auto _ : state) {
    state.PauseTiming ();
    NmbValidateScenario *scenario = nmb_validate_scenario_factory_create (runner (), pipeline, file.path ());
    if (!scenario) {
      state.SkipWithError ("the scenario did not load");
      break;
    }
    bool done = false;
    g_signal_connect (scenario, "done",
                      G_CALLBACK (+[] (NmbValidateScenario *, gpointer flag) { *static_cast<bool *> (flag) = true; }),
                      &done);
    state.ResumeTiming ();
    // The first step waits for the execution source; every later action follows at once.
    while (!done)
      g_main_context_iteration (nullptr, TRUE);
    state.PauseTiming ();
    drop (scenario);
    state.ResumeTiming ();
  }
  nmb_object_unref (pipeline);
  state.SetComplexityN (state.range (0));
}
BENCHMARK (BM_RunSynchronousActions)
    ->RangeMultiplier (10)
    ->Range (1000, 100000)
    ->Complexity (benchmark::oN)
    ->Unit (benchmark::kMillisecond);

} // namespace
