/*
 * Checks how scenario actions are created, copied, printed, timed, repeated and expanded. Actions
 * are built either directly from a structure's text without a scenario, or by loading a small
 * scenario text and taking them from its action list. The tests then call the prepare, repeat and
 * foreach steps by hand and look at the resulting fields and list, which works because the loaded
 * scenario is not running. Executors are replaced by recording ones, whose calls are read back
 * from a shared list. Malformed input is expected to end the process, so those cases run as death
 * tests in a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <string>

#include "helpers/scenario-fixture.h"

namespace {

using ::testing::HasSubstr;

// Keeps one recording type and owns the actions created through the helper below, so a test must
// not unref those itself.
class Action : public ScenarioFixture {
protected:
  void SetUp () override
  {
    ScenarioFixture::SetUp ();
    type = register_recording ("record");
  }

  // An action of "record" from @text, without scenario.
  NmbValidateAction *make (const char *text)
  {
    // The structure is freed right after the action is made, so the action has to work on a copy
    // of its own.
    NmbStructure *s = test::structure (text);
    NmbValidateAction *action = nmb_validate_action_new (nullptr, type, s, FALSE);
    nmb_structure_free (s);
    owned.push_back (action);
    return action;
  }

  // The actions are released before the base tear-down, while the set-up they were created under
  // is still in place.
  void TearDown () override
  {
    for (NmbValidateAction *a : owned)
      nmb_validate_action_unref (a);
    owned.clear ();
    ScenarioFixture::TearDown ();
  }

  NmbValidateActionType *type = nullptr;
  std::vector<NmbValidateAction *> owned;
};

TEST_F (Action, NewActionStartsUntimedUnrepeatedAndInStateNone)
{
  NmbValidateAction *action = make ("record, name=first");
  EXPECT_STREQ (action->type, "record");
  EXPECT_STREQ (action->name, "first");
  // -1 marks an action that is not part of a repetition. Index 0 is a real value, the first run.
  EXPECT_EQ (action->repeat, -1);
  EXPECT_EQ (action->playback_time, NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (action->priv->timeout, NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (action->priv->state, NMB_VALIDATE_EXECUTE_ACTION_NONE);
  // An action without a name has the empty string and not null, so the name can be compared or
  // printed directly.
  EXPECT_STREQ (make ("record")->name, "");
}

TEST_F (Action, FileAnnotationsMoveIntoTheAction)
{
  NmbStructure *s = test::structure (
      "record, __lineno__=(uint)12, __filename__=\"/some/folder/test.scenario\", __debug__=\"> 12| record\"");
  NmbValidateAction *action = nmb_validate_action_new (nullptr, type, s, FALSE);
  EXPECT_EQ (action->lineno, 12u);
  // Just the last part of the path is kept.
  EXPECT_STREQ (action->filename, "test.scenario");
  EXPECT_STREQ (action->debug, "> 12| record");
  // The annotations are removed from the structure the caller passed in, not merely from the
  // action's copy, so creating an action changes its input.
  EXPECT_FALSE (nmb_structure_has_field (s, "__lineno__"));
  EXPECT_FALSE (nmb_structure_has_field (s, "__filename__"));
  EXPECT_FALSE (nmb_structure_has_field (s, "__debug__"));
  EXPECT_FALSE (nmb_structure_has_field (action->structure, "__lineno__"));
  // Made without the helper, so the test releases both the structure and the action.
  nmb_structure_free (s);
  nmb_validate_action_unref (action);
}

struct PlaybackCase {
  const char *text;
  NmbClockTime expected;
};

class PlaybackTime : public Action, public ::testing::WithParamInterface<PlaybackCase> {};

// A double is taken as seconds at creation, so 1.5 becomes 1500000000 ns. The integer 1 and an
// expression text leave the time unset at this point.
TEST_P (PlaybackTime, OnlyDoublesAreSecondsAtCreation)
{
  EXPECT_EQ (make (GetParam ().text)->playback_time, GetParam ().expected) << GetParam ().text;
}

// The third case uses the spelling with an underscore, which is read like the one with a hyphen:
// 0.25 gives 250000000.
INSTANTIATE_TEST_SUITE_P (Fields, PlaybackTime,
                          ::testing::Values (PlaybackCase{"record, playback-time=1", NMB_CLOCK_TIME_NONE},
                                             PlaybackCase{"record, playback-time=1.5", 1500000000},
                                             PlaybackCase{"record, playback_time=0.25", 250000000},
                                             PlaybackCase{"record, playback-time=\"$(duration)/2\"",
                                                          NMB_CLOCK_TIME_NONE},
                                             PlaybackCase{"record", NMB_CLOCK_TIME_NONE}));

TEST_F (Action, ExpressionPlaybackTimeWaitsOnlyInAScenario)
{
  // Without a scenario there is nothing to take $(duration) from, so the action is not marked for
  // later evaluation. Inside a scenario it is marked, and its time stays unset until then.
  EXPECT_FALSE (make ("record, playback-time=\"$(duration)/2\"")->priv->needs_playback_parsing);
  NmbValidateScenario *s = from_text ("record, playback-time=\"$(duration)/2\"\n");
  ASSERT_NE (s, nullptr);
  ASSERT_EQ (actions_of (s).size (), 1u);
  EXPECT_TRUE (actions_of (s)[0]->priv->needs_playback_parsing);
  EXPECT_EQ (actions_of (s)[0]->playback_time, NMB_CLOCK_TIME_NONE);
}

TEST_F (Action, TimeoutIsReadAsAClockTime)
{
  // A double counts as seconds, while a guint64 is taken as nanoseconds unchanged: 1.0 gives one
  // second, 42 gives 42 ns.
  EXPECT_EQ (make ("record, timeout=1.0")->priv->timeout, NMB_SECOND);
  EXPECT_EQ (make ("record, timeout=(guint64)42")->priv->timeout, 42u);
}

TEST_F (Action, OptionalNeedsATypeThatAllowsIt)
{
  // Creation still returns an action when a field is not allowed. The failure shows in its state,
  // so a caller has to look at that and not just at the pointer.
  EXPECT_EQ (make ("record, optional=true")->priv->state, NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  NmbValidateActionType *optional_type = register_recording ("maybe", NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL);
  NmbStructure *s = test::structure ("maybe, optional=true");
  NmbValidateAction *action = nmb_validate_action_new (nullptr, optional_type, s, FALSE);
  EXPECT_EQ (action->priv->state, NMB_VALIDATE_EXECUTE_ACTION_NONE);
  EXPECT_TRUE (action->priv->optional);
  nmb_structure_free (s);
  nmb_validate_action_unref (action);
}

TEST_F (Action, UnregisteredStructureNameIsAnError)
{
  // The helper passes the valid "record" type, but the structure's own name is checked as well and
  // decides the outcome.
  EXPECT_EQ (make ("nosuchtype, a=1")->priv->state, NMB_VALIDATE_EXECUTE_ACTION_ERROR);
}

TEST_F (Action, ConfigActionsRunAtCreation)
{
  NmbValidateActionType *config = register_recording ("configure", NMB_VALIDATE_ACTION_TYPE_CONFIG);
  NmbStructure *s = test::structure ("configure, name=now");
  ::testing::internal::CaptureStdout ();
  // The executor runs inside this call, so state, recorded call and call counter are already set
  // when it returns. Capturing stdout keeps what the run prints out of the test log.
  NmbValidateAction *action = nmb_validate_action_new (nullptr, config, s, TRUE);
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (action->priv->state, NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"configure:now"}));
  EXPECT_EQ (nmb::validate::action_type_get_n_calls (config), 1);
  nmb_structure_free (s);
  nmb_validate_action_unref (action);

  // The list of recorded calls is shared, so it is emptied to keep the first run out of the next
  // comparison.
  test::executions ().clear ();
  ::testing::internal::CaptureStdout ();
  // The as-config field makes an action of an ordinary type run at creation too, even though its
  // type lacks the config flag.
  make ("record, as-config=true, name=forced");
  ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"record:forced"}));
}

TEST_F (Action, ReturnNamesCoverEveryState)
{
  // Indexed by the numeric value of the enum, 0 to 7. Reordering or inserting a value there needs
  // the same change here.
  const char *expected[] = {"ERROR", "OK", "ASYNC", "NON-BLOCKING", "ERROR(reported)", "IN_PROGRESS", "NONE", "DONE"};
  for (int i = 0; i < 8; ++i)
    EXPECT_STREQ (nmb_validate_action_return_get_name (static_cast<NmbValidateActionReturn> (i)), expected[i]);
}

TEST_F (Action, CopyKeepsWhatTheEngineNeeds)
{
  NmbValidateAction *action = make ("record, name=x, playback-time=2.0, timeout=1.0, a=1");
  // These fields are set by hand with values that differ from one another, so a copy that mixed
  // two of them up would be noticed.
  action->action_number = 4;
  action->lineno = 7;
  action->repeat = 2;
  action->n_repeats = 3;
  NmbValidateAction *copy = nmb::validate::action_copy (action);
  EXPECT_TRUE (nmb_structure_is_equal (copy->structure, action->structure));
  // Equal content but a separate structure, so resolving fields in the copy leaves the original as
  // it was.
  EXPECT_NE (copy->structure, action->structure);
  EXPECT_STREQ (copy->name, "x");
  EXPECT_EQ (copy->action_number, 4u);
  EXPECT_EQ (copy->lineno, 7u);
  EXPECT_EQ (copy->repeat, 2);
  EXPECT_EQ (copy->n_repeats, 3u);
  EXPECT_EQ (copy->playback_time, 2 * NMB_SECOND);
  EXPECT_EQ (copy->priv->timeout, NMB_SECOND);
  EXPECT_EQ (copy->priv->state, NMB_VALIDATE_EXECUTE_ACTION_NONE);
  // The copy is not in the fixture's list and is released here. The original is left to the
  // tear-down.
  nmb_validate_action_unref (copy);
}

TEST_F (Action, PrintingTwicePrintsTheExecutionLineOnce)
{
  // The field with double underscores is expected to be missing from the printed arguments.
  NmbValidateAction *action = make ("record, a=1, __x__=2");
  ::testing::internal::CaptureStdout ();
  nmb_validate_print_action (action, nullptr);
  nmb_validate_print_action (action, nullptr);
  const std::string text = ::testing::internal::GetCapturedStdout ();
  // The line appears once for two calls, so the action remembers having been printed.
  EXPECT_EQ (text, "Executing `record`(no scenario) ( \n    - a=1\n )\n");
}

TEST_F (Action, SubActionsAreIndentedByLevel)
{
  NmbValidateAction *action = make ("record");
  // Set directly, because the level otherwise comes from an expansion such as foreach.
  action->priv->subaction_level = 2;
  ::testing::internal::CaptureStdout ();
  nmb_validate_print_action (action, nullptr);
  EXPECT_EQ (::testing::internal::GetCapturedStdout (), "  ↳ Executing `record`(no scenario) ( )\n");
}

TEST_F (Action, JsonFormCarriesTypeTimeAndArguments)
{
  NmbValidateAction *action = make ("record, a=1");
  JsonNode *node = json_boxed_serialize (NMB_TYPE_VALIDATE_ACTION, action);
  // json-glib returns null when no serializer is registered for the boxed type, so this also
  // checks that the registration took place.
  ASSERT_NE (node, nullptr);
  JsonObject *object = json_node_get_object (node);
  EXPECT_STREQ (json_object_get_string_member (object, "type"), "action");
  EXPECT_STREQ (json_object_get_string_member (object, "action-type"), "record");
  // An action without a playback time is written as -1 and not as the large unsigned value.
  EXPECT_EQ (json_object_get_int_member (object, "playback-time"), -1);
  EXPECT_THAT (json_object_get_string_member (object, "args"), HasSubstr ("a=(int)1"));
  // The object and the strings read from it belong to the node, so it is released after the last
  // check.
  json_node_unref (node);
}

// Clock-time fields and repetitions need a scenario's variables and action list.

TEST_F (Action, ClockTimeFieldsReadNumbersTextsAndExpressions)
{
  NmbValidateScenario *s = from_text ("meta, summary=test\n");
  ASSERT_NE (s, nullptr);
  // Variables live in the scenario. With half at 0.5 the expression "$(half)*3" gives 1.5 s, which
  // is 1500 ms.
  nmb_structure_set (s->priv->vars, "half", G_TYPE_DOUBLE, 0.5, NULL);
  NmbStructure *st = test::structure (
      "record, absent-not=1, num=2.0, text=\"0:00:01.000000000\", expr=\"$(half)*3\", bad=\"1+\", flag=true");
  NmbValidateAction *action = nmb_validate_action_new (s, type, st, FALSE);
  nmb_structure_free (st);

  NmbClockTime t = 0;
  // The reader has three results: TRUE for a time, FALSE for a missing field or a malformed
  // expression, and -1 for a type it cannot read. As -1 also counts as true in C, callers have to
  // compare the value.
  EXPECT_EQ (nmb_validate_action_get_clocktime (s, action, "absent", &t), FALSE);
  EXPECT_EQ (nmb_validate_action_get_clocktime (s, action, "num", &t), TRUE);
  EXPECT_EQ (t, 2 * NMB_SECOND);
  EXPECT_EQ (nmb_validate_action_get_clocktime (s, action, "text", &t), TRUE);
  EXPECT_EQ (t, NMB_SECOND);
  EXPECT_EQ (nmb_validate_action_get_clocktime (s, action, "expr", &t), TRUE);
  EXPECT_EQ (t, 1500 * NMB_MSECOND);
  guint64 stored = 0;
  // The expression text in the action's structure is replaced by the computed guint64, so a later
  // read finds a plain time in nanoseconds.
  EXPECT_TRUE (nmb_structure_get_uint64 (action->structure, "expr", &stored)) << "the result is stored back";
  EXPECT_EQ (stored, 1500 * NMB_MSECOND);
  EXPECT_EQ (nmb_validate_action_get_clocktime (s, action, "bad", &t), FALSE);
  EXPECT_EQ (nmb_validate_action_get_clocktime (s, action, "flag", &t), -1);
  nmb_validate_action_unref (action);
}

TEST_F (Action, MinusOneSecondIsNone)
{
  NmbValidateScenario *s = from_text ("meta, summary=test\n");
  // An expression whose result is -1. It is accepted as "no time", so the call answers TRUE and
  // the caller has to allow for an unset time.
  NmbStructure *st = test::structure ("record, t=\"0-1\"");
  NmbValidateAction *action = nmb_validate_action_new (s, type, st, FALSE);
  nmb_structure_free (st);
  NmbClockTime t = 0;
  EXPECT_EQ (nmb_validate_action_get_clocktime (s, action, "t", &t), TRUE);
  EXPECT_EQ (t, NMB_CLOCK_TIME_NONE);
  nmb_validate_action_unref (action);
}

// Seconds that have no clock time (negative but the "no time" -1 where a clock time may be
// absent, not finite, beyond 64 bits of nanoseconds) stop the run at the action's line, whether
// read when the scenario loads or when an executor asks for a clock time.
TEST_F (Action, SecondsWithoutAClockTimeStopAtTheLine)
{
  struct Case {
    const char *line;
    const char *field; // read through the clock-time reader once loaded; nullptr: the load stops
    const char *message;
  };
  const Case cases[] = {
      {"record, playback-time=-2.5", nullptr, "inline.scenario:2: Invalid value for 'playback-time': -2.5"},
      {"record, playback_time=-1.0", nullptr, "inline.scenario:2: Invalid value for 'playback_time': -1"},
      {"record, playback-time=1e300", nullptr, "inline.scenario:2: Invalid value for 'playback-time': 1e\\+300"},
      {"record, timeout=-0.5", nullptr, "inline.scenario:2: Invalid value for 'timeout': -0.5"},
      {"record, duration=-3.0", "duration", "inline.scenario:2: Invalid value for 'duration': -3"},
      {"record, duration=\"0-2\"", "duration", "inline.scenario:2: Invalid value for 'duration': -2"},
      {"record, duration=\"1e300*1e300\"", "duration", "inline.scenario:2: Invalid value for 'duration': inf"},
  };
  for (const Case &c : cases) {
    const std::string text = std::string ("meta, summary=test\n") + c.line + "\n";
    // Without a field the load itself ends the process. It does so in the child of the death test,
    // so the loop goes on with the next case.
    if (!c.field) {
      EXPECT_EXIT (from_text (text), ::testing::ExitedWithCode (238), c.message) << c.line;
      continue;
    }
    // Here the load must succeed: a bad "duration" is noticed when the reader asks for it, not
    // before.
    NmbValidateScenario *s = from_text (text);
    ASSERT_NE (s, nullptr) << c.line;
    NmbClockTime t = 0;
    EXPECT_EXIT (nmb_validate_action_get_clocktime (s, actions_of (s)[0], c.field, &t), ::testing::ExitedWithCode (238),
                 c.message)
        << c.line;
  }
}

// The repeat value as written in the scenario and the number of runs it should give.
struct RepeatCase {
  const char *repeat;
  int count;
};

class Repeat : public Action, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P (Repeat, CopiesFollowTheFirstInOrder)
{
  std::string text = std::string ("meta, summary=test\nrecord, name=before\nrecord, name=rep, repeat=") +
                     GetParam ().repeat + "\nrecord, name=after\n";
  // The scenario must not run while the test looks at its list.
  NmbValidateScenario *s = from_text (text);
  ASSERT_NE (s, nullptr);
  // Set after loading and before the set-up call, which is when "$(two)+1" is evaluated, here to
  // 3.
  nmb_structure_set (s->priv->vars, "two", G_TYPE_DOUBLE, 2.0, NULL);
  // The meta line is not in the action list, so index 0 is "before" and index 1 the repeated
  // action.
  NmbValidateAction *rep = actions_of (s)[1];
  EXPECT_TRUE (nmb_validate_action_setup_repeat (s, rep));

  std::vector<std::string> names;
  std::vector<int> indexes;
  for (NmbValidateAction *a : actions_of (s)) {
    names.push_back (a->name);
    indexes.push_back (a->repeat);
  }
  // For a count of 3 the list should read before, rep, rep, rep, after with the indexes -1, 0, 1,
  // 2, -1. The copies go right behind the original and not to the end of the list.
  std::vector<std::string> expected_names{"before"};
  std::vector<int> expected_indexes{-1};
  for (int i = 0; i < GetParam ().count; ++i) {
    expected_names.push_back ("rep");
    expected_indexes.push_back (i);
  }
  expected_names.push_back ("after");
  expected_indexes.push_back (-1);
  EXPECT_EQ (names, expected_names);
  EXPECT_EQ (indexes, expected_indexes);
  EXPECT_EQ (rep->n_repeats, static_cast<guint> (GetParam ().count));
  // The field is taken out of both structures. As the next test shows, an action without it is
  // left alone, so a second set-up does not multiply it again.
  EXPECT_FALSE (nmb_structure_has_field (rep->structure, "repeat"));
  EXPECT_FALSE (nmb_structure_has_field (rep->priv->main_structure, "repeat"));
}

// A double is cut off and not rounded: 2.9 gives 2 runs.
INSTANTIATE_TEST_SUITE_P (Counts, Repeat,
                          ::testing::Values (RepeatCase{"3", 3}, RepeatCase{"2.0", 2}, RepeatCase{"2.9", 2},
                                             RepeatCase{"\"$(two)+1\"", 3}));

TEST_F (Action, WithoutRepeatNothingChanges)
{
  NmbValidateScenario *s = from_text ("meta, summary=test\nrecord\n");
  NmbValidateAction *action = actions_of (s)[0];
  EXPECT_TRUE (nmb_validate_action_setup_repeat (s, action));
  EXPECT_EQ (actions_of (s).size (), 1u);
  EXPECT_EQ (action->repeat, -1);
}

TEST_F (Action, MalformedRepeatStopsWithTheLocation)
{
  NmbValidateScenario *s = from_text ("meta, summary=test\nrecord, repeat=\"1+\"\nrecord, repeat=\"$(nothing)\"\n");
  EXPECT_EXIT (nmb_validate_action_setup_repeat (s, actions_of (s)[0]), ::testing::ExitedWithCode (238),
               "inline.scenario:2: Invalid value for 'repeat': ");
  EXPECT_EXIT (nmb_validate_action_setup_repeat (s, actions_of (s)[1]), ::testing::ExitedWithCode (238),
               "inline.scenario:3: Invalid value for 'repeat'");
}

// Foreach.

class Foreach : public Action {
protected:
  void SetUp () override
  {
    Action::SetUp ();
    NmbValidateActionParameter params[] = {
        {"actions", "Sub-actions", TRUE, "array of structures", nullptr, nullptr, nullptr, {}},
        {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}},
    };
    // Registered without an executor: the prepare step replaces the action by its sub-actions and
    // answers DONE.
    foreach_type = nmb_validate_register_action_type ("foreach", "core", nullptr, params, "Iterates",
                                                      NMB_VALIDATE_ACTION_TYPE_NONE);
    // Has to be set after registration, which fills in the default prepare function.
    foreach_type->prepare = nmb_validate_foreach_prepare;
  }

  // Expands the scenario's first action and answers "<name field>@<repeat>" of what follows.
  std::vector<std::string> expand (NmbValidateScenario *s)
  {
    // Expanding takes the foreach action out of the scenario's list, so a reference is held to
    // keep it valid until the call has returned.
    NmbValidateAction *foreach = nmb_validate_action_ref (actions_of (s)[0]);
    EXPECT_EQ (nmb_validate_foreach_prepare (foreach), NMB_VALIDATE_EXECUTE_ACTION_DONE);
    nmb_validate_action_unref (foreach);
    std::vector<std::string> out;
    for (NmbValidateAction *a : actions_of (s))
      out.push_back (test::field_text (a, "name") + "@" + std::to_string (a->repeat));
    return out;
  }

  NmbValidateActionType *foreach_type = nullptr;
};

TEST_F (Foreach, RangeRunsFromMinimumByStepBelowMaximum)
{
  NmbValidateScenario *s = from_text (
      "meta, summary=test\nforeach, i=[0, 10, 5], actions={\"record, name=\\\"sub $(i)\\\"\"}\nrecord, name=last\n");
  ASSERT_NE (s, nullptr);
  // The maximum is not included: [0, 10, 5] gives 0 and 5. The repeat field holds the range value
  // itself, not a running index, and the name still contains $(i) at this stage.
  EXPECT_EQ (expand (s), (std::vector<std::string>{"sub $(i)@0", "sub $(i)@5", "last@-1"}));
  NmbValidateAction *second = actions_of (s)[1];
  EXPECT_EQ (second->priv->subaction_level, 1u);
  EXPECT_STREQ (second->rangename, "i");
  // The range's value reaches the sub-action through its own prepare.
  EXPECT_EQ (nmb::validate::action_default_prepare (second), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (test::field_text (second, "name"), "sub 5");
}

TEST_F (Foreach, ArrayRunsOncePerElementWithItsValue)
{
  NmbValidateScenario *s = from_text (
      "meta, summary=test\nforeach, i=<a, b>, actions={[record, name=\"$(i)\"], [record, name=\"x$(i)\"]}\n");
  ASSERT_NE (s, nullptr);
  // For an array the repeat field is the index of the element, and $(i) is already replaced by the
  // element's value. Both sub-actions run for "a" before "b" starts.
  EXPECT_EQ (expand (s), (std::vector<std::string>{"a@0", "xa@0", "b@1", "xb@1"}));
  NmbValidateAction *first = actions_of (s)[0];
  // The element is kept on the sub-action as well. The check that the GValue is initialised must
  // come first, since reading an unset one is an error.
  ASSERT_TRUE (G_IS_VALUE (&first->priv->it_value));
  EXPECT_STREQ (g_value_get_string (&first->priv->it_value), "a");
}

TEST_F (Foreach, UnknownVariablesWaitForTheSubActionsOwnPrepare)
{
  NmbValidateScenario *s =
      from_text ("meta, summary=test\nforeach, i=<1>, actions={[record, name=\"$(later)-$(i)\"]}\n");
  // $(later) has no value yet, so the text is kept whole. That includes $(i), although its value
  // is known.
  EXPECT_EQ (expand (s), (std::vector<std::string>{"$(later)-$(i)@0"}));
}

struct ForeachErrorCase {
  const char *line;
  const char *message;
};

class ForeachErrors : public Foreach, public ::testing::WithParamInterface<ForeachErrorCase> {};

TEST_P (ForeachErrors, MalformedIteratorsStopWithTheLocation)
{
  // Loading accepts these lines, and the iterator is checked when prepare runs. The messages are
  // matched as regular expressions.
  NmbValidateScenario *s = from_text (std::string ("meta, summary=test\n") + GetParam ().line + "\n");
  ASSERT_NE (s, nullptr);
  NmbValidateAction *foreach = actions_of (s)[0];
  EXPECT_EXIT (nmb_validate_foreach_prepare (foreach), ::testing::ExitedWithCode (238), GetParam ().message);
}

// In the first case playback-time is itself taken as an iterator and refused for being a double.
// The others have two iterators, none at all, and a sub-action of an unregistered type.
INSTANTIATE_TEST_SUITE_P (
    Messages, ForeachErrors,
    ::testing::Values (
        // Ranges whose bounds are not multiples of their step are refused by the framework's own
        // reader already, so no scenario text reaches the iterator's range checks with one.
        ForeachErrorCase{"foreach, i=<1>, playback-time=1.0, actions={[record]}",
                         "inline.scenario:2: Unsupported iterator type `playback-time` for gdouble"},
        ForeachErrorCase{"foreach, i=<1>, j=<2>, actions={[record]}",
                         "Wrong iterator syntax,  only one iterator field is supported\\."},
        ForeachErrorCase{"foreach, actions={[record]}", "Missing range specifier field\\."},
        ForeachErrorCase{"foreach, i=<1>, actions={[nosuchtype]}", "Unknown action type: 'nosuchtype'"}));

TEST_F (Action, StructureListsComeFromStringsStructuresAndLists)
{
  NmbValidateAction *action = make ("record");
  // Covers the accepted forms: a text, a nested structure, and a list that mixes both. An absent
  // field gives an empty list and is no error.
  NmbStructure *s =
      test::structure ("holder, one=\"record, a=1\", nested=[record, b=2], many={\"record, c=3\", [record, d=4]}");
  struct Case {
    const char *field;
    std::vector<const char *> fields;
  } cases[] = {{"one", {"a"}}, {"nested", {"b"}}, {"many", {"c", "d"}}, {"absent", {}}};
  for (const Case &c : cases) {
    GList *list = nmb::validate::get_structures_from_field (action, s, c.field);
    // Ends the test on a wrong length, because the loop below uses the list's length to index the
    // expected fields.
    ASSERT_EQ (g_list_length (list), c.fields.size ()) << c.field;
    int i = 0;
    for (GList *l = list; l; l = l->next, ++i)
      EXPECT_TRUE (nmb_structure_has_field (static_cast<NmbStructure *> (l->data), c.fields[i])) << c.field;
    // The caller owns the list and the structures in it, so both are freed.
    g_list_free_full (list, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
  }
  nmb_structure_free (s);
}

TEST_F (Action, InvalidSubStructuresStop)
{
  NmbValidateAction *action = make ("record");
  NmbStructure *s = test::structure ("holder, bad={\"not a , = structure\"}, number={1}, flat=5");
  EXPECT_EXIT (nmb::validate::get_structures_from_field (action, s, "bad"), ::testing::ExitedWithCode (238),
               "Invalid structure: ");
  EXPECT_EXIT (nmb::validate::get_structures_from_field (action, s, "number"), ::testing::ExitedWithCode (238),
               "Expected a string or a structure, got gint instead");
  // Checked with the looser death test, which accepts an abnormal end of whatever kind, whereas
  // the two cases above also fix the exit status.
  EXPECT_DEATH (nmb::validate::get_structures_from_field (action, s, "flat"),
                "flat must have type list of structure/string \\(or a string\\)");
  nmb_structure_free (s);
}

TEST_F (Action, DefaultPrepareResolvesVariablesAndExpressions)
{
  // One prepare call does several things to this action: it sets up the repetition, replaces
  // $(repeat) by the index 0, and turns "expr(1+2)" into the double 3.0.
  NmbValidateScenario *s = from_text ("meta, summary=test\nrecord, name=\"n$(repeat)\", v=\"expr(1+2)\", repeat=2\n");
  nmb_structure_set (s->priv->vars, "unused", G_TYPE_INT, 1, NULL);
  NmbValidateAction *action = actions_of (s)[0];
  EXPECT_EQ (nmb::validate::action_default_prepare (action), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (test::field_text (action, "name"), "n0");
  gdouble v = 0;
  EXPECT_TRUE (nmb_structure_get_double (action->structure, "v", &v));
  EXPECT_EQ (v, 3.0);
  // The list grew from one action to two during that prepare, so code that walks the list while
  // preparing must expect new entries.
  EXPECT_EQ (actions_of (s).size (), 2u);
  // The copy keeps the unresolved text until its own prepare, where $(repeat) is 1. Had it been
  // copied after resolving, it would be named "n0" as well.
  NmbValidateAction *second = actions_of (s)[1];
  EXPECT_EQ (nmb::validate::action_default_prepare (second), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (test::field_text (second, "name"), "n1");
}

TEST_F (Action, ClockTimeParametersAreEvaluatedByPrepare)
{
  NmbValidateActionParameter params[] = {
      {"at", "When", TRUE, "double or string (NmbClockTime)", nullptr, nullptr, nullptr, {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}},
  };
  // Must be registered before the scenario text that uses the name is loaded.
  register_recording ("timed", NMB_VALIDATE_ACTION_TYPE_NONE, params);
  NmbValidateScenario *s = from_text ("meta, summary=test\ntimed, at=\"1/4\"\n");
  NmbValidateAction *action = actions_of (s)[0];
  EXPECT_EQ (nmb::validate::action_default_prepare (action), NMB_VALIDATE_EXECUTE_ACTION_OK);
  guint64 at = 0;
  EXPECT_TRUE (nmb_structure_get_uint64 (action->structure, "at", &at));
  // "1/4" is evaluated as 0.25 seconds and stored in the structure as a guint64 of 250 ms, so the
  // field no longer holds the text.
  EXPECT_EQ (at, 250 * NMB_MSECOND);
}

} // namespace
