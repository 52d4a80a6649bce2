// What the tests of the built-in actions share: scenarios on launched stand-in pipelines, a main
// loop run until a condition holds (bounded), and the reports a scenario raised.
#pragma once

#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/report.h>
#include <nmb/validate/reporter.h>

#include <functional>
#include <string>
#include <vector>

#include "helpers/scenario-fixture.h"

class ActionsFixture : public ScenarioFixture {
protected:
  // A scenario of @text on the pipeline of @description (named "played"); NULL when either fails.
  // With @play_first the pipeline is PLAYING before the scenario starts, so its first action
  // meets a playing pipeline.
  NmbValidateScenario *on_launch (const char *description, const std::string &text, bool play_first = false)
  {
    GError *error = nullptr;
    NmbElement *launched = nmb_parse_launch (description, &error);
    EXPECT_NE (launched, nullptr) << (error ? error->message : "");
    g_clear_error (&error);
    if (!launched)
      return nullptr;
    nmb_object_set_name (NMB_OBJECT_CAST (launched), "played");
    pipelines.push_back (NMB_ELEMENT (nmb_object_ref_sink (launched)));
    if (play_first) {
      nmb_element_set_state (launched, NMB_STATE_PLAYING);
      NmbState state = NMB_STATE_VOID_PENDING;
      nmb_element_get_state (launched, &state, nullptr, 5 * NMB_SECOND);
      EXPECT_EQ (state, NMB_STATE_PLAYING);
    }
    // The scenario drives no state change of its own: its actions start at once.
    std::string path = write ("played.scenario", "meta, handles-states=true\n" + text);
    ::testing::internal::CaptureStdout ();
    NmbValidateScenario *s = nmb_validate_scenario_factory_create (runner, launched, path.c_str ());
    ::testing::internal::GetCapturedStdout ();
    if (s) {
      scenarios.push_back (s);
      g_signal_connect (s, "action-done", G_CALLBACK (+[] (NmbValidateScenario *, NmbValidateAction *a, gpointer self) {
                          static_cast<ActionsFixture *> (self)->on_action_done (a);
                        }),
                        this);
    }
    return s;
  }

  // The result of the last finished action that was not recorded by a test type, and its
  // "target-element-klass".
  void on_action_done (NmbValidateAction *action)
  {
    if (g_str_equal (action->type, "record") || g_str_equal (action->type, "stop"))
      return;
    head_state_seen = action->priv->state;
    const gchar *klass = nmb_structure_get_string (action->structure, "target-element-klass");
    last_klass = klass ? klass : "";
  }

  // Brings the launched pipeline to PAUSED, waiting for it (bounded).
  void pause_now ()
  {
    ::testing::internal::CaptureStdout ();
    nmb_element_set_state (launched (), NMB_STATE_PAUSED);
    nmb_element_get_state (launched (), nullptr, nullptr, 5 * NMB_SECOND);
    ::testing::internal::GetCapturedStdout ();
  }

  NmbValidateActionReturn head_state_seen = NMB_VALIDATE_EXECUTE_ACTION_NONE;
  std::string last_klass;

  NmbElement *launched () { return pipelines.back (); }

  NmbElement *element (const char *name)
  {
    return nmb_bin_get_by_name (NMB_BIN (launched ()), name); // new reference
  }

  // Iterates the default main context until @done holds or @seconds pass; the scenario's
  // printing is swallowed.
  static bool run_until (const std::function<bool ()> &done, guint seconds = 10)
  {
    bool expired = false;
    guint guard = g_timeout_add_seconds (
        seconds,
        [] (gpointer flag) -> gboolean {
          *static_cast<bool *> (flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired);
    ::testing::internal::CaptureStdout ();
    while (!done () && !expired)
      g_main_context_iteration (nullptr, TRUE);
    ::testing::internal::GetCapturedStdout ();
    if (!expired)
      g_source_remove (guard);
    return done ();
  }

  // Runs what is ready without blocking.
  static void drain ()
  {
    ::testing::internal::CaptureStdout ();
    for (int i = 0; i < 100 && g_main_context_iteration (nullptr, FALSE); ++i) {
    }
    ::testing::internal::GetCapturedStdout ();
  }

  static bool reported (NmbValidateScenario *s, const std::string &text)
  {
    for (const std::string &issue : issues (s))
      if (issue.find (text) != std::string::npos)
        return true;
    return false;
  }

  static bool executed (const std::string &entry)
  {
    for (const std::string &e : test::executions ())
      if (e == entry)
        return true;
    return false;
  }

  // The first action of the scenario still queued.
  static NmbValidateAction *head (NmbValidateScenario *s)
  {
    return s->priv->actions ? static_cast<NmbValidateAction *> (s->priv->actions->data) : nullptr;
  }

  // Runs the head action's execute function through the engine's own entry point, as the
  // scheduling step would, with its printing swallowed.
  static NmbValidateActionReturn execute_head (NmbValidateScenario *s)
  {
    NmbValidateAction *action = head (s);
    EXPECT_NE (action, nullptr);
    if (!action)
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
    NmbValidateActionType *type = nmb::validate::find_action_type (action->type);
    ::testing::internal::CaptureStdout ();
    NmbValidateActionReturn result = nmb_validate_execute_action (type, action);
    ::testing::internal::GetCapturedStdout ();
    action->priv->state = result;
    return result;
  }
};
