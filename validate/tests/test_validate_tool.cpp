// The command-line tool run as a child process on stand-in pipelines: its options, its
// pipelines, how a scenario or a test file drives the run, and the exit status.
#include <gtest/gtest.h>
#include <glib.h>

#include <string>
#include <vector>

#include "helpers/test_reporter.h"

namespace {

constexpr int kBailOutStatus = 238; // -18 as an exit status

// What one run left behind. The starting status lies outside 0 to 255, so it cannot be mistaken
// for a real exit status; it remains when the tool did not start or was ended by a signal.
struct ToolRun {
  int status = -1000;
  std::string out;
  std::string err;
};

// Gives each test its own temporary folder, which holds the files it writes and serves as the
// child's working directory, and removes it afterwards.
class ValidateTool : public ::testing::Test {
protected:
  void SetUp () override { dir = test::make_temp_dir (); }
  void TearDown () override { test::remove_tree (dir); }

  std::string write (const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    test::write_file (path, content);
    return path;
  }

  // Runs the tool with @args in a clean validation environment plus @extra_env.
  ToolRun run (const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {})
  {
    // The vector borrows the characters of `args`, which outlive the call. The tool's path takes
    // the place of argv[0], and the null pointer ends the list as the spawn call expects.
    std::vector<const char *> argv{NMB_VALIDATE_TOOL_PATH};
    for (const auto &a : args)
      argv.push_back (a.c_str ());
    argv.push_back (nullptr);

    // A private copy of the environment: the test process keeps its own, so no run affects the
    // next. The g_environ functions consume the list they get and return the one to use, hence the
    // assignments.
    gchar **env = g_get_environ ();
    // Settings from the developer's shell would otherwise pick a scenario, a configuration or a
    // test file for the run.
    for (const char *name :
         {"NMB_VALIDATE", "NMB_VALIDATE_FILE", "NMB_VALIDATE_CONFIG", "NMB_VALIDATE_SCENARIO", "NMB_VALIDATE_SERVER",
          "NMB_VALIDATE_SCENARIOS_PATH", "NMB_VALIDATE_TEST_CONFIG_PATH", "NMB_DEBUG_DUMP_DOT_DIR"})
      env = g_environ_unsetenv (env, name);
    env = g_environ_setenv (env, "NMB_VALIDATE_OVERRIDE", NMB_VALIDATE_TOOL_TEST_MODULE, TRUE);
    // Under AddressSanitizer, leaks reported at exit would replace the exit status these tests
    // compare.
    env = g_environ_setenv (env, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
    // Applied last, so that a test can set again a variable cleared above. An entry has the form
    // NAME=value and is cut at its first `=`, so the value may contain more of them.
    for (const auto &entry : extra_env) {
      auto eq = entry.find ('=');
      env = g_environ_setenv (env, entry.substr (0, eq).c_str (), entry.substr (eq + 1).c_str (), TRUE);
    }

    ToolRun r;
    gchar *out = nullptr, *err = nullptr;
    gint wait_status = 0;
    GError *error = nullptr;
    // Waits for the child to end and collects both outputs. Without a search flag the program is
    // taken by its path and not looked up in PATH.
    gboolean spawned = g_spawn_sync (dir.c_str (), const_cast<gchar **> (argv.data ()), env, G_SPAWN_DEFAULT, nullptr,
                                     nullptr, &out, &err, &wait_status, &error);
    g_strfreev (env);
    EXPECT_TRUE (spawned) << (error ? error->message : "");
    if (error)
      g_error_free (error);
    if (!spawned)
      return r;
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free (out);
    g_free (err);
    // The wait status is an encoded value, so the exit code is taken out of it only after a normal
    // exit.
    if (WIFEXITED (wait_status))
      r.status = WEXITSTATUS (wait_status);
    return r;
  }

  static bool has (const std::string &text, const std::string &piece) { return text.find (piece) != std::string::npos; }

  std::string dir;
};

// Macros, so that a failure is reported at the line of the test that used them, along with the
// whole output searched.
#define EXPECT_HAS(text, piece) EXPECT_TRUE (has ((text), (piece))) << "missing \"" << (piece) << "\" in:\n" << (text)
#define EXPECT_LACKS(text, piece)                                                                                      \
  EXPECT_FALSE (has ((text), (piece))) << "unexpected \"" << (piece) << "\" in:\n" << (text)

// With no argument at all the help comes from parse_options(), which exits before the framework is
// initialised.
TEST_F (ValidateTool, WithoutArgumentsPrintsHelpAndFails)
{
  ToolRun r = run ({});
  EXPECT_EQ (r.status, 1);
  EXPECT_HAS (r.out, "PIPELINE-DESCRIPTION");
  EXPECT_HAS (r.out, "--set-test-file");
}

TEST_F (ValidateTool, UnknownOptionFailsToInitialise)
{
  ToolRun r = run ({"--no-such-option", "fakesrc ! fakesink"});
  EXPECT_EQ (r.status, 1);
  EXPECT_HAS (r.err, "Error initializing: ");
}

// `-m` is taken out by the option parser, which leaves only the program name. This is the second
// way to the help, in real_main() after the library is initialised.
TEST_F (ValidateTool, OptionsAloneWithoutPipelinePrintHelpAndFail)
{
  ToolRun r = run ({"-m"});
  EXPECT_EQ (r.status, 1);
  EXPECT_HAS (r.out, "PIPELINE-DESCRIPTION");
}

TEST_F (ValidateTool, OneDescriptionIsNamedPlayedToTheEndAndPasses)
{
  // One argument is read as a full description, the form whose text is echoed. The three buffers
  // make the stream end by itself, and with no scenario attached that end quits the loop.
  ToolRun r = run ({"fakesrc num-buffers=3 ! fakesink"});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  EXPECT_HAS (r.out, "**-> Pipeline: 'fakesrc num-buffers=3 ! fakesink'**");
  EXPECT_HAS (r.out, "**-> Pipeline started**");
  EXPECT_HAS (r.out, "=======> Test PASSED (Return value: 0)");
}

TEST_F (ValidateTool, ArgumentVectorBuildsThePipelineWithoutNamingIt)
{
  // The same pipeline split by the shell: five entries in argv select the vector parser, which
  // prints no description line.
  ToolRun r = run ({"fakesrc", "num-buffers=3", "!", "fakesink"});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  EXPECT_LACKS (r.out, "**-> Pipeline:");
  EXPECT_HAS (r.out, "=======> Test PASSED (Return value: 0)");
}

// Here the parser returns no pipeline at all, unlike the missing element, where it returns one
// together with an error.
TEST_F (ValidateTool, UnparsableDescriptionFailsToCreateThePipeline)
{
  ToolRun r = run ({"fakesrc ! ! ! fakesink"});
  EXPECT_EQ (r.status, 1);
  EXPECT_HAS (r.out, "Failed to create pipeline: ");
}

TEST_F (ValidateTool, UnreadableMediaInfoFileEndsTheRunBeforePlaying)
{
  std::string bad = write ("bad.media_info", "not a descriptor");
  // Covers a path that does not exist and a file that exists but is no descriptor. The file is
  // loaded when the monitor is attached, before play(), so the start line must be absent.
  for (const std::string &path : {dir + "/absent.media_info", bad}) {
    ToolRun r = run ({"--set-media-info", path, "fakesrc num-buffers=3 ! fakesink"});
    EXPECT_EQ (r.status, 1) << path << "\n" << r.out << r.err;
    EXPECT_LACKS (r.out, "**-> Starting pipeline**");
  }
}

// A missing element skips the test unless the configuration asks to fail, here through a test file's
// "configs"; the pipeline is erroneous either way.
TEST_F (ValidateTool, MissingElementSkipsUnlessConfiguredToFail)
{
  struct Case {
    const char *configs;
    bool skipped;
  };
  // Both rows end with status 1, because make_pipeline() still prints the error and returns false
  // after announcing a skip. Only the SKIP line tells the two apart.
  for (const Case &c : {Case{"", true}, Case{", configs=[core, fail-on-missing-plugin=true]", false}}) {
    std::string path = write ("missing.validatetest",
                              std::string ("meta, args=\"fakesrc ! no-such-element ! fakesink\"") + c.configs + "\n");
    ToolRun r = run ({"--set-test-file", path});
    EXPECT_EQ (r.status, 1) << c.configs;
    EXPECT_EQ (has (r.out, "ok 1 # SKIP missing plugin: "), c.skipped) << c.configs << "\n" << r.out;
    EXPECT_HAS (r.err, "Erroneous pipeline: ");
  }
}

TEST_F (ValidateTool, WithScenarioEndOfStreamLeavesTheEndToTheScenario)
{
  write ("after_eos.scenario", "tool-test-send-eos\n");
  // The source has no buffer limit, so the run can end only through the scenario. The bus callback
  // leaves the loop running at EOS, and the request for NULL that follows is what quits it.
  ToolRun r = run ({"--set-scenario", dir + "/after_eos.scenario", "testvideosrc ! fakesink sync=true"});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  EXPECT_HAS (r.out, "State change request NULL, quitting mainloop");
  EXPECT_HAS (r.out, "=======> Test PASSED");
}

TEST_F (ValidateTool, ScenarioAndConfigsJoinIntoTheScenarioVariable)
{
  write ("first.scenario", "tool-test-note, text=first\ntool-test-stop\n");
  write ("second.scenario", "description, is-config=true\ntool-test-note, text=second\n");
  write ("third.scenario", "description, is-config=true\ntool-test-note, text=third\n");
  // The two options become `first:second:third` in NMB_VALIDATE_SCENARIO. The names are bare, so
  // they are found through the folder given in the environment. Only `first` holds a stop, and all
  // three notes must appear before it ends the run.
  ToolRun r = run ({"--set-scenario", "first", "--set-configs", "second:third", "fakesrc ! fakesink"},
                   {"NMB_VALIDATE_SCENARIOS_PATH=" + dir});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  for (const char *note : {"note: first", "note: second", "note: third"})
    EXPECT_HAS (r.out, note);
  EXPECT_HAS (r.out, "State change request NULL, quitting mainloop");
}

TEST_F (ValidateTool, TestFileArgsRunAsTheCommandLineWithItsActions)
{
  std::string path = write ("play.validatetest", "meta, args=\"testvideosrc ! fakesink sync=true\"\n"
                                                 "tool-test-send-eos\n");
  ToolRun r = run ({"--set-test-file", path});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  // The quoted `args` count as a single argument, so the second pass through real_main() takes the
  // one-description path and echoes it.
  EXPECT_HAS (r.out, "**-> Pipeline: 'testvideosrc ! fakesink sync=true'**");
  // Test-file mode: the end of stream alone did not end the loop.
  EXPECT_HAS (r.out, "State change request NULL, quitting mainloop");
}

TEST_F (ValidateTool, TestFileExpectedIssuesTurnAFailureIntoAPass)
{
  struct Case {
    const char *expected;
    bool passes;
  };
  // Both rows run the same failing action and differ only in the meta line. The failing row asks
  // for any status but 0, the other for exactly 0.
  for (const Case &c :
       {Case{"", false}, Case{", expected-issues={ [expected-issue, issue-id=scenario::execution-error] }", true}}) {
    std::string path = write ("fail.validatetest", std::string ("meta, args=\"fakesrc ! fakesink\"") + c.expected +
                                                       "\ntool-test-fail\ntool-test-stop\n");
    ToolRun r = run ({"--set-test-file", path});
    if (c.passes) {
      EXPECT_EQ (r.status, 0) << r.out << r.err;
    } else {
      EXPECT_NE (r.status, 0) << r.out << r.err;
    }
  }
}

TEST_F (ValidateTool, TestFileMisuseBailsOut)
{
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  std::string no_args = write ("noargs.validatetest", "meta, tool=nmb-validate-1.0\n");
  std::string good = write ("good.validatetest", "meta, args=\"fakesrc ! fakesink\"\n");
  // The first file is readable but gives nothing to run. In the second row the clash is found
  // before the test file is opened, so the scenario `x` need not exist.
  for (const Case &c : {Case{{"--set-test-file", no_args}, "No 'args' in .validatetest meta structure: meta"},
                        Case{{"--set-test-file", good, "--set-scenario", "x"},
                             "Can not specify scenario and testfile at the same time"}}) {
    ToolRun r = run (c.args);
    EXPECT_EQ (r.status, kBailOutStatus) << c.message;
    EXPECT_HAS (r.err, c.message);
  }
}

// The subtitle value is appended to the media's file name as it stands, in an optional folder.
TEST_F (ValidateTool, SetSubtitleNamesAFileBesideThePlaybinMedia)
{
  struct Case {
    const char *fields;
    std::string suburi;
  };
  std::string media_dir = "file://" + dir;
  // The value is glued on without adding a dot: `movie.mkv` and `en.srt` give `movie.mkven.srt`. A
  // folder is put in front of the file name, as in `subs/movie.mkv.en.srt`.
  for (const Case &c : {Case{"subtitle-file=.en.srt", media_dir + "/movie.mkv.en.srt"},
                        Case{"subtitle-file=en.srt", media_dir + "/movie.mkven.srt"},
                        Case{"subtitle-file=.en.srt, subtitle-dir=subs", media_dir + "/subs/movie.mkv.en.srt"}}) {
    // `handles-states=true` keeps the tool from setting PLAYING, so the media file, which is never
    // created, is not needed to read the property back.
    write ("subtitle.scenario", std::string ("description, handles-states=true\nset-subtitle, ") + c.fields +
                                    "\ntool-test-print-property, property=suburi\ntool-test-stop\n");
    ToolRun r = run ({"--set-scenario", dir + "/subtitle.scenario", "playbin uri=" + media_dir + "/movie.mkv"});
    EXPECT_EQ (r.status, 0) << c.fields << "\n" << r.out << r.err;
    // The closing newline pins the end of the value; without it a longer address with the same
    // start would match too.
    EXPECT_HAS (r.out, "property suburi: " + c.suburi + "\n");
  }
}

TEST_F (ValidateTool, ListsIssueTypesAndDocumentsItsOwnActionType)
{
  ToolRun issues = run ({"--print-issue-types"});
  EXPECT_EQ (issues.status, 0);
  EXPECT_HAS (issues.out, "scenario::execution-error");

  // `-t` takes no value, so `set-subtitle` stays behind as a plain argument and names the type to
  // describe. There is no playbin on this command line; the query registers the action by itself.
  ToolRun doc = run ({"-t", "set-subtitle"});
  EXPECT_EQ (doc.status, 0) << doc.out << doc.err;
  EXPECT_HAS (doc.out, "subtitle-file");
  EXPECT_HAS (doc.out, "Action to set a subtitle file to use on a playbin pipeline.");
}

} // namespace
