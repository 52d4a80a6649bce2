// Test files: loading, the meta fields read from them, feature ranks and the scenario hand-over.
// A process loads at most one test file and every error ends it, so each loading runs in a child.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/validate.h>

#include <string>
#include <vector>

#include "helpers/test-reporter.h"

namespace {

constexpr int kBailOutStatus = 238; // -18 as an exit status

// Copies the names out, so the result stays usable after the structures are freed. The list is
// borrowed, and a null list, which is GLib's empty list, gives an empty vector.
std::vector<std::string> names_of (GList *list)
{
  std::vector<std::string> names;
  for (GList *l = list; l; l = l->next)
    names.emplace_back (nmb_structure_get_name (static_cast<NmbStructure *> (l->data)));
  return names;
}

// Frees the nodes together with the structures they hold, so it fits lists whose contents belong
// to the caller. A null list is accepted and does nothing.
void free_structs (GList *list)
{
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
}

// Gives each test its own directory and a process with no test file loaded. The loaded file is
// process-wide state: one left behind would make the next load end the run.
class TestFile : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    // In the threadsafe style the child starts the test binary again and runs the test from its
    // beginning up to the death statement, where a bare fork would copy just the calling thread.
    // Code before an EXPECT_EXIT, SetUp included, therefore runs in the child too.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    nmb_init (nullptr, nullptr);
    // The loader checks a meta's `tool` field against the program name, and the MadeForAnotherTool
    // case expects this exact name in the message.
    g_set_prgname ("nmb-validate-1.0");
  }

  void SetUp () override
  {
    dir = test::make_temp_dir ();
    // The include test sets this variable and does not restore it. Clearing it here keeps that
    // value, or one inherited from the shell, from changing where later tests find their includes.
    g_unsetenv ("NMB_VALIDATE_TEST_CONFIG_PATH");
  }

  void TearDown () override
  {
    // Also runs after tests that loaded nothing or have already dropped their file, so it has to
    // cope with having nothing loaded.
    nmb::validate::test_file_deinit ();
    test::remove_tree (dir);
  }

  std::string write (const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    test::write_file (path, content);
    return path;
  }

  std::string dir;
};

// One broken file and the message it must end with. The name becomes part of the test's name, so
// it has to be free of spaces and punctuation and differ from case to case.
struct LoadFailure {
  const char *name;
  const char *content;
  const char *message; // a regular expression over standard error
};

class TestFileLoadFailure : public TestFile, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P (TestFileLoadFailure, EndsTheRunWithItsMessage)
{
  const LoadFailure &c = GetParam ();
  std::string path = write ("failing.validatetest", c.content);
  // Reaching exit (0) means the file was accepted: the status is then 0 instead of 238 and the
  // case fails. The pattern is searched for in the child's standard error, so it may cover just
  // part of the message.
  EXPECT_EXIT (
      {
        nmb_validate_setup_test_file (path.c_str (), FALSE);
        // Errors of the lists are met when they are read.
        free_structs (nmb_validate_get_test_file_expected_issues ());
        exit (0);
      },
      ::testing::ExitedWithCode (kBailOutStatus), c.message);
}

// The first three cases break the required order of structures: a leading `set-globals` is passed
// over, so the third one reports `stop` and not the globals. In the rank cases the name of the
// inner structure decides how a missing feature is treated. In the string case the first entry is
// well formed, so the message has to single out the second.
INSTANTIATE_TEST_SUITE_P (
    Cases, TestFileLoadFailure,
    ::testing::Values (
        LoadFailure{"OnlySetGlobals", "set-globals, a=1\n",
                    "Only one `set-globals` structure in .*nothing to test here\\."},
        LoadFailure{
            "FirstIsNotMeta", "play\nmeta, args=\"fakesrc ! fakesink\"\n",
            "First structure of a .validatetest file should be a `meta` or `set-gobals` then `meta`, got: play"},
        LoadFailure{"SecondAfterGlobalsIsNotMeta", "set-globals, a=1\nstop\n",
                    "should be a `meta` or `set-gobals` then `meta`, got: stop"},
        LoadFailure{"MadeForAnotherTool", "meta, tool=other-tool-1.0, args=\"fakesrc ! fakesink\"\n",
                    "was made to be run with 'other-tool-1.0' not 'nmb-validate-1.0'"},
        LoadFailure{"MandatoryFeatureMissing",
                    "meta, args=\"fakesrc ! fakesink\", features-rank=[mandatory, no-such-feature=256]\n",
                    "Feature `no-such-feature` not found while its ranks has been requested to be set to 256"},
        LoadFailure{"FeatureRankEntryBadlyNamed",
                    "meta, args=\"fakesrc ! fakesink\", features-rank=[sometimes, fakesink=1]\n",
                    "should have either `mandatory` or `optional` as a name, got: sometimes"},
        LoadFailure{
            "FeatureRankNotAnInteger", "meta, args=\"fakesrc ! fakesink\", features-rank=[optional, fakesink=high]\n",
            "Invalid value \"?high\"? for field 'fakesink' \\(expecting int\\) in the 'features-rank' structure"},
        LoadFailure{
            "ExpectedIssueStringNotAStructure",
            "meta, args=\"fakesrc ! fakesink\", expected-issues={ \"expected-issue, issue-id=a::b\", \"=not one\" }\n",
            "Invalid structure\n +[0-9]+ \\| =not one"},
        LoadFailure{"ExpectedIssueWithoutIdOrSummary",
                    "meta, args=\"fakesrc ! fakesink\", expected-issues={ [expected-issue, level=critical] }\n",
                    "Missing 'summary' or 'issue-id' fields\\."}),
    [] (const ::testing::TestParamInfo<LoadFailure> &info) { return std::string (info.param.name); });

// The same path is given twice, so even the file already loaded is refused. Both loads stand in
// one child because the first must succeed in the process that attempts the second.
TEST_F (TestFile, SecondLoadEndsTheRun)
{
  std::string path = write ("one.validatetest", "meta, args=\"fakesrc ! fakesink\"\n");
  EXPECT_EXIT (
      {
        nmb_validate_setup_test_file (path.c_str (), FALSE);
        nmb_validate_setup_test_file (path.c_str (), FALSE);
        exit (0);
      },
      ::testing::ExitedWithCode (kBailOutStatus), "A testfile was already loaded: .*one\\.validatetest");
}

TEST_F (TestFile, MissingFileEndsTheRun)
{
  // The directory exists and just the file is absent. The empty pattern below matches whatever was
  // printed, so the status alone is checked.
  std::string path = dir + "/absent.validatetest";
  EXPECT_EXIT (
      {
        nmb_validate_setup_test_file (path.c_str (), FALSE);
        exit (0);
      },
      ::testing::ExitedWithCode (kBailOutStatus), "");
}

// The three ways of writing a list field give the same entries, each pointing at the meta's line.
TEST_F (TestFile, MetaListFieldReadsStructuresListsAndStrings)
{
  // The meta starts on the second line and its lists sit on later ones, which makes the line
  // comparison below meaningful. The rank entries must not stop the load: `x` is optional, so it
  // may be missing, and `mandatory` names no feature.
  std::string path = write ("lists.validatetest",
                            "# a comment first\n"
                            "meta,\n"
                            "  args=\"fakesrc ! fakesink\",\n"
                            "  configs=[core, a=1],\n"
                            "  expected-issues={ [expected-issue, issue-id=x::y], [expected-issue, summary=\"s\"] },\n"
                            "  features-rank={ \"optional, x=1\", \"mandatory\" }\n");
  NmbStructure *meta = nmb_validate_setup_test_file (path.c_str (), FALSE);
  ASSERT_NE (meta, nullptr);
  gint meta_line = -1;
  ASSERT_TRUE (nmb_structure_get_int (meta, "__lineno__", &meta_line));

  struct Case {
    const char *field;
    std::vector<std::string> names;
  };
  for (const Case &c : {Case{"configs", {"core"}}, Case{"expected-issues", {"expected-issue", "expected-issue"}},
                        Case{"features-rank", {"optional", "mandatory"}}}) {
    // The caller owns the returned list and its structures, hence the free_structs at the end of
    // each round.
    GList *entries = nmb_validate_get_test_file_meta_list (c.field);
    EXPECT_EQ (names_of (entries), c.names) << c.field;
    for (GList *l = entries; l; l = l->next) {
      // Starts at -2 where meta_line starts at -1, so two reads that both failed could not compare
      // equal.
      gint line = -2;
      EXPECT_TRUE (nmb_structure_get_int (static_cast<NmbStructure *> (l->data), "__lineno__", &line));
      EXPECT_EQ (line, meta_line) << c.field;
      EXPECT_STREQ (nmb_structure_get_string (static_cast<NmbStructure *> (l->data), "__filename__"),
                    nmb_structure_get_string (meta, "__filename__"));
    }
    free_structs (entries);
  }
  EXPECT_EQ (nmb_validate_get_test_file_meta_list ("no-such-field"), nullptr);
}

TEST_F (TestFile, OptionalMissingFeatureIsIgnoredAndKnownOnesGetTheirRank)
{
  // The lookup returns a reference, which the last line of the test gives back.
  NmbPluginFeature *feature = nmb_registry_lookup_feature (nmb_registry_get (), "fakesink");
  ASSERT_NE (feature, nullptr) << "the core elements are not installed";
  // Derived from the current rank so that it is sure to differ from it: a load that changed
  // nothing would fail the test.
  guint wanted = nmb_plugin_feature_get_rank (feature) + 7;
  // The missing feature comes before fakesink, so the loader has to carry on past it for the rank
  // to be applied.
  std::string path = write ("ranks.validatetest",
                            "meta, args=\"fakesrc ! fakesink\", features-rank=[optional, no-such-feature=1, fakesink=" +
                                std::to_string (wanted) + "]\n");
  ASSERT_NE (nmb_validate_setup_test_file (path.c_str (), FALSE), nullptr);
  EXPECT_EQ (nmb_plugin_feature_get_rank (feature), wanted);
  g_object_unref (feature);
}

TEST_F (TestFile, GlobalsFromTheFileAndItsPathResolveTheMeta)
{
  // `source` comes from the file's own globals and `test_dir` from the path of the file. Both are
  // already replaced in the meta that the loader returns, which is the second structure here.
  std::string path = write ("globals.validatetest", "set-globals, source=fakesrc\n"
                                                    "meta, args=\"$(source) ! fakesink\", where=\"$(test_dir)\"\n");
  NmbStructure *meta = nmb_validate_setup_test_file (path.c_str (), FALSE);
  ASSERT_NE (meta, nullptr);
  EXPECT_STREQ (nmb_structure_get_string (meta, "args"), "fakesrc ! fakesink");
  EXPECT_STREQ (nmb_structure_get_string (meta, "where"), dir.c_str ());
}

TEST_F (TestFile, MetaNeedsClockSyncOnlyWhenAnActionTypeNeedsTheClock)
{
  struct Case {
    const char *actions;
    bool needs_clock;
  };
  for (const Case &c : {Case{"seek, start=1.0, flags=flush\n", true}, Case{"stop\n", false}}) {
    std::string path = write ("clock.validatetest", std::string ("meta, args=\"fakesrc ! fakesink\"\n") + c.actions);
    NmbStructure *meta = nmb_validate_setup_test_file (path.c_str (), FALSE);
    ASSERT_NE (meta, nullptr);
    // Stays FALSE if the meta has no such field, so the `stop` case accepts a missing field as
    // well as a false one.
    gboolean needs = FALSE;
    nmb_structure_get_boolean (meta, "need-clock-sync", &needs);
    EXPECT_EQ (static_cast<bool> (needs), c.needs_clock) << c.actions;
    // A second load in one process ends the run, so the file is dropped before the next round.
    nmb::validate::test_file_deinit ();
  }
}

TEST_F (TestFile, FileStructuresAreHandedOverOnceWithoutGlobalsOrConfiguration)
{
  std::string path =
      write ("own.validatetest", "set-globals, a=1\n"
                                 "meta, args=\"fakesrc ! fakesink\", configs=[core, a=1], nmb-validate-args=\"x\"\n"
                                 "play\n"
                                 "stop\n");
  // Reached through a ".." the file still names itself by its canonical path.
  g_mkdir_with_parents ((dir + "/sub").c_str (), 0700);
  std::string indirect = dir + "/sub/../own.validatetest";
  ASSERT_NE (nmb_validate_setup_test_file (indirect.c_str (), FALSE), nullptr);

  GList *structs = nullptr;
  gchar *name = nullptr, *file_name = nullptr;
  // No scenario is named in the meta, so the name is null and the structures themselves are handed
  // over, to be freed by the caller.
  ASSERT_TRUE (nmb_validate_get_test_file_scenario (&structs, &name, &file_name));
  EXPECT_EQ (name, nullptr);
  EXPECT_STREQ (file_name, path.c_str ());
  EXPECT_EQ (names_of (structs), (std::vector<std::string>{"meta", "play", "stop"}));
  auto *meta = static_cast<NmbStructure *> (structs->data);
  EXPECT_FALSE (nmb_structure_has_field (meta, "configs"));
  EXPECT_FALSE (nmb_structure_has_field (meta, "nmb-validate-args"));
  EXPECT_TRUE (nmb_structure_has_field (meta, "args"));
  free_structs (structs);
  g_free (file_name);

  // `structs` still holds the address of the freed list here, so the null check after this call
  // proves that the function resets it even when it returns FALSE.
  EXPECT_FALSE (nmb_validate_get_test_file_scenario (&structs, &name, &file_name));
  EXPECT_EQ (structs, nullptr);
}

TEST_F (TestFile, NamedScenarioIsGivenToEveryCaller)
{
  // The `stop` line is there to show that a named scenario wins: the structures stay null although
  // the file has an action.
  std::string path = write ("named.validatetest", "meta, args=\"fakesrc ! fakesink\", scenario=play_15s\nstop\n");
  ASSERT_NE (nmb_validate_setup_test_file (path.c_str (), FALSE), nullptr);
  // Unlike structures, a name is not used up by the first caller. Each call returns new strings,
  // freed in each round.
  for (int caller = 0; caller < 2; ++caller) {
    GList *structs = nullptr;
    gchar *name = nullptr, *file_name = nullptr;
    ASSERT_TRUE (nmb_validate_get_test_file_scenario (&structs, &name, &file_name)) << caller;
    EXPECT_STREQ (name, "play_15s");
    EXPECT_EQ (structs, nullptr);
    g_free (name);
    g_free (file_name);
  }
}

TEST_F (TestFile, WithoutTestFileNothingIsHandedOver)
{
  // The getters must answer with FALSE or null when no file is loaded, which relies on TearDown
  // having dropped the file of an earlier test.
  GList *structs = nullptr;
  gchar *name = nullptr, *file_name = nullptr;
  EXPECT_FALSE (nmb_validate_get_test_file_scenario (&structs, &name, &file_name));
  EXPECT_EQ (nmb_validate_get_test_file_meta_list ("configs"), nullptr);
  EXPECT_EQ (nmb_validate_get_test_file_expected_issues (), nullptr);
}

TEST_F (TestFile, IncludedFileIsFoundInTheConfiguredFolderBeforeItsOwn)
{
  std::string other = dir + "/other";
  g_mkdir_with_parents (other.c_str (), 0700);
  // Both candidates are valid and share a name, so `origin` is what tells which of them was read.
  test::write_file (other + "/common.meta", "meta, args=\"fakesrc ! fakesink\", origin=configured\n");
  write ("common.meta", "meta, args=\"fakesrc ! fakesink\", origin=beside\n");
  std::string path = write ("inc.validatetest", "include, location=common.meta\nstop\n");
  // Folders are separated by `;`. The first one does not exist, so the search has to go on to the
  // second before falling back to the folder of the including file.
  g_setenv ("NMB_VALIDATE_TEST_CONFIG_PATH", (dir + "/nowhere;" + other).c_str (), TRUE);
  NmbStructure *meta = nmb_validate_setup_test_file (path.c_str (), FALSE);
  ASSERT_NE (meta, nullptr);
  EXPECT_STREQ (nmb_structure_get_string (meta, "origin"), "configured");
}

} // namespace
