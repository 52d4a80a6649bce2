/*
 * Tests how a validate scenario runs its actions: in order, repeated, expanded, asynchronous,
 * failing, timed on a playing pipeline, or sent to a sub-pipeline. The execute functions append a
 * tagged name to the shared list of test::executions () and return the result kind under test; the
 * fixture registers them as action types. A typical test builds a scenario from text, connects
 * watch () and turns the default main context with run_until () until a counter or that list shows
 * progress. Signals are connected before the loop turns, or early emissions would be missed.
 * Standard output is captured in separate stretches, because googletest allows one capture at a
 * time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nmb/validate/bin-monitor.h>
#include <nmb/validate/pipeline-monitor.h>

#include "helpers/scenario-fixture.h"

namespace {

using ::testing::HasSubstr;

// Actions of these tests finish as their type says.
NmbValidateActionReturn execute_async (NmbValidateScenario *, NmbValidateAction *action)
{
  test::executions ().push_back (std::string ("async:") + test::field_text (action, "name"));
  // The action stays unfinished until nmb_validate_action_set_done () is called on it, which the
  // test does itself.
  return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
}

// Also needs a later nmb_validate_action_set_done (), but the following action may start before
// that.
NmbValidateActionReturn execute_non_blocking (NmbValidateScenario *, NmbValidateAction *action)
{
  test::executions ().push_back (std::string ("background:") + test::field_text (action, "name"));
  return NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING;
}

// Reports no issue itself, so the execution error a test finds comes from the scenario's handling
// of this return value.
NmbValidateActionReturn execute_failing (NmbValidateScenario *, NmbValidateAction *action)
{
  test::executions ().push_back (std::string ("fail:") + test::field_text (action, "name"));
  return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
}

// Written by execute_note_position () and read by the pipeline tests once the loop has stopped. It
// is a global because an execute function gets no pointer to the fixture.
NmbClockTime position_at_execution = NMB_CLOCK_TIME_NONE;

// Notes where playback stands at the moment the action runs. Without a pipeline, or when the
// position query fails, position_at_execution keeps its former value and the action still
// succeeds.
NmbValidateActionReturn execute_note_position (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  test::executions ().push_back (std::string ("timed:") + test::field_text (action, "name"));
  NmbElement *pipeline = nmb_validate_scenario_get_pipeline (scenario);
  gint64 position = -1;
  if (pipeline && nmb_element_query_position (pipeline, NMB_FORMAT_TIME, &position))
    position_at_execution = static_cast<NmbClockTime> (position);
  // The getter hands over a reference, which must be given back on each run.
  if (pipeline)
    nmb_object_unref (pipeline);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// Adds the action types above to the scenario fixture and collects what the signals tell.
// Googletest builds a new fixture object for each test, so done_count, finished and output start
// out empty without a reset.
class ScenarioExecution : public ScenarioFixture {
protected:
  void SetUp () override
  {
    ScenarioFixture::SetUp ();
    register_recording ("record");
    // The flag given at registration matches what the execute function returns; keep the two in
    // step when adding a type.
    nmb_validate_register_action_type ("wait-for-test", "test", execute_async, nullptr, "Async",
                                       NMB_VALIDATE_ACTION_TYPE_ASYNC);
    nmb_validate_register_action_type ("background", "test", execute_non_blocking, nullptr, "Non-blocking",
                                       NMB_VALIDATE_ACTION_TYPE_NON_BLOCKING);
    nmb_validate_register_action_type ("fail", "test", execute_failing, nullptr, "Fails",
                                       NMB_VALIDATE_ACTION_TYPE_NONE);
    nmb_validate_register_action_type ("timed", "test", execute_note_position, nullptr, "Notes the position",
                                       NMB_VALIDATE_ACTION_TYPE_NONE);
    // This variable outlives a test, so a position noted by an earlier one could otherwise satisfy
    // the checks of the next.
    position_at_execution = NMB_CLOCK_TIME_NONE;
  }

  // Runs the default main context until @done holds or @seconds passed; answers @done().
  static bool run_until (const std::function<bool ()> &done, guint seconds = 10)
  {
    // The timeout source holds the address of this local, so the source must be gone before the
    // function returns.
    bool expired = false;
    guint guard = g_timeout_add_seconds (
        seconds,
        [] (gpointer flag) -> gboolean {
          *static_cast<bool *> (flag) = true;
          // Removes the source by itself, which is why the clean-up below skips it after expiry.
          return G_SOURCE_REMOVE;
        },
        &expired);
    // The condition is tested before the first turn, so one that already holds runs no source at
    // all. A blocking turn sleeps until something is dispatched; the guard makes sure that this
    // happens even when the scenario has gone quiet.
    while (!done () && !expired)
      g_main_context_iteration (nullptr, TRUE);
    // After expiry the id is no longer valid, and GLib would complain about removing it again.
    if (!expired)
      g_source_remove (guard);
    // Asks again instead of answering !expired, since the condition may come true in the same turn
    // as the timeout. The predicate is called many times and should have no side effects.
    return done ();
  }

  // The foreach type, expanding itself when prepared.
  static void register_foreach ()
  {
    // The entry with a null name ends the array.
    NmbValidateActionParameter params[] = {
        {"actions", "Sub-actions", TRUE, "array of structures", nullptr, nullptr, nullptr, {}},
        {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}},
    };
    // There is no execute function: the prepare hook, set on the type that registration returns,
    // does the work by putting the sub-actions in place.
    nmb_validate_register_action_type ("foreach", "core", nullptr, params, "Iterates", NMB_VALIDATE_ACTION_TYPE_NONE)
        ->prepare = nmb_validate_foreach_prepare;
  }

  // Counts "done" and "action-done" emissions of @s.
  void watch (NmbValidateScenario *s)
  {
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast. The fixture travels as user data, so it has to stay alive as long as the scenario
    // can emit.
    g_signal_connect (s, "done", G_CALLBACK (+[] (NmbValidateScenario *, gpointer self) {
                        ++static_cast<ScenarioExecution *> (self)->done_count;
                      }),
                      this);
    g_signal_connect (s, "action-done", G_CALLBACK (+[] (NmbValidateScenario *, NmbValidateAction *a, gpointer self) {
                        // The name is copied into a std::string, so the list stays valid after the
                        // action is released.
                        static_cast<ScenarioExecution *> (self)->finished.push_back (a->name);
                      }),
                      this);
  }

  // What @s reported, as "<issue id>: <message>".
  static std::vector<std::string> issues (NmbValidateScenario *s)
  {
    std::vector<std::string> out;
    // The list and the reference on each report belong to the caller; both are released below,
    // after the texts have been copied.
    GList *reports = nmb_validate_reporter_get_reports (NMB_VALIDATE_REPORTER (s));
    for (GList *l = reports; l; l = l->next) {
      auto *r = static_cast<NmbValidateReport *> (l->data);
      const std::string id = g_quark_to_string (nmb_validate_issue_get_id (r->issue));
      // A report without a message gives the id, a colon and a space, rather than building a
      // string from null.
      out.push_back (id + ": " + (r->message ? r->message : ""));
      // Later reports of the same issue are kept with the first.
      for (GList *rl = r->repeated_reports; rl; rl = rl->next) {
        auto *repeated = static_cast<NmbValidateReport *> (rl->data);
        out.push_back (id + ": " + (repeated->message ? repeated->message : ""));
      }
    }
    g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
    return out;
  }

  // Builds a scenario from text while keeping what the parsing prints in output. Don't call it
  // inside another capture: googletest aborts when a second one is opened.
  NmbValidateScenario *quiet_from_text (const std::string &text, const char *pipeline_name = "pipe")
  {
    ::testing::internal::CaptureStdout ();
    NmbValidateScenario *s = from_text (text, pipeline_name);
    output += ::testing::internal::GetCapturedStdout ();
    return s;
  }

  int done_count = 0;
  std::vector<std::string> finished;
  std::string output;
};

TEST_F (ScenarioExecution, ActionsRunInOrderAndTheScenarioIsDone)
{
  NmbValidateScenario *s =
      quiet_from_text ("meta, handles-states=true\nrecord, name=a\nrecord, name=b\nrecord, name=c\n");
  ASSERT_NE (s, nullptr);
  watch (s);
  ::testing::internal::CaptureStdout ();
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }));
  const std::string text = ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:a", "record:b", "record:c"}));
  EXPECT_EQ (finished, (std::vector<std::string>{"a", "b", "c"}));
  // Actions that have finished leave the scenario's list.
  EXPECT_TRUE (actions_of (s).empty ());
  EXPECT_THAT (text, HasSubstr ("Executing `record` at inline.scenario:2(inline.scenario)"));
  EXPECT_THAT (text, HasSubstr (" ⇨ Action `record` at inline.scenario:4 done 'OK'  (duration: "));
}

TEST_F (ScenarioExecution, RepeatedActionRunsItsCopiesInTurn)
{
  NmbValidateScenario *s =
      quiet_from_text ("meta, handles-states=true\nrecord, name=\"r$(repeat)\", repeat=3\nrecord, name=end\n");
  watch (s);
  ::testing::internal::CaptureStdout ();
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }));
  const std::string text = ::testing::internal::GetCapturedStdout ();
  // $(repeat) counts from 0, so repeat=3 gives r0, r1 and r2, and the next action waits for all
  // three.
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:r0", "record:r1", "record:r2", "record:end"}));
  EXPECT_THAT (text, HasSubstr (" [repeat=1/3]"));
  EXPECT_THAT (text, HasSubstr ("done 'OK' [2/3]"));
}

TEST_F (ScenarioExecution, ForeachRunsItsSubActionsInPlace)
{
  register_foreach ();
  NmbValidateScenario *s =
      quiet_from_text ("meta, handles-states=true\nforeach, x=<one, two>, actions={[record, name=\"$(x)\"], "
                       "[record, name=\"again-$(x)\"]}\nrecord, name=last\n");
  watch (s);
  ::testing::internal::CaptureStdout ();
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }));
  const std::string text = ::testing::internal::GetCapturedStdout ();
  // The values form the outer loop and the sub-actions the inner one: both actions run for one,
  // then both for two. The copies take the place of the foreach, ahead of last.
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:one", "record:again-one", "record:two",
                                                            "record:again-two", "record:last"}));
  EXPECT_THAT (text, HasSubstr ("↳ Executing `record`")) << "sub-actions print one level in";
}

// An action done once prepared (the foreach that expands itself) is timed from its preparation,
// not from a start it never had.
TEST_F (ScenarioExecution, ForeachDoneWhenPreparedTakesItsOwnTime)
{
  register_foreach ();
  NmbValidateScenario *s =
      quiet_from_text ("meta, handles-states=true\nforeach, x=<one>, actions={[record, name=\"$(x)\"]}\n");
  NmbClockTime foreach_duration = NMB_CLOCK_TIME_NONE;
  g_signal_connect (s, "action-done", G_CALLBACK (+[] (NmbValidateScenario *, NmbValidateAction *a, gpointer out) {
                      // The record sub-action emits the same signal, so its duration has to be
                      // kept out.
                      if (g_strcmp0 (a->type, "foreach") == 0)
                        *static_cast<NmbClockTime *> (out) = a->priv->execution_duration;
                    }),
                    &foreach_duration);
  watch (s);
  ::testing::internal::CaptureStdout ();
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }));
  const std::string text = ::testing::internal::GetCapturedStdout ();
  ASSERT_NE (foreach_duration, NMB_CLOCK_TIME_NONE) << "the foreach finished";
  EXPECT_LT (foreach_duration, 10 * NMB_SECOND);
  // The text stops before the last digit of the seconds, so it matches durations below ten
  // seconds.
  EXPECT_THAT (text, HasSubstr ("Action `foreach` at inline.scenario:2 done 'OK'  (duration: 0:00:0"));
}

// Each action that finishes at once starts the next; tens of thousands of them in a row must run
// in turn rather than one inside the other.
TEST_F (ScenarioExecution, TensOfThousandsOfSynchronousActionsRunToTheEnd)
{
  constexpr int kCount = 30000;
  // The repeat makes 30000 copies, and the last action brings the expected count to 30001.
  NmbValidateScenario *s = quiet_from_text ("meta, handles-states=true\nrecord, repeat=" + std::to_string (kCount) +
                                            "\nrecord, name=last\n");
  ASSERT_NE (s, nullptr);
  watch (s);
  ::testing::internal::CaptureStdout ();
  // The default of ten seconds could be too short for this many actions on a slow machine.
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }, 300));
  ::testing::internal::GetCapturedStdout ();
  // This has to be an assertion that ends the test, as back () on an empty list is undefined.
  ASSERT_EQ (test::executions ().size (), static_cast<size_t> (kCount + 1));
  EXPECT_EQ (test::executions ().back (), "record:last");
  EXPECT_TRUE (actions_of (s).empty ());
}

TEST_F (ScenarioExecution, AsyncActionHoldsTheNextUntilSetDoneFromAnotherThread)
{
  NmbValidateScenario *s = quiet_from_text ("meta, handles-states=true\nwait-for-test, name=w\nrecord, name=after\n");
  watch (s);
  ::testing::internal::CaptureStdout ();
  ASSERT_TRUE (run_until ([&] { return !test::executions ().empty (); }));
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"async:w"}));
  // The test takes its own reference because the action leaves the scenario's list when done,
  // while its state is still read at the end.
  NmbValidateAction *waiting = nmb_validate_action_ref (actions_of (s)[0]);
  EXPECT_EQ (waiting->priv->state, NMB_VALIDATE_EXECUTE_ACTION_ASYNC);
  EXPECT_EQ (s->priv->execute_actions_source_id, 0u) << "no polling while an async action runs";

  // Joining before going on keeps the two declarations in order and makes what the thread may have
  // written to finished visible here.
  std::thread ([waiting] {
    nmb_validate_action_set_done (waiting);
    // The main context is free, so the completion may already have run here: a second
    // declaration must not finish the action again.
    nmb_validate_action_set_done (waiting);
  }).join ();
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }));
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"async:w", "record:after"}));
  // A single w shows that the second declaration did not emit the signal again.
  EXPECT_EQ (finished, (std::vector<std::string>{"w", "after"}));
  EXPECT_EQ (waiting->priv->state, NMB_VALIDATE_EXECUTE_ACTION_DONE);
  nmb_validate_action_unref (waiting);
}

TEST_F (ScenarioExecution, NonBlockingActionLetsTheNextRunButKeepsTheScenarioGoing)
{
  NmbValidateScenario *s = quiet_from_text ("meta, handles-states=true\nbackground, name=bg\nrecord, name=next\n");
  watch (s);
  ::testing::internal::CaptureStdout ();
  // Two entries mean that next has run although bg was never declared done.
  ASSERT_TRUE (run_until ([&] { return test::executions ().size () == 2; }));
  // Give the loop a few more turns: without the background action done, nothing is "done".
  for (int i = 0; i < 5; ++i)
    g_main_context_iteration (nullptr, FALSE);
  EXPECT_EQ (done_count, 0);
  // Ends the test on an empty list, whose null head would be dereferenced on the next line.
  ASSERT_EQ (g_list_length (s->priv->non_blocking_running_actions), 1u);
  auto *bg = static_cast<NmbValidateAction *> (s->priv->non_blocking_running_actions->data);
  nmb_validate_action_set_done (bg);
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }));
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"background:bg", "record:next"}));
  // An empty GList is a null pointer, so this shows that the finished action was taken out.
  EXPECT_EQ (s->priv->non_blocking_running_actions, nullptr);
}

TEST_F (ScenarioExecution, FailedActionIsReportedAndTheScenarioGoesOn)
{
  NmbValidateScenario *s = quiet_from_text ("meta, handles-states=true\nfail, name=f\nrecord, name=after\n");
  watch (s);
  ::testing::internal::CaptureStdout ();
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }));
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"fail:f", "record:after"}));
  // The message names the action's type, fail, and not its name, f.
  EXPECT_THAT (issues (s), ::testing::Contains ("scenario::execution-error: Action fail failed"));
}

TEST_F (ScenarioExecution, OptionalActionsDoNotKeepTheScenarioFromBeingDone)
{
  // In C++ combining two enum values with | gives an integer, hence the cast back to the flags
  // type.
  nmb_validate_register_action_type (
      "maybe", "test", execute_non_blocking, nullptr, "Optional background",
      static_cast<NmbValidateActionTypeFlags> (NMB_VALIDATE_ACTION_TYPE_NON_BLOCKING |
                                               NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL));
  NmbValidateScenario *s =
      quiet_from_text ("meta, handles-states=true\nmaybe, name=m, optional=true\nrecord, name=r\n");
  watch (s);
  ::testing::internal::CaptureStdout ();
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }));
  ::testing::internal::GetCapturedStdout ();
  // Nobody declares m done, so it is still listed as running although the scenario has emitted its
  // signal.
  EXPECT_EQ (g_list_length (s->priv->non_blocking_running_actions), 1u);
}

// A real pipeline: the scenario follows its bus and its position.

class ScenarioOnPipeline : public ScenarioExecution {
protected:
  // Creates the pipeline from a launch description and attaches a scenario file to it, leaving the
  // state change to the test. Returns null when either step fails, so callers assert on the
  // result.
  NmbValidateScenario *on_launch (const char *description, const std::string &text)
  {
    GError *error = nullptr;
    NmbElement *launched = nmb_parse_launch (description, &error);
    EXPECT_NE (launched, nullptr) << (error ? error->message : "");
    // Done before the null check, so that an error is released whether or not an element came with
    // it.
    g_clear_error (&error);
    if (!launched)
      return nullptr;
    nmb_object_set_name (NMB_OBJECT_CAST (launched), "played");
    // A freshly parsed element has a floating reference; sinking it makes pipelines the owner.
    pipelines.push_back (NMB_ELEMENT (nmb_object_ref_sink (launched)));
    std::string path = write ("played.scenario", text);
    ::testing::internal::CaptureStdout ();
    NmbValidateScenario *s = nmb_validate_scenario_factory_create (runner, launched, path.c_str ());
    output += ::testing::internal::GetCapturedStdout ();
    if (s)
      scenarios.push_back (s);
    return s;
  }
};

TEST_F (ScenarioOnPipeline, TimedActionWaitsForItsPlaybackTime)
{
  // With sync=true the sink follows the clock, so the position advances in real time and the wait
  // for 0.3 seconds can be observed.
  NmbValidateScenario *s = on_launch ("testaudiosrc num-buffers=40 ! fakesink sync=true",
                                      "meta, summary=timed\nrecord, name=first\ntimed, name=t, playback-time=0.3\n");
  ASSERT_NE (s, nullptr);
  watch (s);
  ::testing::internal::CaptureStdout ();
  nmb_element_set_state (pipelines.back (), NMB_STATE_PLAYING);
  // The answer is kept and asserted only after the capture has ended, since an assertion that
  // leaves the test earlier would keep stdout captured.
  const bool ran = run_until ([&] { return test::executions ().size () == 2; });
  ::testing::internal::GetCapturedStdout ();
  ASSERT_TRUE (ran);
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:first", "timed:t"}));
  // The playback-time of 0.3 seconds is 300 milliseconds; running a little later is fine, earlier
  // is not.
  EXPECT_GE (position_at_execution, 300 * NMB_MSECOND);
  // Tells a position that was really noted from the unset value put there by SetUp ().
  EXPECT_NE (position_at_execution, NMB_CLOCK_TIME_NONE);
}

/* Without ignore-eos the end of stream would stop the scenario instead. */
TEST_F (ScenarioOnPipeline, EndOfStreamBeforeThePlaybackTimeRunsTheActionEarly)
{
  // Three buffers end long before 100 seconds, so only the end of stream can set the action off.
  NmbValidateScenario *s = on_launch ("testaudiosrc num-buffers=3 ! fakesink sync=true",
                                      "meta, summary=early, ignore-eos=true\ntimed, name=late, playback-time=100.0\n");
  ASSERT_NE (s, nullptr);
  ::testing::internal::CaptureStdout ();
  nmb_element_set_state (pipelines.back (), NMB_STATE_PLAYING);
  const bool ran = run_until ([&] { return !test::executions ().empty (); });
  ::testing::internal::GetCapturedStdout ();
  ASSERT_TRUE (ran);
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"timed:late"}));
  std::vector<std::string> reported = issues (s);
  // The 100.0 seconds of the scenario are printed as 0:01:40.
  EXPECT_THAT (reported, ::testing::Contains ("scenario::action-ended-early: Got EOS before action playback time "
                                              "0:01:40.000000000"));
}

TEST_F (ScenarioOnPipeline, PlaybackTimeExpressionIsEvaluatedOnceTheDurationIsKnown)
{
  // The expression gives 0.2 when the stream lasts at least 0.8 seconds, since 0.8/4 is 0.2. With
  // a shorter stream the quarter would win and the bound checked below would no longer fit, so
  // mind this when changing num-buffers.
  NmbValidateScenario *s = on_launch ("testaudiosrc num-buffers=40 ! fakesink sync=true",
                                      "meta, summary=expr\ntimed, name=t, playback-time=\"min(0.2, $(duration)/4)\"\n");
  ASSERT_NE (s, nullptr);
  ::testing::internal::CaptureStdout ();
  nmb_element_set_state (pipelines.back (), NMB_STATE_PLAYING);
  const bool ran = run_until ([&] { return !test::executions ().empty (); });
  ::testing::internal::GetCapturedStdout ();
  ASSERT_TRUE (ran);
  EXPECT_GE (position_at_execution, 200 * NMB_MSECOND);
}

TEST_F (ScenarioExecution, PipelineMonitorPlaysTheScenarioNamedInTheEnvironment)
{
  const std::string path = write ("monitored.scenario", "meta, handles-states=true\nrecord, name=from-monitor\n");
  // Set only while the monitor is created, so that scenarios of later tests don't pick it up.
  g_setenv ("NMB_VALIDATE_SCENARIO", path.c_str (), TRUE);
  NmbElement *p = pipeline ("monitored");
  ::testing::internal::CaptureStdout ();
  NmbValidatePipelineMonitor *monitor =
      nmb_validate_pipeline_monitor_new (reinterpret_cast<NmbPipeline *> (p), runner, nullptr);
  g_unsetenv ("NMB_VALIDATE_SCENARIO");
  ASSERT_NE (monitor, nullptr);
  // The reference obtained here is released by hand at the end, as this scenario was not made
  // through the fixture's helpers.
  NmbValidateScenario *s = nmb_validate_bin_monitor_get_scenario (NMB_VALIDATE_BIN_MONITOR (monitor));
  ASSERT_NE (s, nullptr);
  watch (s);
  EXPECT_TRUE (run_until ([&] { return done_count > 0; }));
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:from-monitor"}));

  NmbValidateScenario *found = nmb::validate::scenario_of_pipeline (p);
  EXPECT_EQ (found, s) << "actions on a sub-pipeline find its scenario through its monitor";
  // A source still attached could call into the scenario after the references below are dropped.
  // The id is then cleared so that nothing tries to remove the source a second time.
  if (s->priv->execute_actions_source_id)
    g_source_remove (s->priv->execute_actions_source_id);
  s->priv->execute_actions_source_id = 0;
  g_object_unref (found);
  g_object_unref (s);
  g_object_unref (monitor);
}

TEST_F (ScenarioExecution, ActionsNamingASubPipelineRunOnItsScenario)
{
  // The main loop is never turned in this test: the running action is put in place by hand and
  // only the lookup of the execution scenario is exercised.
  NmbValidateScenario *main_scenario = quiet_from_text ("record, name=main\n");
  ASSERT_NE (main_scenario, nullptr);
  // A running non-blocking action that made a pipeline, as create-sub-pipeline does.
  NmbStructure *maker = test::structure ("background, name=maker");
  NmbValidateAction *making =
      nmb_validate_action_new (main_scenario, nmb::validate::find_action_type ("background"), maker, FALSE);
  // The caller still owns the structure after creating the action, here and for the two below.
  nmb_structure_free (maker);
  NmbElement *sub = pipeline ("sub");
  // A weak reference does not keep the pipeline alive; the lookup by name works only while
  // something else holds it.
  g_weak_ref_set (&making->priv->sub_pipeline, sub);
  // The list takes over the test's reference, which is why making is not released at the end as
  // action and lost are.
  main_scenario->priv->non_blocking_running_actions =
      g_list_append (main_scenario->priv->non_blocking_running_actions, making);

  NmbStructure *on_sub = test::structure ("record, pipeline-name=sub");
  NmbValidateAction *action =
      nmb_validate_action_new (main_scenario, nmb::validate::find_action_type ("record"), on_sub, FALSE);
  NmbStructure *elsewhere = test::structure ("record, pipeline-name=nowhere");
  NmbValidateAction *lost =
      nmb_validate_action_new (main_scenario, nmb::validate::find_action_type ("record"), elsewhere, FALSE);
  nmb_structure_free (on_sub);
  nmb_structure_free (elsewhere);

  NmbValidateScenario *found = nullptr;
  // The pipeline is found by its name, but no monitor has given it a scenario yet. The same action
  // is asked again below, once there is one.
  EXPECT_EQ (nmb_validate_action_get_execution_scenario (action, &found), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_THAT (issues (main_scenario),
               ::testing::Contains ("scenario::execution-error: Sub pipeline doesn't have a scenario"));

  const std::string path = write ("sub.scenario", "record, name=on-sub\n");
  ::testing::internal::CaptureStdout ();
  // Here the scenario path is an argument, so the environment is not involved.
  NmbValidatePipelineMonitor *monitor = nmb_validate_pipeline_monitor_new_full (
      reinterpret_cast<NmbPipeline *> (sub), runner, nullptr, path.c_str (), nullptr, TRUE);
  ::testing::internal::GetCapturedStdout ();
  ASSERT_NE (monitor, nullptr);
  EXPECT_EQ (nmb_validate_action_get_execution_scenario (action, &found), NMB_VALIDATE_EXECUTE_ACTION_OK);
  ASSERT_NE (found, nullptr);
  EXPECT_EQ (found, NMB_VALIDATE_BIN_MONITOR (monitor)->scenario);
  // A successful lookup hands over a reference, which the caller has to release.
  g_object_unref (found);

  // No running action made a pipeline called nowhere, so this fails even now that sub has a
  // scenario.
  EXPECT_EQ (nmb_validate_action_get_execution_scenario (lost, &found), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_THAT (issues (main_scenario),
               ::testing::Contains ("scenario::execution-error: Could not find sub-pipeline nowhere"));
  nmb_validate_action_unref (action);
  nmb_validate_action_unref (lost);
  g_object_unref (monitor);
}

// The execution interval comes from the configuration, which is read once per process.

struct IntervalCase {
  // Configuration text for the environment, followed by the interval and idle flag that the
  // scenario should end up with.
  const char *config;
  guint interval;
  bool on_idle;
};

// Runs one test body per IntervalCase, passing the configuration through the environment that the
// base fixture asks for.
class ExecutionInterval : public ScenarioFixture, public ::testing::WithParamInterface<IntervalCase> {
protected:
  std::map<std::string, std::string> environment () override
  {
    // Starts from the base settings, so that the configuration is added to them and doesn't
    // replace them.
    auto env = ScenarioFixture::environment ();
    env["NMB_VALIDATE_CONFIG"] = GetParam ().config;
    return env;
  }
};

TEST_P (ExecutionInterval, ConfigurationChoosesTheExecutionSource)
{
  // The body runs in a child process, so each case reads its own configuration afresh. The child
  // reports through its exit code: 0 when both values match, 1 when one differs or no scenario was
  // made. _exit () leaves without running exit handlers or static destructors.
  EXPECT_EXIT (
      {
        register_recording ("record");
        ::testing::internal::CaptureStdout ();
        NmbValidateScenario *s = from_text ("record\n");
        ::testing::internal::GetCapturedStdout ();
        if (!s || s->priv->action_execution_interval != GetParam ().interval ||
            static_cast<bool> (s->priv->execute_on_idle) != GetParam ().on_idle)
          _exit (1);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

// An unsigned 0 is kept as 0, while a plain 0, a negative number or a missing field falls back to
// 10. Positive values are taken with either type, as 50 and 20 show, and in these cases only they
// turn execute_on_idle on; the fallback of 10 leaves it off.
INSTANTIATE_TEST_SUITE_P (Configs, ExecutionInterval,
                          ::testing::Values (IntervalCase{"core, scenario-action-execution-interval=(uint)0", 0, false},
                                             IntervalCase{"core, scenario-action-execution-interval=(uint)50", 50,
                                                          true},
                                             IntervalCase{"core, scenario-action-execution-interval=0", 10, false},
                                             IntervalCase{"core, scenario-action-execution-interval=-5", 10, false},
                                             IntervalCase{"core, scenario-action-execution-interval=20", 20, true},
                                             IntervalCase{"core, other=1", 10, false}));

} // namespace
