/*
 * Plays short streams from an app source to an app sink and checks what the validateflow entries
 * log, compare and report for a watched pad. Setting up validate changes process-wide state and
 * can end the process, so it runs only in forked death-test children. A child calls start(),
 * creates a runner, plays, stops the runner and then reads its reports. The parent sees just the
 * exit code, the stderr text and the files left in the test's temporary folder. The expectation
 * file decides the mode by default: a run without one writes it, and a later run in the same
 * folder is compared with it.
 */
#include <gtest/gtest.h>
#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/init.h>
#include <nmb/pad.h>
#include <nmb/pipeline.h>
#include <nmb/sample.h>
#include <nmb/validate/action-type.h>
#include <nmb/validate/action.h>
#include <nmb/validate/flow/validate-flow.h>
#include <nmb/validate/init.h>
#include <nmb/validate/issue.h>
#include <nmb/validate/override-registry.h>
#include <nmb/validate/monitor-factory.h>
#include <nmb/validate/monitor.h>
#include <nmb/validate/report.h>
#include <nmb/validate/runner.h>

#include <string>
#include <vector>

#include "helpers/child-check.h"
#include "helpers/test-reporter.h"

namespace {

// Has to match the "sink" element that play() creates. The colon turns into a dash in file names,
// which gives "log-sink-sink-expected".
const char *const kWatchedPad = "sink:sink";

// Takes the configuration text itself, not a file path. Call it only in a child: it alters the
// environment, and a malformed entry or a missing expectation file ends the process with code 238.
void start (const std::string &config)
{
  g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
  // Printed lines and reports go where the death-test matchers read.
  g_setenv ("NMB_VALIDATE_FILE", "stderr", TRUE);
  // The environment has to be complete before the two init calls below, because the configuration
  // takes effect during them.
  g_setenv ("NMB_VALIDATE_CONFIG", config.c_str (), TRUE);
  // Clears values inherited from the shell that launched the tests, so they cannot change which
  // reports appear or how they are printed.
  g_unsetenv ("NMB_VALIDATE_OVERRIDE");
  g_unsetenv ("NMB_VALIDATE_REPORTING_DETAILS");
  nmb_init (nullptr, nullptr);
  // Flows are set up in here, not when a pad attaches: tests that call nothing but start() already
  // find the log files on disk.
  nmb_validate_init ();
}

// Plays @contents as raw buffers one second apart through "src" to "sink" and waits for the end.
void play (NmbValidateRunner *runner, const std::vector<std::string> &contents)
{
  NmbElement *pipeline = nmb_pipeline_new ("flow");
  // The time format makes the segment line read "format=TIME" and goes with the timestamps set on
  // the buffers below.
  auto *src =
      static_cast<NmbElement *> (g_object_new (NMB_TYPE_APP_SRC, "name", "src", "format", NMB_FORMAT_TIME, nullptr));
  // With sync off the sink does not wait for the clock, so buffers stamped one second apart pass
  // without real delays.
  auto *sink = static_cast<NmbElement *> (g_object_new (NMB_TYPE_APP_SINK, "name", "sink", "sync", FALSE, nullptr));
  // The expected logs quote these caps literally, so a change here must be repeated in the "event
  // caps:" lines of the tests.
  nmb::CapsRef caps (nmb_caps_from_string ("application/x-flow-test, version=(int)1"));
  nmb_app_src_set_caps (NMB_APP_SRC (src), caps.get ());
  nmb_bin_add_many (NMB_BIN (pipeline), src, sink, nullptr);
  CHILD_CHECK (nmb_element_link (src, sink));
  // Every pad gets a monitor, which attaches the flows registered for its "element:pad" name.
  NmbValidateMonitor *monitor = nmb_validate_monitor_factory_create (NMB_OBJECT (pipeline), runner, nullptr);
  CHILD_CHECK (monitor);
  // Data starts to flow here, so the monitor must exist by now. Created later, it could miss the
  // stream-start, caps and segment events that form the first three log lines.
  CHILD_CHECK (nmb_element_set_state (pipeline, NMB_STATE_PLAYING) != NMB_STATE_CHANGE_FAILURE);
  for (size_t i = 0; i < contents.size (); ++i) {
    NmbBuffer *buffer = nmb_buffer_new_memdup (contents[i].data (), contents[i].size ());
    // The index is the time in seconds: the third buffer (i = 2) is logged with
    // pts=0:00:02.000000000.
    NMB_BUFFER_PTS (buffer) = i * NMB_SECOND;
    NMB_BUFFER_DURATION (buffer) = NMB_SECOND;
    CHILD_CHECK (nmb_app_src_push_buffer (NMB_APP_SRC (src), buffer) == NMB_FLOW_OK);
  }
  // Produces the final "event eos" line and lets the wait on the bus below finish.
  nmb_app_src_end_of_stream (NMB_APP_SRC (src));
  // The sink ends the stream once everything it holds was taken.
  for (size_t i = 0; i < contents.size (); ++i) {
    // The limit turns a stalled stream into a failed child rather than a test that hangs.
    NmbSample *sample = nmb_app_sink_try_pull_sample (NMB_APP_SINK (sink), 10 * NMB_SECOND);
    CHILD_CHECK (sample);
    nmb_sample_unref (sample);
  }
  NmbBus *bus = nmb_element_get_bus (pipeline);
  // Errors are waited for as well, so a broken pipeline ends the wait at once. The check below
  // then accepts only the end of stream.
  NmbMessage *done = nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND,
                                                 static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  CHILD_CHECK (done && NMB_MESSAGE_TYPE (done) == NMB_MESSAGE_EOS);
  nmb_message_unref (done);
  nmb_object_unref (bus);
  // Stops the streaming before the references to the pipeline and its monitor are dropped.
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (pipeline);
  g_object_unref (monitor);
}

// The reports of @issue the runner holds, as "message" texts.
std::vector<std::string> reports_of (NmbValidateRunner *runner, const char *issue)
{
  std::vector<std::string> messages;
  GList *reports = nmb_validate_runner_get_reports (runner);
  for (GList *l = reports; l; l = l->next) {
    auto *report = static_cast<NmbValidateReport *> (l->data);
    // Issue ids are quarks, so the name is converted and compared as a number.
    if (report->issue->issue_id == g_quark_from_string (issue))
      messages.emplace_back (report->message);
  }
  // Drops the list together with the reference held on each report. The messages were copied into
  // strings above, so the result outlives them.
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_mini_object_unref));
  return messages;
}

// One run in the current (child) process: set up, play, stop the runner; gives the exit code.
int run_flow (const std::string &config, const std::vector<std::string> &contents,
              std::vector<std::string> *mismatches = nullptr)
{
  // The order matters: the runner needs an initialised library, and its reports must be read after
  // it was stopped but before it is released.
  start (config);
  NmbValidateRunner *runner = nmb_validate_runner_new ();
  play (runner, contents);
  // Gives 0 when the flow matched or was only written, and 18 when a mismatch was reported.
  int code = nmb_validate_runner_exit (runner, FALSE);
  // The vector is filled in the child's memory, so callers have to check it there or print it to
  // stderr for the parent's pattern.
  if (mismatches)
    *mismatches = reports_of (runner, "validateflow::mismatch");
  g_object_unref (runner);
  return code;
}

// Text that ends in a newline yields one extra empty piece: "a\nb\n" gives "a", "b" and "". An
// empty text gives no pieces at all.
std::vector<std::string> lines_of (const std::string &text)
{
  std::vector<std::string> lines;
  gchar **parts = g_strsplit (text.c_str (), "\n", -1);
  for (gchar **p = parts; *p; ++p)
    lines.emplace_back (*p);
  g_strfreev (parts);
  return lines;
}

// Gives a test its own folder, created in the parent before any fork, so that successive children
// and the parent work on the same files.
class Flow : public ::testing::Test {
protected:
  void SetUp () override
  {
    // The child must see this test's folder: fork it rather than run the test again from the start.
    GTEST_FLAG_SET (death_test_style, "fast");
    dir = test::make_temp_dir ();
  }
  void TearDown () override { test::remove_tree (dir); }

  // Builds the usual entry for the watched pad. The extra text is appended as it is, so it must
  // begin with a comma. With as-id, contents are numbered by first appearance: "one", "two",
  // "three" log ids 0, 1, 2.
  std::string config (const std::string &extra = "") const
  {
    return std::string ("validateflow, pad=") + kWatchedPad + ", expectations-dir=\"" + dir + "/expected\", " +
           "actual-results-dir=\"" + dir + "/actual\", buffers-checksum=as-id" + extra;
  }
  // These two paths repeat the naming rule of the flow under test, so they must follow any change
  // to it or to kWatchedPad.
  std::string expected_path () const { return dir + "/expected/log-sink-sink-expected"; }
  std::string actual_path () const { return dir + "/actual/log-sink-sink-actual"; }

  // A first run that writes the expectation file; fails the test when it does not.
  void generate (const std::vector<std::string> &contents)
  {
    // The folder is still empty at this point, and that alone selects writing mode. The _exit ends
    // the child without running exit handlers inherited from the parent.
    EXPECT_EXIT (
        {
          run_flow (config (), contents);
          _exit (0);
        },
        ::testing::ExitedWithCode (0), "Writing expectations file");
    // A fatal assertion returns from this helper only. The calling test carries on, so its own
    // checks will fail too.
    ASSERT_FALSE (test::read_file (expected_path ()).empty ());
  }

  std::string dir;
  // The contents differ from one another, so they get three different ids, and a repeated content
  // shows up as a changed id.
  const std::vector<std::string> three = {"one", "two", "three"};
};

// Nothing was compared in such a run, so it exits with 0 but counts as skipped rather than passed.
TEST_F (Flow, FirstRunWritesTheExpectationFileAndSkipsTheTest)
{
  // The (.|\n)* parts let the pattern run across several output lines.
  EXPECT_EXIT (
      {
        CHILD_CHECK (run_flow (config (), three) == 0);
        _exit (0);
      },
      ::testing::ExitedWithCode (0),
      "\\*\\*-> Writing expectations file: '.*/expected/log-sink-sink-expected'\\*\\*(.|\n)*"
      "ok 1 # SKIP wrote expectation files for sink:sink\\.");
  const std::vector<std::string> lines = lines_of (test::read_file (expected_path ()));
  // Three events, three buffers and the end of stream make seven lines. This must be fatal,
  // because indexes 0 to 6 are read below.
  ASSERT_GE (lines.size (), 7u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the line is left open.
  EXPECT_EQ (lines[0].rfind ("event stream-start: ", 0), 0u) << lines[0];
  // The stream id changes from run to run, so it is left out by default.
  EXPECT_EQ (lines[0].find ("stream-id"), std::string::npos) << lines[0];
  EXPECT_EQ (lines[1], "event caps: application/x-flow-test, version=(int)1;");
  EXPECT_EQ (lines[2].rfind ("event segment: format=TIME, ", 0), 0u) << lines[2];
  EXPECT_EQ (lines[3].rfind ("buffer: content-id=0, pts=0:00:00.000000000, dur=0:00:01.000000000", 0), 0u) << lines[3];
  EXPECT_EQ (lines[4].rfind ("buffer: content-id=1, pts=0:00:01.000000000, dur=0:00:01.000000000", 0), 0u) << lines[4];
  EXPECT_EQ (lines[5].rfind ("buffer: content-id=2, pts=0:00:02.000000000", 0), 0u) << lines[5];
  EXPECT_EQ (lines[6].rfind ("event eos: ", 0), 0u) << lines[6];
  // A writing run creates no actual log, and a missing file reads as empty text.
  EXPECT_TRUE (test::read_file (actual_path ()).empty ());
}

TEST_F (Flow, SecondRunWithTheSameFlowMatches)
{
  generate (three);
  // The mismatch list is checked inside the child, since the parent's copy would never be filled.
  EXPECT_EXIT (
      {
        std::vector<std::string> mismatches;
        CHILD_CHECK (run_flow (config (), three, &mismatches) == 0);
        CHILD_CHECK (mismatches.empty ());
        _exit (0);
      },
      ::testing::ExitedWithCode (0),
      "Checking expectations file(.|\n)*Checking that flow .*log-sink-sink-expected matches expected flow "
      ".*log-sink-sink-actual\n(.|\n)*OK");
  // Compares the whole files, so any value that varied between runs and slipped into the log would
  // show up here.
  EXPECT_EQ (test::read_file (actual_path ()), test::read_file (expected_path ()));
}

// Lines count from 1: stream-start, caps and segment take 1 to 3, the first buffer 4, and the
// second buffer 5. There id 1 was expected and the repeated "one" gives id 0.
TEST_F (Flow, ChangedContentReportsTheFirstDifferingLineWithADiff)
{
  generate (three);
  // The child prints the report to stderr to get it to the parent. The brackets mark its ends, so
  // the pattern also covers the closing newline.
  EXPECT_EXIT (
      {
        std::vector<std::string> mismatches;
        // Equal contents share an id, so repeating the first content renumbers the second buffer.
        CHILD_CHECK (run_flow (config (), {"one", "one", "three"}, &mismatches) == 18);
        CHILD_CHECK (mismatches.size () == 1);
        fprintf (stderr, "REPORT[%s]\n", mismatches[0].c_str ());
        _exit (0);
      },
      ::testing::ExitedWithCode (0),
      // The diff as a Markdown block (no colours on a pipe), then the report.
      "``` diff\n(.|\n)*\n-buffer: content-id=1, pts=0:00:01(.|\n)*\n\\+buffer: content-id=0, pts=0:00:01(.|\n)*```"
      "(.|\n)*REPORT\\[Mismatch error in pad sink:sink, line 5\\. Expected:\nbuffer: content-id=1, "
      "pts=0:00:01\\.000000000, dur=0:00:01\\.000000000\nActual:\nbuffer: content-id=0, .*\n\\]");
}

TEST_F (Flow, MismatchIsReportedEvenWhenDiffCannotRun)
{
  generate (three);
  // PATH points to a folder that does not exist, so diff cannot be found. The change stays in the
  // child.
  EXPECT_EXIT (
      {
        g_setenv ("PATH", (dir + "/no-programs-here").c_str (), TRUE);
        std::vector<std::string> mismatches;
        CHILD_CHECK (run_flow (config (), {"one", "one", "three"}, &mismatches) == 18);
        CHILD_CHECK (mismatches.size () == 1);
        CHILD_CHECK (mismatches[0].rfind ("Mismatch error in pad sink:sink, line 5.", 0) == 0);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "Cannot show more details, failed to run diff: ");
}

TEST_F (Flow, ExpectationOneLineLongerReportsNothingAsTheActualLine)
{
  generate (three);
  std::string expected = test::read_file (expected_path ());
  // The added line comes after the end of stream, so the recorded flow runs out before the
  // expectation does.
  test::write_file (expected_path (), expected + "event extra: line\n");
  const size_t extra_line = lines_of (expected).size (); // the trailing split piece is the new line's index + 1
  EXPECT_EXIT (
      {
        std::vector<std::string> mismatches;
        run_flow (config (), three, &mismatches);
        CHILD_CHECK (mismatches.size () == 1);
        fprintf (stderr, "REPORT[%s]\n", mismatches[0].c_str ());
        _exit (0);
      },
      ::testing::ExitedWithCode (0),
      "OK\n(.|\n)*REPORT\\[Mismatch error in pad sink:sink, line " + std::to_string (extra_line) +
          "\\. Expected:\nevent extra: line\nActual:\n<nothing>\n\\]");
}

TEST_F (Flow, ShorterExpectationReportsNothingAsTheExpectedLine)
{
  generate (three);
  EXPECT_EXIT (
      {
        std::vector<std::string> mismatches;
        run_flow (config (), {"one", "two", "three", "four"}, &mismatches);
        CHILD_CHECK (mismatches.size () == 1);
        fprintf (stderr, "REPORT[%s]\n", mismatches[0].c_str ());
        _exit (0);
      },
      ::testing::ExitedWithCode (0),
      "REPORT\\[Mismatch error in pad sink:sink, line 7\\. Expected:\nevent eos: .*\nActual:\nbuffer: "
      "content-id=3, pts=0:00:03.*\n\\]");
}

TEST_F (Flow, PadWithoutMonitorIsReportedNotAttached)
{
  // No element in play() is called "nowhere", so the stream runs normally while the flow stays
  // unattached. run_flow() is not used because it collects mismatch reports only. The empty
  // pattern accepts any output, leaving the exit code to decide.
  EXPECT_EXIT (
      {
        start ("validateflow, pad=nowhere:sink, expectations-dir=\"" + dir + "\", actual-results-dir=\"" + dir + "\"");
        NmbValidateRunner *runner = nmb_validate_runner_new ();
        play (runner, {"one"});
        CHILD_CHECK (nmb_validate_runner_exit (runner, FALSE) == 18);
        std::vector<std::string> reports = reports_of (runner, "validateflow::not-attached");
        CHILD_CHECK (reports.size () == 1);
        CHILD_CHECK (reports[0] == "The test ended without the pad ever being attached: nowhere:sink");
        g_object_unref (runner);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

// The entry leaves out record-buffers, so finding a buffer line at all shows that asking for
// checksums is enough to log buffers.
TEST_F (Flow, ChecksumTrueRecordsSha1WithoutRecordBuffers)
{
  EXPECT_EXIT (
      {
        start ("validateflow, pad=sink:sink, buffers-checksum=true, expectations-dir=\"" + dir + "\"");
        NmbValidateRunner *runner = nmb_validate_runner_new ();
        play (runner, {"one"});
        nmb_validate_runner_exit (runner, FALSE);
        g_object_unref (runner);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
  // Covers the three bytes of "one" without a terminating zero, the same bytes that play() puts in
  // the buffer.
  gchar *sha1 = g_compute_checksum_for_string (G_CHECKSUM_SHA1, "one", 3);
  EXPECT_NE (
      test::read_file (dir + "/log-sink-sink-expected").find (std::string ("buffer: checksum=") + sha1 + ", pts="),
      std::string::npos);
  g_free (sha1);
}

// Being ignored beats being listed, so eos is dropped although it is among the logged types.
// Stream-start is missing because it is not listed, while buffers depend on record-buffers
// instead.
TEST_F (Flow, ConfiguredFiltersShapeTheLog)
{
  EXPECT_EXIT (
      {
        start ("validateflow, pad=sink:sink, expectations-dir=\"" + dir + "\", record-buffers=true, " +
               "logged-event-types={caps, segment, eos}, ignored-event-types=eos, caps-properties=format, " +
               "logged-fields=\"buffer={pts}, segment={format, stop}\"");
        NmbValidateRunner *runner = nmb_validate_runner_new ();
        play (runner, {"one", "two"});
        nmb_validate_runner_exit (runner, FALSE);
        g_object_unref (runner);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
  // Compares the whole file, so left-out lines and fields count too. The caps have no "format"
  // field, so only their name remains and "version" disappears.
  EXPECT_EQ (test::read_file (dir + "/log-sink-sink-expected"), "event caps: application/x-flow-test;\n"
                                                                "event segment: format=TIME, stop=none\n"
                                                                "buffer: pts=0:00:00.000000000\n"
                                                                "buffer: pts=0:00:01.000000000\n");
}

TEST_F (Flow, CheckpointMarksEveryFlowLog)
{
  // The semicolon separates two entries, hence two flows. No pipeline is played: checkpoints reach
  // the logs without an attached pad. Validate is shut down before _exit, which flushes no stdio
  // buffers itself.
  EXPECT_EXIT (
      {
        start ("validateflow, pad=a:sink, expectations-dir=\"" + dir + "\";" +
               "validateflow, pad=b:sink, expectations-dir=\"" + dir + "\"");
        nmb::validate::flow_write_checkpoint ("after seek");
        nmb::validate::flow_write_checkpoint (nullptr);
        nmb_validate_deinit ();
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
  // A mark starts with a newline and ends with an empty line, so two in a row are two empty lines
  // apart. A null text gives the bare word.
  for (const char *name : {"/log-a-sink-expected", "/log-b-sink-expected"})
    EXPECT_EQ (test::read_file (dir + name), "\nCHECKPOINT: after seek\n\n\nCHECKPOINT\n\n") << name;
}

TEST_F (Flow, CheckpointActionTypeComesWithFlows)
{
  EXPECT_EXIT (
      {
        start ("validateflow, pad=a:sink, expectations-dir=\"" + dir + "\"");
        NmbValidateActionType *type = nmb_validate_get_action_type ("checkpoint");
        CHILD_CHECK (type);
        CHILD_CHECK (g_strcmp0 (type->implementer_namespace, "validateflow") == 0);
        for (const char *text : {"checkpoint, text=\"before the seek\"", "checkpoint"}) {
          // The second round has no text field, which must give the bare "CHECKPOINT" mark.
          NmbValidateAction *action =
              nmb_validate_action_new (nullptr, type, nmb_structure_new_from_string (text), FALSE);
          CHILD_CHECK (action);
          // The action is executed directly, with a null first argument, so no scenario has to be
          // running.
          CHILD_CHECK (type->execute (nullptr, action) == NMB_VALIDATE_EXECUTE_ACTION_OK);
          nmb_validate_action_unref (action);
        }
        nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (type));
        nmb_validate_deinit ();
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
  EXPECT_EQ (test::read_file (dir + "/log-a-sink-expected"), "\nCHECKPOINT: before the seek\n\n\nCHECKPOINT\n\n");
  // Needs a fresh child, because action types registered in the first one belong to that process.
  // A configuration without validateflow entries must not offer the type.
  EXPECT_EXIT (
      {
        start ("core, fail-on-missing-plugin=false");
        CHILD_CHECK (nmb_validate_get_action_type ("checkpoint") == nullptr);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST_F (Flow, PadNamesBecomeFileNamesWithoutReservedCharacters)
{
  // Two levels of escaping apply: the C++ literal yields h\\i\"j in the configuration, which is
  // read as the pad name part h\i"j. Nine reserved characters become nine dashes between a and j.
  EXPECT_EXIT (
      {
        start ("validateflow, pad=\"a:b/c*d?e<f>g|h\\\\i\\\"j\", expectations-dir=\"" + dir + "\"");
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
  EXPECT_TRUE (g_file_test ((dir + "/log-a-b-c-d-e-f-g-h-i-j-expected").c_str (), G_FILE_TEST_EXISTS));
}

// Which file a run writes, from the process-wide and the flow's own "generate-expectations" and
// whether the expectation file exists.
TEST_F (Flow, ModeFollowsGenerateSettingsAndTheExpectationFile)
{
  struct Case {
    const char *global; // "" when unset
    const char *local;
    bool file_exists;
    const char *outcome; // "writing", "checking" or "fatal"
  };
  // The process-wide setting wins over the flow's own, as in "true" with "false", which writes.
  // With neither set, the file's existence decides. Checking without a file is fatal, whichever
  // setting asked for it.
  const std::vector<Case> cases = {
      {"true", "", true, "writing"},       {"true", "false", false, "writing"}, {"false", "", true, "checking"},
      {"false", "true", true, "checking"}, {"false", "", false, "fatal"},       {"", "true", true, "writing"},
      {"", "false", true, "checking"},     {"", "false", false, "fatal"},       {"", "", false, "writing"},
      {"", "", true, "checking"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (std::string ("global=") + c.global + " local=" + c.local +
                  " exists=" + (c.file_exists ? "yes" : "no"));
    // Files from the previous case would change the outcome of this one, so the folder is emptied
    // and made again.
    test::remove_tree (dir);
    g_mkdir_with_parents (dir.c_str (), 0755);
    // The text tells the modes apart afterwards: no data flows here, so writing leaves an empty
    // file, while checking leaves "kept" in place.
    if (c.file_exists)
      test::write_file (dir + "/log-x-sink-expected", "kept\n");
    std::string cfg = "validateflow, pad=x:sink, expectations-dir=\"" + dir + "\", actual-results-dir=\"" + dir + "\"";
    if (*c.local)
      cfg += std::string (", generate-expectations=") + c.local;
    // The process-wide value is an entry of its own without a pad, placed before the flow's entry.
    if (*c.global)
      cfg = std::string ("validateflow, generate-expectations=") + c.global + ";" + cfg;
    if (std::string (c.outcome) == "fatal") {
      // start() itself has to end the child here. If it returned, the death test would fail.
      EXPECT_EXIT (start (cfg), ::testing::ExitedWithCode (238),
                   "Not writing expectations and configured expectation file .*log-x-sink-expected doesn't exist");
      continue;
    }
    const bool writing = std::string (c.outcome) == "writing";
    EXPECT_EXIT (
        {
          start (cfg);
          _exit (0);
        },
        ::testing::ExitedWithCode (0),
        writing ? "Writing expectations file: '.*log-x-sink-expected'"
                : "Checking expectations file: '.*log-x-sink-expected'");
    // Writing replaces the expectation file; checking leaves it and writes the actual results.
    EXPECT_EQ (test::read_file (dir + "/log-x-sink-expected").empty (), writing);
    // The actual log is created during set-up, so it exists in checking mode even though no pad
    // was attached.
    EXPECT_EQ (g_file_test ((dir + "/log-x-sink-actual").c_str (), G_FILE_TEST_EXISTS), !writing);
  }
}

TEST_F (Flow, MalformedEntriesEndTheRunWithTheirReason)
{
  struct Case {
    std::string config;
    const char *message;
  };
  // The second entry has no pad either, yet the message expected for it is about the bad boolean,
  // not the missing pad.
  const std::vector<Case> cases = {
      {"validateflow, record-buffers=true", "pad property is mandatory, not found in"},
      {"validateflow, generate-expectations=maybe", "Field 'generate-expectations' should be a boolean"},
      {"validateflow, pad=p, buffers-checksum=crc", "Invalid enum: crc"},
      {"validateflow, pad=p, ignored-fields=(int)3",
       "Invalid value type for `ignored-fields`: 'gint' instead of 'string'"},
      {"validateflow, pad=p, ignored-fields=\"caps={\"", "Could not parse 'ignored-event-fields' structure"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.config);
    // A valid expectations folder is added to every entry, so that each one fails for its listed
    // reason.
    EXPECT_EXIT (start (c.config + ", expectations-dir=\"" + dir + "\""), ::testing::ExitedWithCode (238), c.message);
  }
}

TEST_F (Flow, WithoutEntriesNothingIsSetUp)
{
  // The configuration is not empty but holds only a core entry. Neither flow issue may be
  // registered then, and the override list must stay empty.
  EXPECT_EXIT (
      {
        start ("core, fail-on-missing-plugin=false");
        CHILD_CHECK (nmb_validate_issue_from_id (g_quark_from_string ("validateflow::mismatch")) == nullptr);
        CHILD_CHECK (nmb_validate_issue_from_id (g_quark_from_string ("validateflow::not-attached")) == nullptr);
        GList *all = nmb_validate_override_registry_get_override_list (nmb_validate_override_registry_get ());
        CHILD_CHECK (all == nullptr);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

} // namespace
