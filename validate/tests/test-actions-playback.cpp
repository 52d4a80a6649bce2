// The playback, state, seek, stop, registry and debug actions, run on stand-in pipelines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nmb/check/testclock.h>
#include <nmb/dotdump.h>
#include <nmb/registry.h>
#include <nmb/validate/scenario/actions/builtin-actions-private.h>
#include <nmb/validate/builtin-actions.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/scenario-fixture.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One row of the registration table. The flags are a plain int because joining enum values with
// "|" gives an int in C++; SetUp casts them back for the call.
struct Registered {
  const char *name;
  NmbValidateExecuteAction execute;
  int flags;
};

// The types under test, registered whether or not the library's table already brought them.
const Registered kTypes[] = {
    {"seek", nmb::validate::execute_seek, NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK},
    {"pause", nmb::validate::execute_pause, NMB_VALIDATE_ACTION_TYPE_ASYNC | NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK},
    {"play", nmb::validate::execute_play, 0},
    {"set-state", nmb::validate::execute_set_state, 0},
    {"stop", nmb::validate::execute_stop, NMB_VALIDATE_ACTION_TYPE_NO_EXECUTION_NOT_FATAL},
    {"eos", nmb::validate::execute_eos, NMB_VALIDATE_ACTION_TYPE_NO_EXECUTION_NOT_FATAL},
    {"flush", nmb::validate::execute_flush, 0},
    {"dot-pipeline", nmb::validate::execute_dot_pipeline, 0},
    {"check-position", nmb::validate::execute_check_position, 0},
    {"crank-clock", nmb::validate::execute_crank_clock, NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK},
    {"set-rank", nmb::validate::execute_set_rank_or_remove_feature, 0},
    {"remove-feature", nmb::validate::execute_set_rank_or_remove_feature, 0},
    {"set-feature-rank", nmb::validate::execute_set_rank_or_remove_feature, 0},
    {"disable-plugin", nmb::validate::execute_disable_plugin, 0},
    {"set-debug-threshold", nmb::validate::execute_set_debug_threshold, 0},
};

// A plug-in of the test's own, with two element features, for the registry actions.
GType dummy_element_type ()
{
  // A type name can be registered only once in a process, while the plug-in's set-up runs for
  // every registry test. The static keeps the first result for all later calls.
  static GType type =
      g_type_register_static_simple (NMB_TYPE_ELEMENT, "TestPlaybackDummy", sizeof (NmbElementClass), nullptr,
                                     sizeof (NmbElement), nullptr, static_cast<GTypeFlags> (0));
  return type;
}

// Each case registers a plug-in of its own: the registry outlives the cases of one process.
std::string dummy_prefix;

// Runs while the plug-in is being registered and gets nothing but the plug-in, so the names come
// from dummy_prefix, which has to be set before. The two features get different ranks, so a test
// can tell which one was changed.
gboolean dummy_plugin_init (NmbPlugin *plugin)
{
  return nmb_element_register (plugin, (dummy_prefix + "a").c_str (), NMB_RANK_PRIMARY, dummy_element_type ()) &&
         nmb_element_register (plugin, (dummy_prefix + "b").c_str (), NMB_RANK_SECONDARY, dummy_element_type ());
}

// G_MAXUINT means that the registry has no such feature. This lets one comparison check for
// removal as well as for a rank.
guint feature_rank (const char *name)
{
  NmbPluginFeature *feature = nmb_registry_lookup_feature (nmb_registry_get (), name);
  if (!feature)
    return G_MAXUINT;
  guint rank = nmb_plugin_feature_get_rank (feature);
  nmb_object_unref (feature);
  return rank;
}

bool has_plugin (const char *name)
{
  NmbPlugin *plugin = nmb_registry_find_plugin (nmb_registry_get (), name);
  if (plugin)
    nmb_object_unref (plugin);
  // The reference is already given back, so the pointer is only compared with null and not
  // followed.
  return plugin != nullptr;
}

// Runs the executors on small pipelines and looks at the scenario's private state afterwards.
// on_launch() and quiet() make a scenario, and run() then builds an action, calls its type's
// executor and keeps what was printed. Actions made this way are not put in the scenario's queue,
// so a test controls exactly when each one runs.
class PlaybackActions : public ScenarioFixture {
protected:
  void SetUp () override
  {
    ScenarioFixture::SetUp ();
    for (const Registered &t : kTypes)
      nmb_validate_register_action_type (t.name, "core", t.execute, nullptr, t.name,
                                         static_cast<NmbValidateActionTypeFlags> (t.flags));
    register_recording ("record");
    register_recording ("maybe", NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL);
  }

  void TearDown () override
  {
    // The actions were made for scenarios of the base fixture, so they are released before its
    // teardown.
    for (NmbValidateAction *a : made)
      nmb_validate_action_unref (a);
    made.clear ();
    ScenarioFixture::TearDown ();
  }

  // A scenario that holds the states itself on a launched pipeline named "played".
  NmbValidateScenario *on_launch (const char *description, const std::string &text = "meta, handles-states=true\n")
  {
    GError *error = nullptr;
    NmbElement *launched = nmb_parse_launch (description, &error);
    // The function returns a value, which rules out ASSERT. The failure is recorded here with the
    // parser's message, and the caller's own check for null then ends the test.
    EXPECT_NE (launched, nullptr) << (error ? error->message : "");
    g_clear_error (&error);
    if (!launched)
      return nullptr;
    nmb_object_set_name (NMB_OBJECT_CAST (launched), "played");
    // A launched pipeline comes with a floating reference. Sinking it makes it a real one, owned
    // by the list, and as the last entry it is what the tests reach through pipelines.back().
    pipelines.push_back (NMB_ELEMENT (nmb_object_ref_sink (launched)));
    return quiet (pipelines.back (), text);
  }

  // Makes a scenario from @text on @on with its printing kept out of the test log. The file name
  // shows up in reports, as in "played.scenario:2". Null is returned when the scenario could not
  // be made, so callers have to check.
  NmbValidateScenario *quiet (NmbElement *on, const std::string &text)
  {
    std::string path = write ("played.scenario", text);
    ::testing::internal::CaptureStdout ();
    NmbValidateScenario *s = nmb_validate_scenario_factory_create (runner, on, path.c_str ());
    ::testing::internal::GetCapturedStdout ();
    if (s)
      scenarios.push_back (s);
    return s;
  }

  // An action of @text, not queued: the test runs its executor itself.
  NmbValidateAction *action (NmbValidateScenario *s, const char *text)
  {
    NmbStructure *structure = test::structure (text);
    NmbValidateAction *a = nmb_validate_action_new (
        s, nmb::validate::find_action_type (nmb_structure_get_name (structure)), structure, FALSE);
    // The action is built by now, and nothing after this line goes back to the parsed structure.
    nmb_structure_free (structure);
    made.push_back (a);
    return a;
  }

  // Calls the executor through the registered type, so the table entry is tested along with the
  // function. Only printing done during the call is caught; what the main loop prints later has to
  // be captured by the test itself.
  NmbValidateActionReturn run (NmbValidateScenario *s, const char *text)
  {
    NmbValidateAction *a = action (s, text);
    ::testing::internal::CaptureStdout ();
    NmbValidateActionReturn r = nmb::validate::find_action_type (a->type)->execute (s, a);
    // Replaced by each run, so a test must look at it before the next one.
    printed = ::testing::internal::GetCapturedStdout ();
    return r;
  }

  // Iterates the default main context until @done holds or the guard fires. When the condition is
  // expected not to come true, the call takes the full @seconds, so such a test should pass a
  // small number.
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
    while (!done () && !expired)
      g_main_context_iteration (nullptr, TRUE);
    if (!expired)
      g_source_remove (guard);
    return done ();
  }

  // Joins the issue texts into one string, for checks that should not depend on how many reports
  // there are or which of them holds the words.
  static std::string all_issues (NmbValidateScenario *s)
  {
    std::string out;
    for (const std::string &i : issues (s))
      out += i + "\n";
    return out;
  }

  // The zero timeout makes this a look at the current state and not a wait. During an unfinished
  // change it shows the state reached so far, which is why the tests poll it from run_until().
  static NmbState state_of (NmbElement *e)
  {
    NmbState state = NMB_STATE_VOID_PENDING;
    nmb_element_get_state (e, &state, nullptr, 0);
    return state;
  }

  // Holds one reference to each action made by action() until teardown. Seek records point back to
  // their action, so the actions must not go at the end of run().
  std::vector<NmbValidateAction *> made;
  std::string printed;
};

// Seeks.

TEST_F (PlaybackActions, SeekIsSentInTimeWithItsDefaultsAndTrackedUntilReached)
{
  NmbValidateScenario *s = on_launch ("testvideosrc ! fakesink sync=false");
  ASSERT_NE (s, nullptr);
  // The change to paused usually finishes later, when the sink has its first buffer, so only
  // outright failure is ruled out here. The wait on the next line makes the pipeline ready to take
  // a seek.
  ASSERT_NE (nmb_element_set_state (pipelines.back (), NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (run_until ([&] { return state_of (pipelines.back ()) == NMB_STATE_PAUSED; }));

  // ASYNC means that the action is not over when the executor returns. Its record stays in the
  // scenario's seek list, and the lines below check the fields the action did not give, such as
  // rate 1.0 and time format.
  EXPECT_EQ (run (s, "seek, start=10.0, flags=accurate+flush"), NMB_VALIDATE_EXECUTE_ACTION_ASYNC);
  ASSERT_EQ (g_list_length (s->priv->seeks), 1u);
  auto *seek = static_cast<NmbValidateSeekInformation *> (s->priv->seeks->data);
  EXPECT_EQ (seek->rate, 1.0);
  EXPECT_EQ (seek->format, NMB_FORMAT_TIME);
  EXPECT_EQ (seek->flags, NMB_SEEK_FLAG_ACCURATE | NMB_SEEK_FLAG_FLUSH);
  EXPECT_EQ (seek->start_type, NMB_SEEK_TYPE_SET);
  EXPECT_EQ (seek->stop_type, NMB_SEEK_TYPE_SET);
  EXPECT_EQ (seek->start, 10 * static_cast<gint64> (NMB_SECOND));
  // No stop was given, so it stays at -1, the value for no time, although its type is still SET.
  EXPECT_EQ (seek->stop, -1);
  EXPECT_EQ (seek->action, made.back ());
  EXPECT_EQ (s->priv->seek_flags, NMB_SEEK_FLAG_ACCURATE | NMB_SEEK_FLAG_FLUSH);
  EXPECT_EQ (s->priv->seek_format, NMB_FORMAT_TIME);
}

TEST_F (PlaybackActions, RefusedSeekIsReportedWithItsTimesAndForgotten)
{
  // An empty pipeline has no element to take a seek.
  NmbValidateScenario *s = quiet (pipeline (), "meta, handles-states=true\n");
  ASSERT_NE (s, nullptr);
  // The refusal comes back during the call, so the record must already be out of the list when
  // run() returns.
  EXPECT_EQ (run (s, "seek, start=2.5, flags=flush"), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_EQ (s->priv->seeks, nullptr);
  const std::string reported = all_issues (s);
  EXPECT_THAT (reported, HasSubstr ("event::seek-not-handled"));
  // The start of 2.5 seconds is printed as 0:00:02.500000000. The stop of -1 is no valid time and
  // is shown as 99:99:99.999999999.
  EXPECT_THAT (reported, HasSubstr ("seeking to: 0:00:02.500000000 stop: 99:99:99.999999999 Rate 1.000000"));
  EXPECT_THAT (printed, HasSubstr ("> Error"));
}

TEST_F (PlaybackActions, SeekInAnotherFormatIsReportedButStillSent)
{
  NmbValidateScenario *s = quiet (pipeline (), "meta, handles-states=true\n");
  ASSERT_NE (s, nullptr);
  // Two reports are expected from one action. The first is about the format, printed as its enum
  // number 2, and the second comes from the empty pipeline refusing the seek, which proves that
  // the seek was sent despite the first.
  EXPECT_EQ (run (s, "seek, start=100.0, flags=flush, format=bytes"), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  const std::string reported = all_issues (s);
  EXPECT_THAT (reported, HasSubstr ("Trying to seek in format 2, but not support yet!"));
  EXPECT_THAT (reported, HasSubstr ("Could not execute seek in format NMB_FORMAT_BYTES"));
}

// States.

TEST_F (PlaybackActions, StateChangesFollowTheirResult)
{
  NmbValidateScenario *s = on_launch ("testvideosrc ! fakesink sync=false");
  ASSERT_NE (s, nullptr);
  // The sink has to receive a buffer before the change can finish, and the main loop has not run
  // yet, so the scenario is still in the middle of it: the target is set and both flags are up.
  EXPECT_EQ (run (s, "play"), NMB_VALIDATE_EXECUTE_ACTION_ASYNC) << "a sink prerolls first";
  EXPECT_EQ (s->priv->target_state, NMB_STATE_PLAYING);
  EXPECT_TRUE (s->priv->changing_state);
  EXPECT_TRUE (s->priv->needs_async_done);

  NmbValidateScenario *empty = quiet (pipeline ("empty"), "meta, handles-states=true\n");
  ASSERT_NE (empty, nullptr);
  // A pipeline without elements has nothing to wait for. The change is finished within the call,
  // so the result is OK and the changing flag is down again.
  EXPECT_EQ (run (empty, "set-state, state=ready"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (empty->priv->target_state, NMB_STATE_READY);
  EXPECT_FALSE (empty->priv->changing_state);
}

TEST_F (PlaybackActions, FailedStateChangeIsReported)
{
  // The source opens its file on the way to paused, and that file does not exist, so the change
  // fails within the call. The result is plain ERROR even though an issue is recorded as well,
  // unlike the actions that answer ERROR_REPORTED.
  NmbValidateScenario *s = on_launch ("filesrc location=/nonexistent/file ! fakesink");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (run (s, "set-state, state=paused"), NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  EXPECT_FALSE (s->priv->changing_state);
  EXPECT_THAT (issues (s), Contains (HasSubstr ("Failed to set state to paused")));
}

TEST_F (PlaybackActions, TimedPauseGoesBackToPlaying)
{
  NmbValidateScenario *s = on_launch ("testvideosrc ! fakesink sync=false");
  ASSERT_NE (s, nullptr);
  // The duration is in seconds, so the pipeline is due to play 50 ms after the pause. It was never
  // playing before, which shows that the timeout itself asks for that state and does not restore
  // an earlier one.
  EXPECT_EQ (run (s, "pause, duration=0.05"), NMB_VALIDATE_EXECUTE_ACTION_ASYNC);
  EXPECT_EQ (s->priv->target_state, NMB_STATE_PAUSED);
  ::testing::internal::CaptureStdout ();
  // The timeout fires from the main loop and prints there, after run() has ended its capture. That
  // is why the output is caught here separately.
  const bool playing = run_until ([&] { return state_of (pipelines.back ()) == NMB_STATE_PLAYING; });
  const std::string out = ::testing::internal::GetCapturedStdout ();
  EXPECT_TRUE (playing);
  EXPECT_THAT (out, HasSubstr ("Back to playing"));
}

TEST_F (PlaybackActions, PauseLongerThanATimeoutCanCountStaysPaused)
{
  NmbValidateScenario *s = on_launch ("testvideosrc ! fakesink sync=false");
  ASSERT_NE (s, nullptr);
  // 2^32 ms: in 32 bits it would be no time at all.
  EXPECT_EQ (run (s, "pause, duration=4294967.296"), NMB_VALIDATE_EXECUTE_ACTION_ASYNC);
  ASSERT_TRUE (run_until ([&] { return state_of (pipelines.back ()) == NMB_STATE_PAUSED; }));
  // Paused was reached above, so this second of waiting gives a timeout cut to 0 ms the chance to
  // fire and show itself. The wait is meant to run out.
  EXPECT_FALSE (run_until ([&] { return state_of (pipelines.back ()) == NMB_STATE_PLAYING; }, 1));
  // The timeout that would go back to playing holds the scenario: it goes with the test.
  while (GSource *source = g_main_context_find_source_by_user_data (nullptr, s))
    g_source_destroy (source);
}

TEST_F (PlaybackActions, ActionsNeedingAGonePipelineReportIt)
{
  // The test holds the only lasting reference to this pipeline and leaves it out of the fixture's
  // list. Dropping it after the scenario exists therefore destroys the pipeline, provided the
  // scenario has only a weak hold, which the assertion after it checks.
  NmbElement *gone = nmb_pipeline_new ("gone");
  NmbValidateScenario *s = quiet (gone, "meta, handles-states=true\n");
  ASSERT_NE (s, nullptr);
  nmb_object_unref (gone);
  ASSERT_EQ (nmb_validate_scenario_get_pipeline (s), nullptr) << "something still holds the pipeline";
  for (const char *text :
       {"seek, start=1.0, flags=flush", "set-state, state=paused", "play", "pause", "stop", "eos", "dot-pipeline"}) {
    // Without this, a report left by the previous action could satisfy the check for this one.
    nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (s));
    EXPECT_EQ (run (s, text), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED) << text;
    NmbStructure *parsed = test::structure (text);
    const std::string expected = std::string ("Can't execute a '") + nmb_structure_get_name (parsed) +
                                 "' action after the pipeline has been destroyed.";
    nmb_structure_free (parsed);
    EXPECT_THAT (all_issues (s), HasSubstr (expected)) << text;
  }
}

// Stop.

TEST_F (PlaybackActions, StopCountsOnlyMandatoryPendingActionsAndAsksForNull)
{
  NmbValidateScenario *s = on_launch ("testvideosrc ! fakesink sync=false",
                                      "meta, handles-states=true\nrecord, name=pending\nmaybe, optional=true\n");
  ASSERT_NE (s, nullptr);
  // The bus is taken before the stop so that the request the action posts can be read from it
  // afterwards without running the main loop.
  NmbBus *bus = nmb_element_get_bus (pipelines.back ());
  EXPECT_EQ (run (s, "stop"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_TRUE (s->priv->execution_stopped);
  EXPECT_EQ (s->priv->actions, nullptr);
  EXPECT_EQ (s->priv->on_addition_actions, nullptr);
  EXPECT_EQ (s->priv->non_blocking_running_actions, nullptr);

  // The list of actions starts on a new line, and each entry is set in by 20 blanks. The text is
  // compared exactly, so a change of layout shows up here.
  const std::string line = "\n" + std::string (20, ' ') + "- `record` at played.scenario:2";
  EXPECT_THAT (issues (s),
               Contains (HasSubstr ("scenario::not-ended: 1 actions were not executed: " + line + " (position: ")));

  // The action does not take the pipeline down itself. It posts a message that asks the
  // application for the NULL state, with the scenario as its source.
  NmbMessage *request = nmb_bus_pop_filtered (bus, NMB_MESSAGE_REQUEST_STATE);
  ASSERT_NE (request, nullptr);
  NmbState requested = NMB_STATE_VOID_PENDING;
  nmb_message_parse_request_state (request, &requested);
  EXPECT_EQ (requested, NMB_STATE_NULL);
  EXPECT_EQ (NMB_MESSAGE_SRC (request), NMB_OBJECT (s));
  nmb_message_unref (request);
  nmb_object_unref (bus);
}

// The limit itself is still allowed: with a limit of 10, 11 dropped buffers are reported and 10
// are not. A limit of -1 turns the check off, so 11 pass there. The numbers are written straight
// into the scenario, as no buffers flow in this test.
TEST_F (PlaybackActions, StopChecksDroppedBuffersOnlyWithALimit)
{
  struct Case {
    gint max_dropped;
    gint dropped;
    bool reported;
  };
  for (const Case &c : {Case{10, 11, true}, Case{10, 10, false}, Case{-1, 11, false}}) {
    NmbValidateScenario *s = quiet (pipeline (), "meta, handles-states=true\n");
    ASSERT_NE (s, nullptr);
    s->priv->max_dropped = c.max_dropped;
    s->priv->dropped = c.dropped;
    EXPECT_EQ (run (s, "stop"), NMB_VALIDATE_EXECUTE_ACTION_OK);
    EXPECT_EQ (all_issues (s).find ("config::too-many-buffers-dropped") != std::string::npos, c.reported)
        << c.max_dropped << " " << c.dropped;
  }
}

// Other pipeline actions.

TEST_F (PlaybackActions, EosIsRefusedByAPipelineWithoutSources)
{
  NmbValidateScenario *s = quiet (pipeline (), "meta, handles-states=true\n");
  ASSERT_NE (s, nullptr);
  // Nothing in an empty pipeline takes the event, so the executor answers plain ERROR and records
  // no issue. A caller can only learn of the refusal from the result.
  EXPECT_EQ (run (s, "eos"), NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  EXPECT_THAT (issues (s), IsEmpty ());

  NmbValidateScenario *played = on_launch ("testvideosrc ! fakesink sync=false");
  ASSERT_NE (played, nullptr);
  ASSERT_NE (nmb_element_set_state (pipelines.back (), NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (run_until ([&] { return state_of (pipelines.back ()) == NMB_STATE_PAUSED; }));
  EXPECT_EQ (run (played, "eos"), NMB_VALIDATE_EXECUTE_ACTION_OK);
}

TEST_F (PlaybackActions, FlushNeedsItsTargetElement)
{
  NmbValidateScenario *s = on_launch ("testvideosrc name=src ! fakesink name=sink sync=false");
  ASSERT_NE (s, nullptr);
  // The element is looked up by name in the pipeline. The second run names one that is not there
  // and must be reported rather than flushing something else.
  EXPECT_EQ (run (s, "flush, target-element-name=sink"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (run (s, "flush, target-element-name=nowhere"), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_THAT (issues (s), Contains (HasSubstr ("No element found for action: flush")));
}

TEST_F (PlaybackActions, DotPipelineIsNamedAfterItsNameField)
{
  g_setenv ("NMB_DEBUG_DUMP_DOT_DIR", dir.c_str (), TRUE);
  NmbValidateScenario *s = on_launch ("testvideosrc ! fakesink sync=false");
  ASSERT_NE (s, nullptr);
  // Without a name field the dump is called "unnamed"; with one, the field's value takes that
  // place.
  EXPECT_EQ (run (s, "dot-pipeline"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (run (s, "dot-pipeline, name=after-seek"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  // The variable belongs to the whole process, so it is cleared once both dumps are written and
  // later tests do not write into this folder.
  g_unsetenv ("NMB_DEBUG_DUMP_DOT_DIR");

  std::vector<std::string> names;
  GDir *folder = g_dir_open (dir.c_str (), 0, nullptr);
  ASSERT_NE (folder, nullptr);
  // Each name is valid only until the next read or the close, so it is copied into the vector at
  // once.
  while (const gchar *name = g_dir_read_name (folder))
    names.emplace_back (name);
  g_dir_close (folder);
  EXPECT_THAT (names, Contains (HasSubstr ("validate.action.unnamed.dot")));
  EXPECT_THAT (names, Contains (HasSubstr ("validate.action.after-seek.dot")));
}

// A prerolled pipeline that has not played stands at position 0, which gives a fixed value to
// compare with. An expectation of one nanosecond more already fails, so there is no tolerance. A
// missing expectation gets a report of its own.
TEST_F (PlaybackActions, CheckPositionComparesExactly)
{
  NmbValidateScenario *s = on_launch ("testvideosrc ! fakesink sync=false");
  ASSERT_NE (s, nullptr);
  ASSERT_NE (nmb_element_set_state (pipelines.back (), NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (run_until ([&] { return state_of (pipelines.back ()) == NMB_STATE_PAUSED; }));

  EXPECT_EQ (run (s, "check-position, expected-position=0.0"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (run (s, "check-position, expected-position=(string)0:00:00.000000001"),
             NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_THAT (issues (s), Contains (HasSubstr ("Pipeline position doesn't match expectations got 0:00:00.000000000 "
                                                "instead of 0:00:00.000000001")));
  nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (s));
  EXPECT_EQ (run (s, "check-position"), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_THAT (issues (s), Contains (HasSubstr ("Could not retrieve expected position in: check-position")));
}

TEST_F (PlaybackActions, CrankClockChecksTheTimeWaitedAndTheTimeReached)
{
  NmbValidateScenario *s = quiet (pipeline (), "meta, handles-states=true\ncrank-clock\n");
  ASSERT_NE (s, nullptr);
  // The scenario text contains a crank-clock action, and this checks that the scenario therefore
  // has a test clock. The cases below could not control time without one.
  ASSERT_TRUE (s->priv->clock && NMB_IS_TEST_CLOCK (s->priv->clock));
  // The cases build on each other, since each crank moves the clock to the pending wait even when
  // its check then fails. The clock goes from 0 to 1 second, then to 2, then to 3, which is why
  // the last message says it got 3 seconds. Adding or moving a case changes the expected times of
  // those after it.
  struct Case {
    const char *action;
    NmbValidateActionReturn result;
    const char *message;
  };
  // Each case first puts one wait a second after the clock's time.
  for (const Case &c :
       {Case{"crank-clock, expected-elapsed-time=1.0, expected-time=1.0", NMB_VALIDATE_EXECUTE_ACTION_OK, nullptr},
        Case{"crank-clock, expected-elapsed-time=2.0", NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED,
             "waited for 0:00:01.000000000 instead of the expected 0:00:02.000000000"},
        Case{"crank-clock, expected-time=5.0", NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED,
             "Clock time after cranking different than expected, got 0:00:03.000000000 instead of the expected "
             "0:00:05.000000000"}}) {
    NmbClockID id = nmb_clock_new_single_shot_id (s->priv->clock, nmb_clock_get_time (s->priv->clock) + NMB_SECOND);
    // Waiting on the clock blocks until its time is reached, so it needs a thread of its own while
    // this one runs the action that moves the clock.
    std::thread waiter ([id] { nmb_clock_id_wait (id, nullptr); });
    nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (s));
    EXPECT_EQ (run (s, c.action), c.result) << c.action;
    // The join returns only because the crank has released the wait, in the failing cases too. The
    // id is given up after it, as the thread uses it until then.
    waiter.join ();
    if (c.message)
      EXPECT_THAT (all_issues (s), HasSubstr (c.message)) << c.action;
    else
      EXPECT_THAT (issues (s), IsEmpty ()) << c.action;
    nmb_clock_id_unref (id);
  }
}

TEST_F (PlaybackActions, CrankClockGivesUpWhenNothingWaitsOnTheClock)
{
  NmbValidateScenario *s = quiet (pipeline (), "meta, handles-states=true\ncrank-clock\n");
  ASSERT_NE (s, nullptr);
  const gint64 start = g_get_monotonic_time ();
  // No thread waits on the clock here, so the action has nothing to crank and must give up by its
  // own timeout of 0.2 seconds, reported as 200 ms. The bound after it leaves ample room for a
  // slow machine.
  EXPECT_EQ (run (s, "crank-clock, timeout=0.2"), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_LT (g_get_monotonic_time () - start, 10 * G_USEC_PER_SEC);
  EXPECT_THAT (all_issues (s), HasSubstr ("Cranking clock failed: nothing waited on the clock within 200 ms"));
}

// Registry and debug actions.

class RegistryActions : public PlaybackActions {
protected:
  // Registers a new plug-in for each case under a counted name, because one case may remove it or
  // change its ranks. The first gets "testdummies1" with the features "testdummies1featurea" and
  // "testdummies1featureb". The prefix has to be stored before the registration, which calls
  // dummy_plugin_init and reads it there.
  void SetUp () override
  {
    PlaybackActions::SetUp ();
    static int count = 0;
    plugin = "testdummies" + std::to_string (++count);
    dummy_prefix = plugin + "feature";
    a = dummy_prefix + "a";
    b = dummy_prefix + "b";
    ASSERT_TRUE (nmb_plugin_register_static (1, 27, plugin.c_str (), "Two dummy features", dummy_plugin_init, "1.0",
                                             "LGPL", "test", "test", "test"));
    scenario = quiet (pipeline (), "meta, handles-states=true\n");
    ASSERT_NE (scenario, nullptr);
  }

  // @text with "%p", "%a" and "%b" standing for the plug-in and its two features.
  NmbValidateActionReturn run_on (const std::string &text)
  {
    std::string out;
    for (size_t i = 0; i < text.size (); ++i) {
      // A percent sign at the very end of the text is copied as it is. After any other one the
      // next character is consumed, and every letter except p and a gives the second feature, so
      // texts should use only the three names.
      if (text[i] == '%' && i + 1 < text.size ()) {
        const char c = text[++i];
        out += c == 'p' ? plugin : c == 'a' ? a : b;
      } else {
        out += text[i];
      }
    }
    return run (scenario, out.c_str ());
  }

  NmbValidateScenario *scenario = nullptr;
  std::string plugin, a, b;
};

// A plug-in's name reaches both of its features, and rank 0 lowers them without removing anything.
// The second action gives the name through feature-name instead and hits one feature: the rank of
// the first stays 0 while the second goes to 300.
TEST_F (RegistryActions, RankOfAPluginNameGoesToEveryFeatureAndRemovesNothing)
{
  EXPECT_EQ (run_on ("set-rank, name=%p, rank=0"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (feature_rank (a.c_str ()), 0u);
  EXPECT_EQ (feature_rank (b.c_str ()), 0u);
  EXPECT_TRUE (has_plugin (plugin.c_str ()));

  EXPECT_EQ (run_on ("set-feature-rank, feature-name=%b, rank=300"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (feature_rank (b.c_str ()), 300u);
  EXPECT_EQ (feature_rank (a.c_str ()), 0u);
}

// Removing one feature must leave the other with its rank and the plug-in still in place, or the
// second action would find nothing under the plug-in's name.
TEST_F (RegistryActions, RemoveFeatureTakesAFeatureOrAWholePlugin)
{
  EXPECT_EQ (run_on ("remove-feature, name=%a"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (feature_rank (a.c_str ()), G_MAXUINT);
  EXPECT_EQ (feature_rank (b.c_str ()), static_cast<guint> (NMB_RANK_SECONDARY));
  EXPECT_EQ (run_on ("remove-feature, name=%p"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_FALSE (has_plugin (plugin.c_str ()));
}

TEST_F (RegistryActions, MissingNameRankOrFeatureIsReportedAndChangesNothing)
{
  struct Case {
    const char *action;
    const char *message;
  };
  for (const Case &c :
       {Case{"set-rank, rank=0", "Could not find the name of the plugin/feature(s) to tweak"},
        Case{"set-rank, name=%a", "Could not get rank to set on %a"},
        Case{"set-feature-rank, feature-name=%a, rank=low", "Could not get rank to set on %a"},
        Case{"set-rank, name=nosuchthing, rank=0", "Could not find nosuchthing"},
        Case{"remove-feature, name=nosuchthing", "Could not find nosuchthing"},
        Case{"disable-plugin, plugin-name=nosuchthing", "Could not find plugin to disable: nosuchthing"}}) {
    nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (scenario));
    EXPECT_EQ (run_on (c.action), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED) << c.action;
    // The expected text uses the same "%a" as the action, but run_on() fills in only the action,
    // so the name is put in here by hand.
    std::string message = c.message;
    if (size_t at = message.find ("%a"); at != std::string::npos)
      message.replace (at, 2, a);
    EXPECT_THAT (all_issues (scenario), HasSubstr (message)) << c.action;
  }
  // Checked after all the cases: the rank is still the one from the registration, so none of the
  // refused actions changed it on the way.
  EXPECT_EQ (feature_rank (a.c_str ()), static_cast<guint> (NMB_RANK_PRIMARY));
  EXPECT_TRUE (has_plugin (plugin.c_str ()));
}

TEST_F (RegistryActions, DisablePluginRemovesItFromTheRegistry)
{
  EXPECT_EQ (run_on ("disable-plugin, plugin-name=%p"), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_FALSE (has_plugin (plugin.c_str ()));
  EXPECT_THAT (printed, HasSubstr ("Disabling plugin \"" + plugin + "\""));
}

// The level may come as an integer or as a string; a fraction such as 1.5 is refused. The last row
// expects the level set by the row before it, which shows that a refused value leaves the
// threshold alone, so the order of the rows matters.
TEST_F (PlaybackActions, DebugThresholdTakesTextOrNumber)
{
  NmbValidateScenario *s = quiet (pipeline (), "meta, handles-states=true\n");
  ASSERT_NE (s, nullptr);
  struct Case {
    const char *action;
    NmbValidateActionReturn result;
    NmbDebugLevel level;
  };
  for (const Case &c :
       {Case{"set-debug-threshold, debug-threshold=5", NMB_VALIDATE_EXECUTE_ACTION_OK, NMB_LEVEL_DEBUG},
        Case{"set-debug-threshold, debug-threshold=(string)3", NMB_VALIDATE_EXECUTE_ACTION_OK, NMB_LEVEL_FIXME},
        Case{"set-debug-threshold, debug-threshold=1.5", NMB_VALIDATE_EXECUTE_ACTION_ERROR, NMB_LEVEL_FIXME}}) {
    EXPECT_EQ (run (s, c.action), c.result) << c.action;
    EXPECT_EQ (nmb_debug_get_default_threshold (), c.level) << c.action;
  }
  // The threshold holds for the whole process, so it is set to 0 again to keep debug output out of
  // later tests.
  nmb_debug_set_threshold_from_string ("0", TRUE);
}

} // namespace
