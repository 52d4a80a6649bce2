/*
 * Tests the validation runner from the parsing of its environment to the end of the run: which
 * reports it files one by one or folds into a synthesis, how expected issues change a report's
 * level, and what it prints and returns at exit. Fixture tests give their variables in
 * environment() and file reports through reporters. Cases that need an uninitialised library, or
 * that end the process, run in a child through EXPECT_EXIT and are judged by exit code and
 * standard error.
 */
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <nmb/bus.h>
#include <nmb/element.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/parse-launch.h>
#include <nmb/structure.h>
#include <nmb/validate/config.h>
#include <nmb/validate/init.h>
#include <nmb/validate/monitor.h>
#include <nmb/validate/output.h>
#include <nmb/validate/reporter.h>
#include <nmb/validate/runner.h>

#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <string>

#include "helpers/child-check.h"
#include "helpers/monitor-fixture.h"
#include "helpers/test-reporter.h"
#include "helpers/validate-fixture.h"

namespace {

// g_quark_from_static_string keeps the pointer instead of copying the text, so its argument has to
// last as long as the process, as a literal does.
const NmbValidateIssueId kWarning = g_quark_from_static_string ("buffer::before-segment");
const NmbValidateIssueId kIssue = g_quark_from_static_string ("buffer::after-eos");
const NmbValidateIssueId kCritical = g_quark_from_static_string ("event::seek-not-handled");

// The variable is present just while the object is constructed, so the runner has to read it by
// then. It is unset afterwards and not restored, so an earlier value is lost. The caller owns the
// returned reference.
NmbValidateRunner *runner_with_details (const char *details)
{
  g_setenv ("NMB_VALIDATE_REPORTING_DETAILS", details, TRUE);
  auto *runner = static_cast<NmbValidateRunner *> (g_object_new (NMB_TYPE_VALIDATE_RUNNER, nullptr));
  g_unsetenv ("NMB_VALIDATE_REPORTING_DETAILS");
  return runner;
}

// One text with the levels it should yield. The table pins the numbers: none 1, synthetic 2,
// subchain 3, monitor 4, all 5, smart 6, and 0 for a name that no usable entry covers.
struct DetailsCase {
  const char *text;
  int default_level;
  const char *name; // looked up by name, or nullptr
  int level_for_name;
};

class ReportingDetails : public ValidateFixture, public ::testing::WithParamInterface<DetailsCase> {};

TEST_P (ReportingDetails, ParsesDefaultAndPerNameLevels)
{
  const DetailsCase &c = GetParam ();
  NmbValidateRunner *r = runner_with_details (c.text);
  EXPECT_EQ (nmb_validate_runner_get_default_reporting_level (r), c.default_level) << c.text;
  if (c.name) {
    EXPECT_EQ (nmb_validate_runner_get_reporting_level_for_name (r, c.name), c.level_for_name) << c.text;
  }
  g_object_unref (r);
}

// Keywords ignore case and surrounding blanks, and an unknown one falls back to smart: bogus gives
// 6. Digits are taken as they are, so 9 stays 9 and 6x gives 6. Entries of the form name:level
// leave the default alone: with fake*:monitor,fakesink0__sink:subchain it stays 6 while
// fakesink0::sink gets 3, since __ stands for :: there.
INSTANTIATE_TEST_SUITE_P (
    Texts, ReportingDetails,
    ::testing::Values (DetailsCase{"smart", 6, nullptr, 0}, DetailsCase{"SMART", 6, nullptr, 0},
                       DetailsCase{"6x", 6, nullptr, 0}, DetailsCase{"9", 9, nullptr, 0},
                       DetailsCase{" all ", 5, nullptr, 0}, DetailsCase{"none", 1, nullptr, 0},
                       DetailsCase{"Synthetic", 2, nullptr, 0}, DetailsCase{"bogus", 6, nullptr, 0},
                       DetailsCase{"synthetic,buffer::before-segment:all", 2, "buffer::before-segment", 5},
                       DetailsCase{"synthetic,buffer::before-segment:all", 2, "buffer::after-eos", 0},
                       DetailsCase{"fake*:monitor", 6, "fakesink0", 4},
                       DetailsCase{"fake*:monitor,fakesink0__sink:subchain", 6, "fakesink0::sink", 3},
                       DetailsCase{"fake*:nonsense", 6, "fakesink0", 0}, DetailsCase{":all", 6, "", 5}));

using Runner = ValidateFixture;

void count_signal (NmbValidateRunner *, NmbValidateReport *, gpointer data)
{
  ++*static_cast<int *> (data);
}

// Under the smart level a warning is held for the synthesis, with no signal and no entry in the
// list. A critical is filed at once, which emits report-added.
TEST_F (Runner, SmartSynthesisesWarningsAndFilesCriticals)
{
  int added = 0;
  g_signal_connect (runner, "report-added", G_CALLBACK (count_signal), &added);
  nmb_validate_report (reporter ("a"), kWarning, "w");
  EXPECT_EQ (added, 0);
  EXPECT_EQ (g_list_length (nmb_validate_runner_get_reports (runner)), 0u);
  nmb_validate_report (reporter ("b"), kCritical, "c");
  EXPECT_EQ (added, 1);
  GList *reports = nmb_validate_runner_get_reports (runner);
  ASSERT_EQ (g_list_length (reports), 1u);
  EXPECT_EQ (static_cast<NmbValidateReport *> (reports->data)->issue->issue_id, kCritical);
  // The list comes with a reference to each report, so the caller has to release both.
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
}

// The count adds one synthesised issue for kWarning, although two reporters hit it, one filed
// report for kIssue and one repeat of it on the same reporter: 1 + 1 + 1 = 3.
TEST_F (Runner, CountAddsSynthesisedIssuesReportsAndRepeats)
{
  nmb_validate_report (reporter ("a"), kWarning, "one");
  nmb_validate_report (reporter ("b"), kWarning, "two");
  NmbValidateReporter *c = reporter ("c");
  // A level set on the reporter takes precedence over the runner's, so kIssue is filed
  // individually here.
  TEST_REPORTER (c)->details = NMB_VALIDATE_SHOW_ALL;
  nmb_validate_report (c, kIssue, "first");
  nmb_validate_report (c, kIssue, "again");
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 3u);
}

// Adds the report to the runner directly, without nmb_validate_report, to show that the level
// alone is enough to have it dropped.
TEST_F (Runner, IgnoredReportsAreNotKept)
{
  NmbValidateReporter *r = reporter ("a");
  NmbValidateIssue *issue = nmb_validate_issue_from_id (kCritical);
  NmbValidateReport *report = nmb_validate_report_new (issue, r, "x");
  report->level = NMB_VALIDATE_REPORT_LEVEL_IGNORE;
  nmb_validate_runner_add_report (runner, report);
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 0u);
  // Still the one reference made above: the runner took none, so the unref below is the last.
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (report), 1);
  nmb_validate_report_unref (report);
}

// The runner's own level would file this critical, but the reporter's setting keeps it away. With
// nothing held, the exit value is 0 instead of the 18 that a filed critical gives.
TEST_F (Runner, ReporterNoneDetailsStopsFiling)
{
  NmbValidateReporter *r = reporter ("quiet");
  TEST_REPORTER (r)->details = NMB_VALIDATE_SHOW_NONE;
  nmb_validate_report (r, kCritical, "x");
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 0u);
  EXPECT_EQ (nmb_validate_runner_exit (runner, FALSE), 0);
}

// Sets the none level for the whole runner and not for one reporter. print_issues keeps criticals
// from being fatal.
class RunnerNoneDetails : public ValidateFixture {
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "none"}};
  }
};

TEST_F (RunnerNoneDetails, ExitIsZeroEvenAfterACritical)
{
  nmb_validate_report (reporter ("a"), kCritical, "x");
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 0u);
  EXPECT_EQ (nmb_validate_runner_exit (runner, FALSE), 0);
}

// The name in an entry can be an issue id as well as a reporter's name; here one id is raised to
// all above a synthetic default.
class RunnerSyntheticWithException : public ValidateFixture {
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"},
            {"NMB_VALIDATE_REPORTING_DETAILS", "synthetic,buffer::before-segment:all"}};
  }
};

TEST_F (RunnerSyntheticWithException, NamedIssueIsFiledIndividually)
{
  nmb_validate_report (reporter ("a"), kWarning, "individual");
  nmb_validate_report (reporter ("b"), kIssue, "synthesised");
  GList *reports = nmb_validate_runner_get_reports (runner);
  ASSERT_EQ (g_list_length (reports), 1u);
  EXPECT_EQ (static_cast<NmbValidateReport *> (reports->data)->issue->issue_id, kWarning);
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
  // One filed report plus the kIssue that the synthetic default held back: 1 + 1 = 2.
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 2u);
}

// Uses EXPECT because the ASSERT macros return void and do not compile in a function with a
// result. The caller owns the structure until set_expected() frees it.
NmbStructure *expected_issue (const char *fields)
{
  std::string text = std::string ("expected-issue, ") + fields;
  NmbStructure *s = nmb_structure_new_from_string (text.c_str ());
  EXPECT_NE (s, nullptr) << text;
  return s;
}

// Hands the entries to the runner in the given order, then frees the list and the structures, so
// an entry must not be used after this call.
void set_expected (NmbValidateRunner *runner, std::initializer_list<NmbStructure *> entries)
{
  GList *list = nullptr;
  for (NmbStructure *s : entries)
    list = g_list_append (list, s);
  nmb::validate::runner_set_expected_issues (runner, list);
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
}

struct ExpectedCase {
  const char *fields;
  const char *issue;
  const char *message;
  bool matches;
};

class ExpectedIssueMatch : public ValidateFixture, public ::testing::WithParamInterface<ExpectedCase> {};

// Sets a single entry, files one report and reads it back from the reporter. A match shows as the
// level EXPECTED.
TEST_P (ExpectedIssueMatch, MatchesWhenEveryGivenFieldAgrees)
{
  const ExpectedCase &c = GetParam ();
  set_expected (runner, {expected_issue (c.fields)});
  NmbValidateReporter *r = reporter ("fakesink0");
  TEST_REPORTER (r)->details = NMB_VALIDATE_SHOW_MONITOR;
  nmb_validate_report (r, g_quark_from_string (c.issue), "%s", c.message);
  NmbValidateReport *report = nmb_validate_reporter_get_report (r, g_quark_from_string (c.issue));
  ASSERT_NE (report, nullptr);
  EXPECT_EQ (report->level == NMB_VALIDATE_REPORT_LEVEL_EXPECTED, c.matches) << c.fields;
}

// A field that is not given restricts nothing. The reported issue is critical, so level=critical
// matches while level=warning does not, although the id is right. details is a regular expression:
// ^seek to [0-9]+s$ accepts "seek to 10s" but fails at the t of "ten". detected-on is compared
// with the reporter's name, here fakesink0.
INSTANTIATE_TEST_SUITE_P (
    Fields, ExpectedIssueMatch,
    ::testing::Values (
        ExpectedCase{"issue-id=event::seek-not-handled", "event::seek-not-handled", "m", true},
        ExpectedCase{"issue-id=event::seek-not-handled, level=warning", "event::seek-not-handled", "m", false},
        ExpectedCase{"issue-id=event::seek-not-handled, level=critical", "event::seek-not-handled", "m", true},
        ExpectedCase{"summary=\"seek event wasn't handled\"", "event::seek-not-handled", "m", true},
        ExpectedCase{"summary=\"other\"", "event::seek-not-handled", "m", false},
        ExpectedCase{"issue-id=event::seek-not-handled, details=\"^seek to [0-9]+s$\"", "event::seek-not-handled",
                     "seek to 10s", true},
        ExpectedCase{"issue-id=event::seek-not-handled, details=\"^seek to [0-9]+s$\"", "event::seek-not-handled",
                     "seek to ten", false},
        ExpectedCase{"issue-id=event::seek-not-handled, detected-on=fakesink0", "event::seek-not-handled", "m", true},
        ExpectedCase{"issue-id=event::seek-not-handled, detected-on=fakesink1", "event::seek-not-handled", "m", false},
        ExpectedCase{"issue-id=buffer::after-eos", "event::seek-not-handled", "m", false}));

// A plain entry is used up by its first match: a's critical becomes EXPECTED and b's keeps its
// level. An entry with sometimes=true goes on matching, so both kIssue reports become EXPECTED.
// The critical left on b makes the exit return 18.
TEST_F (Runner, ExpectedIssueMatchesOnceUnlessSometimes)
{
  set_expected (runner, {expected_issue ("issue-id=event::seek-not-handled"),
                         expected_issue ("issue-id=buffer::after-eos, sometimes=true")});
  NmbValidateReporter *a = reporter ("a");
  NmbValidateReporter *b = reporter ("b");
  TEST_REPORTER (a)->details = NMB_VALIDATE_SHOW_MONITOR;
  TEST_REPORTER (b)->details = NMB_VALIDATE_SHOW_MONITOR;
  nmb_validate_report (a, kCritical, "1");
  nmb_validate_report (b, kCritical, "2");
  EXPECT_EQ (nmb_validate_reporter_get_report (a, kCritical)->level, NMB_VALIDATE_REPORT_LEVEL_EXPECTED);
  EXPECT_EQ (nmb_validate_reporter_get_report (b, kCritical)->level, NMB_VALIDATE_REPORT_LEVEL_CRITICAL);
  nmb_validate_report (a, kIssue, "1");
  nmb_validate_report (b, kIssue, "2");
  EXPECT_EQ (nmb_validate_reporter_get_report (a, kIssue)->level, NMB_VALIDATE_REPORT_LEVEL_EXPECTED);
  EXPECT_EQ (nmb_validate_reporter_get_report (b, kIssue)->level, NMB_VALIDATE_REPORT_LEVEL_EXPECTED);
  // Both consumed or optional: the exit finds nothing missing.
  EXPECT_EQ (nmb_validate_runner_exit (runner, FALSE), 18);
}

// The pattern is checked when the entries are set, so a bad one ends the process with 238 before
// anything is reported. The double-underscore fields supply the location and the context line of
// the message.
TEST (RunnerExpectedIssues, InvalidDetailsPatternIsALocatedErrorAtLoading)
{
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
        nmb_validate_init ();
        NmbValidateRunner *runner = nmb_validate_runner_new ();
        NmbStructure *s = nmb_structure_new_from_string (
            "expected-issue, issue-id=event::seek-not-handled, details=\"([unclosed\", "
            "__filename__=my.validatetest, __lineno__=7, __debug__=\"     7 | the entry\"");
        GList *list = g_list_append (nullptr, s);
        nmb::validate::runner_set_expected_issues (runner, list);
        _exit (0);
      },
      ::testing::ExitedWithCode (238),
      "Bail out! ERROR: my.validatetest:7: Invalid regular expression '\\(\\[unclosed' in "
      "expected issue: .*\n     7 \\| the entry");
}

// Nothing is reported, so the entry is still open when the exit looks for missing ones. The quote
// right after the issue id in the pattern shows that the location fields are left out of the
// printed entry.
TEST (RunnerExit, ExpectedIssueThatNeverHappenedEndsTheRun)
{
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
        nmb_validate_init ();
        NmbValidateRunner *runner = nmb_validate_runner_new ();
        NmbStructure *s = nmb_structure_new_from_string (
            "expected-issue, issue-id=event::seek-not-handled, __filename__=t.validatetest, "
            "__lineno__=3, __debug__=ctx");
        GList *list = g_list_append (nullptr, s);
        nmb::validate::runner_set_expected_issues (runner, list);
        nmb_validate_runner_exit (runner, FALSE);
        _exit (0);
      },
      ::testing::ExitedWithCode (238),
      "Bail out! ERROR: t.validatetest:3: Expected issue didn't happen: "
      "'expected-issue, issue-id=\\(string\\)event::seek-not-handled'");
}

// A configuration entry that was not fetched before the exit is an error. This one comes from the
// environment without location fields, hence Unknown:-1 in the message.
TEST (RunnerExit, ConfigurationNobodyAskedForEndsTheRun)
{
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
        g_setenv ("NMB_VALIDATE_CONFIG", "myplugin, a=1", TRUE);
        nmb_validate_init ();
        NmbValidateRunner *runner = nmb_validate_runner_new ();
        nmb_validate_runner_exit (runner, FALSE);
        _exit (0);
      },
      ::testing::ExitedWithCode (238), "Bail out! ERROR: Unknown:-1: Unused config: 'myplugin, a=\\(int\\)1'");
}

// Fetching the entry by name counts as using it, so the exit returns 0. The result travels through
// the exit code, since a failed gtest expectation inside the child would not reach the parent.
TEST (RunnerExit, RequestedConfigurationPasses)
{
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
        g_setenv ("NMB_VALIDATE_CONFIG", "myplugin, a=1", TRUE);
        nmb_validate_init ();
        NmbValidateRunner *runner = nmb_validate_runner_new ();
        GList *entries = nmb_validate_get_config ("myplugin");
        bool one = g_list_length (entries) == 1;
        g_list_free (entries);
        _exit (one && nmb_validate_runner_exit (runner, FALSE) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode (0), "");
}

class RunnerOutput : public ValidateFixture {
protected:
  std::map<std::string, std::string> environment () override
  {
    // Created here because the path has to be known when the variables are returned.
    dir = test::make_temp_dir ();
    out = dir + "/out.txt";
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_FILE", out}};
  }
  void TearDown () override
  {
    // Base first: what it shuts down may still use the output file, so the directory goes last.
    ValidateFixture::TearDown ();
    test::remove_tree (dir);
  }
  std::string dir, out;
};

// One exit writes to two places. The file gets the synthesised warning, with both reporters under
// one heading and a general description in place of w1 and w2, and then the filed critical.
// Standard error gets the closing list of criticals.
TEST_F (RunnerOutput, PrintsSynthesisThenReportsThenCriticalsAndTheCount)
{
  nmb_validate_report (reporter ("a"), kWarning, "w1");
  nmb_validate_report (reporter ("b"), kWarning, "w2");
  NmbValidateReporter *c = reporter ("c");
  nmb_validate_report (c, kCritical, "line one\nline two");

  ::testing::internal::CaptureStderr ();
  int result = nmb_validate_runner_exit (runner, TRUE);
  std::string err = ::testing::internal::GetCapturedStderr ();
  EXPECT_EQ (result, 18);
  // The message appears here as it was given, with its second line at the margin; in the file that
  // line is indented under Details.
  EXPECT_EQ (err, "\n\n**Got criticals. Return value set to 18**:\n"
                  "  * critical error line one\nline two\n\n");

  std::string expected = "   warning : buffer was received before a segment\n"
                         "             Detected on <a>\n"
                         "             Detected on <b>\n"
                         "             Description : in push mode, a segment event must be received before a buffer\n"
                         "\n"
                         "  critical : seek event wasn't handled\n"
                         "             Detected on <c>\n"
                         "             Details : line one\n"
                         "                     line two\n";
  std::string text = test::read_file (out);
  // Compares just the start, because the count follows: one synthesised warning and one filed
  // critical make 2.
  EXPECT_EQ (text.substr (0, expected.size ()), expected) << text;
  EXPECT_NE (text.find ("Issues found: 2\n"), std::string::npos) << text;
}

} // namespace

namespace {

// Needs a process in which the library is not yet initialised. Building a runner with g_object_new
// initialises it, and dropping that runner takes it down. Output goes to standard error so that
// the parent can match the count.
TEST (RunnerLifecycle, RunnerMadeBeforeInitialisationInitialisesAndTearsDown)
{
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
        g_setenv ("NMB_VALIDATE_FILE", "stderr", TRUE);
        CHILD_CHECK (!nmb_validate_is_initialized ());
        auto *runner = static_cast<NmbValidateRunner *> (g_object_new (NMB_TYPE_VALIDATE_RUNNER, nullptr));
        CHILD_CHECK (nmb_validate_is_initialized ());
        // It stood in for the default runner: none is left waiting, so a user runner is new.
        NmbValidateRunner *user = nmb_validate_runner_new ();
        CHILD_CHECK (user != runner);
        g_object_unref (user);
        // Its finalisation prints what it holds and takes the library down.
        g_object_unref (runner);
        CHILD_CHECK (!nmb_validate_is_initialized ());
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "Issues found: 0");
}

// With an explicit initialisation the library's lifetime follows nmb_validate_deinit: it is still
// up after both user runners are released.
TEST (RunnerLifecycle, FirstUserRunnerIsTheOneInitialisationLeftWaiting)
{
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
        nmb_validate_init ();
        NmbValidateRunner *first = nmb_validate_runner_new ();
        NmbValidateRunner *second = nmb_validate_runner_new ();
        CHILD_CHECK (first != second);
        g_object_unref (first);
        g_object_unref (second);
        // User runners do not take the library down.
        CHILD_CHECK (nmb_validate_is_initialized ());
        nmb_validate_deinit ();
        CHILD_CHECK (!nmb_validate_is_initialized ());
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

/* A pipeline made while a runner that monitors every pipeline lives gets a pipeline monitor from
 * the runner, which lasts as long as the pipeline; a user runner alone monitors nothing. */
TEST (RunnerPipelines, NewPipelinesAreMonitoredOnlyWhenTheRunnerMonitorsAll)
{
  nmb_init (nullptr, nullptr);
  // Each round initialises the library and takes it down, so the second does not see the first
  // one's runner.
  for (bool all : {true, false}) {
    SCOPED_TRACE (all ? "monitor all" : "user runner");
    nmb_validate_init ();
    NmbValidateRunner *runner = nmb_validate_runner_new ();
    // Has to precede the launch, since the choice is applied when a pipeline is made.
    nmb_validate_runner_set_monitor_all_pipelines (runner, all);
    GError *error = nullptr;
    NmbElement *pipeline = nmb_parse_launch ("testvideosrc num-buffers=3 ! fakesink sync=false", &error);
    ASSERT_NE (pipeline, nullptr) << (error ? error->message : "");
    // Borrowed: it is not released here and must not be used once the pipeline is gone.
    NmbValidateMonitor *monitor = nmb_validate_lookup_monitor (NMB_OBJECT (pipeline));
    EXPECT_EQ (monitor != nullptr, all);
    ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    NmbBus *bus = nmb_element_get_bus (pipeline);
    // ERROR is in the filter so that a failing pipeline ends the wait at once and fails on the
    // type below, instead of using up the ten seconds.
    NmbMessage *msg =
        nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    ASSERT_NE (msg, nullptr);
    EXPECT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_EOS);
    nmb_message_unref (msg);
    nmb_object_unref (bus);
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
    EXPECT_EQ (nmb_validate_runner_exit (runner, FALSE), 0);
    g_object_unref (runner);
    nmb_validate_deinit ();
  }
}

} // namespace

namespace {

// Criticals are fatal (NMB_VALIDATE unset); everything printed goes to standard error, where the
// parent of a death test sees it.
class FatalReports : public MonitorFixture {
protected:
  std::map<std::string, std::string> environment () override { return {{"NMB_VALIDATE_FILE", "stderr"}}; }
};

// Counts occurrences that do not overlap, as the search resumes after the whole piece: "aa" is
// found twice in "aaaa". The piece must not be empty, or the position would never advance.
std::size_t count (const std::string &text, const std::string &piece)
{
  std::size_t n = 0;
  for (std::size_t pos = text.find (piece); pos != std::string::npos; pos = text.find (piece, pos + piece.size ()))
    ++n;
  return n;
}

// Holds each thread that filed a critical until a second one did, so that both reach the fatal
// check together (bounded: a lone critical goes on after five seconds).
void hold_until_two_criticals (NmbValidateRunner *, NmbValidateReport *report, gpointer data)
{
  if (report->level != NMB_VALIDATE_REPORT_LEVEL_CRITICAL)
    return;
  // Atomic because the handler runs in the streaming threads of both branches, possibly at once.
  auto *arrived = static_cast<std::atomic<int> *> (data);
  ++*arrived;
  const gint64 end = g_get_monotonic_time () + 5 * G_TIME_SPAN_SECOND;
  while (*arrived < 2 && g_get_monotonic_time () < end)
    g_usleep (1000);
}

// Two branches of a tee break the same rule in their own streaming threads at the same moment:
// the run ends once, printing the held reports and the final block once.
TEST_F (FatalReports, TwoAtOnceFromTwoThreadsPrintTheRunOnce)
{
  // The fatal report ends the child with 238; reaching _exit (0) would mean that no critical was
  // fatal. The handler is connected after the held warnings are filed, so it sees just the reports
  // of the pipeline.
  EXPECT_EXIT (
      {
        // Enough held reports that two printouts at once would both show their first lines.
        for (int i = 0; i < 200; ++i)
          nmb_validate_report (reporter (("held" + std::to_string (i)).c_str ()), kWarning, "held %d", i);
        launch ("testvideosrc num-buffers=3 ! tee name=t "
                "t. ! queue ! faultinjector name=a seqnum-mode=zero ! fakesink "
                "t. ! queue ! faultinjector name=b seqnum-mode=zero ! fakesink");
        monitor_pipeline ();
        std::atomic<int> arrived{0};
        g_signal_connect (runner, "report-added", G_CALLBACK (hold_until_two_criticals), &arrived);
        play_to_end ();
        _exit (0);
      },
      ::testing::ExitedWithCode (238), ::testing::Truly ([] (const std::string &err) {
        // The first and the last held reporter frame the printout. A second printout, even one cut
        // short, would raise the count of held0 to 2, and a single one cut short would lack
        // held199.
        return count (err, "Detected on <held0>") == 1 && count (err, "Detected on <held199>") == 1 &&
               count (err, "**Got criticals. Return value set to 18**") == 1 &&
               count (err, "Bail out! Fatal report received") == 1;
      }));
}

} // namespace
