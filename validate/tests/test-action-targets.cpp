// Element lookup, property paths, property checks, the key-unit probe, input selector matching,
// the last-sample check and sub-pipelines, on stand-in pipelines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nmb/validate/scenario/action-targets.h>
#include <nmb/video/video-event.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers/actions-fixture.h"

namespace {

// Most tests load a scenario with a single "probe" action on a launch line and hand that action
// straight to the nmb::validate function under test, so the action mainly serves as a carrier of
// fields. Results are judged by the return value and by the issues the scenario collected.
// KeyUnitProbe instead feeds buffers and events to the probe callback by hand, in the order
// request, taken, units, and keeps its own references to action, watches and pads until TearDown.
// Stdout is captured around calls that are expected to report.
class ActionTargets : public ActionsFixture {
protected:
  void SetUp () override
  {
    ActionsFixture::SetUp ();
    register_recording ("record");
    register_recording ("stop");
    register_recording ("probe");
  }

  // The only action of a scenario "probe, <fields>" on @description.
  NmbValidateAction *probe_action (const char *description, const std::string &fields, NmbValidateScenario **scenario)
  {
    *scenario = on_launch (description, "probe" + (fields.empty () ? "" : ", " + fields) + "\n");
    // Empty fields give the line "probe", and "name=x" gives "probe, name=x". A failed launch
    // comes back as a null action, so a caller needs to test only the action. The pointer is
    // borrowed: a test that outlives the action's stay in the scenario must take a reference, as
    // launch does.
    return *scenario ? head (*scenario) : nullptr;
  }

  // Copies the names out, so the element list can be freed before the comparison.
  static std::vector<std::string> names (GList *elements)
  {
    std::vector<std::string> out;
    for (GList *l = elements; l; l = l->next)
      out.push_back (NMB_OBJECT_NAME (l->data));
    return out;
  }
};

// Several target fields add up instead of narrowing each other. With klass Generic and factory
// fakesink the result holds "id", which is no fakesink, next to "other" and "sink". The pipeline
// itself, "played", can be a target too, and no field at all selects nothing.
TEST_F (ActionTargets, TargetFieldsSelectTheElementsTheyName)
{
  struct Case {
    const char *fields;
    std::vector<std::string> expected; // in any order
  } cases[] = {
      {"target-element-name=sink", {"sink"}},
      {"target-element-name=played", {"played"}},
      {"target-element-name=nosuch", {}},
      {"target-element-factory-name=fakesink", {"other", "sink"}},
      {"target-element-klass=Source", {"src", "src2"}},
      // The pipeline's own klass is "Generic/Bin": it matches too, and ends the list.
      {"target-element-klass=Generic, target-element-factory-name=fakesink", {"id", "other", "sink", "played"}},
      {"", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.fields);
    NmbValidateScenario *s = nullptr;
    NmbValidateAction *action = probe_action (
        "fakesrc name=src ! fakesink name=sink  fakesrc name=src2 ! identity name=id ! fakesink name=other", c.fields,
        &s);
    ASSERT_NE (action, nullptr);
    GList *found = nmb::validate::find_elements_defined_in_action (s, action);
    std::vector<std::string> got = names (found);
    // The list owns a reference to each element, so both the links and the references are released
    // here.
    g_list_free_full (found, nmb_object_unref);
    EXPECT_THAT (got, ::testing::UnorderedElementsAreArray (c.expected));
    // Order is free among the elements, but the pipeline has to come last whenever it is selected.
    if (std::find (c.expected.begin (), c.expected.end (), "played") != c.expected.end ()) {
      ASSERT_FALSE (got.empty ());
      EXPECT_EQ (got.back (), "played");
    }
  }
}

TEST_F (ActionTargets, PropertyPathsReachElementsPadsAndNestedObjects)
{
  NmbValidateScenario *s = nullptr;
  NmbValidateAction *action = probe_action ("fakesrc name=src ! fakesink name=sink", "", &s);
  ASSERT_NE (action, nullptr);
  pause_now ();

  GParamSpec *spec = nullptr;
  NmbElement *sink = element ("sink");
  // The returned object carries a reference for the caller, dropped below separately from the one
  // that element () gave.
  GObject *object = nmb::validate::get_target_object_property (s, action, "sink::sync", &spec);
  ASSERT_NE (object, nullptr);
  EXPECT_EQ (object, G_OBJECT (sink));
  EXPECT_STREQ (spec->name, "sync");
  g_object_unref (object);
  nmb_object_unref (sink);

  // A dot before the "::" names a pad: element "src", its pad "src", then the pad's property
  // "caps".
  object = nmb::validate::get_target_object_property (s, action, "src.src::caps", &spec);
  ASSERT_NE (object, nullptr);
  EXPECT_TRUE (NMB_IS_PAD (object));
  EXPECT_STREQ (NMB_PAD_NAME (object), "src");
  EXPECT_STREQ (spec->name, "caps");
  g_object_unref (object);
  // The lookup stores the element name in the action's own structure for a while. Left there, the
  // field would make a later target lookup on the same action select "src".
  EXPECT_FALSE (nmb_structure_has_field (action->structure, "target-element-name")) << "the lookup field is removed";
  EXPECT_TRUE (issues (s).empty ());
}

// Each path breaks at another step: no property part, unknown element, unknown pad, unknown
// property, and two that try to go on through a value that is not a GObject, a boolean and a
// sample.
TEST_F (ActionTargets, BrokenPropertyPathsAreReported)
{
  struct Case {
    const char *path;
    const char *report;
  } cases[] = {
      {"sink", "Property specification sink is missing a `::propename` part"},
      {"nosuch::sync", "Target element with given name (nosuch) not found"},
      {"sink.nopad::caps", "Could not find pad: sink::nopad"},
      {"sink::nosuchproperty", "doesn't have a property call 'nosuchproperty'"},
      {"sink::sync::more", "::sync not a GObject, can't use it."},
      {"sink::last-sample::caps", "::last-sample not a GObject, can't use it."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.path);
    // A new scenario for each path keeps the issues of one case from satisfying the check of the
    // next.
    NmbValidateScenario *s = nullptr;
    NmbValidateAction *action = probe_action ("fakesrc ! fakesink name=sink", "", &s);
    ASSERT_NE (action, nullptr);
    GParamSpec *spec = nullptr;
    ::testing::internal::CaptureStdout ();
    GObject *object = nmb::validate::get_target_object_property (s, action, c.path, &spec);
    ::testing::internal::GetCapturedStdout ();
    EXPECT_EQ (object, nullptr);
    EXPECT_TRUE (reported (s, c.report)) << ::testing::PrintToString (issues (s));
  }
}

// The last argument of check_property decides how a mismatch ends: FALSE gives a plain ERROR and
// leaves no issue, TRUE gives ERROR_REPORTED and one that names both values with their types.
TEST_F (ActionTargets, PropertyCheckComparesAfterConversionAndReportsTheDifference)
{
  NmbValidateScenario *s = nullptr;
  NmbValidateAction *action = probe_action ("fakesrc ! fakesink name=sink num-buffers=4", "", &s);
  ASSERT_NE (action, nullptr);
  NmbElement *sink = element ("sink");
  GValue value = G_VALUE_INIT;

  g_value_init (&value, G_TYPE_STRING);
  // The property is an int, so the string "4" equals the observed 4 only after conversion.
  g_value_set_string (&value, "4");
  EXPECT_EQ (nmb::validate::check_property (s, action, sink, "num-buffers", &value, TRUE),
             NMB_VALIDATE_EXECUTE_ACTION_OK);
  // g_value_init needs an empty GValue, so the string has to be unset before the same variable can
  // hold an int.
  g_value_unset (&value);

  g_value_init (&value, G_TYPE_INT);
  g_value_set_int (&value, 7);
  // The silent check has to run before the reporting one, since the empty issue list could not be
  // asserted afterwards.
  EXPECT_EQ (nmb::validate::check_property (s, action, sink, "num-buffers", &value, FALSE),
             NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  EXPECT_TRUE (issues (s).empty ()) << "no report when none is wanted";
  ::testing::internal::CaptureStdout ();
  EXPECT_EQ (nmb::validate::check_property (s, action, sink, "num-buffers", &value, TRUE),
             NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  ::testing::internal::GetCapturedStdout ();
  EXPECT_TRUE (reported (s, "/played/sink::num-buffers expected value: '(gint)7' different than observed: '(gint)4'"))
      << ::testing::PrintToString (issues (s));
  g_value_unset (&value);
  nmb_object_unref (sink);
}

// Key-unit probe: feeds a watch's probe the data a pad would show it.
class KeyUnitProbe : public ActionTargets {
protected:
  // Calls the callback directly with only the type and the data filled in. The return value is
  // what a pad would act on: OK keeps the probe installed, REMOVE takes it off.
  NmbPadProbeReturn feed (NmbPad *pad, NmbPadProbeType type, gpointer data, NmbValidateKeyUnitWatch *watch)
  {
    NmbPadProbeInfo info{};
    info.type = type;
    info.data = data;
    ::testing::internal::CaptureStdout ();
    NmbPadProbeReturn r = nmb::validate::check_is_key_unit_cb (pad, &info, watch);
    ::testing::internal::GetCapturedStdout ();
    return r;
  }

  NmbPadProbeReturn feed_buffer (NmbPad *pad, bool delta, NmbValidateKeyUnitWatch *watch, NmbClockTime pts = 0)
  {
    NmbBuffer *buffer = nmb_buffer_new ();
    NMB_BUFFER_PTS (buffer) = pts;
    // A buffer without the DELTA_UNIT flag is a key unit, so delta=false feeds the answer that the
    // watch is waiting for.
    if (delta)
      NMB_BUFFER_FLAG_SET (buffer, NMB_BUFFER_FLAG_DELTA_UNIT);
    NmbPadProbeReturn r = feed (pad, NMB_PAD_PROBE_TYPE_BUFFER, buffer, watch);
    nmb_buffer_unref (buffer);
    return r;
  }

  // The request passing the element's source pad on its way up.
  NmbPadProbeReturn feed_request (NmbPad *pad, NmbValidateKeyUnitWatch *watch)
  {
    // The event carries no running time, even in the test that asks for five seconds. That test
    // passes only if the watch goes by the time given to key_unit_request_new.
    NmbEvent *event = nmb_video_event_new_upstream_force_key_unit (NMB_CLOCK_TIME_NONE, FALSE, 0);
    NmbPadProbeReturn r = feed (pad, NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM, event, watch);
    nmb_event_unref (event);
    return r;
  }

  void TearDown () override
  {
    // Watches, pads and the action are let go before the base class takes down the environment
    // they were made in. After a failed launch the lists are empty and action is null, hence the
    // test on it.
    for (NmbValidateKeyUnitWatch *w : watches)
      nmb::validate::key_unit_watch_unref (w);
    watches.clear ();
    for (NmbPad *p : pads)
      nmb_object_unref (p);
    pads.clear ();
    if (action)
      nmb_validate_action_unref (action);
    action = nullptr;
    ActionTargets::TearDown ();
  }

  // The scenario's head action, run: the probe finishes it, and it may then leave the scenario,
  // so the test keeps its own reference.
  NmbValidateScenario *launch ()
  {
    NmbValidateScenario *s = nullptr;
    NmbValidateAction *head_action =
        probe_action ("fakesrc name=src ! fakesink  fakesrc name=other ! fakesink", "", &s);
    if (!head_action)
      return nullptr;
    // Taken before the action runs, because running it may already let the scenario drop it.
    action = nmb_validate_action_ref (head_action);
    EXPECT_EQ (execute_head (s), NMB_VALIDATE_EXECUTE_ACTION_OK);
    // The recording type ends at once with OK. Setting ASYNC by hand makes the action look still
    // under way, so that finishing it is left to the probe.
    action->priv->state = NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
    return s;
  }

  // A request of the action for the key unit at @running_time with a watch on the source pad of
  // each element of @names, armed as the action arms it once every target has its watch.
  std::vector<NmbValidateKeyUnitWatch *> request (NmbClockTime running_time, const std::vector<const char *> &names)
  {
    NmbValidateKeyUnitRequest *r = nmb::validate::key_unit_request_new (action, running_time);
    std::vector<NmbValidateKeyUnitWatch *> made;
    for (const char *name : names)
      made.push_back (nmb::validate::key_unit_watch_new (r, src_pad (name)));
    nmb::validate::key_unit_request_arm (r);
    // The fixture keeps the watches for TearDown; the vector handed back only borrows them, so
    // tests must not unref its entries.
    watches.insert (watches.end (), made.begin (), made.end ());
    return made;
  }

  NmbPad *src_pad (const char *element_name)
  {
    NmbElement *e = element (element_name);
    NmbPad *pad = nmb_element_get_static_pad (e, "src");
    nmb_object_unref (e);
    // The pad's reference goes to the fixture. Pads are stored in the order they are asked for, so
    // after request (…, {"src", "other"}) pads[0] belongs to "src" and pads[1] to "other",
    // matching the watches' indices.
    pads.push_back (pad);
    return pad;
  }

  bool finished () const
  {
    // Either mark counts as finished: the completion may have been asked for while the state does
    // not say DONE yet, and these tests run no main loop between the last buffer and this check.
    return action->priv->pending_set_done || action->priv->state == NMB_VALIDATE_EXECUTE_ACTION_DONE;
  }

  NmbValidateAction *action = nullptr;
  std::vector<NmbValidateKeyUnitWatch *> watches;
  std::vector<NmbPad *> pads;
};

// Counting starts at key_unit_watch_taken, not at the request. Of the five delta units fed up to
// the failure, one comes before the request and two before the element took it, so they are free;
// the fourth uses up the tolerance and the fifth is reported.
TEST_F (KeyUnitProbe, OneDeltaUnitAfterTheElementTookTheRequestIsToleratedTheSecondIsReported)
{
  NmbValidateScenario *s = launch ();
  ASSERT_NE (s, nullptr);
  NmbValidateKeyUnitWatch *watch = request (NMB_CLOCK_TIME_NONE, {"src"})[0];
  NmbPad *pad = pads[0];

  EXPECT_EQ (feed_buffer (pad, true, watch), NMB_PAD_PROBE_OK) << "units before the request do not count";
  EXPECT_EQ (feed_request (pad, watch), NMB_PAD_PROBE_OK);
  // Until the element took the request, its units were on their way already.
  EXPECT_EQ (feed_buffer (pad, true, watch), NMB_PAD_PROBE_OK);
  EXPECT_EQ (feed_buffer (pad, true, watch), NMB_PAD_PROBE_OK);
  nmb::validate::key_unit_watch_taken (watch);
  EXPECT_EQ (feed_buffer (pad, true, watch), NMB_PAD_PROBE_OK);
  EXPECT_TRUE (issues (s).empty ()) << ::testing::PrintToString (issues (s));
  EXPECT_FALSE (finished ());
  EXPECT_EQ (feed_buffer (pad, true, watch), NMB_PAD_PROBE_REMOVE);
  // The request was made with NMB_CLOCK_TIME_NONE, and 99:99:99.999999999 is how that value is
  // printed.
  EXPECT_TRUE (reported (s, "Did not receive a key frame after requested one, at running_time "
                            "99:99:99.999999999 (with a 1 frame tolerance)"))
      << ::testing::PrintToString (issues (s));
  // A missing key unit ends the action as well, so the scenario is not left waiting for it.
  EXPECT_TRUE (finished ());
  // The watch can still be fed because the fixture holds its reference until TearDown.
  EXPECT_EQ (feed_buffer (pad, true, watch), NMB_PAD_PROBE_REMOVE) << "a finished watch lets go";
}

TEST_F (KeyUnitProbe, KeyUnitAfterTheRequestFinishesTheAction)
{
  NmbValidateScenario *s = launch ();
  ASSERT_NE (s, nullptr);
  NmbValidateKeyUnitWatch *watch = request (NMB_CLOCK_TIME_NONE, {"src"})[0];
  NmbPad *pad = pads[0];

  EXPECT_EQ (feed_buffer (pad, false, watch), NMB_PAD_PROBE_OK) << "a key unit before the request is no answer";
  EXPECT_EQ (feed_request (pad, watch), NMB_PAD_PROBE_OK);
  nmb::validate::key_unit_watch_taken (watch);
  // This delta unit uses up the one-frame tolerance, so the key unit that follows is the last one
  // that could still answer in time.
  EXPECT_EQ (feed_buffer (pad, true, watch), NMB_PAD_PROBE_OK);
  EXPECT_FALSE (finished ());
  EXPECT_EQ (feed_buffer (pad, false, watch), NMB_PAD_PROBE_REMOVE);
  EXPECT_TRUE (issues (s).empty ()) << ::testing::PrintToString (issues (s));
  EXPECT_TRUE (finished ());
}

TEST_F (KeyUnitProbe, UnitsBeforeTheRequestedRunningTimeAreLeftAlone)
{
  NmbValidateScenario *s = launch ();
  ASSERT_NE (s, nullptr);
  NmbValidateKeyUnitWatch *watch = request (5 * NMB_SECOND, {"src"})[0];
  NmbPad *pad = pads[0];
  NmbSegment segment;
  // A fresh time segment starts at 0 with rate 1, so a buffer's running time equals its timestamp.
  // The watch has to see the segment event before it can place buffers against the five seconds
  // asked for.
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  NmbEvent *event = nmb_event_new_segment (&segment);
  EXPECT_EQ (feed (pad, NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, event, watch), NMB_PAD_PROBE_OK);
  nmb_event_unref (event);
  EXPECT_EQ (feed_request (pad, watch), NMB_PAD_PROBE_OK);
  nmb::validate::key_unit_watch_taken (watch);

  // Timestamps of 0, 1 and 2 seconds lie before the requested 5, so even three delta units in a
  // row do not count, where two would be reported without a running time.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ (feed_buffer (pad, true, watch, i * NMB_SECOND), NMB_PAD_PROBE_OK);
  EXPECT_TRUE (issues (s).empty ()) << ::testing::PrintToString (issues (s));
  // A key unit exactly at the requested time is already an answer.
  EXPECT_EQ (feed_buffer (pad, false, watch, 5 * NMB_SECOND), NMB_PAD_PROBE_REMOVE);
  EXPECT_TRUE (issues (s).empty ()) << ::testing::PrintToString (issues (s));
  EXPECT_TRUE (finished ());
}

TEST_F (KeyUnitProbe, EachTargetAnswersForItselfAndTheActionWaitsForAll)
{
  NmbValidateScenario *s = launch ();
  ASSERT_NE (s, nullptr);
  std::vector<NmbValidateKeyUnitWatch *> w = request (NMB_CLOCK_TIME_NONE, {"src", "other"});
  ASSERT_EQ (w.size (), 2u);
  EXPECT_EQ (feed_request (pads[0], w[0]), NMB_PAD_PROBE_OK);
  nmb::validate::key_unit_watch_taken (w[0]);
  // The first watch is done and lets go of its pad although the action still waits: REMOVE speaks
  // for one target, finished () for the whole request.
  EXPECT_EQ (feed_buffer (pads[0], false, w[0]), NMB_PAD_PROBE_REMOVE);
  EXPECT_FALSE (finished ()) << "the other element has not answered";

  // The other element's units say nothing until the request reached it.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ (feed_buffer (pads[1], true, w[1]), NMB_PAD_PROBE_OK);
  // Only now does the second watch begin to follow its own element; the request seen on the first
  // pad did not start it, or the three delta units above would have been reported.
  EXPECT_EQ (feed_request (pads[1], w[1]), NMB_PAD_PROBE_OK);
  nmb::validate::key_unit_watch_taken (w[1]);
  EXPECT_EQ (feed_buffer (pads[1], true, w[1]), NMB_PAD_PROBE_OK);
  EXPECT_EQ (feed_buffer (pads[1], false, w[1]), NMB_PAD_PROBE_REMOVE);
  EXPECT_TRUE (issues (s).empty ()) << ::testing::PrintToString (issues (s));
  EXPECT_TRUE (finished ());
}

// Input selectors

TEST_F (ActionTargets, InputSelectorMatchesTheTypeOfItsOutput)
{
  // Subpicture caps count as text although their name begins with "video/", and so do "subtitle/"
  // caps. A type outside audio, video and text matches nothing, as "other" shows.
  struct Case {
    const char *caps;
    const char *type;
    bool matches;
  } cases[] = {
      {"audio/x-raw", "audio", true},           {"audio/x-raw", "video", false},
      {"video/x-raw", "video", true},           {"video/x-dvd-subpicture", "video", false},
      {"video/x-dvd-subpicture", "text", true}, {"text/x-raw", "text", true},
      {"subtitle/x-kate", "text", true},        {"video/x-raw", "other", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (std::string (c.caps) + " as " + c.type);
    std::string description =
        std::string ("fakesrc ! capsfilter caps=") + c.caps + " ! inputselector name=sel ! fakesink";
    NmbValidateScenario *s = on_launch (description.c_str (), "probe\n");
    ASSERT_NE (s, nullptr);
    NmbElement *sel = element ("sel");
    NmbPad *first = nmb_element_get_static_pad (sel, "sink_0");
    ASSERT_NE (first, nullptr);
    // The active pad is set explicitly, so the selector has an output whose type can be judged.
    // The capsfilter in front of it fixes the caps.
    g_object_set (sel, "active-pad", first, nullptr);
    GValue value = G_VALUE_INIT;
    g_value_init (&value, G_TYPE_OBJECT);
    g_value_set_object (&value, sel);
    // The function follows the convention of comparison callbacks, where 0 means a match.
    EXPECT_EQ (nmb::validate::find_input_selector (&value, c.type) == 0, c.matches);
    // Setting another object makes the GValue drop its reference to the selector, so it can be
    // reused without an unset.
    g_value_set_object (&value, launched ());
    EXPECT_NE (nmb::validate::find_input_selector (&value, c.type), 0) << "a pipeline is no selector";
    g_value_unset (&value);
    nmb_object_unref (first);
    nmb_object_unref (sel);
  }
}

// Last sample

TEST_F (ActionTargets, LastSampleCheckNeedsTheSampleAndComparesItsChecksum)
{
  // The action has no checksum field either, yet the report is about the missing sample: the
  // sample is looked at before the fields.
  NmbValidateScenario *s = nullptr;
  NmbValidateAction *action =
      probe_action ("fakesrc num-buffers=1 sizemax=16 ! fakesink name=sink enable-last-sample=false", "", &s);
  ASSERT_NE (action, nullptr);
  NmbElement *sink = element ("sink");
  ::testing::internal::CaptureStdout ();
  EXPECT_EQ (nmb::validate::check_last_sample_checksum (s, action, sink), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  ::testing::internal::GetCapturedStdout ();
  EXPECT_TRUE (
      reported (s, "'last-sample' property is NULL. MAKE SURE THE 'enable-last-sample' PROPERTY IS SET TO 'TRUE'!"));
  nmb_object_unref (sink);
}

TEST_F (ActionTargets, LastSampleChecksumIsTheSha1OfTheLastBuffer)
{
  // Computed from the sink's real buffer in the first case, the only one that needs it, so the
  // test relies on no fixed checksum of what fakesrc produces.
  std::string sha1;
  // Fields of the check, and the report expected (nullptr: none); "SHA1" stands for the buffer's.
  struct Case {
    const char *fields;
    const char *report;
  } cases[] = {
      {"checksum=SHA1", nullptr},
      {"checksum=(string)0000", "is different than the expected one: '0000'"},
      {"", "parameters of the `check-last-sample` action type needs to be specified, none found"},
      {"timecode-frame-number=3", "Could not \"check-last-sample\" as the buffer doesn't contain a TimeCode meta"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.fields);
    NmbValidateScenario *s = nullptr;
    NmbValidateAction *action = probe_action ("fakesrc num-buffers=1 sizemax=16 ! fakesink name=sink", "", &s);
    ASSERT_NE (action, nullptr);
    // Pausing brings the single buffer to the sink, which then offers it as its last sample.
    pause_now ();
    NmbElement *sink = element ("sink");
    if (sha1.empty ()) {
      NmbSample *sample = nullptr;
      g_object_get (sink, "last-sample", &sample, nullptr);
      ASSERT_NE (sample, nullptr);
      NmbMapInfo map;
      // The buffer is borrowed from the sample, so only the mapping and the sample itself are
      // released below.
      ASSERT_TRUE (nmb_buffer_map (nmb_sample_get_buffer (sample), &map, NMB_MAP_READ));
      gchar *sum = g_compute_checksum_for_data (G_CHECKSUM_SHA1, map.data, map.size);
      sha1 = sum;
      g_free (sum);
      nmb_buffer_unmap (nmb_sample_get_buffer (sample), &map);
      nmb_sample_unref (sample);
    }
    std::string fields = c.fields;
    if (fields == "checksum=SHA1")
      fields = "checksum=(string)" + sha1;
    if (!fields.empty ()) {
      // The checksum is known only once the scenario is loaded and paused, so the fields are
      // parsed into a throwaway structure, whose dummy name "x" is ignored, and copied from there
      // into the action.
      NmbStructure *extra = nmb_structure_new_from_string (("x, " + fields).c_str ());
      ASSERT_NE (extra, nullptr);
      for (gint i = 0; i < nmb_structure_n_fields (extra); ++i) {
        const gchar *name = nmb_structure_nth_field_name (extra, i);
        nmb_structure_set_value (action->structure, name, nmb_structure_get_value (extra, name));
      }
      nmb_structure_free (extra);
    }
    ::testing::internal::CaptureStdout ();
    const NmbValidateActionReturn result = nmb::validate::check_last_sample_checksum (s, action, sink);
    ::testing::internal::GetCapturedStdout ();
    if (c.report) {
      EXPECT_EQ (result, NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
      EXPECT_TRUE (reported (s, c.report)) << ::testing::PrintToString (issues (s));
    } else {
      EXPECT_EQ (result, NMB_VALIDATE_EXECUTE_ACTION_OK);
      EXPECT_TRUE (issues (s).empty ());
    }
    nmb_object_unref (sink);
  }
}

// Sub-pipelines

TEST_F (ActionTargets, SubPipelineRunsUntilItsScenarioAsksForNull)
{
  NmbValidateScenario *s = nullptr;
  NmbValidateAction *action = probe_action (
      "fakesrc ! fakesink",
      "desc=\"testvideosrc num-buffers=2 ! fakesink\", name=child, scenario={ [record, name=in-child] }", &s);
  ASSERT_NE (action, nullptr);
  ::testing::internal::CaptureStdout ();
  // Called directly and not through the scenario, so the test itself stores the result as the
  // action's state below.
  const NmbValidateActionReturn result = nmb::validate::execute_create_sub_pipeline (s, action);
  ::testing::internal::GetCapturedStdout ();
  ASSERT_EQ (result, NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING);
  action->priv->state = result;
  // The action holds the sub-pipeline only weakly. g_weak_ref_get returns a strong reference, or
  // null if the pipeline is gone, and that reference keeps the child alive until the unref at the
  // end.
  NmbElement *child = static_cast<NmbElement *> (g_weak_ref_get (&action->priv->sub_pipeline));
  ASSERT_NE (child, nullptr);
  EXPECT_STREQ (NMB_OBJECT_NAME (child), "child");
  NmbState state = NMB_STATE_VOID_PENDING;
  // The state change may still be going on, so this waits up to five seconds for it to settle.
  nmb_element_get_state (child, &state, nullptr, 5 * NMB_SECOND);
  EXPECT_EQ (state, NMB_STATE_PLAYING) << "no scenario handles its states";
  EXPECT_TRUE (run_until ([] { return executed ("record:in-child"); })) << "the sub-pipeline plays its own scenario";

  nmb_element_post_message (child, nmb_message_new_request_state (NMB_OBJECT_CAST (s), NMB_STATE_NULL));
  // With a timeout of 0 nothing is waited for and no main loop runs in between, so the child must
  // have reached NULL by the time the posting of the message returned.
  nmb_element_get_state (child, &state, nullptr, 0);
  EXPECT_EQ (state, NMB_STATE_NULL);
  nmb_object_unref (child);
}

TEST_F (ActionTargets, SubPipelineErrorsAreReported)
{
  struct Case {
    // The null case leaves the field out altogether, which differs from a description that is
    // present but cannot be parsed. For the latter only the start of the report is given, as the
    // parser's own message follows it.
    const char *desc; // nullptr: none
    const char *report;
  } cases[] = {
      {nullptr, "Couldn't find `pipeline` as string in"},
      {"nosuchelement ! fakesink", "Couldn't create pipeline: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.desc ? c.desc : "(none)");
    NmbValidateScenario *s = nullptr;
    NmbValidateAction *action = probe_action ("fakesrc ! fakesink", "", &s);
    ASSERT_NE (action, nullptr);
    // Set on the loaded action, which spares quoting the description inside the scenario text.
    if (c.desc)
      nmb_structure_set (action->structure, "desc", G_TYPE_STRING, c.desc, nullptr);
    ::testing::internal::CaptureStdout ();
    EXPECT_EQ (nmb::validate::execute_create_sub_pipeline (s, action), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
    ::testing::internal::GetCapturedStdout ();
    EXPECT_TRUE (reported (s, c.report)) << ::testing::PrintToString (issues (s));
  }
}

} // namespace
