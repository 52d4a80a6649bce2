/*
 * Tests how a scenario reacts to what its pipeline does: messages on the bus, elements added and
 * removed, and segments that answer a seek. Stub action types append a line to test::executions()
 * in place of the real work, and the tests compare that record with the expected one. Bus messages
 * are handled while the main context is iterated, so a test posts a message and then calls
 * run_until() to wait for an effect or drain() to show that none came.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nmb/mutex-guard.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "helpers/scenario-fixture.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// "stop" as the tests see it: records the flags of the generated action.
NmbValidateActionReturn execute_stop (NmbValidateScenario *, NmbValidateAction *action)
{
  gboolean after_eos = FALSE, after_error = FALSE;
  nmb_structure_get_boolean (action->structure, "generated-after-eos", &after_eos);
  nmb_structure_get_boolean (action->structure, "generated-after-error", &after_error);
  // The suffix tells which message caused the stop: "stop:eos" or "stop:error".
  test::executions ().push_back (std::string ("stop:") + (after_eos ? "eos" : "") + (after_error ? "error" : ""));
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// A state change that waits for the pipeline, as the state actions do.
NmbValidateActionReturn execute_set_state (NmbValidateScenario *scenario, NmbValidateAction *)
{
  test::executions ().push_back ("set-state");
  // Marks the action as waiting for the pipeline's state. The stub never clears the flag, so a
  // test can see the scenario do it.
  scenario->priv->changing_state = TRUE;
  return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
}

NmbValidateActionReturn execute_set_property (NmbValidateScenario *, NmbValidateAction *action)
{
  test::executions ().push_back ("set-property:" + test::field_text (action, "target-element-name"));
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// A seek whose completion the seek tracking decides.
NmbValidateActionReturn execute_seek (NmbValidateScenario *, NmbValidateAction *)
{
  test::executions ().push_back ("seek");
  return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
}

class ScenarioBus : public ScenarioFixture {
protected:
  void SetUp () override
  {
    ScenarioFixture::SetUp ();
    register_recording ("record");
    nmb_validate_register_action_type ("stop", "test", execute_stop, nullptr, "Stops", NMB_VALIDATE_ACTION_TYPE_NONE);
    nmb_validate_register_action_type ("set-state", "test", execute_set_state, nullptr, "State",
                                       NMB_VALIDATE_ACTION_TYPE_ASYNC);
    nmb_validate_register_action_type ("seek", "test", execute_seek, nullptr, "Seek", NMB_VALIDATE_ACTION_TYPE_ASYNC);
    NmbValidateActionType *set_property = nmb_validate_register_action_type (
        "set-property", "test", execute_set_property, nullptr, "Property",
        static_cast<NmbValidateActionTypeFlags> (NMB_VALIDATE_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION |
                                                 NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL));
    // The library's own prepare step is used with the stubbed execution, so the preparation in
    // these tests is the real one.
    set_property->prepare = nmb::validate::set_property_prepare;
  }

  // Iterates the default main context until done() holds or the time is up, and returns a last
  // call of done(). The condition is evaluated repeatedly, so it must have no side effects.
  static bool run_until (const std::function<bool ()> &done, guint seconds = 10)
  {
    bool expired = false;
    // The timer also wakes the blocking iteration below, which could otherwise wait for ever when
    // nothing else arrives.
    guint guard = g_timeout_add_seconds (
        seconds,
        [] (gpointer flag) -> gboolean {
          *static_cast<bool *> (flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done () && !expired)
      g_main_context_iteration (nullptr, TRUE);
    // An expired timer has already removed itself. One still pending has to go, because it points
    // at the local flag.
    if (!expired)
      g_source_remove (guard);
    return done ();
  }

  // Lets every message already posted be handled.
  static void drain ()
  {
    // Does not block and stops at the first pass that dispatches nothing; the cap of 50 ends it
    // when some source is ready each time.
    for (int i = 0; i < 50 && g_main_context_iteration (nullptr, FALSE); ++i) {
    }
  }

  // Creates a scenario with its start-up output swallowed, on the given pipeline or through
  // from_text(), whose pipeline the tests reach as pipelines.back(). Call it before starting
  // another capture, since gtest allows one capture of standard output at a time. The result is
  // nullptr if the factory fails.
  NmbValidateScenario *quiet (const std::string &text, NmbElement *on = nullptr)
  {
    ::testing::internal::CaptureStdout ();
    NmbValidateScenario *s = nullptr;
    if (on) {
      s = nmb_validate_scenario_factory_create (runner, on, write ("bus.scenario", text).c_str ());
      if (s)
        scenarios.push_back (s);
    } else {
      s = from_text (text);
    }
    ::testing::internal::GetCapturedStdout ();
    return s;
  }

  static void post (NmbValidateScenario *s, NmbMessage *message)
  {
    NmbElement *p = nmb_validate_scenario_get_pipeline (s);
    nmb_element_post_message (p, message);
    nmb_object_unref (p);
  }

  static NmbMessage *error_message (NmbValidateScenario *s)
  {
    NmbElement *p = nmb_validate_scenario_get_pipeline (s);
    GError *error = g_error_new_literal (g_quark_from_static_string ("test"), 1, "broken");
    NmbMessage *m = nmb_message_new_error (NMB_OBJECT_CAST (p), error, "debug");
    g_error_free (error);
    nmb_object_unref (p);
    return m;
  }
};

// The playback time of 50 seconds keeps the action pending, so that there is still something left
// to run when the end of stream arrives.
TEST_F (ScenarioBus, EndOfStreamGeneratesTheStopAction)
{
  NmbValidateScenario *s = quiet ("meta, summary=x\nrecord, name=later, playback-time=50.0\n");
  ::testing::internal::CaptureStdout ();
  post (s, nmb_message_new_eos (NMB_OBJECT_CAST (pipelines.back ())));
  run_until ([] { return test::executions ().size () >= 2; });
  ::testing::internal::GetCapturedStdout ();
  EXPECT_THAT (test::executions (), Contains ("stop:eos"));
}

// The pending action runs although its 50 seconds were not reached, and drain() then gives an
// unwanted stop the chance to show up before the exact comparison.
TEST_F (ScenarioBus, IgnoredEndOfStreamRunsTheNextActionWithoutStopping)
{
  NmbValidateScenario *s = quiet ("meta, ignore-eos=true\nrecord, name=later, playback-time=50.0\n");
  ::testing::internal::CaptureStdout ();
  post (s, nmb_message_new_eos (NMB_OBJECT_CAST (pipelines.back ())));
  run_until ([] { return !test::executions ().empty (); });
  drain ();
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:later"}));
  EXPECT_FALSE (s->priv->got_eos);
}

TEST_F (ScenarioBus, ErrorGeneratesTheStopActionUnlessErrorsAreAllowed)
{
  NmbValidateScenario *s = quiet ("meta, summary=x\nrecord, name=later, playback-time=50.0\n");
  ::testing::internal::CaptureStdout ();
  post (s, error_message (s));
  run_until ([] { return !test::executions ().empty (); });
  ::testing::internal::GetCapturedStdout ();
  EXPECT_THAT (test::executions (), Contains ("stop:error"));
}

// The stub leaves set-state unfinished, and the error is what ends it: an issue is reported, the
// flag is cleared, the action becomes DONE and the next one runs. No stop follows, because errors
// are allowed.
TEST_F (ScenarioBus, AllowedErrorFailsTheActionWaitingForAStateChange)
{
  NmbValidateScenario *s = quiet ("meta, handles-states=true, allow-errors=true\nset-state\nrecord, name=after\n");
  ::testing::internal::CaptureStdout ();
  ASSERT_TRUE (run_until ([] { return !test::executions ().empty (); }));
  ASSERT_TRUE (s->priv->changing_state);
  // Takes a reference, because the scenario may have let go of the action by the time its state is
  // checked.
  NmbValidateAction *waiting = nmb_validate_action_ref (actions_of (s)[0]);
  post (s, error_message (s));
  run_until ([] { return test::executions ().size () >= 2; });
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"set-state", "record:after"}));
  EXPECT_THAT (issues (s), Contains ("scenario::execution-error: Error message happened while executing action"));
  EXPECT_FALSE (s->priv->changing_state);
  EXPECT_EQ (waiting->priv->state, NMB_VALIDATE_EXECUTE_ACTION_DONE);
  nmb_validate_action_unref (waiting);
}

TEST_F (ScenarioBus, BufferingHoldsTheActionsUntilItIsComplete)
{
  NmbValidateScenario *s = quiet ("meta, summary=x\nrecord, name=held\n");
  NmbElement *p = pipelines.back ();
  ::testing::internal::CaptureStdout ();
  post (s, nmb_message_new_buffering (NMB_OBJECT_CAST (p), 40));
  drain ();
  EXPECT_TRUE (s->priv->buffering);
  // Asks for a step explicitly, to show that the buffering at 40 percent holds the action and not
  // a missing trigger. The message with 100 releases it.
  nmb::validate::add_execute_actions_gsource (s);
  drain ();
  EXPECT_TRUE (test::executions ().empty ());
  post (s, nmb_message_new_buffering (NMB_OBJECT_CAST (p), 100));
  run_until ([] { return !test::executions ().empty (); });
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:held"}));
}

// Neither waiting action matches "other". The element "sink1" uses up the first action, while
// "every" matches the second, which stays because of on-all-instances. The nested bin brings
// another "sink1", for which nothing waits any more, and another "every": three records, and one
// action left.
TEST_F (ScenarioBus, SetPropertyOnAdditionMeetsMatchingElementsOnceUnlessOnAllInstances)
{
  NmbValidateScenario *s = quiet (
      "set-property, target-element-name=sink1, property-name=sync, property-value=false\n"
      "set-property, target-element-name=every, property-name=sync, property-value=false, on-all-instances=true\n"
      "record, name=rest\n");
  ASSERT_EQ (g_list_length (s->priv->on_addition_actions), 2u);
  NmbBin *bin = NMB_BIN (pipelines.back ());
  ::testing::internal::CaptureStdout ();
  for (const char *name : {"other", "sink1", "every"})
    nmb_bin_add (bin, nmb_element_factory_make ("fakesink", name));
  // A bin added later brings its children along: they meet the actions still waiting.
  NmbElement *nested = nmb_bin_new ("nested");
  for (const char *name : {"sink1", "every"})
    nmb_bin_add (NMB_BIN (nested), nmb_element_factory_make ("fakesink", name));
  nmb_bin_add (bin, nested);
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (),
             (std::vector<std::string>{"set-property:sink1", "set-property:every", "set-property:every"}));
  ASSERT_EQ (g_list_length (s->priv->on_addition_actions), 1u);
  EXPECT_EQ (
      test::field_text (static_cast<NmbValidateAction *> (s->priv->on_addition_actions->data), "target-element-name"),
      "every");
}

TEST_F (ScenarioBus, OnlyEndSinksAreTracked)
{
  NmbElement *p = pipeline ("tracked");
  NmbElement *top = nmb_element_factory_make ("fakesink", "top");
  nmb_bin_add (NMB_BIN (p), top);
  // A bin that does not carry the sink flag hides its sinks: they do not end the pipeline.
  NmbElement *plain_bin = nmb_bin_new ("plain");
  // Set before the inner sink is added, so that the bin does not take the sink flag from it.
  nmb_bin_set_suppressed_flags (NMB_BIN (plain_bin), NMB_ELEMENT_FLAG_SINK);
  nmb_bin_add (NMB_BIN (p), plain_bin);
  nmb_bin_add (NMB_BIN (plain_bin), nmb_element_factory_make ("fakesink", "inner"));
  // One that carries it passes them on.
  NmbElement *sink_bin = nmb_bin_new ("sinkbin");
  nmb_bin_add (NMB_BIN (p), sink_bin);
  nmb_bin_add (NMB_BIN (sink_bin), nmb_element_factory_make ("fakesink", "wrapped"));
  // Created after the elements, so the sinks have to be found in the existing pipeline and not
  // through additions.
  NmbValidateScenario *s = quiet ("record\n", p);
  ASSERT_NE (s, nullptr);
  std::vector<std::string> tracked;
  for (GList *l = s->priv->sinks; l; l = l->next)
    tracked.push_back (NMB_OBJECT_NAME (static_cast<NmbValidateSinkInformation *> (l->data)->sink));
  std::sort (tracked.begin (), tracked.end ());
  EXPECT_EQ (tracked, (std::vector<std::string>{"top", "wrapped"}));
  // The bin held the reference, so top may be freed here and is not used again; the scenario has
  // to drop its entry.
  nmb_bin_remove (NMB_BIN (p), top);
  ASSERT_EQ (g_list_length (s->priv->sinks), 1u);
  EXPECT_STREQ (NMB_OBJECT_NAME (static_cast<NmbValidateSinkInformation *> (s->priv->sinks->data)->sink), "wrapped");
}

TEST_F (ScenarioBus, OnMessageActionWaitsForThatMessageType)
{
  NmbValidateScenario *s = quiet ("meta, handles-states=true\nrecord, name=on-app, on-message=application\n");
  ::testing::internal::CaptureStdout ();
  nmb::validate::add_execute_actions_gsource (s);
  drain ();
  EXPECT_TRUE (test::executions ().empty ()) << "no such message yet";
  // A value of 100 does not hold actions back, so if nothing runs here the reason is the message
  // type.
  post (s, nmb_message_new_buffering (NMB_OBJECT_CAST (pipelines.back ()), 100));
  drain ();
  EXPECT_TRUE (test::executions ().empty ()) << "another message type";
  post (s, nmb_message_new_application (NMB_OBJECT_CAST (pipelines.back ()), nmb_structure_new_empty ("poke")));
  run_until ([] { return !test::executions ().empty (); });
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:on-app"}));
}

// The timeout of 0.05 seconds is 50 ms, so with a message every 10 ms about five go by before a
// step can find the action late. Each carries 100 percent, to keep the scenario out of buffering.
TEST_F (ScenarioBus, AsyncActionPastItsTimeoutIsReportedOnLaterSteps)
{
  NmbValidateScenario *s = quiet ("meta, handles-states=true\nseek, name=stuck, timeout=0.05\n");
  ::testing::internal::CaptureStdout ();
  ASSERT_TRUE (run_until ([] { return !test::executions ().empty (); }));
  // Steps come from bus messages while the async action runs: a message every 10 ms.
  guint poster = g_timeout_add (
      10,
      [] (gpointer scenario) -> gboolean {
        post (static_cast<NmbValidateScenario *> (scenario), nmb_message_new_buffering (nullptr, 100));
        return G_SOURCE_CONTINUE;
      },
      s);
  const bool reported = run_until ([&] {
    for (const std::string &issue : issues (s))
      if (issue.find ("Action seek, name=(string)stuck, timeout=(double)0.05 timed out after: ") != std::string::npos)
        return true;
    return false;
  });
  // The timer repeats until it is removed and holds a bare pointer to the scenario, so it must not
  // outlive the test.
  g_source_remove (poster);
  ::testing::internal::GetCapturedStdout ();
  EXPECT_TRUE (reported) << ::testing::PrintToString (issues (s));
}

// Seek tracking: sinks report their segments, the scenario matches them with the seeks in flight.

class SeekTracking : public ScenarioBus {
protected:
  // Both sinks are in the pipeline before the scenario is created, so that it tracks them. The
  // record action comes after the asynchronous seek and so shows when that has finished.
  void SetUp () override
  {
    ScenarioBus::SetUp ();
    NmbElement *p = pipeline ("seeking");
    for (const char *name : {"sink-a", "sink-b"}) {
      NmbElement *sink = nmb_element_factory_make ("fakesink", name);
      nmb_bin_add (NMB_BIN (p), sink);
      sinks.push_back (sink);
    }
    scenario = quiet ("meta, handles-states=true\nseek, name=s\nrecord, name=after\n", p);
  }

  // Puts a seek in flight without performing one. The scenario's list takes over the object, so
  // the returned pointer is borrowed. The seek holds its own reference to a given action; with
  // nullptr no action waits for it.
  NmbValidateSeekInformation *add_seek (guint32 seqnum, NmbSeekFlags flags, gint64 start, NmbValidateAction *action)
  {
    auto *seek = new NmbValidateSeekInformation{};
    seek->seqnum = seqnum;
    seek->rate = 1.0;
    seek->format = NMB_FORMAT_TIME;
    seek->flags = flags;
    seek->start_type = NMB_SEEK_TYPE_SET;
    seek->stop_type = NMB_SEEK_TYPE_NONE;
    seek->start = start;
    seek->stop = -1;
    seek->action = action ? nmb_validate_action_ref (action) : nullptr;
    nmb::ScopedLock lock (&scenario->priv->lock);
    scenario->priv->seeks = g_list_append (scenario->priv->seeks, seek);
    return seek;
  }

  // Posts the message that the scenario takes as a sink's report of its segment. The sink is also
  // the one that posts it, which ties the seqnum to that sink.
  void segment (NmbElement *sink, guint32 seqnum)
  {
    NmbSegment seg;
    nmb_segment_init (&seg, NMB_FORMAT_TIME);
    NmbMessage *m = nmb_message_new_application (
        NMB_OBJECT_CAST (sink), nmb_structure_new ("validate-segment", "segment", NMB_TYPE_SEGMENT, &seg, NULL));
    nmb_message_set_seqnum (m, seqnum);
    nmb_element_post_message (sink, m);
  }

  std::vector<NmbElement *> sinks;
  NmbValidateScenario *scenario = nullptr;
};

// A seek with seqnum 5 is in flight when one sink answers with 7 and the other with 8. The
// expected issue is about the two segments differing from each other.
TEST_F (SeekTracking, DifferentSeqnumsWhileSeeksAreInFlightAreReported)
{
  ASSERT_NE (scenario, nullptr);
  add_seek (5, NMB_SEEK_FLAG_FLUSH, 0, nullptr);
  ::testing::internal::CaptureStdout ();
  segment (sinks[0], 7);
  segment (sinks[1], 8);
  drain ();
  ::testing::internal::GetCapturedStdout ();
  EXPECT_THAT (issues (scenario), Contains ("event::seek-invalid_seqnum: Not all segments from a given seek have the "
                                            "same seqnum"));
}

// The seek action runs first and stays asynchronous. Seqnum 9 from one sink is not enough; once
// the second sink reports 9 too, the action completes and the record after it runs.
TEST_F (SeekTracking, NonFlushingSeekIsDoneWhenEverySinkHasItsSegment)
{
  ASSERT_NE (scenario, nullptr);
  ::testing::internal::CaptureStdout ();
  ASSERT_TRUE (run_until ([] { return !test::executions ().empty (); }));
  NmbValidateAction *seek_action = actions_of (scenario)[0];
  ASSERT_EQ (seek_action->priv->state, NMB_VALIDATE_EXECUTE_ACTION_ASYNC);
  NmbValidateSeekInformation *seek = add_seek (9, static_cast<NmbSeekFlags> (0), 2 * NMB_SECOND, seek_action);

  segment (sinks[0], 9);
  drain ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"seek"})) << "one sink still has no segment";
  segment (sinks[1], 9);
  run_until ([] { return test::executions ().size () == 2; });
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"seek", "record:after"}));
  EXPECT_EQ (scenario->priv->current_seek, seek);
  EXPECT_EQ (scenario->priv->current_seqnum, 9u);
  // The 2 seconds come from the seek added above, as the posted segments are merely initialised
  // and carry no such start.
  EXPECT_EQ (scenario->priv->segment_start, 2 * NMB_SECOND);
  EXPECT_THAT (issues (scenario), Not (Contains (HasSubstr ("seek-invalid"))));
}

} // namespace
