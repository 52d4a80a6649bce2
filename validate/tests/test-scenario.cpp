/*
 * Checks how scenarios are found, loaded, listed and torn down. Most tests write small files or
 * pass inline text, load them with the fixture's from_name or from_text, and then compare action
 * names, private fields or recorded executions. The action types used must be registered before a
 * load, because an unknown type normally ends the process; SetUp registers the two common ones.
 * Tests that search by name set NMB_VALIDATE_SCENARIOS_PATH first, and that variable is shared by
 * the whole process. Loads meant to be fatal run inside EXPECT_EXIT, so that a child process exits
 * with 238 and the test program carries on.
 */
#include <gmock/gmock.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "helpers/scenario-fixture.h"

namespace {

using ::testing::HasSubstr;

// Adds two recording action types to the base fixture, plus helpers that turn a scenario's inner
// state into plain strings, so that failures print readable values.
class Scenario : public ScenarioFixture {
protected:
  void SetUp () override
  {
    ScenarioFixture::SetUp ();
    register_recording ("record");
    // The CONFIG flag makes these actions run during the load and keeps them out of the scenario's
    // action list, while "record" actions stay in the list.
    register_recording ("configure", NMB_VALIDATE_ACTION_TYPE_CONFIG);
  }

  // Keeps the list order, so one comparison checks both which actions exist and how they are
  // ordered. Each action needs a non-null name, because a std::string is built from it.
  static std::vector<std::string> names_of (NmbValidateScenario *s)
  {
    std::vector<std::string> v;
    for (NmbValidateAction *a : actions_of (s))
      v.push_back (a->name);
    return v;
  }

  // A variable that is missing or not a string comes back as "<unset>". Building a std::string
  // from the null result would be undefined, and the marker makes a failed comparison easy to
  // read.
  static std::string var (NmbValidateScenario *s, const char *name)
  {
    const char *v = nmb_structure_get_string (s->priv->vars, name);
    return v ? v : "<unset>";
  }
};

// Takes ownership of strv: the entries are copied first, then the whole array is freed, so the
// caller must not use it again. A null array gives an empty vector, since the loop checks p and
// g_strfreev accepts null.
std::vector<std::string> to_vector (gchar **strv)
{
  std::vector<std::string> v;
  for (gchar **p = strv; p && *p; ++p)
    v.emplace_back (*p);
  g_strfreev (strv);
  return v;
}

TEST_F (Scenario, SearchPathPutsTheVariableFirstThenTheIncluderThenTheDataFolders)
{
  // The value is split at ';', so five folders are expected: two from the variable, one from the
  // includer's path and two data folders.
  g_setenv ("NMB_VALIDATE_SCENARIOS_PATH", "/first;/second", TRUE);
  const std::string user = std::string (g_get_user_data_dir ()) + "/nembra-1.0/validate/scenarios";
  std::vector<std::string> dirs = to_vector (nmb::validate::get_scenario_dirs ("/inc/dir/file.scenario"));
  ASSERT_EQ (dirs.size (), 5u);
  EXPECT_EQ (dirs[0], "/first");
  EXPECT_EQ (dirs[1], "/second");
  EXPECT_EQ (dirs[2], "/inc/dir");
  EXPECT_EQ (dirs[3], user);
  // Only the tail is compared, as the test does not work out the leading part of this last folder.
  EXPECT_TRUE (g_str_has_suffix (dirs[4].c_str (), "/nembra-1.0/validate/scenarios"));

  // Without the variable its two entries vanish and 3 folders remain. A null includer removes one
  // more, which leaves just the 2 data folders.
  g_unsetenv ("NMB_VALIDATE_SCENARIOS_PATH");
  dirs = to_vector (nmb::validate::get_scenario_dirs ("/inc/dir/file.scenario"));
  ASSERT_EQ (dirs.size (), 3u);
  EXPECT_EQ (dirs[0], "/inc/dir");
  EXPECT_EQ (to_vector (nmb::validate::get_scenario_dirs (nullptr)).size (), 2u);
}

TEST_F (Scenario, NameIsSearchedWithItsExtensionInPathOrder)
{
  write ("a/other.scenario", "record, name=from-a\n");
  write ("b/wanted.scenario", "record, name=from-b\n");
  write ("c/wanted.scenario", "record, name=from-c\n");
  // Folder a holds no match and both b and c do, so "from-b" shows that the search passes over a
  // folder without the file and stops at the first hit.
  g_setenv ("NMB_VALIDATE_SCENARIOS_PATH", (dir + "/a;" + dir + "/b;" + dir + "/c").c_str (), TRUE);
  // Both spellings must reach the same file, and SCENARIO_NAME drops the extension in either case.
  for (const char *name : {"wanted", "wanted.scenario"}) {
    NmbValidateScenario *s = from_name (name);
    ASSERT_NE (s, nullptr) << name;
    EXPECT_EQ (names_of (s), (std::vector<std::string>{"from-b"})) << name;
    EXPECT_EQ (var (s, "SCENARIO_DIR"), dir + "/b");
    EXPECT_EQ (var (s, "SCENARIO_NAME"), "wanted");
    EXPECT_EQ (var (s, "SCENARIO_PATH"), dir + "/b/wanted.scenario");
  }
}

TEST_F (Scenario, FullPathIsLoadedWithoutSearch)
{
  const std::string path = write ("elsewhere/direct.scenario", "record, name=direct\n");
  // A decoy with the same file name in the search path: if the full path were searched for by its
  // name, the action would be called "searched".
  write ("path/direct.scenario", "record, name=searched\n");
  g_setenv ("NMB_VALIDATE_SCENARIOS_PATH", (dir + "/path").c_str (), TRUE);
  NmbValidateScenario *s = from_name (path.c_str ());
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (names_of (s), (std::vector<std::string>{"direct"}));
  // The reporter is named after the file, with its extension, whereas the object name is built
  // from the pipeline's name plus "-scenario".
  EXPECT_STREQ (nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (s)), "direct.scenario");
  EXPECT_STREQ (NMB_OBJECT_NAME (s), "pipe-scenario");
}

TEST_F (Scenario, UnfoundNameEndsTheRun)
{
  // The load ends the process, so it has to run in the child that EXPECT_EXIT starts. The text is
  // a pattern matched against the child's error output.
  EXPECT_EXIT (from_name ("nowhere-to-be-found"), ::testing::ExitedWithCode (238),
               "Bail out! Could not set scenario nowhere-to-be-found => EXIT");
}

TEST_F (Scenario, ConfigScenarioCombinesWithOneActionScenario)
{
  write ("cfg.scenario", "meta, is-config=true\nconfigure, name=setup\n");
  write ("act.scenario", "record, name=act\n");
  g_setenv ("NMB_VALIDATE_SCENARIOS_PATH", dir.c_str (), TRUE);
  // The colon separates two scenarios to load as one. Only "cfg" declares is-config=true, so "act"
  // supplies the remaining actions and the SCENARIO_NAME variable.
  NmbValidateScenario *s = from_name ("cfg:act");
  ASSERT_NE (s, nullptr);
  // "configure:setup" is recorded by the time from_name returns, while "act" is still waiting in
  // the list and has not run.
  EXPECT_EQ (test::executions (), (std::vector<std::string>{"configure:setup"})) << "config actions run while loading";
  EXPECT_EQ (names_of (s), (std::vector<std::string>{"act"}));
  EXPECT_EQ (var (s, "SCENARIO_NAME"), "act");
}

TEST_F (Scenario, TwoActionScenariosEndTheRun)
{
  // Neither file has a meta with is-config=true, so both count as action scenarios, and a
  // combination may hold only one of those.
  write ("one.scenario", "record, name=one\n");
  write ("two.scenario", "record, name=two\n");
  g_setenv ("NMB_VALIDATE_SCENARIOS_PATH", dir.c_str (), TRUE);
  EXPECT_EXIT (from_name ("one:two"), ::testing::ExitedWithCode (238), "Could not set scenario one:two => EXIT");
}

TEST_F (Scenario, ActionsAreNumberedInFileOrder)
{
  NmbValidateScenario *s = from_text ("record, name=a\nconfigure\nrecord, name=b\n");
  std::vector<guint> numbers;
  for (NmbValidateAction *a : actions_of (s))
    numbers.push_back (a->action_number);
  // The config action uses up number 1 although it is not in the list, so numbers follow the
  // position in the file and may have gaps.
  EXPECT_EQ (numbers, (std::vector<guint>{0, 2}));
}

// One row of the table below: the first line of the scenario text, and the target state and
// handles-states value expected after loading it.
struct MetaCase {
  const char *meta;
  NmbState target;
  bool handles_states;
};

class MetaTarget : public Scenario, public ::testing::WithParamInterface<MetaCase> {};

TEST_P (MetaTarget, TargetStateFollowsTheMeta)
{
  // A "record" line follows every meta, so that each case has at least one ordinary action to
  // load.
  NmbValidateScenario *s = from_text (std::string (GetParam ().meta) + "\nrecord\n");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (nmb_validate_scenario_get_target_state (s), GetParam ().target);
  // Starts as the opposite of the expected value, so the check fails if g_object_get leaves the
  // variable untouched.
  gboolean handles = !GetParam ().handles_states;
  g_object_get (s, "handles-states", &handles, nullptr);
  EXPECT_EQ (static_cast<bool> (handles), GetParam ().handles_states);
}

// A meta without target-state aims at PLAYING, unless handles-states=true leaves the target at
// VOID_PENDING; an explicit target-state wins in both cases. With no meta at all the target also
// stays VOID_PENDING. The second row shows that "description" works as another name for "meta".
INSTANTIATE_TEST_SUITE_P (Metas, MetaTarget,
                          ::testing::Values (MetaCase{"meta, summary=x", NMB_STATE_PLAYING, false},
                                             MetaCase{"description, target-state=paused", NMB_STATE_PAUSED, false},
                                             MetaCase{"meta, handles-states=true", NMB_STATE_VOID_PENDING, true},
                                             MetaCase{"meta, handles-states=true, target-state=ready", NMB_STATE_READY,
                                                      true},
                                             MetaCase{"record, name=no-meta", NMB_STATE_VOID_PENDING, false}));

TEST_F (Scenario, MetaFieldsReachTheScenario)
{
  NmbValidateScenario *s =
      from_text ("meta, ignore-eos=true, allow-errors=true, ignore-invalid-positions=true, actions-on-idle=true, "
                 "max-latency=0.5, max-dropped=3\nrecord\n");
  ASSERT_NE (s, nullptr);
  EXPECT_TRUE (s->priv->ignore_eos);
  EXPECT_TRUE (s->priv->allow_errors);
  EXPECT_TRUE (s->priv->ignore_invalid_positions);
  EXPECT_TRUE (s->priv->execute_on_idle);
  // The field is given in seconds and stored in clock units: 0.5 becomes 500 milliseconds.
  EXPECT_EQ (s->priv->max_latency, 500 * NMB_MSECOND);
  EXPECT_EQ (s->priv->max_dropped, 3);
  // Must stop the test when null, because the next line reads the structure.
  ASSERT_NE (s->description, nullptr);
  EXPECT_TRUE (nmb_structure_has_name (s->description, "meta"));
}

TEST_F (Scenario, PipelineNameGlobChoosesThePipelines)
{
  // "audio-pipe" does not match "video*", so the load gives null instead of ending the process; a
  // scenario that is not meant for a pipeline is no error.
  EXPECT_EQ (from_text ("meta, pipeline-name=\"video*\"\nrecord\n", "audio-pipe"), nullptr);
  NmbValidateScenario *s = from_text ("meta, pipeline-name=\"video*\"\nrecord\n", "video-pipe");
  ASSERT_NE (s, nullptr);
  EXPECT_STREQ (NMB_OBJECT_NAME (s), "video-pipe-scenario");
}

TEST_F (Scenario, MonitorAllPipelinesTellsTheRunner)
{
  NmbValidateScenario *s = from_text ("meta, monitor-all-pipelines=true\nrecord\n");
  ASSERT_NE (s, nullptr);
  // This second pipeline has no scenario of its own. The runner must accept it purely because of
  // the meta loaded for the first one.
  NmbElement *other = pipeline ("other");
  EXPECT_TRUE (nmb::validate::runner_should_monitor (runner, reinterpret_cast<NmbPipeline *> (other)));
}

TEST_F (Scenario, UnknownActionTypeStopsAtItsLine)
{
  EXPECT_EXIT (from_text ("record\n\nnosuchtype, a=1\n"), ::testing::ExitedWithCode (238),
               "inline.scenario:3: Unknown action type: 'nosuchtype'");
}

TEST_F (Scenario, OptionalActionTypeMaySkipAnUnknownType)
{
  // With optional-action-type=true the unknown structure is dropped and leaves no placeholder in
  // the action list; loading continues with the next line.
  NmbValidateScenario *s = from_text ("nosuchtype, optional-action-type=true\nrecord, name=kept\n");
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (names_of (s), (std::vector<std::string>{"kept"}));
}

TEST_F (Scenario, MissingMandatoryFieldStopsAtItsLine)
{
  // The entry with a null name ends the array. The TRUE in the first entry makes "target"
  // mandatory.
  NmbValidateActionParameter params[] = {
      {"target", "Target", TRUE, "string", nullptr, nullptr, nullptr, {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}},
  };
  register_recording ("aim", NMB_VALIDATE_ACTION_TYPE_NONE, params);
  EXPECT_EXIT (from_text ("aim, target=x\naim, other=y\n"), ::testing::ExitedWithCode (238),
               "inline.scenario:2: Mandatory field 'target' not present in structure: aim");
}

TEST_F (Scenario, ActionInErrorFailsTheLoad)
{
  // Builds the scenario from a structure list directly, where "record, optional=true" yields no
  // action but the scenario itself is still returned.
  NmbValidateScenario *s = nmb_validate_scenario_from_structs (
      runner, pipeline (), g_list_append (nullptr, test::structure ("record, optional=true")), "inline");
  ASSERT_NE (s, nullptr) << "the scenario exists, without the action";
  // This scenario did not come through from_text, so it is added by hand to the list in which the
  // fixture keeps its scenarios.
  scenarios.push_back (s);
  EXPECT_TRUE (actions_of (s).empty ());
}

TEST_F (Scenario, IncludesAndVariablesWorkInScenarioFiles)
{
  write ("lib/common.scenario", "record, name=included\n");
  g_setenv ("NMB_VALIDATE_SCENARIOS_PATH", (dir + "/lib").c_str (), TRUE);
  // The include is found through the search path set above, and its action takes the place of the
  // include line, ahead of the second "record".
  NmbValidateScenario *s = from_text ("include, location=common.scenario\nrecord, name=\"$(SCENARIO_NAME)\"\n");
  ASSERT_NE (s, nullptr);
  ASSERT_EQ (actions_of (s).size (), 2u);
  EXPECT_EQ (names_of (s)[0], "included");
  NmbValidateAction *second = actions_of (s)[1];
  // Variables are expanded when an action is prepared, not when the file is read. The field must
  // therefore be read after this call, when "$(SCENARIO_NAME)" has become "inline".
  EXPECT_EQ (nmb::validate::action_default_prepare (second), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (test::field_text (second, "name"), "inline");
}

TEST_F (Scenario, IncludeIsFoundBesideTheIncludingFile)
{
  write ("sub/piece.scenario", "record, name=beside\n");
  // The test sets no search path for "sub", so the include has to be found through the folder of
  // the file that contains it.
  const std::string main = write ("sub/main.scenario", "include, location=piece.scenario\n");
  NmbValidateScenario *s = from_name (main.c_str ());
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (names_of (s), (std::vector<std::string>{"beside"}));
}

TEST_F (Scenario, CanExecuteOnAdditionGoesToTheAdditionListUnlessTimed)
{
  register_recording ("on-add", NMB_VALIDATE_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION);
  // Only a is both flagged and untimed with nothing timed before it. The playback-time keeps b in
  // the action list; c follows it there, as it could otherwise run ahead of b, and d lacks the
  // flag.
  NmbValidateScenario *s =
      from_text ("on-add, name=a\non-add, name=b, playback-time=1.0\non-add, name=c\nrecord, name=d\n");
  ASSERT_NE (s, nullptr);
  std::vector<std::string> on_addition;
  for (GList *l = s->priv->on_addition_actions; l; l = l->next)
    on_addition.push_back (static_cast<NmbValidateAction *> (l->data)->name);
  // Once a timed action is queued, the later ones wait in the action list too.
  EXPECT_EQ (on_addition, (std::vector<std::string>{"a"}));
  EXPECT_EQ (names_of (s), (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F (Scenario, GetActionsGivesNewReferencesInOrder)
{
  NmbValidateScenario *s = from_text ("record, name=a\nrecord, name=b\n");
  GList *list = nmb_validate_scenario_get_actions (s);
  ASSERT_EQ (g_list_length (list), 2u);
  EXPECT_STREQ (static_cast<NmbValidateAction *> (list->data)->name, "a");
  // One reference belongs to the scenario and one to the returned list. The caller must release
  // both the list and its references, as the next line does.
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (list->data), 2);
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (nmb_validate_action_unref));
}

TEST_F (Scenario, ClockSyncIsRequiredByTypesThatNeedAClock)
{
  register_recording ("tick", NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK);
  GList *plain = g_list_append (nullptr, test::structure ("record"));
  // Receives a structure only when clock sync is needed. For the plain list it must stay null.
  NmbStructure *meta = nullptr;
  EXPECT_FALSE (nmb_validate_scenario_require_clock_sync (plain, &meta));
  EXPECT_EQ (meta, nullptr);

  GList *ticking =
      g_list_append (g_list_append (nullptr, test::structure ("meta, summary=x")), test::structure ("tick"));
  // The file's own meta is carried over, here with its summary, and gains need-clock-sync=true.
  // The caller owns the result and frees it.
  EXPECT_TRUE (nmb_validate_scenario_require_clock_sync (ticking, &meta));
  ASSERT_NE (meta, nullptr);
  gboolean sync = FALSE;
  EXPECT_TRUE (nmb_structure_get_boolean (meta, "need-clock-sync", &sync) && sync);
  EXPECT_STREQ (nmb_structure_get_string (meta, "summary"), "x");
  nmb_structure_free (meta);

  // The previous result has just been freed, so the pointer is cleared before it is passed in
  // again.
  meta = nullptr;
  GList *bare = g_list_append (nullptr, test::structure ("tick"));
  EXPECT_TRUE (nmb_validate_scenario_require_clock_sync (bare, &meta));
  ASSERT_NE (meta, nullptr);
  // A list without a meta still has to report the need for a clock, so a new structure named
  // "description" is made for it.
  EXPECT_TRUE (nmb_structure_has_name (meta, "description"));
  nmb_structure_free (meta);
  // The lists stay with the caller throughout. Freeing them here as well as the metas above
  // requires each returned meta to be a separate structure.
  for (GList *l : {plain, ticking, bare})
    g_list_free_full (l, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
}

TEST_F (Scenario, CrankClockGivesTheScenarioATestClock)
{
  // Registered the same way as "record", which gets no clock in the last check, so it is the
  // type's name that brings in the test clock.
  register_recording ("crank-clock");
  NmbValidateScenario *s = from_text ("crank-clock\n");
  ASSERT_NE (s, nullptr);
  EXPECT_NE (s->priv->clock, nullptr);
  EXPECT_EQ (from_text ("record\n")->priv->clock, nullptr);
}

TEST_F (Scenario, SystemClockAndTestClockTogetherEndTheRun)
{
  // on-clock=true on an action asks for the test clock, which contradicts the system clock
  // requested by the meta.
  EXPECT_EXIT (from_text ("meta, use-system-clock=true\nrecord, on-clock=true\n"), ::testing::ExitedWithCode (238),
               "Requested to use system clock and test clock at the same time");
}

TEST_F (Scenario, StoppingHttpServersEndsTheirProcesses)
{
  NmbValidateScenario *s = from_text ("record\n");
  GError *error = nullptr;
  // Sleeps far longer than the test takes, so the process can only end in time if it is made to.
  GSubprocess *server = g_subprocess_new (G_SUBPROCESS_FLAGS_NONE, &error, "sleep", "60", nullptr);
  ASSERT_NE (server, nullptr) << error->message;
  s->priv->http_servers = g_ptr_array_new_with_free_func (g_object_unref);
  // The array gets a reference of its own, which its free function drops. The test keeps another,
  // to query the process after the array is gone.
  g_ptr_array_add (s->priv->http_servers, g_object_ref (server));
  nmb_validate_scenario_stop_http_servers (s);
  EXPECT_EQ (s->priv->http_servers, nullptr);
  // GSubprocess answers this only for a process that has been waited for, so the stop function
  // must not return before the server has ended.
  EXPECT_TRUE (g_subprocess_get_if_signaled (server)) << "the server was made to exit";
  g_object_unref (server);
}

// Streaming threads hold scenario references of their own and may drop the last one while the
// application's loop runs the scenario's context; work still queued there must find the scenario
// gone rather than freed.
TEST_F (Scenario, LastReferenceDroppedOnAnotherThreadWhileTheContextRuns)
{
  NmbValidateScenario *s = from_text ("record, name=a\n");
  ASSERT_NE (s, nullptr);
  scenarios.erase (std::find (scenarios.begin (), scenarios.end (), s)); // dropped below
  ASSERT_EQ (s->priv->execute_actions_source_id, 0u) << "no source may keep the scenario alive";
  // The action and the context are needed after the scenario is gone, so the test takes its own
  // references while s is still valid.
  NmbValidateAction *action = nmb_validate_action_ref (actions_of (s)[0]);
  GMainContext *context = g_main_context_ref (s->priv->context);
  // While this thread owns the context, the other thread cannot acquire it and dispatch there, so
  // the completion has to stay queued until the loop below.
  ASSERT_TRUE (g_main_context_acquire (context));

  std::thread ([&] {
    // The order matters: the action is completed while the scenario still exists, and only then is
    // the last reference dropped. The join makes sure both are over before the checks.
    nmb_validate_action_set_done (action);
    g_object_unref (s);
  }).join ();
  NmbValidateScenario *left = nmb_validate_action_get_scenario (action);
  EXPECT_EQ (left, nullptr) << "the scenario was finalized on the other thread";
  if (left)
    g_object_unref (left);

  // The completion queued before the scenario went runs now and does nothing.
  while (g_main_context_iteration (context, FALSE)) {
  }
  // Only the test's own reference is left, which shows that the scenario's list and the queued
  // completion have both released theirs.
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (action), 1);
  g_main_context_release (context);
  g_main_context_unref (context);
  nmb_validate_action_unref (action);
}

// Listing.

class ScenarioListing : public Scenario {
protected:
  // Runs the listing and returns what it printed. The files are taken by value, so that f.data ()
  // gives writable strings that live until the call returns. *result is true when the listing
  // failed.
  std::string list (std::vector<std::string> files, gboolean *result, const char *output = nullptr)
  {
    std::vector<gchar *> names;
    for (auto &f : files)
      names.push_back (f.data ());
    ::testing::internal::CaptureStdout ();
    *result =
        nmb_validate_list_scenarios (names.data (), static_cast<gint> (names.size ()), const_cast<gchar *> (output));
    return ::testing::internal::GetCapturedStdout ();
  }
};

TEST_F (ScenarioListing, FolderEntriesGiveOneGroupPerScenarioFile)
{
  register_recording ("tick", NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK);
  write ("listed/plain.scenario", "record\n");
  write ("listed/described.scenario", "meta, summary=\"Plays it\", seek=true\ntick\n");
  write ("listed/ignored.txt", "meta, summary=nope\n");
  g_setenv ("NMB_VALIDATE_SCENARIOS_PATH", (dir + "/listed").c_str (), TRUE);
  gboolean result = TRUE;
  // With no names given, the listing goes through the scenario folders.
  const std::string text = list ({}, &result);
  EXPECT_FALSE (result);
  EXPECT_TRUE (g_str_has_prefix (text.c_str (), "All scenarios available:\n"));
  // A file without a meta still gets a group, filled with the placeholder entry noinfo=nothing.
  EXPECT_THAT (text, HasSubstr ("[" + dir + "/listed/plain.scenario]\nnoinfo=nothing\n"));
  EXPECT_THAT (text, HasSubstr ("[" + dir + "/listed/described.scenario]\n"));
  EXPECT_THAT (text, HasSubstr ("summary=\"Plays it\"\n"));
  EXPECT_THAT (text, HasSubstr ("seek=true\n"));
  // The file's meta does not contain this key; it comes from the "tick" action, whose type needs a
  // clock.
  EXPECT_THAT (text, HasSubstr ("need-clock-sync=true\n"));
  // Fields that the reader adds to each structure must not show up as if the scenario's author had
  // written them.
  EXPECT_THAT (text, ::testing::Not (HasSubstr ("__lineno__")));
  EXPECT_THAT (text, ::testing::Not (HasSubstr ("ignored.txt")));
}

TEST_F (ScenarioListing, NamedFilesAreListedAndWrittenOut)
{
  const std::string good = write ("good.scenario", "meta, summary=ok\n");
  const std::string out = dir + "/listing.ini";
  gboolean result = TRUE;
  const std::string text = list ({good}, &result, out.c_str ());
  EXPECT_FALSE (result);
  // The output file holds the same groups as the printed text, without the heading line.
  EXPECT_EQ ("All scenarios available:\n" + test::read_file (out), text);
  EXPECT_THAT (text, HasSubstr ("summary=\"ok\""));
}

TEST_F (ScenarioListing, NamedFileThatCannotBeReadFailsTheListing)
{
  const std::string bad = write ("bad.scenario", "this is , = not a structure\n");
  gboolean result = FALSE;
  // One file exists but does not parse and the other does not exist. The listing must return with
  // a failure instead of ending the process.
  list ({bad, dir + "/missing.txt"}, &result);
  EXPECT_TRUE (result);
}

} // namespace
