// The command-line tool run as a child process on stand-in pipelines: its options, its
// pipelines, how a scenario or a test file drives the run, and the exit status.
#include <gtest/gtest.h>
#include <glib.h>

#include <string>
#include <vector>

#include "helpers/test-reporter.h"
#include "helpers/tool-run.h"

namespace {

using test::kBailOutStatus;
using test::ToolRun;
constexpr int kNotPlayingStatus = 255; // -1 as an exit status
// A run that reaches its end with critical reports returns this positive number, distinct from the
// 238 of a run that bails out midway.
constexpr int kCriticalsStatus = 18;

// Each test works in a directory of its own, which is also handed to the tool runner and removed
// afterwards.
class ValidateTool : public ::testing::Test {
protected:
  void SetUp () override { dir = test::make_temp_dir (); }
  void TearDown () override { test::remove_tree (dir); }

  // Returns the full path, ready to be used as a tool argument. Tests that loop over variants
  // write the same name again in each round.
  std::string write (const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    test::write_file (path, content);
    return path;
  }

  // Runs the tool with @args in a clean validation environment plus @extra_env, under the
  // helper's time limit: a run that hangs is killed and reports it.
  ToolRun run (const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {})
  {
    return test::run_tool (dir, args, extra_env);
  }

  std::string dir;
};

// Every way a run ends, with the status it ends with. The runs that used to go on for ever (a
// scenario variable that attaches no scenario, a scenario that runs out of actions without a stop, a
// change to PLAYING that fails without an error message) must end within the bound.
TEST_F (ValidateTool, EveryOutcomeEndsWithItsStatus)
{
  const std::string note = write ("note.scenario", "tool-test-print-property, property=name\n");
  // The pattern in pipeline-name does not fit the pipeline played below, so the scenario is found
  // but not attached.
  const std::string elsewhere =
      write ("elsewhere.scenario", "meta, pipeline-name=\"elsewhere*\"\ntool-test-print-property, property=name\n");
  // Ignoring the end of stream without a stop action leaves nothing in the scenario that would end
  // the run.
  const std::string unended =
      write ("unended.scenario", "meta, ignore-eos=true\ntool-test-print-property, property=name\n");
  // The scenario drives the states itself and finishes by taking the pipeline down, again without
  // a stop.
  const std::string down =
      write ("down.scenario", "meta, handles-states=true\nset-state, state=playing\nset-state, state=null\n");
  // Used twice below: the same failure bails out under the default settings and is just counted
  // when the environment asks for printing.
  const std::string fail = write ("fail.scenario", "tool-test-fail\ntool-test-stop\n");
  const std::string unreadable = write ("unreadable.scenario", "this is , = not a structure\n");
  const std::string no_args = write ("noargs.validatetest", "meta, tool=nmb-validate-1.0\n");
  // Valid on its own, so the clash with --set-scenario is the one reason for that case to fail.
  const std::string good_test = write ("good.validatetest", "meta, args=\"fakesrc ! fakesink\"\n");
  // Just a path at this point. The tool creates the file in the case that passes
  // --scenarios-defs-output-file, and it is read after the loop.
  const std::string listing = dir + "/listing.ini";
  // Three buffers make the stream finite, so the run can end on its own.
  const std::string ends = "fakesrc num-buffers=3 ! fakesink";

  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string text; // expected on standard output, or on standard error when err is set
    bool err = false;
  };
  // Status 1 covers bad arguments, descriptions and listings, 238 a bail-out and 255 a pipeline
  // that does not reach PLAYING. The two refusals differ in timing: READY_TO_PAUSED fails before
  // preroll, PAUSED_TO_PLAYING after it. When one listed file does not parse, the good one is
  // still printed although the status is 1. In the scenario variable, the text after `->` names
  // the pipeline that the scenario is meant for. An empty expected text leaves the output
  // unchecked.
  const std::vector<Case> cases = {
      {"a pipeline played to its end", {ends}, {}, 0, "=======> Test PASSED (Return value: 0)"},
      {"no argument", {}, {}, 1, "PIPELINE-DESCRIPTION"},
      {"an unknown option", {"--no-such-option", ends}, {}, 1, "Error initializing: ", true},
      {"options without a pipeline", {"-m"}, {}, 1, "PIPELINE-DESCRIPTION"},
      {"a description that does not parse", {"fakesrc ! ! ! fakesink"}, {}, 1, "Failed to create pipeline: "},
      {"listing the scenario folders", {"-l"}, {"NMB_VALIDATE_SCENARIOS_PATH=" + dir}, 0, "[" + note + "]"},
      {"listing a scenario file", {"-l", note}, {}, 0, "[" + note + "]"},
      {"listing a file that does not parse", {"-l", note, unreadable}, {}, 1, "[" + note + "]"},
      {"writing the listing out", {"--scenarios-defs-output-file", listing, note}, {}, 0, "[" + note + "]"},
      {"criticals reported without being fatal",
       {"--set-scenario", fail, ends},
       {"NMB_VALIDATE=print_issues"},
       kCriticalsStatus,
       "Returning 18 as errors were found"},
      {"a critical report, fatal by default", {"--set-scenario", fail, ends}, {}, kBailOutStatus, "Bail out!", true},
      {"a test file without arguments",
       {"--set-test-file", no_args},
       {},
       kBailOutStatus,
       "No 'args' in .validatetest meta structure: meta",
       true},
      {"a test file and a scenario",
       {"--set-test-file", good_test, "--set-scenario", "x"},
       {},
       kBailOutStatus,
       "Can not specify scenario and testfile at the same time",
       true},
      {"a pipeline that refuses PLAYING",
       {"fakesrc ! faultinjector fail-state-change=READY_TO_PAUSED ! fakesink"},
       {},
       kNotPlayingStatus,
       "Pipeline failed to go to PLAYING state"},
      {"a change to PLAYING that fails once prerolled, without an error message",
       {"testvideosrc ! faultinjector fail-state-change=PAUSED_TO_PLAYING ! fakesink"},
       {},
       kNotPlayingStatus,
       "Pipeline failed to go to PLAYING state"},
      {"an action type that does not exist", {"-t", "no-such-type"}, {}, kNotPlayingStatus, ""},
      {"a scenario variable naming another pipeline",
       {ends},
       {"NMB_VALIDATE_SCENARIO=" + note + "->other"},
       0,
       "=======> Test PASSED"},
      {"a scenario for pipelines of another name",
       {ends},
       {"NMB_VALIDATE_SCENARIO=" + elsewhere},
       0,
       "=======> Test PASSED"},
      {"an empty scenario variable", {ends}, {"NMB_VALIDATE_SCENARIO="}, 0, "=======> Test PASSED"},
      {"a scenario ignoring the end of stream that runs out of actions",
       {"--set-scenario", unended, ends},
       {},
       0,
       "Scenario done and the stream ended, quitting mainloop"},
      {"a scenario that takes the pipeline down without stopping",
       {"--set-scenario", down, "testvideosrc ! fakesink"},
       {},
       0,
       "Scenario done and the pipeline is down, quitting mainloop"},
  };
  // The checks do not stop at a failure, so one broken outcome does not hide the later ones.
  // `what` tells them apart in the log.
  for (const Case &c : cases) {
    ToolRun r = run (c.args, c.env);
    // Checked first because the status of a killed run says nothing about the outcome under test.
    EXPECT_FALSE (r.hung ()) << c.what << " did not end within the time limit";
    EXPECT_EQ (r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_HAS (c.err ? r.err : r.out, c.text) << c.what;
  }
  EXPECT_HAS (test::read_file (listing), "[" + note + "]");
  EXPECT_LACKS (test::read_file (listing), unreadable);
}

TEST_F (ValidateTool, OneDescriptionIsNamedPlayedToTheEndAndPasses)
{
  // A description given as one argument also serves as the pipeline's title in the output. The
  // next test passes the same pipeline split into words and gets no such line.
  ToolRun r = run ({"fakesrc num-buffers=3 ! fakesink"});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  EXPECT_HAS (r.out, "**-> Pipeline: 'fakesrc num-buffers=3 ! fakesink'**");
  EXPECT_HAS (r.out, "**-> Pipeline started**");
  EXPECT_HAS (r.out, "=======> Test PASSED (Return value: 0)");
}

TEST_F (ValidateTool, ArgumentVectorBuildsThePipelineWithoutNamingIt)
{
  ToolRun r = run ({"fakesrc", "num-buffers=3", "!", "fakesink"});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  EXPECT_LACKS (r.out, "**-> Pipeline:");
  EXPECT_HAS (r.out, "=======> Test PASSED (Return value: 0)");
}

TEST_F (ValidateTool, LivePipelineIsAnnouncedAsLive)
{
  // A live source does not preroll, so the tool must announce it as live and leave out the preroll
  // message. The buffer limit lets the run end.
  ToolRun r = run ({"testvideosrc is-live=true num-buffers=3 ! fakesink"});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  EXPECT_HAS (r.out, "Pipeline is live.\n");
  EXPECT_LACKS (r.out, "Prerolling...");
}

// The run still ends through the runner: the reports gathered up to the failure are summed up.
TEST_F (ValidateTool, FailedStartStillSumsUpTheReports)
{
  // The change of state fails before any buffer flows. The summary prints the return value as -1,
  // which the shell's eight-bit status shows as 255.
  ToolRun r = run ({"fakesrc num-buffers=3 ! faultinjector fail-state-change=READY_TO_PAUSED ! fakesink"},
                   {"NMB_VALIDATE=print_issues"});
  EXPECT_EQ (r.status, 255) << r.out << r.err;
  EXPECT_HAS (r.out, "Pipeline failed to go to PLAYING state\n");
  EXPECT_HAS (r.out, "Issues found: ");
  EXPECT_HAS (r.out, "=======> Test FAILED (Return value: -1)");
}

TEST_F (ValidateTool, UnparsableDescriptionFailsToCreateThePipeline)
{
  ToolRun r = run ({"fakesrc ! ! ! fakesink"});
  // Plain status 1, not the 255 of a failed start: there is no pipeline to start.
  EXPECT_EQ (r.status, 1);
  EXPECT_HAS (r.out, "Failed to create pipeline: ");
}

TEST_F (ValidateTool, UnreadableMediaInfoFileEndsTheRunBeforePlaying)
{
  std::string bad = write ("bad.media_info", "not a descriptor");
  // One path does not exist and the other holds text that is no descriptor. The pipeline itself is
  // valid, so the failure can come from the media info alone, and the absent start message shows
  // that it came before playing.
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
  // The configuration text is appended inside the meta, so the two files differ in that field
  // alone.
  for (const Case &c : {Case{"", true}, Case{", configs=[core, fail-on-missing-plugin=true]", false}}) {
    std::string path = write ("missing.validatetest",
                              std::string ("meta, args=\"fakesrc ! no-such-element ! fakesink\"") + c.configs + "\n");
    ToolRun r = run ({"--set-test-file", path});
    EXPECT_EQ (r.status, 1) << c.configs;
    // Compares with the expected value instead of just searching, so the second case also proves
    // that no skip line was printed.
    EXPECT_EQ (test::has (r.out, "ok 1 # SKIP missing plugin: "), c.skipped) << c.configs << "\n" << r.out;
    EXPECT_HAS (r.err, "Erroneous pipeline: ");
  }
}

TEST_F (ValidateTool, WithScenarioEndOfStreamLeavesTheEndToTheScenario)
{
  write ("after_eos.scenario", "tool-test-send-eos\n");
  // testvideosrc has no buffer limit here, so the end of stream has to come from the scenario's
  // action. The run must then end through the request for the NULL state.
  ToolRun r = run ({"--set-scenario", dir + "/after_eos.scenario", "testvideosrc ! fakesink sync=true"});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  EXPECT_HAS (r.out, "State change request NULL, quitting mainloop");
  EXPECT_HAS (r.out, "=======> Test PASSED");
}

TEST_F (ValidateTool, ScenarioAndConfigsJoinIntoTheScenarioVariable)
{
  // Just the first scenario has a stop action. The other two are marked as configurations and add
  // a note each, so all three notes in the output show that all three files were read.
  write ("first.scenario", "tool-test-note, text=first\ntool-test-stop\n");
  write ("second.scenario", "description, is-config=true\ntool-test-note, text=second\n");
  write ("third.scenario", "description, is-config=true\ntool-test-note, text=third\n");
  // The names carry neither folder nor suffix and are found through the scenarios path.
  // Configurations are separated by `:`.
  ToolRun r = run ({"--set-scenario", "first", "--set-configs", "second:third", "fakesrc ! fakesink"},
                   {"NMB_VALIDATE_SCENARIOS_PATH=" + dir});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  for (const char *note : {"note: first", "note: second", "note: third"})
    EXPECT_HAS (r.out, note);
  EXPECT_HAS (r.out, "State change request NULL, quitting mainloop");
}

TEST_F (ValidateTool, TestFileArgsRunAsTheCommandLineWithItsActions)
{
  // The `args` field takes the place of the command line, and the structure after the meta is the
  // scenario to run.
  std::string path = write ("play.validatetest", "meta, args=\"testvideosrc ! fakesink sync=true\"\n"
                                                 "tool-test-send-eos\n");
  ToolRun r = run ({"--set-test-file", path});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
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
  // Both files run the same failing action, so the expected issue is what turns the result. Its id
  // has to be the one the failure is reported under.
  for (const Case &c :
       {Case{"", false}, Case{", expected-issues={ [expected-issue, issue-id=scenario::execution-error] }", true}}) {
    std::string path = write ("fail.validatetest", std::string ("meta, args=\"fakesrc ! fakesink\"") + c.expected +
                                                       "\ntool-test-fail\ntool-test-stop\n");
    ToolRun r = run ({"--set-test-file", path});
    if (c.passes) {
      EXPECT_EQ (r.status, 0) << r.out << r.err;
    } else {
      // The exact status is left open here, as any non-zero value means that the test failed.
      EXPECT_NE (r.status, 0) << r.out << r.err;
    }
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
  // No dot is added between the parts: `en.srt` gives movie.mkven.srt, and `.en.srt` is needed to
  // get movie.mkv.en.srt. The folder goes in front of the file name and is relative to the media's
  // own folder.
  for (const Case &c : {Case{"subtitle-file=.en.srt", media_dir + "/movie.mkv.en.srt"},
                        Case{"subtitle-file=en.srt", media_dir + "/movie.mkven.srt"},
                        Case{"subtitle-file=.en.srt, subtitle-dir=subs", media_dir + "/subs/movie.mkv.en.srt"}}) {
    // The test does not create movie.mkv. The scenario handles the states and has no set-state
    // action, so it can set the subtitle, print the resulting property and stop without playing
    // the media.
    write ("subtitle.scenario", std::string ("description, handles-states=true\nset-subtitle, ") + c.fields +
                                    "\ntool-test-print-property, property=suburi\ntool-test-stop\n");
    ToolRun r = run ({"--set-scenario", dir + "/subtitle.scenario", "playbin uri=" + media_dir + "/movie.mkv"});
    EXPECT_EQ (r.status, 0) << c.fields << "\n" << r.out << r.err;
    // The closing newline pins the end of the URI, so extra text after the expected name would
    // fail.
    EXPECT_HAS (r.out, "property suburi: " + c.suburi + "\n");
  }
}

TEST_F (ValidateTool, ListsIssueTypesAndDocumentsItsOwnActionType)
{
  // Needs no pipeline, unlike -m, which exits with status 1 without one.
  ToolRun issues = run ({"--print-issue-types"});
  EXPECT_EQ (issues.status, 0);
  EXPECT_HAS (issues.out, "scenario::execution-error");

  // The same option with an unknown type ends with 255 in the table of outcomes, so status 0 shows
  // that the tool registered this action type.
  ToolRun doc = run ({"-t", "set-subtitle"});
  EXPECT_EQ (doc.status, 0) << doc.out << doc.err;
  EXPECT_HAS (doc.out, "subtitle-file");
  EXPECT_HAS (doc.out, "Action to set a subtitle file to use on a playbin pipeline.");
}

} // namespace
