/*
 * Checks how the text in NMB_VALIDATE_CONFIG becomes a list of entries: how it is split, how
 * variables are replaced, how requests are counted and which mistakes end the process. The
 * configuration is read once per process, so each such case runs in a child made by EXPECT_EXIT,
 * which calls start () and then looks at the lists. The parent sees only the exit status and
 * stderr: 0 after the child's checks, 238 when the library ends the run. Files a case needs are
 * written by the parent beforehand. The documentation test at the end needs no child, since it
 * only reads compiled-in resources.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nmb/structure.h>
#include <nmb/validate/config.h>
#include <nmb/validate/init.h>
#include <nmb/validate/runner.h>

#include <string>

#include "helpers/child-check.h"
#include "helpers/test-reporter.h"

namespace {

// To be called in a child only, as it changes the environment and uses up the one reading of the
// configuration. The variables must be set before nmb_validate_init (), which does the reading.
// The override variable is removed so that a value from the caller's shell cannot change the
// result.
void start (const std::string &config)
{
  g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
  g_setenv ("NMB_VALIDATE_CONFIG", config.c_str (), TRUE);
  g_unsetenv ("NMB_VALIDATE_OVERRIDE");
  nmb_validate_init ();
}

// The directory belongs to the parent. Children leave through _exit () or are ended by the
// library, so they never get to TearDown and cannot remove files the parent still needs.
class Config : public ::testing::Test {
protected:
  void SetUp () override { dir = test::make_temp_dir (); }
  void TearDown () override { test::remove_tree (dir); }
  std::string write (const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    test::write_file (path, content);
    return path;
  }
  std::string dir;
};

TEST_F (Config, InlineCoreEntryIsOneEntry)
{
  // A child that merely returns from the block fails the test, so the closing _exit (0) is
  // required. The empty pattern accepts whatever is on stderr.
  EXPECT_EXIT (
      {
        start ("core, action=set-property, target-element-name=sink, property-name=sync, property-value=false");
        GList *core = nmb_validate_plugin_get_config (nullptr);
        CHILD_CHECK (g_list_length (core) == 1);
        auto *entry = static_cast<NmbStructure *> (core->data);
        CHILD_CHECK (g_strcmp0 (nmb_structure_get_string (entry, "target-element-name"), "sink") == 0);
        CHILD_CHECK (nmb_structure_has_field (entry, "property-value"));
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST_F (Config, AskingTwiceReturnsTheSameListAndCountsOnce)
{
  // The text gives two "core" entries and one "other". Two plug-in requests leave each core count
  // at 1, because the second gets the kept list; the direct request for "core" then raises it to
  // 2. The "other" entry has no count field at all, as listing everything does not count.
  EXPECT_EXIT (
      {
        start ("core, a=1;core, b=2;other, c=3");
        GList *first = nmb_validate_plugin_get_config (nullptr);
        GList *second = nmb_validate_plugin_get_config (nullptr);
        CHILD_CHECK (first == second);
        CHILD_CHECK (g_list_length (first) == 2);
        for (GList *l = first; l; l = l->next) {
          int usages = 0;
          CHILD_CHECK (nmb_structure_get_int (static_cast<NmbStructure *> (l->data), "__n_usages__", &usages));
          CHILD_CHECK (usages == 1);
        }
        // The uncached request counts again, and NULL lists everything without counting.
        GList *again = nmb_validate_get_config ("core");
        g_list_free (again);
        int usages = 0;
        nmb_structure_get_int (static_cast<NmbStructure *> (first->data), "__n_usages__", &usages);
        CHILD_CHECK (usages == 2);
        GList *all = nmb_validate_get_config (nullptr);
        CHILD_CHECK (g_list_length (all) == 3);
        CHILD_CHECK (!nmb_structure_has_field (static_cast<NmbStructure *> (g_list_last (all)->data), "__n_usages__"));
        g_list_free (all);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST_F (Config, SetVarsFeedLaterEntriesOfTheSameFile)
{
  // The first line is used up as variables, so only "core" remains in the list. The number 5
  // arrives there as the string "5", CONFIG_DIR is the folder of this file, and the entry's
  // recorded line is 2.
  std::string path = write ("vars.config", "variables, set-vars=true, x=5, name=\"fakesink0\"\ncore, value=\"$(x)\", "
                                           "target=\"$(name)\", dir=\"$(CONFIG_DIR)\"\n");
  std::string expected_dir = dir;
  EXPECT_EXIT (
      {
        start (path);
        GList *all = nmb_validate_get_config (nullptr);
        CHILD_CHECK (g_list_length (all) == 1);
        auto *entry = static_cast<NmbStructure *> (all->data);
        CHILD_CHECK (nmb_structure_has_name (entry, "core"));
        CHILD_CHECK (g_strcmp0 (nmb_structure_get_string (entry, "value"), "5") == 0);
        CHILD_CHECK (g_strcmp0 (nmb_structure_get_string (entry, "target"), "fakesink0") == 0);
        CHILD_CHECK (g_strcmp0 (nmb_structure_get_string (entry, "dir"), expected_dir.c_str ()) == 0);
        int line = 0;
        CHILD_CHECK (nmb_structure_get_int (entry, "__lineno__", &line) && line == 2);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST_F (Config, SetGlobalsOfALaterPieceIsAnEntryNobodyAsksFor)
{
  std::string path = write ("globals.config", "set-globals, where=\"here\"\n");
  // The core entry is requested first so that it counts as used. That leaves "set-globals" as the
  // unused entry, and the runner's exit ends the process with 238 because of it.
  EXPECT_EXIT (
      {
        start ("core, a=1;" + path);
        nmb_validate_plugin_get_config (nullptr);
        NmbValidateRunner *runner = nmb_validate_runner_new ();
        nmb_validate_runner_exit (runner, FALSE);
        _exit (0);
      },
      ::testing::ExitedWithCode (238), "Unused config: 'set-globals, where=\\(string\\)here'");
}

TEST_F (Config, SetGlobalsOfTheFirstPieceBecomeGlobals)
{
  std::string path = write ("globals.config", "set-globals, where=\"here\"\ncore, at=\"$(where)\"\n");
  EXPECT_EXIT (
      {
        start (path);
        GList *core = nmb_validate_plugin_get_config (nullptr);
        CHILD_CHECK (g_list_length (core) == 1);
        CHILD_CHECK (g_strcmp0 (nmb_structure_get_string (static_cast<NmbStructure *> (core->data), "at"), "here") ==
                     0);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST_F (Config, ConfigurationIsNotReadAgainAfterReinitialisation)
{
  // The environment variable is still set at the second initialisation, yet the list is empty:
  // deinitialising drops the entries and nothing brings them back.
  EXPECT_EXIT (
      {
        start ("core, a=1");
        CHILD_CHECK (g_list_length (nmb_validate_plugin_get_config (nullptr)) == 1);
        nmb_validate_deinit ();
        nmb_validate_init ();
        CHILD_CHECK (nmb_validate_plugin_get_config (nullptr) == nullptr);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST_F (Config, InvalidNameIsSkippedAndAMissingFileSaysSo)
{
  std::string missing = dir + "/no-such.config";
  // Neither bad piece ends the process. The name that starts with a digit is dropped, the missing
  // file leaves a message on stderr, and the valid last piece is still read, which makes one
  // entry.
  EXPECT_EXIT (
      {
        start ("9lives, a=1;" + missing + ";core, ok=true");
        GList *all = nmb_validate_get_config (nullptr);
        CHILD_CHECK (g_list_length (all) == 1);
        CHILD_CHECK (nmb_structure_has_name (static_cast<NmbStructure *> (all->data), "core"));
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "Configuration file '.*no-such.config' does not exist");
}

TEST_F (Config, FailOnMissingPluginTakesTheFirstCoreEntryThatSaysIt)
{
  // The first entry lacks the field and is passed over, the second says true and decides, and the
  // third has no effect. With no entry that has the field, as in the second child, the answer is
  // false.
  EXPECT_EXIT (
      {
        start ("core, other=1;core, fail-on-missing-plugin=true;core, fail-on-missing-plugin=false");
        CHILD_CHECK (nmb_validate_fail_on_missing_plugin ());
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
  EXPECT_EXIT (
      {
        start ("core, other=1");
        CHILD_CHECK (!nmb_validate_fail_on_missing_plugin ());
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST_F (Config, UndefinedVariableInAnEntryEndsTheRun)
{
  std::string path = write ("bad.config", "core, x=\"$(not_defined_anywhere)\"\n");
  // No _exit () is needed here: the library ends the process inside start (), while it reads the
  // file.
  EXPECT_EXIT (start (path), ::testing::ExitedWithCode (238),
               "bad.config:1: Trying to use undefined variable `not_defined_anywhere`");
}

} // namespace

namespace {

TEST (Documentation, MetaFieldTextsAreCompiledIn)
{
  for (const char *path : {"/validate/doc/meta-features-rank.md", "/validate/doc/meta-configs.md",
                           "/validate/doc/meta-expected-issues.md"}) {
    GBytes *bytes = g_resources_lookup_data (path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE (bytes, nullptr) << path;
    // A bare existence check would accept an empty or stub file, so a minimum size is asked for.
    EXPECT_GT (g_bytes_get_size (bytes), 100u) << path;
    g_bytes_unref (bytes);
  }
  GBytes *bytes =
      g_resources_lookup_data ("/validate/doc/meta-expected-issues.md", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // The lookup needs no null check because the loop above has already asserted the same path.
  std::string text (static_cast<const char *> (g_bytes_get_data (bytes, nullptr)), g_bytes_get_size (bytes));
  // Each name is searched with its backquotes, so that a common word such as "level" in running
  // text does not count as documentation of the field.
  for (const char *field : {"issue-id", "summary", "details", "detected-on", "level", "sometimes", "issue-url"})
    EXPECT_NE (text.find (std::string ("`") + field + "`"), std::string::npos) << field;
  g_bytes_unref (bytes);
}

} // namespace
