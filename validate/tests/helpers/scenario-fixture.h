// What the action and scenario tests share: the library brought up around each case, a
// temporary folder for scenario files, and action types whose executions are recorded.
#pragma once

#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/scenario/action-private.h>
#include <nmb/validate/scenario/scenario-private.h>
#include <nmb/validate/validate.h>

#include <string>
#include <vector>

#include "helpers/test-reporter.h"
#include "helpers/validate-fixture.h"

namespace test {

// Types of the tests: each execution appends "<type>:<name field as resolved, or ''>" here.
inline std::vector<std::string> &executions ()
{
  // As a static inside an inline function, this is one list for the whole program, so it outlives
  // a test case and SetUp() has to clear it.
  static std::vector<std::string> list;
  return list;
}

// The text of the action's structure field, or "" when absent.
inline std::string field_text (NmbValidateAction *action, const char *field)
{
  const GValue *value = nmb_structure_get_value (action->structure, field);
  if (!value)
    return "";
  if (G_VALUE_HOLDS_STRING (value))
    return g_value_get_string (value);
  gchar *text = nmb_value_serialize (value);
  std::string out = text ? text : "";
  g_free (text);
  return out;
}

// A type "rec" with the name "a" adds "rec:a", and without a name "rec:". It always reports
// success, whatever the action holds.
inline NmbValidateActionReturn record_execution (NmbValidateScenario *, NmbValidateAction *action)
{
  executions ().push_back (std::string (action->type) + ":" + field_text (action, "name"));
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// A text that does not parse fails the test but does not stop it, so the caller still gets NULL.
inline NmbStructure *structure (const char *text)
{
  NmbStructure *s = nmb_structure_new_from_string (text);
  EXPECT_NE (s, nullptr) << text;
  return s;
}

} // namespace test

// Scenarios made by from_name() and pipelines made by pipeline() are remembered here and released
// in TearDown(), so a test must not drop those references itself.
class ScenarioFixture : public ValidateFixture {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }

  // "issue: message" of every report the scenario raised.
  static std::vector<std::string> issues (NmbValidateScenario *s)
  {
    // The strings are copied out before the list and its report references are released.
    std::vector<std::string> out;
    GList *reports = nmb_validate_reporter_get_reports (NMB_VALIDATE_REPORTER (s));
    for (GList *l = reports; l; l = l->next) {
      auto *r = static_cast<NmbValidateReport *> (l->data);
      out.push_back (std::string (g_quark_to_string (nmb_validate_issue_get_id (r->issue))) + ": " +
                     (r->message ? r->message : ""));
    }
    g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
    return out;
  }

  void SetUp () override
  {
    ValidateFixture::SetUp ();
    test::executions ().clear ();
    dir = test::make_temp_dir ();
    g_unsetenv ("NMB_VALIDATE_SCENARIOS_PATH");
  }

  // The order matters: first no source may fire, then the scenarios go, then what is pending in
  // the main context runs, and only then are the pipelines stopped and released.
  void TearDown () override
  {
    // Sources still attached would run this scenario in the next case.
    for (NmbValidateScenario *s : scenarios) {
      if (s->priv->execute_actions_source_id)
        g_source_remove (s->priv->execute_actions_source_id);
      // The id is stale once its source is removed, so it must not stay behind for a second
      // removal.
      s->priv->execute_actions_source_id = 0;
    }
    for (NmbValidateScenario *s : scenarios)
      g_object_unref (s);
    // FALSE keeps the call from blocking: the loop ends as soon as nothing is ready to run.
    while (g_main_context_iteration (nullptr, FALSE)) {
    }
    scenarios.clear ();
    for (NmbElement *p : pipelines) {
      nmb_element_set_state (p, NMB_STATE_NULL);
      nmb_object_unref (p);
    }
    pipelines.clear ();
    test::remove_tree (dir);
    g_unsetenv ("NMB_VALIDATE_SCENARIOS_PATH");
    ValidateFixture::TearDown ();
  }

  // The name may contain folders: "sub/a.scenario" creates "sub" under the temporary folder first.
  // Returns the full path.
  std::string write (const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    gchar *folder = g_path_get_dirname (path.c_str ());
    g_mkdir_with_parents (folder, 0755);
    g_free (folder);
    test::write_file (path, content);
    return path;
  }

  NmbElement *pipeline (const char *name = "pipe")
  {
    NmbElement *p = nmb_pipeline_new (name);
    // The list takes a reference of its own before the one below is given back, so the returned
    // pointer is borrowed and stays valid until TearDown().
    pipelines.push_back (NMB_ELEMENT (nmb_object_ref (p)));
    nmb_object_unref (p);
    return p;
  }

  // A scenario on a fresh pipeline from scenario text; NULL when it does not apply.
  NmbValidateScenario *from_text (const std::string &text, const char *pipeline_name = "pipe")
  {
    // The file name is fixed, so a second call in the same case overwrites the first text.
    std::string path = write ("inline.scenario", text);
    return from_name (path.c_str (), pipeline_name);
  }

  NmbValidateScenario *from_name (const char *names, const char *pipeline_name = "pipe")
  {
    // Each call makes a new pipeline, which is kept for TearDown() even when no scenario results.
    NmbValidateScenario *s = nmb_validate_scenario_factory_create (runner, pipeline (pipeline_name), names);
    if (s)
      scenarios.push_back (s);
    return s;
  }

  // Executions of the type show up in test::executions() under the given name.
  static NmbValidateActionType *register_recording (const char *name,
                                                    NmbValidateActionTypeFlags flags = NMB_VALIDATE_ACTION_TYPE_NONE,
                                                    NmbValidateActionParameter *parameters = nullptr)
  {
    return nmb_validate_register_action_type (name, "test", test::record_execution, parameters, "Records its execution",
                                              flags);
  }

  // Copies the pointers in list order without taking references, so they are good only while the
  // scenario keeps its actions.
  static std::vector<NmbValidateAction *> actions_of (NmbValidateScenario *s)
  {
    std::vector<NmbValidateAction *> v;
    for (GList *l = s->priv->actions; l; l = l->next)
      v.push_back (static_cast<NmbValidateAction *> (l->data));
    return v;
  }

  // Empty when the temporary folder could not be made.
  std::string dir;
  std::vector<NmbValidateScenario *> scenarios;
  std::vector<NmbElement *> pipelines;
};
