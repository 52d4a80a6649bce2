// The waiting, stream-selection, track-switching and key-unit actions on stand-in pipelines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nmb/validate/scenario/actions/builtin-actions-private.h>
#include <nmb/validate/monitor-factory.h>
#include <nmb/validate/pipeline-monitor.h>
#include <nmb/validate/utils.h>

#include <atomic>
#include <string>
#include <vector>

#include "helpers/actions-fixture.h"
#include "helpers/media-files.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Counted, and whether they ran on the thread of the default main context, where actions run
// (not on the streaming thread that emitted the awaited signal).
std::atomic<int> checks_run{0};
// Atomic because a check may run on a streaming thread while the test thread polls the counters in
// a run_until condition. SetUp resets both for each test.
std::atomic<int> checks_off_main{0};

NmbValidateActionReturn execute_check (NmbValidateScenario *, NmbValidateAction *)
{
  checks_run++;
  // Ownership, not thread identity, is tested: GLib counts a thread as owner only while it has the
  // context acquired, which is so while it iterates the loop and dispatches its sources. A call
  // from any other thread, or outside an iteration with nothing else holding the context, counts
  // as off main.
  if (!g_main_context_is_owner (g_main_context_default ()))
    checks_off_main++;
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// Asks for the NULL state of the scenario's pipeline, as a scenario's stop action does.
NmbValidateActionReturn execute_request_null (NmbValidateScenario *scenario, NmbValidateAction *)
{
  // The getter hands over a reference, which has to be dropped once the message is posted. Without
  // a pipeline there is no bus to post on, so the action fails with a plain error.
  NmbElement *pipeline = nmb_validate_scenario_get_pipeline (scenario);
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
  nmb_element_post_message (pipeline, nmb_message_new_request_state (NMB_OBJECT_CAST (scenario), NMB_STATE_NULL));
  nmb_object_unref (pipeline);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// An element that takes the events sent to it and keeps the stream ids of select-streams events.
struct SelectionSink {
  // GObject needs the parent instance as the first member, since the same pointer is cast between
  // the two types. The element has no state of its own; what it receives goes to
  // sent_selections().
  NmbElement parent;
};
struct SelectionSinkClass {
  NmbElementClass parent_class;
};
// Generates selection_sink_get_type() and calls the class_init and init functions below by name,
// so those names must keep the selection_sink prefix.
G_DEFINE_TYPE (SelectionSink, selection_sink, NMB_TYPE_ELEMENT)

std::vector<std::vector<std::string>> &sent_selections ()
{
  // Built on first use and kept for the whole process, so selections from one test would leak into
  // the next if SetUp did not clear the list.
  static std::vector<std::vector<std::string>> list;
  return list;
}

// Whether the element confirms a selection (STREAMS_SELECTED) from inside the send, as the
// stream selector and playbin3 do.
bool &confirms_inside_send ()
{
  // Also outlives a test: one that turns it on relies on the next SetUp to turn it off again.
  static bool confirms = false;
  return confirms;
}

// Replaces the element's event handling altogether: nothing is forwarded, an event of another type
// is just dropped, and TRUE is returned either way, so a sender sees success.
gboolean selection_sink_send_event (NmbElement *element, NmbEvent *event)
{
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SELECT_STREAMS) {
    // The parsed list and its strings belong to this function. The ids are copied into std::string
    // before g_list_free_full releases both, so the recorded selection holds no pointer into the
    // list.
    GList *ids = nullptr;
    nmb_event_parse_select_streams (event, &ids);
    std::vector<std::string> selection;
    for (GList *l = ids; l; l = l->next)
      selection.push_back (static_cast<const char *> (l->data));
    g_list_free_full (ids, g_free);
    // Stored before the confirmation goes out, so whatever reacts to STREAMS_SELECTED already
    // finds the selection recorded.
    sent_selections ().push_back (selection);
    if (confirms_inside_send ()) {
      // The confirmation carries an empty collection; its arrival is what counts here. It is
      // posted while the sender is still inside its send call, so a sender that got ready for the
      // answer only after the send returned would miss it.
      NmbStreamCollection *collection = nmb_stream_collection_new ("upstream");
      nmb_element_post_message (element, nmb_message_new_streams_selected (NMB_OBJECT_CAST (element), collection));
      nmb_object_unref (collection);
    }
  }
  // The handler owns the event it is given, so it is released on both paths, after the ids have
  // been read.
  nmb_event_unref (event);
  return TRUE;
}

void selection_sink_class_init (SelectionSinkClass *klass)
{
  NMB_ELEMENT_CLASS (klass)->send_event = selection_sink_send_event;
}
void selection_sink_init (SelectionSink *) {}

// Registers the actions under test together with small helper actions, so that a scenario text can
// drive them through the real scheduler (run_until) or a test can run the first action by hand
// (execute_head) and look at its return value.
class WaitActions : public ActionsFixture {
protected:
  void SetUp () override
  {
    ActionsFixture::SetUp ();
    sent_selections ().clear ();
    confirms_inside_send () = false;
    checks_run = 0;
    checks_off_main = 0;
    // Recording actions leave a trace such as "record:after" that executed() looks up, which makes
    // the order and the moment of later actions visible. "stop" is recorded too, so a test can
    // wait for "stop:" as the end of a scenario.
    register_recording ("record");
    register_recording ("stop");
    nmb_validate_register_action_type ("wait", "test", nmb::validate::execute_wait, nullptr, "Waits",
                                       NMB_VALIDATE_ACTION_TYPE_DOESNT_NEED_PIPELINE);
    // Registered as non-blocking: later actions run while the selection is still pending, and the
    // action sits in non_blocking_running_actions until it is done.
    nmb_validate_register_action_type ("select-streams", "test", nmb::validate::execute_select_streams, nullptr,
                                       "Selects", NMB_VALIDATE_ACTION_TYPE_NON_BLOCKING);
    nmb_validate_register_action_type ("switch-track", "test", nmb::validate::execute_switch_track, nullptr, "Switches",
                                       NMB_VALIDATE_ACTION_TYPE_NONE);
    nmb_validate_register_action_type ("video-request-key-unit", "test", nmb::validate::execute_request_key_unit,
                                       nullptr, "Key units", NMB_VALIDATE_ACTION_TYPE_NONE);
    nmb_validate_register_action_type ("create-sub-pipeline", "test", nmb::validate::execute_create_sub_pipeline,
                                       nullptr, "Sub-pipelines", NMB_VALIDATE_ACTION_TYPE_NONE);
    nmb_validate_register_action_type ("request-null", "test", execute_request_null, nullptr, "Ends",
                                       NMB_VALIDATE_ACTION_TYPE_NONE);
    // Meant for the check field of a wait, where its count tells how often the wait ran its check.
    nmb_validate_register_action_type ("check-seen", "test", execute_check, nullptr, "Checks",
                                       NMB_VALIDATE_ACTION_TYPE_CHECK);
    // A multiplier inherited from the environment would scale the durations the tests measure.
    g_unsetenv ("NMB_VALIDATE_SCENARIO_WAIT_MULTIPLIER");
  }

  // Removes duration timeouts that are still pending before the base class tears down. They are
  // attached to the default main context, which outlives the test, so a leftover one could fire
  // during a later test.
  void TearDown () override
  {
    for (NmbValidateScenario *s : scenarios) {
      if (s->priv->wait_id)
        g_source_remove (s->priv->wait_id);
      // Cleared along with the source, because removing the same id twice makes GLib complain.
      s->priv->wait_id = 0;
    }
    g_unsetenv ("NMB_VALIDATE_SCENARIO_WAIT_MULTIPLIER");
    ActionsFixture::TearDown ();
  }

  // Milliseconds until the duration wait's timeout fires.
  static gint64 wait_interval_ms (NmbValidateScenario *s)
  {
    // A null context stands for the default one. If no source has this id the result is -1, which
    // fails the lower bound of the caller's range.
    GSource *source = g_main_context_find_source_by_id (nullptr, s->priv->wait_id);
    if (!source)
      return -1;
    // The ready time is an absolute monotonic time in microseconds, so the difference is what is
    // left of the wait. Division truncates: 1999700 us left gives 1999 ms.
    return (g_source_get_ready_time (source) - g_get_monotonic_time ()) / 1000;
  }
};

// Duration form

struct MultiplierCase {
  const char *multiplier; // nullptr: unset
  bool waits;
  // Read only when a wait is expected; for the rows that finish at once it plays no part.
  gint64 expected_ms;
};

// The two seconds are multiplied by the environment value: 0.5 gives 1000 ms, 2 gives 4000 ms.
// With "0", and with text that is no number, nothing is left to wait for and the action is done at
// once. "1e999" is beyond the range of a double, and the duration then stays at 2000 ms.
TEST_F (WaitActions, DurationIsScaledByTheWaitMultiplier)
{
  const MultiplierCase cases[] = {
      {nullptr, true, 2000}, {"0.5", true, 1000}, {"2", true, 4000},
      {"0", false, 0},       {"abc", false, 0},   {"1e999", true, 2000},
  };
  for (const MultiplierCase &c : cases) {
    SCOPED_TRACE (c.multiplier ? c.multiplier : "(unset)");
    if (c.multiplier)
      g_setenv ("NMB_VALIDATE_SCENARIO_WAIT_MULTIPLIER", c.multiplier, TRUE);
    else
      g_unsetenv ("NMB_VALIDATE_SCENARIO_WAIT_MULTIPLIER");
    // The variable is set before the scenario is created and stays put until the action has run,
    // so the row holds whichever of the two moments reads it.
    NmbValidateScenario *s = on_launch ("fakesrc ! fakesink", "wait, duration=2.0\n");
    ASSERT_NE (s, nullptr);
    const NmbValidateActionReturn result = execute_head (s);
    if (!c.waits) {
      EXPECT_EQ (result, NMB_VALIDATE_EXECUTE_ACTION_OK);
      EXPECT_EQ (s->priv->wait_id, 0u);
      continue;
    }
    EXPECT_EQ (result, NMB_VALIDATE_EXECUTE_ACTION_ASYNC);
    ASSERT_NE (s->priv->wait_id, 0u);
    EXPECT_EQ (s->priv->execute_actions_source_id, 0u) << "the wait holds later actions";
    const gint64 interval = wait_interval_ms (s);
    // Time has passed since the timeout was set, so the remainder can only be at or below the full
    // duration. The 500 ms of slack below absorbs a slow machine and still keeps the rows apart:
    // 0.5 must land in (500, 1000], the unscaled wait in (1500, 2000].
    EXPECT_LE (interval, c.expected_ms);
    EXPECT_GT (interval, c.expected_ms - 500);
  }
}

TEST_F (WaitActions, DurationWaitHoldsTheNextActionUntilItsTimeout)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink", "wait, duration=0.2\nrecord, name=after\n");
  ASSERT_NE (s, nullptr);
  const gint64 start = g_get_monotonic_time ();
  ASSERT_TRUE (run_until ([] { return executed ("record:after"); }));
  // Only the lower bound is checked, in microseconds. A busy machine may dispatch the timeout
  // late, but GLib does not dispatch it early.
  EXPECT_GE (g_get_monotonic_time () - start, 200 * 1000);
  EXPECT_EQ (s->priv->wait_id, 0u);
}

// A plain ERROR goes with an empty issue list here, while ERROR_REPORTED in the tests further down
// goes with a report. The two results must not be swapped.
TEST_F (WaitActions, WaitWithoutAnyFieldFailsWithoutReport)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink", "wait\n");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  EXPECT_TRUE (issues (s).empty ());
}

// A name that no running sub-pipeline bears ends the wait at once with OK instead of going async,
// so the scenario cannot hang on it.
TEST_F (WaitActions, SubPipelineThatDoesNotRunCountsAsDone)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink", "wait, subpipeline-done=nowhere\n");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_OK);
}

// The child scenario waits 0.1 s, records, then asks for NULL through its own pipeline's bus, and
// that request is what ends the main scenario's wait.
TEST_F (WaitActions, SubPipelineWaitFinishesWhenTheSubScenarioAsksForNull)
{
  NmbValidateScenario *s = on_launch (
      "fakesrc ! fakesink",
      "create-sub-pipeline, name=child, desc=\"testvideosrc num-buffers=2 ! fakesink\", "
      "scenario={ [meta, handles-states=true], [wait, duration=0.1], [record, name=in-child], [request-null] }\n"
      "wait, subpipeline-done=child\n"
      "record, name=after\n");
  ASSERT_NE (s, nullptr);
  ASSERT_TRUE (run_until ([] { return executed ("record:after"); }));
  // The order is the proof: the child spends 0.1 s before it records, so a main scenario that was
  // not held would have put "record:after" first.
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:in-child", "record:after"}))
      << "the wait held the main scenario until the sub-pipeline was done";
  EXPECT_TRUE (issues (s).empty ()) << ::testing::PrintToString (issues (s));
}

// The source is live and the sink synchronises, so buffers are timed against the clock. Once the
// pipeline plays, there is a clock entry for the wait to find.
TEST_F (WaitActions, OnClockWaitsForTheNextClockEntryOfTheScenarioTestClock)
{
  NmbValidateScenario *s =
      on_launch ("testvideosrc is-live=true ! fakesink sync=true", "wait, on-clock=true\nrecord, name=after\n");
  ASSERT_NE (s, nullptr);
  ASSERT_NE (s->priv->clock, nullptr) << "an on-clock wait makes the scenario drive a test clock";
  // The live source waits on the test clock, which never moves by itself.
  nmb_element_set_state (launched (), NMB_STATE_PLAYING);
  EXPECT_TRUE (run_until ([] { return executed ("record:after"); }));
}

TEST_F (WaitActions, OnClockWaitGivesUpWhenNothingWaitsOnTheClock)
{
  // Paused, the live source waits on no clock.
  NmbValidateScenario *s =
      on_launch ("testvideosrc is-live=true ! fakesink sync=true", "wait, on-clock=true, timeout=0.2\n");
  ASSERT_NE (s, nullptr);
  pause_now ();
  // The action runs inside this call and returns its failure directly, so the time around the call
  // is the time it waited. The 10 s limit only shows that the wait ends by itself; it leaves ample
  // room above the 200 ms asked for.
  const gint64 start = g_get_monotonic_time ();
  EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_LT (g_get_monotonic_time () - start, 10 * G_USEC_PER_SEC);
  EXPECT_TRUE (reported (s, "Nothing waited on the clock within 200 ms")) << ::testing::PrintToString (issues (s));
}

// Property and signal forms

TEST_F (WaitActions, PropertyAlreadyAtItsValueFinishesAtOnce)
{
  // The sink has the awaited value from the launch line and nothing changes it later, so no
  // notification would ever arrive. The wait has to compare the current value as well as listen
  // for changes.
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink name=sink num-buffers=5",
                                      "wait, target-element-name=sink, property-name=num-buffers, property-value=5\n");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (s->priv->signal_handler_id, 0u) << "the handler is gone";
}

TEST_F (WaitActions, PropertyWaitFinishesOnlyOnceThePropertyReachesItsValue)
{
  NmbValidateScenario *s =
      on_launch ("fakesrc ! fakesink name=sink",
                 "wait, target-element-name=sink, property-name=num-buffers, property-value=5\nrecord, name=after\n");
  ASSERT_NE (s, nullptr);
  // The handler must be connected before the property is touched. Otherwise the value could
  // already be 5 when the action starts, and the test would go down the path of a value reached in
  // advance.
  ASSERT_TRUE (run_until ([&] { return s->priv->signal_handler_id != 0; }));
  NmbElement *sink = element ("sink");
  g_object_set (sink, "num-buffers", 3, nullptr);
  // Gives the main loop a chance to run the next action if the notification for 3 had wrongly
  // ended the wait; without it the check below would prove nothing.
  drain ();
  EXPECT_FALSE (executed ("record:after")) << "3 is not the awaited value";
  g_object_set (sink, "num-buffers", 5, nullptr);
  EXPECT_TRUE (run_until ([] { return executed ("record:after"); }));
  EXPECT_EQ (s->priv->signal_handler_id, 0u);
  // element() returned a reference of its own, held until the last property change is through.
  nmb_object_unref (sink);
}

struct MalformedSignalWait {
  const char *fields;
  const char *report;
};

// The rows fail while the target or the path is resolved, so the pipeline never has to run. A
// property name needs its value, and a deep path needs the property after "::", which "sink.sink"
// lacks.
TEST_F (WaitActions, MalformedSignalWaitsAreReported)
{
  const MalformedSignalWait cases[] = {
      {"target-element-name=sink, property-name=num-buffers", "`property-name` specified without a `property-value`"},
      {"target-element-name=sink, non-blocking=true, deep-property-path=\"\"",
       "No signal-name or property-name given for wait action"},
      {"target-element-name=nosuch, signal-name=handoff", "Could not find target element."},
      {"target-element-factory-name=fakesink, signal-name=handoff", "Could not find target element."},
      {"deep-property-path=sink.sink", "Property specification sink.sink is missing a `::propename` part"},
  };
  for (const MalformedSignalWait &c : cases) {
    SCOPED_TRACE (c.fields);
    // Two fakesinks are launched on purpose: the factory name fakesink then fits two elements, and
    // a wait that needs one target treats this as not found.
    NmbValidateScenario *s = on_launch ("fakesrc ! fakesink name=sink fakesrc ! fakesink name=other",
                                        std::string ("wait, ") + c.fields + "\n");
    ASSERT_NE (s, nullptr);
    EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
    EXPECT_TRUE (reported (s, c.report)) << ::testing::PrintToString (issues (s));
  }
}

// The source starts only after the later action has been seen to run, which keeps the two halves
// apart: first the wait must not block, then its check must run once.
TEST_F (WaitActions, NonBlockingSignalWaitLetsLaterActionsRunAndRunsItsCheck)
{
  NmbValidateScenario *s =
      on_launch ("fakesrc name=src signal-handoffs=true num-buffers=3 ! fakesink",
                 "wait, target-element-name=src, signal-name=handoff, non-blocking=true, check=[check-seen, name=c]\n"
                 "record, name=after\n");
  ASSERT_NE (s, nullptr);
  ASSERT_TRUE (run_until ([] { return executed ("record:after"); }));
  EXPECT_EQ (checks_run, 0) << "no buffer was handed off yet";
  // The wait is no longer at the head of the scenario but still alive, and its place in this list
  // is what keeps it known until the signal comes.
  EXPECT_EQ (g_list_length (s->priv->non_blocking_running_actions), 1u);

  nmb_element_set_state (launched (), NMB_STATE_PLAYING);
  EXPECT_TRUE (run_until ([&] { return checks_run > 0 && !s->priv->non_blocking_running_actions; }));
  // Three handoffs: the later two are ignored.
  ASSERT_TRUE (run_until ([] { return executed ("stop:"); }));
  // Counted only after "stop:" was recorded. Looking as soon as the first check ran could miss a
  // second one caused by a later handoff.
  EXPECT_EQ (checks_run, 1);
  // The handoff signal is emitted on the source's streaming thread, so the wait has to pass its
  // completion over to the main context before it runs the check.
  EXPECT_EQ (checks_off_main, 0) << "the check ran on the streaming thread";
}

// The path reads as element vsrc, pad src, property caps. Unlike the property-name form it takes
// no value: a change of the property is enough, and the pad's caps change when the pipeline starts
// to negotiate.
TEST_F (WaitActions, DeepPropertyWaitFinishesAtThePadOfTheNamedElement)
{
  NmbValidateScenario *s = on_launch ("testvideosrc name=vsrc num-buffers=2 ! fakesink name=sink",
                                      "wait, deep-property-path=vsrc.src::caps\nrecord, name=after\n");
  ASSERT_NE (s, nullptr);
  ASSERT_TRUE (run_until ([&] { return s->priv->signal_handler_id != 0; }));
  EXPECT_FALSE (executed ("record:after"));
  nmb_element_set_state (launched (), NMB_STATE_PLAYING);
  EXPECT_TRUE (run_until ([] { return executed ("record:after"); }));
}

// Message form

TEST_F (WaitActions, MessageWaitFinishesAtAMessageCarryingTheExpectedValues)
{
  NmbValidateScenario *s =
      on_launch ("fakesrc ! fakesink",
                 "wait, message-type=application, expected-values=[awaited, step=(int)2]\nrecord, name=after\n");
  ASSERT_NE (s, nullptr);
  // Messages are compared only while the wait is the current message action, so posting before
  // this point could lose the message for good.
  ASSERT_TRUE (run_until ([&] { return s->priv->wait_message_action != nullptr; }));
  nmb_element_post_message (
      launched (), nmb_message_new_application (NMB_OBJECT_CAST (launched ()),
                                                nmb_structure_new ("awaited", "step", G_TYPE_INT, 1, nullptr)));
  // The first message has the right type and structure name but step 1 instead of 2, so the wait
  // must look at the field values too.
  drain ();
  EXPECT_FALSE (executed ("record:after"));
  nmb_element_post_message (
      launched (), nmb_message_new_application (NMB_OBJECT_CAST (launched ()),
                                                nmb_structure_new ("awaited", "step", G_TYPE_INT, 2, nullptr)));
  EXPECT_TRUE (run_until ([] { return executed ("record:after"); }));
}

// Stream selection

class StreamSelection : public WaitActions {
protected:
  // Launches a plain pipeline and adds a SelectionSink, unlinked, just to post stream messages and
  // receive selections. A null scenario is passed back for the caller's ASSERT_NE to catch.
  NmbValidateScenario *with_selector (const std::string &text)
  {
    NmbValidateScenario *s = on_launch ("fakesrc ! fakesink", text);
    if (!s)
      return nullptr;
    // Created by type because no element factory is registered for it here, so a launch line could
    // not name it.
    selector = NMB_ELEMENT (g_object_new (selection_sink_get_type (), "name", "demux", nullptr));
    nmb_bin_add (NMB_BIN (launched ()), selector);
    return s;
  }

  // Offers three streams at indexes 0, 1 and 2: a, v, b. All are typed as audio, so a test that
  // gets the right ids got them by index and not by type.
  void post_collection ()
  {
    NmbStreamCollection *collection = nmb_stream_collection_new ("upstream");
    for (const char *id : {"stream-a", "stream-v", "stream-b"})
      nmb_stream_collection_add_stream (collection,
                                        nmb_stream_new (id, nullptr, NMB_STREAM_TYPE_AUDIO, NMB_STREAM_FLAG_NONE));
    nmb_element_post_message (selector, nmb_message_new_stream_collection (NMB_OBJECT_CAST (selector), collection));
    nmb_object_unref (collection);
  }

  // Announces a finished selection with an empty collection: the action is expected to react to
  // the message itself, not to what it lists.
  void post_selected ()
  {
    NmbStreamCollection *collection = nmb_stream_collection_new ("upstream");
    nmb_element_post_message (selector, nmb_message_new_streams_selected (NMB_OBJECT_CAST (selector), collection));
    nmb_object_unref (collection);
  }

  // Set by with_selector() and not released by this class. The post helpers use it unchecked, so
  // with_selector() has to succeed first.
  NmbElement *selector = nullptr;
};

TEST_F (StreamSelection, SelectsTheIndexedStreamsAndFinishesAtTheNextSelection)
{
  NmbValidateScenario *s = with_selector ("select-streams, indexes=<2, 0>\nrecord, name=after\n");
  ASSERT_NE (s, nullptr);
  ASSERT_TRUE (run_until ([] { return executed ("record:after"); })) << "select-streams does not block";
  ASSERT_EQ (g_list_length (s->priv->non_blocking_running_actions), 1u);

  post_collection ();
  // No loop iteration lies between the post and this check, so the selection must go out while the
  // collection message is being posted, not from a later main loop dispatch.
  ASSERT_EQ (sent_selections ().size (), 1u);
  // The ids follow the order of the indexes field, not that of the collection: <2, 0> gives
  // stream-b, then stream-a.
  EXPECT_EQ (sent_selections ()[0], (std::vector<std::string>{"stream-b", "stream-a"}));
  post_selected ();
  EXPECT_TRUE (run_until ([&] { return s->priv->non_blocking_running_actions == nullptr; }));
  EXPECT_TRUE (issues (s).empty ()) << ::testing::PrintToString (issues (s));

  // A finished action must stop listening: a second collection would otherwise bring a second
  // select-streams event.
  post_collection ();
  EXPECT_EQ (sent_selections ().size (), 1u) << "the handler went with the action";
}

// Nothing calls post_selected() here; the only confirmation arrives while the action is still
// sending its event. It has to count as the end of the selection all the same, or the action would
// stay in the running list. A single number is accepted for indexes as well as an array.
TEST_F (StreamSelection, SelectorThatConfirmsInsideTheSendFinishesTheSelection)
{
  confirms_inside_send () = true;
  NmbValidateScenario *s = with_selector ("select-streams, indexes=1\nrecord, name=after\n");
  ASSERT_NE (s, nullptr);
  ASSERT_TRUE (run_until ([] { return executed ("record:after"); }));
  post_collection ();
  ASSERT_EQ (sent_selections ().size (), 1u);
  EXPECT_EQ (sent_selections ()[0], std::vector<std::string>{"stream-v"});
  EXPECT_TRUE (run_until ([&] { return s->priv->non_blocking_running_actions == nullptr; }));
  EXPECT_TRUE (issues (s).empty ()) << ::testing::PrintToString (issues (s));
}

// The collection has indexes 0 to 2, so 7 matches nothing and no event is sent at all.
TEST_F (StreamSelection, IndexOutsideTheCollectionIsReportedAndLeftUnanswered)
{
  NmbValidateScenario *s = with_selector ("select-streams, indexes=7\n");
  ASSERT_NE (s, nullptr);
  ASSERT_TRUE (run_until ([&] { return s->priv->non_blocking_running_actions != nullptr; }));
  post_collection ();
  EXPECT_TRUE (sent_selections ().empty ());
  EXPECT_TRUE (reported (s, "Could not find stream with index 7 in"));
  // A selection the action did not ask for must not complete it, so it is still running after the
  // message has been handled.
  post_selected ();
  drain ();
  EXPECT_EQ (g_list_length (s->priv->non_blocking_running_actions), 1u) << "the action goes on waiting";
}

// n_calls stays text because it is pasted both into the action line and into the report that is
// searched for.
struct StoppingCase {
  const char *n_calls;
  bool collection_seen;
  bool reports;
};

TEST_F (StreamSelection, StoppingReportsACountThatWasNotReached)
{
  const StoppingCase cases[] = {
      {"0", false, true},   // "wanted 0 got 0"
      {"-1", false, false}, // any count
      {"2", true, true},    // one of two
  };
  for (const StoppingCase &c : cases) {
    SCOPED_TRACE (c.n_calls);
    NmbValidateScenario *s = with_selector (std::string ("select-streams, indexes=0, n-calls=") + c.n_calls + "\n");
    ASSERT_NE (s, nullptr);
    ASSERT_TRUE (run_until ([&] { return s->priv->non_blocking_running_actions != nullptr; }));
    // One full round, collection then confirmation, makes one call out of the wanted number:
    // enough to be finished for n-calls=1, one short for 2.
    if (c.collection_seen) {
      post_collection ();
      post_selected ();
    }
    ::testing::internal::CaptureStdout ();
    // Emitted directly, so the action is told about the end of the scenario without the pipeline
    // having to be shut down.
    nmb::validate::scenario_emit_stopping (s);
    ::testing::internal::GetCapturedStdout ();
    // Compared with the expected flag, so a report that should not appear fails the row just like
    // a missing one.
    EXPECT_EQ (reported (s, "Wrong number of calls: wanted " + std::string (c.n_calls)), c.reports)
        << ::testing::PrintToString (issues (s));
    // Reported or not, stopping has to take the action off the running list.
    EXPECT_TRUE (run_until ([&] { return s->priv->non_blocking_running_actions == nullptr; }));
  }
}

// Track switching on input selectors

struct SelectorSwitch {
  // Carries its type in front, since the text goes straight after "index=" in the action line. A
  // signed string is relative to the active pad; an integer is a position.
  const char *index;
  guint expected_position;
};

// Relative indexes wrap around the three pads, starting from position 0: -1 gives 2, and -4 gives
// 2 as well, because -4 + 6 = 2; +4 gives 4 - 3 = 1. A plain remainder in C++ would be negative
// for -1 and -4, so a negative result has to be brought back into range.
TEST_F (WaitActions, SwitchTrackPicksTheSelectorPadByRelativeOrAbsoluteIndex)
{
  const SelectorSwitch cases[] = {
      {"(string)-1", 2}, {"(string)-4", 2}, {"(string)+1", 1}, {"(string)+4", 1}, {"(int)2", 2}, {"(string)2", 2},
  };
  for (const SelectorSwitch &c : cases) {
    SCOPED_TRACE (c.index);
    NmbValidateScenario *s =
        on_launch ("inputselector name=sel ! fakesink testaudiosrc ! sel. testaudiosrc ! sel. testaudiosrc ! sel.",
                   std::string ("switch-track, type=audio, index=") + c.index + "\n");
    ASSERT_NE (s, nullptr);
    pause_now ();
    NmbElement *sel = element ("sel");
    NmbPad *first = nmb_element_get_static_pad (sel, "sink_0");
    // Fixes the starting position, so the expected result does not depend on which pad the
    // selector took first.
    g_object_set (sel, "active-pad", first, nullptr);

    EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_OK) << "not playing: nothing to wait for";
    NmbPad *active = nullptr;
    // Reading an object property returns a new reference, which is released below along with those
    // of the first pad and the selector.
    g_object_get (sel, "active-pad", &active, nullptr);
    ASSERT_NE (active, nullptr);
    gchar *expected = g_strdup_printf ("sink_%u", c.expected_position);
    EXPECT_STREQ (NMB_PAD_NAME (active), expected);
    g_free (expected);
    nmb_object_unref (active);
    nmb_object_unref (first);
    nmb_object_unref (sel);
  }
}

// While data flows the switch is not over when the property is set: the action stays async, and
// the next action has to wait for it.
TEST_F (WaitActions, SwitchTrackWhilePlayingFinishesAtTheDiscontinuity)
{
  NmbValidateScenario *s =
      on_launch ("inputselector name=sel ! fakesink sync=true testaudiosrc ! sel. testaudiosrc ! sel.",
                 "switch-track, type=audio, index=(string)+1\nrecord, name=after\n", true);
  ASSERT_NE (s, nullptr);
  NmbElement *sel = element ("sel");
  EXPECT_TRUE (run_until ([] { return executed ("record:after"); }));
  EXPECT_EQ (head_state_seen, NMB_VALIDATE_EXECUTE_ACTION_ASYNC) << "the switch waited for its data";
  NmbPad *active = nullptr;
  g_object_get (sel, "active-pad", &active, nullptr);
  ASSERT_NE (active, nullptr);
  // There are two inputs, so +1 leads to sink_1 from the first pad and would wrap to sink_0 from
  // the second.
  EXPECT_STREQ (NMB_PAD_NAME (active), "sink_1");
  nmb_object_unref (active);
  nmb_object_unref (sel);
}

// The pipeline does have a selector, but it is fed with audio only; a switch of type video must
// not fall back on it.
TEST_F (WaitActions, SwitchTrackWithoutSelectorOfThatTypeIsReported)
{
  NmbValidateScenario *s =
      on_launch ("inputselector name=sel ! fakesink testaudiosrc ! sel.", "switch-track, type=video\n");
  ASSERT_NE (s, nullptr);
  pause_now ();
  EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_TRUE (reported (s, "Could not find input selector for type video"));
}

// Track switching on playbin: the pipeline monitor tells the kind of pipeline.

class PlaybinTracks : public WaitActions {
protected:
  void TearDown () override
  {
    // The monitor goes only once no streaming thread runs through its pad monitors.
    for (NmbElement *p : pipelines)
      nmb_element_set_state (p, NMB_STATE_NULL);
    // Null if the test's own loop already dropped the monitor, or if playbin could not be created.
    if (monitor)
      g_object_unref (monitor);
    monitor = nullptr;
    WaitActions::TearDown ();
  }

  // A paused playbin (or @factory) on a file of two audio tracks, watched by a pipeline monitor,
  // with a scenario of @text.
  NmbValidateScenario *paused_playbin (const std::string &text, const char *factory = "playbin", uint32_t tracks = 2)
  {
    // Ten packets of 10 ms for each track, interleaved by time, make a file of 100 ms.
    const uint64_t step = 10 * NMB_MSECOND;
    std::vector<test::ToyPacket> packets;
    for (int i = 0; i < 10; ++i)
      for (uint32_t track = 0; track < tracks; ++track)
        packets.push_back ({track, i * step, step, false, std::vector<uint8_t> (16, static_cast<uint8_t> (i))});
    const std::string media = dir + "/audio-tracks.toy";
    const char *caps = "audio/x-raw, format=(string)S8, rate=(int)100, channels=(int)1";
    EXPECT_TRUE (test::write_toy_file (media, 10 * step, std::vector<std::string> (tracks, caps), packets));

    NmbElement *playbin = nmb_element_factory_make (factory, "played");
    if (!playbin)
      return nullptr;
    // Turns the floating reference into one that the pipelines list owns.
    pipelines.push_back (NMB_ELEMENT (nmb_object_ref_sink (playbin)));
    // Fake sinks keep playback free of audio devices and displays.
    g_object_set (playbin, "uri", test::uri_of (media).c_str (), "audio-sink",
                  nmb_element_factory_make ("fakesink", nullptr), "video-sink",
                  nmb_element_factory_make ("fakesink", nullptr), nullptr);
    // Attached before the pipeline is paused, so that it can follow the stream collection and
    // selection from the start; the playbin3 test reads both from it.
    monitor =
        NMB_VALIDATE_PIPELINE_MONITOR (nmb_validate_monitor_factory_create (NMB_OBJECT (playbin), runner, nullptr));
    std::string path = write ("playbin.scenario", "meta, handles-states=true\n" + text);
    ::testing::internal::CaptureStdout ();
    NmbValidateScenario *s = nmb_validate_scenario_factory_create (runner, playbin, path.c_str ());
    ::testing::internal::GetCapturedStdout ();
    // TearDown dereferences each entry of the list, so a scenario that failed to load must not be
    // added.
    if (s)
      scenarios.push_back (s);
    // The tracks are known only once the file has been opened, so the pause comes before a test
    // asks for n-audio or switches a track.
    pause_now ();
    return s;
  }

  // Holds one monitor at a time, and paused_playbin() overwrites it. A test that calls it in a
  // loop has to set the pipeline to NULL and release the monitor at the end of each round.
  NmbValidatePipelineMonitor *monitor = nullptr;
};

struct PlaybinSwitch {
  gint from;
  const char *index;
  gint expected;
};

// With three tracks, 2 + 1 = 3 wraps to 0, 0 - 1 = -1 wraps to 2, and 1 - 4 = -3 wraps to 0. The
// integer 1 is taken as the track itself.
TEST_F (PlaybinTracks, RelativeSwitchWrapsAroundTheTracksOfTheTypeBothWays)
{
  const PlaybinSwitch cases[] = {{2, "(string)+1", 0}, {0, "(string)-1", 2}, {1, "(string)-4", 0}, {0, "(int)1", 1}};
  for (const PlaybinSwitch &c : cases) {
    SCOPED_TRACE (::testing::Message () << "from " << c.from << " by " << c.index);
    NmbValidateScenario *s =
        paused_playbin (std::string ("switch-track, type=audio, index=") + c.index + "\n", "playbin", 3);
    ASSERT_NE (s, nullptr);
    ASSERT_TRUE (monitor->is_playbin);
    gint n_audio = 0;
    g_object_get (launched (), "n-audio", &n_audio, nullptr);
    // The expected values hold only for three tracks, so the count is settled before the switch.
    ASSERT_EQ (n_audio, 3);
    g_object_set (launched (), "current-audio", c.from, nullptr);

    EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_OK) << "paused: nothing to wait for";
    gint current = -1;
    g_object_get (launched (), "current-audio", &current, nullptr);
    EXPECT_EQ (current, c.expected);
    // Same order as in TearDown: the streaming threads have to end before the monitor is released.
    nmb_element_set_state (launched (), NMB_STATE_NULL);
    g_object_unref (monitor);
    monitor = nullptr;
  }
}

// The file has audio tracks only. A relative index wraps around the number of tracks, which has no
// meaning when that number is zero, so the action has to report this case before it computes a
// position.
TEST_F (PlaybinTracks, RelativeSwitchWithoutTrackOfTheTypeIsReported)
{
  NmbValidateScenario *s = paused_playbin ("switch-track, type=text, index=(string)+1\n");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_TRUE (reported (s, "Trying to execute a relative switch-track for text track when there is no track of "
                            "this type available on current stream."))
      << ::testing::PrintToString (issues (s));
}

TEST_F (PlaybinTracks, DisablingATrackTypeClearsItsFlag)
{
  NmbValidateScenario *s = paused_playbin ("switch-track, type=audio, disable=true\n");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_OK);
  guint flags = 0;
  g_object_get (launched (), "flags", &flags, nullptr);
  // Looked up by name because the flags type comes with playbin and not from a header used here.
  // The name resolves only after the type was registered, hence after the playbin was created.
  const guint audio = nmb_validate_utils_flags_from_str (g_type_from_name ("NmbPlayFlags"), "audio");
  // With an empty mask the check below would pass whatever the flags were.
  ASSERT_NE (audio, 0u);
  EXPECT_EQ (flags & audio, 0u);
}

struct StreamSwitch {
  const char *index;
  guint expected;
};

// Here a track is chosen by stream id from the collection rather than by a number property, so the
// result is read back from what the monitor saw selected. From stream 0 of three, +1 leads to 1
// and -1 wraps to 2.
TEST_F (PlaybinTracks, Playbin3SwitchSelectsTheStreamOfTheCollectionBothWays)
{
  // The first track plays by default.
  const StreamSwitch cases[] = {{"(string)+1", 1}, {"(string)-1", 2}};
  for (const StreamSwitch &c : cases) {
    SCOPED_TRACE (c.index);
    NmbValidateScenario *s = paused_playbin (
        std::string ("switch-track, type=audio, index=") + c.index + "\nrecord, name=after\n", "playbin3", 3);
    ASSERT_NE (s, nullptr);
    ASSERT_TRUE (monitor->is_playbin3);
    EXPECT_TRUE (run_until ([] { return executed ("record:after"); }));
    EXPECT_TRUE (issues (s).empty ()) << ::testing::PrintToString (issues (s));
    ASSERT_NE (monitor->stream_collection, nullptr);
    ASSERT_EQ (nmb_stream_collection_get_size (monitor->stream_collection), 3u);
    const std::string wanted =
        nmb_stream_get_stream_id (nmb_stream_collection_get_stream (monitor->stream_collection, c.expected));
    // Polled, since the monitor may learn of the new selection a little later than the next action
    // runs. Exactly one stream must be selected: the new track replaces the old one.
    EXPECT_TRUE (run_until ([&] {
      return g_list_length (monitor->streams_selected) == 1 &&
             wanted == nmb_stream_get_stream_id (static_cast<NmbStream *> (monitor->streams_selected->data));
    }));
    nmb_element_set_state (launched (), NMB_STATE_NULL);
    g_object_unref (monitor);
    monitor = nullptr;
    // A "record:after" left from this round would satisfy the next round's run_until at once,
    // before its switch had happened.
    test::executions ().clear ();
  }
}

// Key units

TEST_F (WaitActions, KeyUnitRequestWithoutTargetAddressesVideoEncodersAndFinishesAtTheKeyUnit)
{
  // Both directions have to end the same way: the request reaches the encoder, and the key unit it
  // produces releases the next action.
  for (const char *direction : {"upstream", "downstream"}) {
    SCOPED_TRACE (direction);
    NmbValidateScenario *s =
        on_launch ("testvideosrc is-live=true num-buffers=200 ! toyvideoenc key-int-max=0 name=enc ! fakesink",
                   std::string ("video-request-key-unit, direction=") + direction + "\nrecord, name=after\n", true);
    ASSERT_NE (s, nullptr);
    EXPECT_TRUE (run_until ([] { return executed ("record:after"); }));
    EXPECT_EQ (head_state_seen, NMB_VALIDATE_EXECUTE_ACTION_ASYNC) << "the request waited for its key unit";
    // With no target in the action the elements are found by class, and this is the class that was
    // asked for.
    EXPECT_EQ (last_klass, "Video/Encoder");
    EXPECT_FALSE (reported (s, "Did not receive a key frame")) << ::testing::PrintToString (issues (s));
    nmb_element_set_state (launched (), NMB_STATE_NULL);
    test::executions ().clear ();
  }
}

// The two branches are not linked, so a key unit from one encoder never passes the other. The
// action therefore needs a separate wait for each, and a wait set up on the wrong branch would
// show as a missing key frame report.
TEST_F (WaitActions, KeyUnitRequestToSeveralEncodersWaitsForEachOfThemAlone)
{
  for (const char *direction : {"upstream", "downstream"}) {
    SCOPED_TRACE (direction);
    NmbValidateScenario *s =
        on_launch ("testvideosrc is-live=true num-buffers=300 ! toyvideoenc key-int-max=0 name=a ! fakesink "
                   "testvideosrc is-live=true num-buffers=300 ! toyvideoenc key-int-max=0 name=b ! fakesink",
                   std::string ("video-request-key-unit, direction=") + direction + "\nrecord, name=after\n", true);
    ASSERT_NE (s, nullptr);
    EXPECT_TRUE (run_until ([] { return executed ("record:after"); }));
    EXPECT_EQ (head_state_seen, NMB_VALIDATE_EXECUTE_ACTION_ASYNC);
    EXPECT_FALSE (reported (s, "Did not receive a key frame")) << ::testing::PrintToString (issues (s));
    nmb_element_set_state (launched (), NMB_STATE_NULL);
    test::executions ().clear ();
  }
}

struct KeyUnitError {
  const char *fields;
  const char *report;
};

// The rows fail before anything is sent: on the direction, on a pad the encoder does not have, or
// on a factory that no element of this pipeline comes from. None of them needs the pipeline to
// run, so the head action is executed right after the launch.
TEST_F (WaitActions, KeyUnitRequestErrorsAreReported)
{
  const KeyUnitError cases[] = {
      {"direction=sideways", "request keyunit direction sideways invalid (should be in [downstrean, upstream]"},
      {"direction=upstream, srcpad=nosuch", "Could not find pad nosuch"},
      {"direction=downstream, pad=nosuch", "Could not find pad nosuch"},
      {"direction=upstream, target-element-factory-name=testaudiosrc", "Could not find any element from action"},
  };
  for (const KeyUnitError &c : cases) {
    SCOPED_TRACE (c.fields);
    NmbValidateScenario *s = on_launch ("testvideosrc num-buffers=1 ! toyvideoenc ! fakesink",
                                        std::string ("video-request-key-unit, ") + c.fields + "\n");
    ASSERT_NE (s, nullptr);
    EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
    EXPECT_TRUE (reported (s, c.report)) << ::testing::PrintToString (issues (s));
  }
}

// Differs from the unknown factory above: an element name that is not found gives a plain ERROR
// and leaves the issue list empty.
TEST_F (WaitActions, KeyUnitRequestNamingAMissingElementFailsWithoutReport)
{
  NmbValidateScenario *s = on_launch ("testvideosrc num-buffers=1 ! toyvideoenc ! fakesink",
                                      "video-request-key-unit, direction=upstream, target-element-name=nosuch\n");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  EXPECT_TRUE (issues (s).empty ());
}

} // namespace
