// The built-in actions that set and check properties, define variables, emit signals, drive
// application sources and sinks, check sinks and pad caps, run commands and act on sub-pipelines,
// played on real stand-in pipelines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nmb/app/appelements.h>
#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/controller/controller.h>
#include <nmb/validate/scenario/action-targets.h>
#include <nmb/validate/bin-monitor.h>
#include <nmb/validate/pipeline-monitor.h>
#include <nmb/validate/scenario/actions/builtin-actions-private.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "helpers/child-processes.h"
#include "helpers/scenario-fixture.h"

namespace {

using ::testing::HasSubstr;

// These short names keep the tables below readable. kReported is the expected result of most
// failing rows, which then look for the text of the report as well, while kError is expected in
// PropertyListResults alone, for lists that hold no property at all.
constexpr NmbValidateActionReturn kOk = NMB_VALIDATE_EXECUTE_ACTION_OK;
constexpr NmbValidateActionReturn kError = NMB_VALIDATE_EXECUTE_ACTION_ERROR;
constexpr NmbValidateActionReturn kReported = NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
constexpr NmbValidateActionReturn kAsync = NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
constexpr NmbValidateActionReturn kNonBlocking = NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING;

// One row of the registration table. A null prepare means that SetUp leaves the type's prepare
// function as the registration made it.
struct TypeOf {
  const char *name;
  NmbValidateExecuteAction execute;
  NmbValidatePrepareAction prepare;
};

// The types under test, registered with these functions unless the library already did.
const TypeOf kTypes[] = {
    {"set-property", nmb::validate::execute_set_or_check_property, nmb::validate::set_property_prepare},
    {"check-property", nmb::validate::execute_set_or_check_property, nullptr},
    {"set-properties", nmb::validate::execute_set_or_check_properties, nullptr},
    {"check-properties", nmb::validate::execute_set_or_check_properties, nullptr},
    {"set-timed-value-properties", nmb::validate::execute_set_timed_value_properties, nullptr},
    {"set-vars", nmb::validate::execute_set_vars, nullptr},
    {"emit-signal", nmb::validate::execute_emit_signal, nullptr},
    {"appsrc-push", nmb::validate::execute_appsrc_push, nullptr},
    {"appsrc-eos", nmb::validate::execute_appsrc_eos, nullptr},
    {"appsink-forward-to-appsrc", nmb::validate::execute_appsink_forward_to_appsrc, nullptr},
    {"check-last-sample", nmb::validate::execute_check_last_sample, nullptr},
    {"check-current-pad-caps", nmb::validate::execute_check_pad_caps, nullptr},
    {"run-command", nmb::validate::execute_run_command, nullptr},
    {"run-on-sub-pipeline", nmb::validate::execute_on_sub_scenario, nullptr},
    {"priv_check-action-type-calls", nmb::validate::execute_check_action_type_calls, nullptr},
    {"priv_check-subaction-level", nmb::validate::execute_check_subaction_level, nullptr},
};

// What the "note-value" test type saw: its "value" field once variables were resolved, and its
// "at" field read as a clock time (where expressions may use double variables).
double noted_value = -1;
// Both values live at file level because an execute function is a bare function pointer without
// user data. SetUp resets them, so a test never sees what an earlier one noted.
NmbClockTime noted_time = NMB_CLOCK_TIME_NONE;

NmbValidateActionReturn execute_note_value (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  // When the field is not there as a double, the value falls back to -1, so a result left by an
  // earlier note-value cannot pass for this one.
  if (!nmb_structure_get_double (action->structure, "value", &noted_value))
    noted_value = -1;
  // "at" is optional and the result of reading it is ignored. Clearing the time first makes an
  // action without "at" leave NMB_CLOCK_TIME_NONE instead of the time of the action before it.
  noted_time = NMB_CLOCK_TIME_NONE;
  nmb_validate_action_get_clocktime (scenario, action, "at", &noted_time);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// An element with a signal taking an integer and bytes, recording what it received.
struct PokeElement {
  // The parent instance has to be the first member: GObject treats a pointer to the instance as a
  // pointer to its parent, and the casts between NmbElement and PokeElement in the tests depend on
  // the same layout.
  NmbElement parent;
  gint number;
  // Held by pointer because GObject allocates zeroed memory and runs no C++ constructor. The
  // string is created in poke_element_init and deleted in poke_element_finalize.
  std::string *bytes;
};
struct PokeElementClass {
  NmbElementClass parent_class;
};
// The macro has to come before the functions: it declares the init and class_init functions and
// defines poke_element_get_type as well as poke_element_parent_class, which finalize uses.
G_DEFINE_TYPE (PokeElement, poke_element, NMB_TYPE_ELEMENT)

void poke_element_init (PokeElement *self)
{
  // -1 stands for "signal never received". EmitSignalErrorsAreReported relies on it to show that
  // no failing emission reached the handler.
  self->number = -1;
  self->bytes = new std::string;
}
void poke_element_finalize (GObject *object)
{
  // The string goes first and the parent's finalize runs last, as GObject requires; without
  // chaining up, what the parent classes hold would leak.
  delete reinterpret_cast<PokeElement *> (object)->bytes;
  G_OBJECT_CLASS (poke_element_parent_class)->finalize (object);
}
void poke_element_class_init (PokeElementClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = poke_element_finalize;
  // The handler is the class closure, so it runs on each emission without a connection. Its
  // parameters must match the types listed at the end, one gint and one GBytes, because the
  // marshaller passes them by position. The unary plus turns the lambda into a plain function
  // pointer, which G_CALLBACK can cast.
  g_signal_new_class_handler (
      "poke", G_TYPE_FROM_CLASS (klass), static_cast<GSignalFlags> (G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
      G_CALLBACK (+[] (PokeElement *self, gint number, GBytes *bytes) {
        self->number = number;
        gsize size = 0;
        // A null GBytes, or one whose data pointer is null, ends up as an empty string: size is
        // then 0 and the "" below only avoids handing a null pointer to assign.
        const char *data = bytes ? static_cast<const char *> (g_bytes_get_data (bytes, &size)) : nullptr;
        self->bytes->assign (data ? data : "", size);
      }),
      nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_BYTES);
}

// Fixture that turns launch lines and action texts into results. A test gets a scenario from
// on_launch or scenario_on, passes texts to run, and then looks at the returned value, at reported
// or at the elements themselves. Actions that finish later are followed with count_done and
// run_until. Pipelines, scenarios and actions are recorded in vectors, so tests do not release
// them.
class ActionsProperty : public ScenarioFixture {
protected:
  void SetUp () override
  {
    ScenarioFixture::SetUp ();
    nmb_app_register_elements (nullptr);
    for (const TypeOf &t : kTypes) {
      // A type that is already registered keeps its own functions and flags. The lookup hands out
      // a reference, which is dropped at once since just the existence matters here.
      if (NmbValidateActionType *known = nmb_validate_get_action_type (t.name)) {
        nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (known));
        continue;
      }
      // The registration call takes no prepare function, so it is written into the type
      // afterwards, where the table has one.
      NmbValidateActionType *type = nmb_validate_register_action_type (t.name, "test", t.execute, nullptr, "Under test",
                                                                       NMB_VALIDATE_ACTION_TYPE_NONE);
      if (t.prepare)
        type->prepare = t.prepare;
    }
    // Unlike the types of the table, this one is registered for each test without a lookup,
    // because it belongs to this file.
    nmb_validate_register_action_type ("note-value", "test", execute_note_value, nullptr, "Notes its value",
                                       NMB_VALIDATE_ACTION_TYPE_NONE);
    noted_value = -1;
    noted_time = NMB_CLOCK_TIME_NONE;
  }

  void TearDown () override
  {
    // The vector owns one reference per action made by action(). They are dropped before the base
    // class tears down what the actions were created on.
    for (NmbValidateAction *a : actions)
      nmb_validate_action_unref (a);
    actions.clear ();
    ScenarioFixture::TearDown ();
  }

  // A scenario without actions on a pipeline made from @description, named "pipe".
  NmbValidateScenario *on_launch (const char *description)
  {
    // The error serves just as text for the failed expectation and is cleared whether or not
    // parsing gave an element. On failure the caller gets null, which is why tests go on with
    // ASSERT_NE before using the scenario.
    GError *error = nullptr;
    NmbElement *launched = nmb_parse_launch (description, &error);
    EXPECT_NE (launched, nullptr) << (error ? error->message : "");
    g_clear_error (&error);
    if (!launched)
      return nullptr;
    nmb_object_set_name (NMB_OBJECT_CAST (launched), "pipe");
    // A parsed element arrives with a floating reference. Sinking it makes the fixture's vector
    // the owner, so tests may drop their own references and still use the pipeline.
    pipelines.push_back (NMB_ELEMENT (nmb_object_ref_sink (launched)));
    return scenario_on (launched);
  }

  NmbValidateScenario *scenario_on (NmbElement *p)
  {
    // The file holds nothing but the meta line, and with handles-states=true the tests change the
    // pipeline's state themselves. Google Test allows one stdout capture at a time, so the capture
    // opened here has to be closed before run opens its own.
    const std::string path = write ("empty.scenario", "meta, handles-states=true\n");
    ::testing::internal::CaptureStdout ();
    NmbValidateScenario *s = nmb_validate_scenario_factory_create (runner, p, path.c_str ());
    output += ::testing::internal::GetCapturedStdout ();
    EXPECT_NE (s, nullptr);
    if (s)
      scenarios.push_back (s);
    return s;
  }

  // Gives a borrowed pointer, so the call can be nested in another one without leaking. It stays
  // valid while the element is in the pipeline. An unknown name fails the test and gives null.
  NmbElement *element (NmbValidateScenario *s, const char *name)
  {
    NmbElement *p = nmb_validate_scenario_get_pipeline (s);
    NmbElement *e = nmb_bin_get_by_name (NMB_BIN (p), name);
    nmb_object_unref (p);
    EXPECT_NE (e, nullptr) << name;
    if (e)
      nmb_object_unref (e); // the pipeline keeps it
    return e;
  }

  // The structure's name selects the action type. The new action is stored until TearDown, so the
  // returned pointer is borrowed, and code that hands the action to another owner has to take a
  // reference of its own, as the sub-pipeline test does.
  NmbValidateAction *action (NmbValidateScenario *s, const std::string &text)
  {
    NmbStructure *st = test::structure (text.c_str ());
    NmbValidateAction *a =
        nmb_validate_action_new (s, nmb::validate::find_action_type (nmb_structure_get_name (st)), st, FALSE);
    nmb_structure_free (st);
    actions.push_back (a);
    return a;
  }

  // Executes the action of @text on @s as the engine does, its printing captured.
  NmbValidateActionReturn run (NmbValidateScenario *s, const std::string &text)
  {
    NmbValidateAction *a = action (s, text);
    ::testing::internal::CaptureStdout ();
    // The value is what execution returns at once. For kAsync and kNonBlocking the action is still
    // under way then, and its end has to be awaited through count_done and run_until. What was
    // printed is appended to output, so it adds up over the test.
    NmbValidateActionReturn r = nmb_validate_execute_action (nmb::validate::find_action_type (a->type), a);
    output += ::testing::internal::GetCapturedStdout ();
    return r;
  }

  // Runs the default main context until @done holds or @seconds passed; answers @done().
  static bool run_until (const std::function<bool ()> &done, guint seconds = 10)
  {
    // The guard timeout serves two ends: it limits the wait and it wakes the blocking iteration
    // below, which could otherwise sleep forever when no other source is ready. A condition that
    // another thread changes without waking the context is noticed at the next dispatch, at the
    // latest when the guard fires.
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
    // An expired guard has removed itself, and removing it again would raise a GLib critical. One
    // that is still pending must go, because it points to the local flag.
    if (!expired)
      g_source_remove (guard);
    // Asking once more counts a condition that became true just as the guard expired.
    return done ();
  }

  // Every message @s reported, repetitions included.
  static std::vector<std::string> messages (NmbValidateScenario *s)
  {
    // Repetitions of a report hang below the first one in repeated_reports, so both levels are
    // walked. The texts are copied before the list and its references are released.
    std::vector<std::string> out;
    GList *reports = nmb_validate_reporter_get_reports (NMB_VALIDATE_REPORTER (s));
    for (GList *l = reports; l; l = l->next) {
      auto *r = static_cast<NmbValidateReport *> (l->data);
      out.push_back (r->message ? r->message : "");
      for (GList *rl = r->repeated_reports; rl; rl = rl->next)
        out.push_back (static_cast<NmbValidateReport *> (rl->data)->message);
    }
    g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
    return out;
  }

  // Substring search over everything the scenario has reported since it was created, not just over
  // the last action. In the table tests the result of each row is therefore checked next to its
  // text.
  static bool reported (NmbValidateScenario *s, const std::string &text)
  {
    for (const std::string &m : messages (s))
      if (m.find (text) != std::string::npos)
        return true;
    return false;
  }

  // Counts the "action-done" emissions of @s. A completion handed over while no loop holds the
  // main context runs on the streaming thread that finished the action.
  void count_done (NmbValidateScenario *s)
  {
    // The counter is passed as user data, and the handler must not outlive the fixture object that
    // holds it. Tests connect before the first action whose end they count, as earlier emissions
    // would be missed.
    g_signal_connect (s, "action-done", G_CALLBACK (+[] (NmbValidateScenario *, NmbValidateAction *, gpointer n) {
                        ++*static_cast<std::atomic<int> *> (n);
                      }),
                      &done_count);
  }

  // Sinks of application sources only complete the change once data flows.
  static bool set_state (NmbElement *p, NmbState state)
  {
    // An asynchronous state change counts as success. Callers that need data afterwards wait for
    // it by pulling a sample or with run_until.
    return nmb_element_set_state (p, state) != NMB_STATE_CHANGE_FAILURE;
  }

  // Plays the scenario's pipeline and gives the bytes of the first sample that its appsink "sink"
  // gets; false when none comes within 5 s.
  bool play_and_pull (NmbValidateScenario *s, std::string *bytes)
  {
    // The reference to the pipeline is dropped before pulling, which is fine because the fixture
    // holds another. The pull blocks this thread while streaming threads bring the data, so no
    // main loop is needed.
    NmbElement *p = nmb_validate_scenario_get_pipeline (s);
    const bool playing = p && set_state (p, NMB_STATE_PLAYING);
    if (p)
      nmb_object_unref (p);
    NmbSample *sample =
        playing ? nmb_app_sink_try_pull_sample (NMB_APP_SINK (element (s, "sink")), 5 * NMB_SECOND) : nullptr;
    if (!sample)
      return false;
    NmbMapInfo map;
    // The buffer belongs to the sample, so the order is map, copy, unmap, and the sample is
    // released last. When the sample is missing or mapping fails, the caller's string is left
    // untouched.
    const bool mapped = nmb_buffer_map (nmb_sample_get_buffer (sample), &map, NMB_MAP_READ);
    if (mapped) {
      bytes->assign (reinterpret_cast<const char *> (map.data), map.size);
      nmb_buffer_unmap (nmb_sample_get_buffer (sample), &map);
    }
    nmb_sample_unref (sample);
    return mapped;
  }

  std::vector<NmbValidateAction *> actions;
  std::string output;
  // Google Test creates a new fixture object for each test, so the count starts at 0 without a
  // reset. It is atomic because streaming threads may increment it while the test thread reads it.
  std::atomic<int> done_count{0};
};

// ---- set-property, check-property --------------------------------------------------------------

TEST_F (ActionsProperty, SetPropertySetsItOnTheNamedElementAndCheckPropertyComparesIt)
{
  NmbValidateScenario *s = on_launch ("fakesrc name=src ! identity name=id ! fakesink name=sink");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (run (s, "set-property, target-element-name=id, property-name=error-after, property-value=7"), kOk);
  gint value = 0;
  // Reading through GObject keeps the two actions apart: if check-property were the judge of
  // set-property, an error shared by both would go unseen.
  g_object_get (element (s, "id"), "error-after", &value, nullptr);
  EXPECT_EQ (value, 7);

  EXPECT_EQ (run (s, "check-property, target-element-name=id, property-name=error-after, property-value=7"), kOk);
  // The property still holds 7, so comparing with 8 has to fail and leave a report.
  EXPECT_EQ (run (s, "check-property, target-element-name=id, property-name=error-after, property-value=8"), kReported);
  EXPECT_TRUE (reported (s, "expected value"));
}

TEST_F (ActionsProperty, PropertyActionWithoutTargetIsReported)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink");
  ASSERT_NE (s, nullptr);
  // The pipeline does have a sink with a property to set, but no element is called "nothing", so
  // the action ends before any property is touched.
  EXPECT_EQ (run (s, "set-property, target-element-name=nothing, property-name=sync, property-value=true"), kReported);
  EXPECT_TRUE (reported (s, "No element found for action: set-property"));
}

TEST_F (ActionsProperty, CheckPropertyOnSeveralElementsGivesTheLastComparison)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! identity name=a ! identity name=b ! fakesink");
  ASSERT_NE (s, nullptr);
  const std::string check =
      "check-property, target-element-factory-name=identity, property-name=error-after, property-value=3";
  // This action is never executed. It is there to ask the finder which of the two identities comes
  // first, so the test does not assume an order of the elements in the pipeline.
  NmbValidateAction *probe = action (s, check);
  GList *targets = nmb::validate::find_elements_defined_in_action (s, probe);
  ASSERT_EQ (g_list_length (targets), 2u);
  NmbElement *first = NMB_ELEMENT (targets->data);
  NmbElement *last = NMB_ELEMENT (targets->next->data);
  // Freeing the list drops its references, yet first and last stay usable since the pipeline holds
  // both elements.
  g_list_free_full (targets, nmb_object_unref);

  // Only one of the two holds the expected value: the result follows the last one compared.
  struct Case {
    NmbElement *holder;
    NmbValidateActionReturn expected;
  } cases[] = {{first, kReported}, {last, kOk}};
  for (const Case &c : cases) {
    // Both elements go back to -1 before one gets 3. With 3 on the first, the comparisons go
    // match, mismatch and the result is kReported. With 3 on the last they go mismatch, match and
    // the result is kOk, although the first one failed.
    g_object_set (first, "error-after", -1, nullptr);
    g_object_set (last, "error-after", -1, nullptr);
    g_object_set (c.holder, "error-after", 3, nullptr);
    EXPECT_EQ (run (s, check), c.expected) << NMB_OBJECT_NAME (c.holder);
  }
}

// ---- set-properties, check-properties ----------------------------------------------------------

TEST_F (ActionsProperty, SetPropertiesSetsWhatItCanAndReportsTheRest)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! identity name=id ! fakesink name=sink");
  ASSERT_NE (s, nullptr);
  // The good field comes first and the one with an unknown element second. The failure does not
  // undo the 5 that was already set, and it still decides the result.
  EXPECT_EQ (run (s, "set-properties, id::error-after=5, nowhere::sync=true"), kReported);
  gint value = 0;
  g_object_get (element (s, "id"), "error-after", &value, nullptr);
  EXPECT_EQ (value, 5);
  EXPECT_TRUE (reported (s, "nowhere"));
}

TEST_F (ActionsProperty, PropertyListResults)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! identity name=id ! fakesink name=sink");
  ASSERT_NE (s, nullptr);
  // Known values come first, so each check row below matches or differs by a single field.
  g_object_set (element (s, "id"), "error-after", 4, nullptr);
  g_object_set (element (s, "sink"), "sync", FALSE, nullptr);
  // A field is written element::property, or element.pad::property for a pad. A list with nothing
  // to apply gives kError, and playback-time on its own counts as such a list, since it names no
  // property. A field without "::", or with a pad that does not exist, is a failure with a report.
  struct Case {
    const char *text;
    NmbValidateActionReturn expected;
  } cases[] = {
      {"check-properties, id::error-after=4, sink::sync=false", kOk},
      // A later good field does not hide an earlier failure.
      {"check-properties, id::error-after=5, sink::sync=false", kReported},
      {"check-properties, sink::sync=false, id::error-after=5", kReported},
      {"check-properties, playback-time=0.0", kError},
      {"set-properties", kError},
      {"set-properties, error-after=3", kReported},
      {"set-properties, sink.nopad::caps=\"audio/x-raw\"", kReported},
  };
  for (const Case &c : cases)
    EXPECT_EQ (run (s, c.text), c.expected) << c.text;
  EXPECT_TRUE (reported (s, "is missing a `::propename` part"));
  EXPECT_TRUE (reported (s, "Could not find pad: sink::nopad"));
}

// ---- set-timed-value-properties ----------------------------------------------------------------

TEST_F (ActionsProperty, TimedValuesBindTheSourceOnceAndAddPoints)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! identity name=id ! fakesink");
  ASSERT_NE (s, nullptr);
  // This first action has to create the binding and its control source, with the point 0.5 at 1 s.
  // The second adds 1.0 at 2 s.
  EXPECT_EQ (run (s, "set-timed-value-properties, id::drop-probability=0.5, timestamp=1.0"), kOk);
  // An integer value counts as a double; the binding made by the first action is reused.
  EXPECT_EQ (run (s, "set-timed-value-properties, id::drop-probability=1, timestamp=2.0"), kOk);

  NmbObject *id = NMB_OBJECT (element (s, "id"));
  NmbControlBinding *binding = nmb_object_get_control_binding (id, "drop-probability");
  ASSERT_NE (binding, nullptr);
  NmbControlSource *source = nullptr;
  g_object_get (binding, "control-source", &source, nullptr);
  ASSERT_TRUE (NMB_IS_TIMED_VALUE_CONTROL_SOURCE (source));
  // A count of 2 shows that the source is shared. Had the second action made a new binding, its
  // source would hold a single point.
  EXPECT_EQ (nmb_timed_value_control_source_get_count (NMB_TIMED_VALUE_CONTROL_SOURCE (source)), 2);
  gdouble halfway = 0;
  // 3 * NMB_SECOND / 2 is 1.5 s, midway between the points, so linear interpolation gives 0.5 +
  // (1.0 - 0.5) / 2 = 0.75. The default stepwise reading would give 0.5.
  ASSERT_TRUE (nmb_control_source_get_value (source, 3 * NMB_SECOND / 2, &halfway));
  EXPECT_DOUBLE_EQ (halfway, 0.75); // linear between the two points
  // Reading an object property with g_object_get hands over a reference, so the source is released
  // here, as is the binding from the lookup.
  g_object_unref (source);
  nmb_object_unref (binding);
}

TEST_F (ActionsProperty, TimedValueFailuresAreReported)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! identity name=id ! fakesink");
  ASSERT_NE (s, nullptr);
  // Each row spoils one thing: the type of the value, the kind of control source, a property that
  // cannot be controlled, and the name of the element.
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"set-timed-value-properties, id::drop-probability=high, timestamp=1.0", "Invalid value type for property"},
      {"set-timed-value-properties, id::drop-probability=0.5, timestamp=1.0, source-type=GObject",
       "Source type 'GObject' is not supported"},
      {"set-timed-value-properties, id::error-after=3, timestamp=1.0", "can not be controlled"},
      {"set-timed-value-properties, nowhere::drop-probability=0.5, timestamp=1.0", "nowhere"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ (run (s, c.text), kReported) << c.text;
    EXPECT_TRUE (reported (s, c.message)) << c.message;
  }
  // The failed attempt on error-after must not leave a half-made binding on the element.
  NmbControlBinding *binding = nmb_object_get_control_binding (NMB_OBJECT (element (s, "id")), "error-after");
  EXPECT_EQ (binding, nullptr);
  if (binding)
    nmb_object_unref (binding);
}

// ---- set-vars ----------------------------------------------------------------------------------

TEST_F (ActionsProperty, SetVarsServesLaterActions)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink");
  ASSERT_NE (s, nullptr);
  // x is a double and n an integer, so both kinds of variable are put through the replacement in
  // the next action.
  EXPECT_EQ (run (s, "set-vars, x=2.0, n=3"), kOk);
  EXPECT_EQ (run (s, "note-value, value=\"expr(2 * $(n))\", at=\"2 * $(x)\""), kOk);
  // With n=3, expr(2 * $(n)) gives 6. With x=2.0, the clock time expression 2 * $(x) gives 4
  // seconds.
  EXPECT_DOUBLE_EQ (noted_value, 6.0);
  EXPECT_EQ (noted_time, 4 * NMB_SECOND);
  // A variable set again is replaced.
  EXPECT_EQ (run (s, "set-vars, n=5"), kOk);
  EXPECT_EQ (run (s, "note-value, value=\"expr(2 * $(n))\""), kOk);
  // 2 * 5 is 10. A variable that kept its first value would give 6 again.
  EXPECT_DOUBLE_EQ (noted_value, 10.0);
}

// ---- emit-signal -------------------------------------------------------------------------------

TEST_F (ActionsProperty, EmitSignalConvertsItsParams)
{
  // Elements made with g_object_new have no factory here that a launch line could name, so this
  // pipeline is put together by hand and the scenario is created on it afterwards.
  NmbElement *p = pipeline ();
  NmbElement *poke = NMB_ELEMENT (g_object_new (poke_element_get_type (), "name", "poke", nullptr));
  nmb_bin_add (NMB_BIN (p), poke);
  NmbValidateScenario *s = scenario_on (p);
  ASSERT_NE (s, nullptr);
  auto *self = reinterpret_cast<PokeElement *> (poke);

  // The integer goes through as it is, while the text has to become GBytes for the second
  // parameter.
  EXPECT_EQ (run (s, "emit-signal, target-element-name=poke, signal-name=poke, params=<(int)4, \"some text\">"), kOk);
  EXPECT_EQ (self->number, 4);
  // The handler stores the bytes with their exact size, so this also shows that no terminating
  // zero is passed along: "some text" is 9 bytes, and a tenth would make the strings differ.
  EXPECT_EQ (*self->bytes, "some text");

  // Params given as text are read as a value array.
  EXPECT_EQ (run (s, "emit-signal, target-element-name=poke, signal-name=poke, params=\"< (int)9, abc >\""), kOk);
  EXPECT_EQ (self->number, 9);
  EXPECT_EQ (*self->bytes, "abc");
}

TEST_F (ActionsProperty, EmitSignalErrorsAreReported)
{
  NmbElement *p = pipeline ();
  nmb_bin_add (NMB_BIN (p), NMB_ELEMENT (g_object_new (poke_element_get_type (), "name", "poke", nullptr)));
  NmbValidateScenario *s = scenario_on (p);
  ASSERT_NE (s, nullptr);
  // The signal takes two parameters, a gint and a GBytes. The rows fail in turn on the element,
  // the signal name, the form of params, the number of params and the conversion of a single
  // value.
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"emit-signal, target-element-name=nobody, signal-name=poke", "No element found"},
      {"emit-signal, target-element-name=poke, signal-name=prod", "Invalid signal `PokeElement::prod`"},
      {"emit-signal, target-element-name=poke, signal-name=poke, params=\"<(int)1\"",
       "should be a value array or a string deserializable as value array, got string <(int)1"},
      {"emit-signal, target-element-name=poke, signal-name=poke, params=3", "should be a value array, got gint"},
      {"emit-signal, target-element-name=poke, signal-name=poke, params=<(int)1>", "Expected 2 `params` got 1"},
      {"emit-signal, target-element-name=poke, signal-name=poke", "Expected 2 `params` got 0"},
      {"emit-signal, target-element-name=poke, signal-name=poke, params=<(structure)[a], abc>",
       "Could not transform param 0 from NmbStructure to gint"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ (run (s, c.text), kReported) << c.text;
    EXPECT_TRUE (reported (s, c.message)) << c.message;
  }
  // Still the initial -1: no failing row got as far as emitting the signal with partly converted
  // values.
  EXPECT_EQ (reinterpret_cast<PokeElement *> (element (s, "poke"))->number, -1);
}

// ---- appsrc-push, appsrc-eos -------------------------------------------------------------------

// The 64-bit words at the start of @sample's buffer.
std::vector<guint64> words_of (NmbSample *sample, gsize *size_out = nullptr)
{
  // Bytes after the last full word are left out, so 20 bytes give two words, at offsets 0 and 8; a
  // third would end at 24. Without a buffer that can be mapped the result is empty and size_out is
  // not written.
  std::vector<guint64> words;
  NmbBuffer *buffer = nmb_sample_get_buffer (sample);
  NmbMapInfo map;
  if (!buffer || !nmb_buffer_map (buffer, &map, NMB_MAP_READ))
    return words;
  for (gsize i = 0; i + 8 <= map.size; i += 8) {
    guint64 w;
    // memcpy reads the word in the machine's byte order without requiring the mapped data to be
    // aligned for a 64-bit access.
    memcpy (&w, map.data + i, 8);
    words.push_back (w);
  }
  if (size_out)
    *size_out = map.size;
  nmb_buffer_unmap (buffer, &map);
  return words;
}

TEST_F (ActionsProperty, CounterFillContinuesAcrossPushesBeforeThePipelineRuns)
{
  NmbValidateScenario *s = on_launch ("appsrc name=src ! appsink name=sink");
  ASSERT_NE (s, nullptr);
  // Connected before the pushes, as the actions may end on a streaming thread as soon as the
  // pipeline plays.
  count_done (s);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ (run (s, "appsrc-push, target-element-name=src, fill-mode=counter, size=20"), kNonBlocking);
  // The pipeline is not playing yet, so the pushes cannot wait for their buffers to move on. They
  // answer kNonBlocking and say so on stdout, which run has captured.
  EXPECT_THAT (output, HasSubstr ("Pipeline is not ready to push buffers, interlacing appsrc-push action...\n"));

  NmbElement *p = nmb_validate_scenario_get_pipeline (s);
  ASSERT_TRUE (set_state (p, NMB_STATE_PLAYING));
  nmb_object_unref (p);
  std::vector<guint64> words;
  for (int i = 0; i < 2; ++i) {
    NmbSample *sample = nmb_app_sink_try_pull_sample (NMB_APP_SINK (element (s, "sink")), 5 * NMB_SECOND);
    ASSERT_NE (sample, nullptr);
    gsize size = 0;
    std::vector<guint64> w = words_of (sample, &size);
    // The buffer keeps the requested 20 bytes although the counter fills whole words, and words_of
    // gives just the first two of each buffer.
    EXPECT_EQ (size, 20u);
    words.insert (words.end (), w.begin (), w.end ());
    nmb_sample_unref (sample);
  }
  ASSERT_EQ (words.size (), 4u);
  // Two buffers with two words each must form one run w, w+1, w+2, w+3. The start is not fixed by
  // the test; what matters is that the second buffer goes on where the first one stopped.
  for (std::size_t i = 1; i < words.size (); ++i)
    EXPECT_EQ (words[i], words[0] + i);
  // Each action ends once its buffer went through the appsink's pad.
  EXPECT_TRUE (run_until ([&] { return done_count == 2; }));
}

TEST_F (ActionsProperty, PushWhilePlayingWaitsForItsBufferToBeChained)
{
  NmbValidateScenario *s = on_launch ("appsrc name=src ! appsink name=sink");
  ASSERT_NE (s, nullptr);
  // Together with the target state set below, playing makes this push answer kAsync, where the
  // test above gets kNonBlocking.
  count_done (s);
  NmbElement *p = nmb_validate_scenario_get_pipeline (s);
  ASSERT_TRUE (set_state (p, NMB_STATE_PLAYING));
  nmb_object_unref (p);
  // As after a scenario asked for PLAYING.
  s->priv->target_state = NMB_STATE_PLAYING;

  EXPECT_EQ (run (s, "appsrc-push, target-element-name=src, fill-mode=zero, size=16, pts=1.0, "
                     "caps=\"application/x-test\", segment=[segment, start=0.5, rate=2.0]"),
             kAsync);
  // Timestamp, caps and segment are all read from the sample that came out of the sink, so they
  // are checked after travelling through the pipeline and not on the action itself.
  NmbSample *sample = nmb_app_sink_try_pull_sample (NMB_APP_SINK (element (s, "sink")), 5 * NMB_SECOND);
  ASSERT_NE (sample, nullptr);
  NmbBuffer *buffer = nmb_sample_get_buffer (sample);
  EXPECT_EQ (NMB_BUFFER_PTS (buffer), NMB_SECOND);
  NmbCaps *caps = nmb_sample_get_caps (sample);
  ASSERT_NE (caps, nullptr);
  EXPECT_STREQ (nmb_structure_get_name (nmb_caps_get_structure (caps, 0)), "application/x-test");
  const NmbSegment *segment = nmb_sample_get_segment (sample);
  ASSERT_NE (segment, nullptr);
  // The segment's start is written in seconds, so 0.5 becomes NMB_SECOND / 2, just as pts=1.0
  // became one second.
  EXPECT_EQ (segment->start, NMB_SECOND / 2);
  EXPECT_DOUBLE_EQ (segment->rate, 2.0);
  // 16 bytes of zero fill are two words of 0.
  EXPECT_THAT (words_of (sample), ::testing::ElementsAre (0u, 0u));
  nmb_sample_unref (sample);
  EXPECT_TRUE (run_until ([&] { return done_count == 1; }));
}

TEST_F (ActionsProperty, BytesThatTheFillModeDoesNotWriteAreZero)
{
  // "nothing" writes no byte, so all 3000 have to be zero. "counter" writes 375 words of 8 bytes,
  // which is 3000 of the 3004, and leaves a tail of 4 bytes to be checked.
  struct Case {
    const char *fill;
    gsize size;
    gsize filled; // the bytes the mode writes itself
  } cases[] = {{"fill-mode=nothing", 3000, 0}, {"fill-mode=counter", 3004, 3000}};
  for (const Case &c : cases) {
    SCOPED_TRACE (c.fill);
    NmbValidateScenario *s = on_launch ("appsrc name=src ! appsink name=sink");
    ASSERT_NE (s, nullptr);
    // Memory of that size just released with other bytes in it: the next buffer may get it back.
    NmbBuffer *used = nmb_buffer_new_allocate (nullptr, c.size, nullptr);
    nmb_buffer_memset (used, 0, 0xab, c.size);
    nmb_buffer_unref (used);
    EXPECT_EQ (
        run (s, std::string ("appsrc-push, target-element-name=src, ") + c.fill + ", size=" + std::to_string (c.size)),
        kNonBlocking);
    std::string bytes;
    ASSERT_TRUE (play_and_pull (s, &bytes));
    ASSERT_EQ (bytes.size (), c.size);
    // The search starts at the first byte that the mode does not write itself. Finding no byte
    // other than zero from there on means that nothing of the 0xab pattern shows through.
    EXPECT_EQ (bytes.find_first_not_of ('\0', c.filled), std::string::npos);
  }
}

TEST_F (ActionsProperty, PushOfAHugeBufferIsRefused)
{
  NmbValidateScenario *s = on_launch ("appsrc name=src ! appsink name=sink");
  ASSERT_NE (s, nullptr);
  // The file exists and can be read, so the refusal of the last row comes from the size and not
  // from opening it.
  const std::string path = write ("small.bin", "0123456789");
  // The limit in the message, 1073741824, is 2^30. The sizes are 2^64 - 1, which wraps to 0 when 1
  // is added, 2^32, which is 0 when cut to 32 bits, and 2^64 - 616. The guint64 casts are needed
  // because the values do not fit the default integer type.
  const std::string cases[] = {"fill-mode=zero, size=(guint64)18446744073709551615",
                               "fill-mode=nothing, size=(guint64)4294967296",
                               "file-name=\"" + path + "\", size=(guint64)18446744073709551000"};
  for (const std::string &fields : cases) {
    SCOPED_TRACE (fields);
    EXPECT_EQ (run (s, "appsrc-push, target-element-name=src, " + fields), kReported);
    EXPECT_TRUE (reported (s, "a buffer of appsrc-push holds at most 1073741824 bytes"))
        << ::testing::PrintToString (issues (s));
  }
}

TEST_F (ActionsProperty, PushFromFileReadsFromTheOffset)
{
  NmbValidateScenario *s = on_launch ("appsrc name=src ! appsink name=sink");
  ASSERT_NE (s, nullptr);
  // 20 characters, with "a" at offset 10.
  const std::string path = write ("data.bin", "0123456789abcdefghij");
  // Without a size the whole file is asked for, from the offset on: only the rest can be read.
  EXPECT_EQ (run (s, "appsrc-push, target-element-name=src, file-name=\"" + path + "\", offset=10"), kReported);
  EXPECT_TRUE (reported (s, "Could read enough data, only read: 10"));

  EXPECT_EQ (run (s, "appsrc-push, target-element-name=src, file-name=\"" + path + "\", offset=10, size=4"),
             kNonBlocking);
  std::string bytes;
  ASSERT_TRUE (play_and_pull (s, &bytes));
  // Offset 10 and size 4 give "abcd". As this is the first sample to arrive, it also shows that
  // the failed push above queued no buffer.
  EXPECT_EQ (bytes, "abcd");
}

TEST_F (ActionsProperty, PushFailuresAreReported)
{
  // The source "alone" is deliberately left unlinked, for the row that needs a source pad without
  // a peer.
  NmbValidateScenario *s = on_launch ("appsrc name=src ! appsink name=sink appsrc name=alone");
  ASSERT_NE (s, nullptr);
  const std::string missing = dir + "/missing.bin";
  // In from-appsink, the part before a slash names a sub-pipeline and the rest an appsink in it.
  // Without a slash the appsink is looked up next to the source, so the last two rows fail at
  // different steps.
  struct Case {
    std::string text;
    const char *message;
  } cases[] = {
      {"appsrc-push, target-element-name=nobody, fill-mode=zero", "No element found."},
      {"appsrc-push, target-element-name=src", "Missing file-name property."},
      {"appsrc-push, target-element-name=src, file-name=\"" + missing + "\"", "Could not open file for action."},
      {"appsrc-push, target-element-name=src, fill-mode=zero, caps=\"video/x-raw, width=\"", "Invalid caps string"},
      {"appsrc-push, target-element-name=src, fill-mode=zero, segment=5",
       "Segment field not in right format (expected NmbStructure)."},
      {"appsrc-push, target-element-name=alone, fill-mode=zero", "Action failed, pad not linked"},
      {"appsrc-push, target-element-name=src, from-appsink=nowhere/sink", "Could not find subpipeline `nowhere`"},
      {"appsrc-push, target-element-name=src, from-appsink=nosink", "Couldn't find appsink nosink"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ (run (s, c.text), kReported) << c.text;
    EXPECT_TRUE (reported (s, c.message)) << c.message;
  }
}

TEST_F (ActionsProperty, FillModesThatCannotBeHonouredEndTheRun)
{
  struct Case {
    const char *fill;
    const char *message;
  } cases[] = {
      {"fill-mode=counter, size=4", "Can't fill with counter size > 8 required"},
      {"fill-mode=random", "Invalid value for 'fill-mode': 'random'"},
  };
  for (const Case &c : cases) {
    // These modes end the whole process, so they are tried in the child process of a death test.
    // Each row gets a pipeline of its own.
    NmbValidateScenario *s = on_launch ("appsrc name=src ! appsink");
    ASSERT_NE (s, nullptr);
    const std::string text = std::string ("appsrc-push, target-element-name=src, ") + c.fill;
    // Should the action return, exit (0) ends the child with a status that does not match and the
    // test fails. An exit status keeps its low 8 bits, so -18 is seen as 256 - 18 = 238. The
    // message is looked for in the child's stderr.
    EXPECT_EXIT (
        {
          NmbValidateAction *a = action (s, text);
          nmb_validate_execute_action (nmb::validate::find_action_type (a->type), a);
          exit (0);
        },
        ::testing::ExitedWithCode (256 - 18), HasSubstr (c.message))
        << c.fill;
  }
}

TEST_F (ActionsProperty, AppsrcEosEndsTheStream)
{
  // "other" exists but is not an appsrc, so the second failing row gets past the lookup and fails
  // on the signal, while "nobody" fails on the lookup itself.
  NmbValidateScenario *s = on_launch ("appsrc name=src ! appsink name=sink fakesrc name=other ! fakesink");
  ASSERT_NE (s, nullptr);
  NmbElement *p = nmb_validate_scenario_get_pipeline (s);
  ASSERT_TRUE (set_state (p, NMB_STATE_PLAYING));
  nmb_object_unref (p);
  EXPECT_EQ (run (s, "appsrc-eos, target-element-name=src"), kOk);
  // The action answers as soon as the end of stream is queued. The sink sees it later on a
  // streaming thread, so the test polls for it.
  EXPECT_TRUE (run_until ([&] { return nmb_app_sink_is_eos (NMB_APP_SINK (element (s, "sink"))); }));

  for (const char *text : {"appsrc-eos, target-element-name=nobody", "appsrc-eos, target-element-name=other"})
    EXPECT_EQ (run (s, text), kReported) << text;
  EXPECT_TRUE (reported (s, "No element found for action: appsrc-eos"));
  EXPECT_TRUE (reported (s, "Failed to emit end-of-stream signal for action: appsrc-eos"));
}

// ---- appsink-forward-to-appsrc -----------------------------------------------------------------

TEST_F (ActionsProperty, ForwardingCarriesSamplesAndEndOfStreamOnlyWhenAsked)
{
  // The first row leaves the field out and expects the same as forward-eos=true, which fixes
  // forwarding as the default.
  struct Case {
    const char *field;
    bool forward_eos;
  } cases[] = {{"", true}, {", forward-eos=true", true}, {", forward-eos=false", false}};
  for (const Case &c : cases) {
    const bool forward_eos = c.forward_eos;
    NmbValidateScenario *s =
        // Neither sink waits for a preroll: "final" only gets data once "out" plays.
        on_launch ("appsrc name=in ! appsink name=out async=false  appsrc name=again ! appsink name=final async=false");
    ASSERT_NE (s, nullptr);
    // Forwarding is set up before anything plays, so the first buffer is already covered. From
    // then on data runs from "in" to "out", is handed to "again" and comes out at "final".
    EXPECT_EQ (run (s, std::string ("appsink-forward-to-appsrc, sink=out, src=again") + c.field), kOk);
    NmbElement *p = nmb_validate_scenario_get_pipeline (s);
    ASSERT_TRUE (set_state (p, NMB_STATE_PLAYING));
    nmb_object_unref (p);

    NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, 8, nullptr);
    EXPECT_EQ (nmb_app_src_push_buffer (NMB_APP_SRC (element (s, "in")), buffer), NMB_FLOW_OK);
    // The one way for a sample to reach "final" is through the forwarding, as nothing else pushes
    // into "again".
    NmbSample *sample = nmb_app_sink_try_pull_sample (NMB_APP_SINK (element (s, "final")), 5 * NMB_SECOND);
    EXPECT_NE (sample, nullptr) << c.field;
    if (sample)
      nmb_sample_unref (sample);

    nmb_app_src_end_of_stream (NMB_APP_SRC (element (s, "in")));
    // Both branches need the end to have arrived at "out" first; without this wait the negative
    // check could pass merely because it came too early.
    ASSERT_TRUE (run_until ([&] { return nmb_app_sink_is_eos (NMB_APP_SINK (element (s, "out"))); }));
    if (forward_eos) {
      EXPECT_TRUE (run_until ([&] { return nmb_app_sink_is_eos (NMB_APP_SINK (element (s, "final"))); }));
    } else {
      // The end reached "out" on its streaming thread before is_eos turned TRUE there.
      for (int i = 0; i < 20; ++i)
        g_main_context_iteration (nullptr, FALSE);
      // An event that does not come cannot be awaited, so pending main loop work was run without
      // blocking first, to give a forwarded end the chance to show up.
      EXPECT_FALSE (nmb_app_sink_is_eos (NMB_APP_SINK (element (s, "final"))));
    }
    // Each row leaves its pipeline to the fixture until the end of the test, so it is stopped here
    // to keep its streaming threads from running next to those of the following row. The pointer
    // is still valid because the fixture holds a reference.
    nmb_element_set_state (p, NMB_STATE_NULL);
  }
}

TEST_F (ActionsProperty, ForwardingNeedsAnAppsinkAndAnAppsrc)
{
  // "sink" and "src" exist but are of the wrong kind, and the action treats them like missing
  // ones. In each row one end is wrong and the other names a proper element or is not reached.
  NmbValidateScenario *s = on_launch ("appsrc name=in ! appsink name=out  fakesrc name=src ! fakesink name=sink");
  ASSERT_NE (s, nullptr);
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"appsink-forward-to-appsrc, sink=sink, src=in", "Could not find appsink 'sink'"},
      {"appsink-forward-to-appsrc, sink=out, src=src", "Could not find appsrc 'src'"},
      {"appsink-forward-to-appsrc, sink=sub/out, src=in", "Could not find subpipeline `sub`"},
      {"appsink-forward-to-appsrc, sink=out, src=sub2/in", "Could not find subpipeline `sub2`"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ (run (s, c.text), kReported) << c.text;
    EXPECT_TRUE (reported (s, c.message)) << c.message;
  }
}

// ---- check-last-sample -------------------------------------------------------------------------

std::string sha1_of (const std::string &bytes)
{
  // GLib returns the digest as a newly allocated hexadecimal string, which is copied and then
  // freed. This is the form that the checksum field takes.
  gchar *sum =
      g_compute_checksum_for_data (G_CHECKSUM_SHA1, reinterpret_cast<const guchar *> (bytes.data ()), bytes.size ());
  std::string out = sum;
  g_free (sum);
  return out;
}

TEST_F (ActionsProperty, CheckLastSampleWaitsForTheFirstSampleThenComparesIt)
{
  // enable-last-sample makes the sink keep the sample that the action looks at, and sync=false
  // lets it take the buffer without waiting for the clock.
  NmbValidateScenario *s = on_launch ("appsrc name=src ! fakesink name=sink enable-last-sample=true sync=false");
  ASSERT_NE (s, nullptr);
  count_done (s);
  const std::string bytes (16, '\0');
  NmbElement *p = nmb_validate_scenario_get_pipeline (s);
  ASSERT_TRUE (set_state (p, NMB_STATE_PLAYING));
  nmb_object_unref (p);

  // Nothing has been pushed, so there is no sample to compare and the action has to wait. It ends
  // when the buffer below, filled with the same 16 zero bytes, gets to the sink.
  EXPECT_EQ (run (s, "check-last-sample, sink-name=sink, checksum=" + sha1_of (bytes)), kAsync);
  NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, bytes.size (), nullptr);
  nmb_buffer_memset (buffer, 0, 0, bytes.size ());
  EXPECT_EQ (nmb_app_src_push_buffer (NMB_APP_SRC (element (s, "src")), buffer), NMB_FLOW_OK);
  EXPECT_TRUE (run_until ([&] { return done_count == 1; }));
  // The end of the action does not tell how the comparison went. The absence of reports does,
  // since a different checksum would have left one.
  EXPECT_TRUE (messages (s).empty ());

  // With the sample there, the check runs at once.
  EXPECT_EQ (run (s, "check-last-sample, sink-factory-name=fakesink, checksum=" + sha1_of (bytes)), kOk);
  EXPECT_EQ (run (s, "check-last-sample, sink-name=sink, checksum=" + sha1_of ("other")), kReported);
  EXPECT_TRUE (reported (s, "is different than the expected one"));
}

TEST_F (ActionsProperty, CheckLastSampleNeedsExactlyOneSink)
{
  // The pipeline is never started, so neither sink has a sample and an accepted check can only
  // wait.
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink name=a  fakesrc ! fakesink name=b");
  ASSERT_NE (s, nullptr);
  struct Case {
    const char *text;
    NmbValidateActionReturn expected;
    const char *message;
  } cases[] = {
      {"check-last-sample, sink-name=nobody, checksum=0", kReported, "as no sink was found from description"},
      {"check-last-sample, sinkpad-caps=\"video/x-raw, width=\", checksum=0", kReported, "Invalid caps string"},
      // Both sinks match: reported, and the last one found is then waited for.
      {"check-last-sample, sink-factory-name=fakesink, checksum=0", kAsync, "as several elements were found"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ (run (s, c.text), c.expected) << c.text;
    EXPECT_TRUE (reported (s, c.message)) << c.message;
  }
}

// ---- check-current-pad-caps --------------------------------------------------------------------

TEST_F (ActionsProperty, PadCapsComparisons)
{
  // The source announces its caps with the first buffer, so the same table can be run twice: once
  // with no caps on the sink pad and once with audio at rate 8000.
  NmbValidateScenario *s =
      on_launch ("appsrc name=src caps=\"audio/x-raw, rate=(int)8000\" ! fakesink name=sink sync=false");
  ASSERT_NE (s, nullptr);
  // Before anything flowed the pad has no caps.
  struct Case {
    // The first result holds while the pad has no caps, the second once they are there. Without
    // expected caps, "equal" matches a pad without caps and fails afterwards. The default mode
    // intersects, so audio/x-raw alone is enough for it, while "equal" also needs the rate.
    // "subset" is not a known mode and fails both times.
    const char *fields;
    NmbValidateActionReturn before, after;
  } cases[] = {
      {"comparision-mode=equal", kOk, kReported},
      {"", kReported, kReported},
      {"expected-caps=(NmbCaps)\"audio/x-raw\"", kReported, kOk},
      {"expected-caps=[audio/x-raw, rate=8000]", kReported, kOk},
      {"expected-caps=(NmbCaps)\"video/x-raw\"", kReported, kReported},
      {"comparision-mode=equal, expected-caps=(NmbCaps)\"audio/x-raw, rate=(int)8000\"", kReported, kOk},
      {"comparision-mode=equal, expected-caps=(NmbCaps)\"audio/x-raw\"", kReported, kReported},
      {"comparision-mode=subset, expected-caps=(NmbCaps)\"audio/x-raw\"", kReported, kReported},
      // Caps written as plain text are caps all the same.
      {"comparision-mode=equal, expected-caps=\"audio/x-raw, rate=(int)8000\"", kReported, kOk},
      {"expected-caps=\"video/x-raw\"", kReported, kReported},
      // What is neither caps nor their text is reported, not taken as "no caps".
      {"comparision-mode=equal, expected-caps=\"audio/x-raw, rate=\"", kReported, kReported},
      {"comparision-mode=equal, expected-caps=5", kReported, kReported},
  };
  // The fields are appended after a comma only when there are some, so the empty row really runs
  // the action with its defaults.
  auto check = [&] (const Case &c) {
    std::string text = "check-current-pad-caps, target-element-name=sink, pad=sink";
    if (*c.fields)
      text += std::string (", ") + c.fields;
    return run (s, text);
  };
  // This pass must come before the pipeline plays, as the pad gets its caps with the first buffer.
  for (const Case &c : cases)
    EXPECT_EQ (check (c), c.before) << c.fields;
  EXPECT_TRUE (reported (s, "Can't intersect with NULL expected caps"));
  EXPECT_TRUE (reported (s, "Invalid caps `comparision-type`: 'subset'"));
  EXPECT_TRUE (reported (s, "Invalid caps string: audio/x-raw, rate="));
  EXPECT_TRUE (reported (s, "`expected-caps` must be caps, a structure or caps text, got gint"));

  NmbElement *p = nmb_validate_scenario_get_pipeline (s);
  ASSERT_TRUE (set_state (p, NMB_STATE_PLAYING));
  nmb_object_unref (p);
  EXPECT_EQ (nmb_app_src_push_buffer (NMB_APP_SRC (element (s, "src")), nmb_buffer_new_allocate (nullptr, 4, nullptr)),
             NMB_FLOW_OK);
  NmbPad *pad = nmb_element_get_static_pad (element (s, "sink"), "sink");
  // The buffer travels on a streaming thread, so the second pass waits until the pad shows caps.
  // The reference is released at once, and afterwards the pointer is just compared with null.
  ASSERT_TRUE (run_until ([&] {
    NmbCaps *caps = nmb_pad_get_current_caps (pad);
    if (caps)
      nmb_caps_unref (caps);
    return caps != nullptr;
  }));
  nmb_object_unref (pad);
  for (const Case &c : cases)
    EXPECT_EQ (check (c), c.after) << c.fields;
}

TEST_F (ActionsProperty, PadCapsNeedsOneElementAndItsPad)
{
  // No target, two targets, and one target without the requested pad: a fakesink has no source
  // pad, so pad=src cannot be found.
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink name=a  fakesrc ! fakesink name=b");
  ASSERT_NE (s, nullptr);
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"check-current-pad-caps, target-element-name=nobody, pad=sink", "Could not find any element from"},
      {"check-current-pad-caps, target-element-factory-name=fakesink, pad=sink", "More than one element found from"},
      {"check-current-pad-caps, target-element-name=a, pad=src", "Could not find pad src in"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ (run (s, c.text), kReported) << c.text;
    EXPECT_TRUE (reported (s, c.message)) << c.message;
  }
}

// ---- run-command -------------------------------------------------------------------------------

TEST_F (ActionsProperty, RunCommandResults)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink");
  ASSERT_NE (s, nullptr);
  // Both variables are set in the test process so that a child which simply inherited the
  // environment would see them and fail the "test -z" row.
  g_setenv ("NMB_VALIDATE_SCENARIO", "parent.scenario", TRUE);
  g_setenv ("NMB_VALIDATE_CONFIG", "parent.config", TRUE);
  // The texts are unescaped by the compiler, by the action's parser and finally by the command, so
  // "\\\\377" in the source reaches printf as \377, one byte that is not valid UTF-8. COUNT=3 is
  // an integer field and still has to arrive as text, which gives "hello3". A plain string for
  // argv is accepted as a program, hence the failure to start it and not a missing argv.
  struct Case {
    const char *text;
    NmbValidateActionReturn expected;
    const char *message;
  } cases[] = {
      {"run-command, argv={ sh, -c, \"echo went wrong >&2; exit 1\" }", kReported,
       "Sub command failed. Stderr: went wrong"},
      // The child does not run the parent's scenarios nor read its configuration.
      {"run-command, argv={ sh, -c, \"test -z \\\"$NMB_VALIDATE_SCENARIO$NMB_VALIDATE_CONFIG\\\"\" }", kOk, nullptr},
      {"run-command, argv={ sh, -c, \"test \\\"$GREETING$COUNT\\\" = hello3\" }, env=[env, GREETING=hello, COUNT=3]",
       kOk, nullptr},
      {"run-command, argv={ sh, -c, \"kill -9 $$\" }", kReported, "Sub command failed."},
      {"run-command, argv={ sh, -c, \"exit 0\" }, env=5", kReported,
       "The `env` parameter should be a NmbStructure, got gint"},
      {"run-command, argv=\"/nonexistent/program\"", kReported, "Couldn't start subprocess"},
      {"run-command", kReported, "Couldn't find `argv` as array of strings"},
      // Standard error is bytes, not text: only the exit status tells success.
      {"run-command, argv={ sh, -c, \"printf '\\\\377\\\\376 latin\\\\351' >&2; exit 0\" }", kOk, nullptr},
      {"run-command, argv={ sh, -c, \"printf 'bad \\\\377 byte' >&2; exit 2\" }", kReported,
       "Sub command failed. Stderr: bad "},
  };
  for (const Case &c : cases) {
    EXPECT_EQ (run (s, c.text), c.expected) << c.text;
    // A null message means that just the result counts, as in the rows that succeed.
    if (c.message) {
      EXPECT_TRUE (reported (s, c.message)) << c.message;
    }
  }
  // The environment belongs to the whole process, so the variables are removed again before
  // another test could pick them up.
  g_unsetenv ("NMB_VALIDATE_SCENARIO");
  g_unsetenv ("NMB_VALIDATE_CONFIG");
}

TEST_F (ActionsProperty, RunCommandThatDoesNotEndIsKilledWithWhatItStarted)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink");
  ASSERT_NE (s, nullptr);
  // The command starts a process of its own in the background, notes its id, and never ends.
  const std::string note = dir + "/background.pid";
  // The background sleep writes its id through $! before the shell says "waiting". The exec then
  // replaces the shell with the second sleep, so the command itself is what runs too long.
  // timeout=0.3 is the 300 ms of the message.
  const std::string text = "run-command, timeout=0.3, argv={ sh, -c, \"sleep 30 & echo $! > '" + note +
                           "'; echo waiting >&2; exec sleep 30\" }";
  const gint64 start = g_get_monotonic_time ();
  EXPECT_EQ (run (s, text), kReported);
  // Well below the 30 s of the sleeps. The background one inherits the command's stderr, so
  // waiting for the end of that output without ending it too would take the full 30 s.
  EXPECT_LT (g_get_monotonic_time () - start, 10 * G_USEC_PER_SEC);
  EXPECT_TRUE (reported (s, "Sub command did not end within 300 ms and was killed. Stderr: waiting"))
      << ::testing::PrintToString (issues (s));
  EXPECT_EQ (test::children_left (), std::vector<int>{});
  // atoi gives 0 for an empty text, and the assertion stops the test there, before 0 is taken for
  // a process id.
  const int background = std::atoi (test::read_file (note).c_str ());
  ASSERT_GT (background, 0);
  EXPECT_TRUE (test::process_ends_within (background, 5000)) << "what the command started goes with it";
}

// ---- run-on-sub-pipeline -----------------------------------------------------------------------

TEST_F (ActionsProperty, RunOnSubPipelineExecutesTheActionOnTheSubScenario)
{
  // The main pipeline has no element called "poke", so an emission that succeeds can only have
  // been run on the sub-pipeline.
  NmbValidateScenario *main_scenario = on_launch ("fakesrc ! fakesink");
  ASSERT_NE (main_scenario, nullptr);
  // The maker has to belong to a non-blocking type, so a minimal one is registered for this test.
  // The action is never executed; its bookkeeping is filled in by hand below.
  nmb_validate_register_action_type (
      "background", "test",
      [] (NmbValidateScenario *, NmbValidateAction *) { return NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING; }, nullptr,
      "Non-blocking", NMB_VALIDATE_ACTION_TYPE_NON_BLOCKING);
  // A running non-blocking action that made a pipeline, as create-sub-pipeline does.
  NmbValidateAction *making = action (main_scenario, "background, name=maker");
  NmbElement *sub = pipeline ("sub");
  nmb_bin_add (NMB_BIN (sub), NMB_ELEMENT (g_object_new (poke_element_get_type (), "name", "poke", nullptr)));
  // A weak reference, so the action does not keep the pipeline alive. run-on-sub-pipeline finds
  // the pipeline by its name through the running non-blocking actions of the main scenario.
  g_weak_ref_set (&making->priv->sub_pipeline, sub);
  // The list gets a reference of its own, because TearDown drops the one held by the fixture's
  // vector.
  main_scenario->priv->non_blocking_running_actions =
      g_list_append (main_scenario->priv->non_blocking_running_actions, nmb_validate_action_ref (making));
  const std::string path = write ("sub.scenario", "meta, handles-states=true\n");
  ::testing::internal::CaptureStdout ();
  NmbValidatePipelineMonitor *monitor = nmb_validate_pipeline_monitor_new_full (
      reinterpret_cast<NmbPipeline *> (sub), runner, nullptr, path.c_str (), nullptr, TRUE);
  ::testing::internal::GetCapturedStdout ();
  ASSERT_NE (monitor, nullptr);
  // The scenario that the monitor created from the file is borrowed from it and must not be used
  // after the monitor is released at the end of the test.
  NmbValidateScenario *sub_scenario = NMB_VALIDATE_BIN_MONITOR (monitor)->scenario;
  ASSERT_NE (sub_scenario, nullptr);

  EXPECT_EQ (run (main_scenario,
                  "run-on-sub-pipeline, pipeline-name=sub, "
                  "action=[emit-signal, target-element-name=poke, signal-name=poke, params=<(int)6, x>]"),
             kOk);
  EXPECT_EQ (reinterpret_cast<PokeElement *> (element (sub_scenario, "poke"))->number, 6);

  // The sub-action runs one level down, so its failures report there.
  EXPECT_EQ (
      run (main_scenario, "run-on-sub-pipeline, pipeline-name=sub, action=[priv_check-subaction-level, level=1]"), kOk);
  EXPECT_EQ (
      run (main_scenario, "run-on-sub-pipeline, pipeline-name=sub, action=[priv_check-subaction-level, level=0]"),
      kReported);
  // The report is looked for on the sub-scenario, where the sub-action ran, whereas the rows below
  // fail before a sub-action starts and report on the main one.
  EXPECT_TRUE (reported (sub_scenario, "Expected subaction level 0, got 1"));

  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"run-on-sub-pipeline, pipeline-name=sub", "Could not get `action` structure"},
      {"run-on-sub-pipeline, pipeline-name=sub, action=[no-such-type]", "Action type no-such-type no found"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ (run (main_scenario, c.text), kReported) << c.text;
    EXPECT_TRUE (reported (main_scenario, c.message)) << c.message;
  }
  // For a pipeline that does not exist the test rules out success and leaves open which failure is
  // returned.
  EXPECT_NE (run (main_scenario, "run-on-sub-pipeline, pipeline-name=nowhere, action=[set-vars, a=1]"), kOk);
  g_object_unref (monitor);
}

// ---- registry checks ---------------------------------------------------------------------------

TEST_F (ActionsProperty, RegistryChecksCompareCallsAndNesting)
{
  NmbValidateScenario *s = on_launch ("fakesrc ! fakesink");
  ASSERT_NE (s, nullptr);
  // Other tests in the same process also run set-vars, so the count is taken first and the
  // expected numbers are relative to it. With 4 calls before, the two runs below make 6, which has
  // to match, while before + 5 = 9 has to fail.
  const gint before = nmb::validate::action_type_get_n_calls (nmb::validate::find_action_type ("set-vars"));
  run (s, "set-vars, a=1");
  run (s, "set-vars, b=2");
  const std::string calls = std::to_string (before + 2);
  // Besides the comparisons, the rows leave out or misname each field in turn. Actions passed to
  // run are not nested in another one, so their level is 0 and asking for 2 fails.
  struct Case {
    std::string text;
    NmbValidateActionReturn expected;
    const char *message;
  } cases[] = {
      {"priv_check-action-type-calls, type=set-vars, n=" + calls, kOk, nullptr},
      {"priv_check-action-type-calls, type=set-vars, n=" + std::to_string (before + 5), kReported, "set-vars called"},
      {"priv_check-action-type-calls, type=no-such, n=1", kReported, "Can't find `no-such`!"},
      {"priv_check-action-type-calls, type=set-vars", kReported, "No `n`!"},
      {"priv_check-action-type-calls, n=1", kReported, "No `type`!"},
      {"priv_check-subaction-level, level=0", kOk, nullptr},
      {"priv_check-subaction-level, level=2", kReported, "Expected subaction level 2, got 0"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ (run (s, c.text), c.expected) << c.text;
    if (c.message) {
      EXPECT_TRUE (reported (s, c.message)) << c.message;
    }
  }
}

} // namespace
