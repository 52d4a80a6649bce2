/*
 * Checks where a raised report ends up as it passes from a reporter, through interception and the
 * detail settings, to the runner. Cases raise issues by quark on fixture reporters, then compare
 * what the reporter stores with the runner's count, since the two can differ. Detail or
 * interception settings have to be in place before the first report they should affect. Outcomes
 * that end the process run in a forked child, judged by exit status and stderr. The last cases
 * cover GLib log capture, which swaps a process-wide handler, and reporting from several threads
 * at once.
 */
#include <gtest/gtest.h>
#include <nmb/structure.h>
#include <nmb/validate/output.h>
#include <nmb/validate/report.h>
#include <nmb/validate/reporter.h>
#include <nmb/validate/runner.h>

#include <string>
#include <thread>
#include <vector>

#include "helpers/test-reporter.h"
#include "helpers/validate-fixture.h"

namespace {

// The three ids stand for one level each: warning, issue and critical. The quarks are made during
// static initialisation, and the literals live as long as the process, as the static variant
// requires.
const NmbValidateIssueId kWarningIssue = g_quark_from_static_string ("buffer::before-segment");
const NmbValidateIssueId kIssueIssue = g_quark_from_static_string ("buffer::after-eos");
const NmbValidateIssueId kCriticalIssue = g_quark_from_static_string ("event::seek-not-handled");

using Reports = ValidateFixture;

// The reporter keeps its default details here, so the second report leaves no trace: the stored
// message stays "first 1" and no repeat list is started.
TEST_F (Reports, RepeatUnderSmartDetailsIsDropped)
{
  NmbValidateReporter *r = reporter ("src");
  nmb_validate_report (r, kWarningIssue, "first %d", 1);
  nmb_validate_report (r, kWarningIssue, "second %d", 2);
  EXPECT_EQ (nmb_validate_reporter_get_reports_count (r), 1);
  NmbValidateReport *stored = nmb_validate_reporter_get_report (r, kWarningIssue);
  ASSERT_NE (stored, nullptr);
  EXPECT_STREQ (stored->message, "first 1");
  EXPECT_EQ (stored->repeated_reports, nullptr);
  // One synthesised issue, nothing from the repetition.
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 1u);
}

TEST_F (Reports, KeepInterceptionStoresWithoutGivingToTheRunner)
{
  NmbValidateReporter *r = reporter ("src");
  // The interception answer is set before reporting, because it decides the fate of that one call:
  // the reporter's count rises to 1 while the runner's stays at 0.
  TEST_REPORTER (r)->interception = NMB_VALIDATE_REPORTER_KEEP;
  nmb_validate_report (r, kCriticalIssue, "kept");
  EXPECT_EQ (nmb_validate_reporter_get_reports_count (r), 1);
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 0u);
}

TEST_F (Reports, DropInterceptionStoresNothing)
{
  NmbValidateReporter *r = reporter ("src");
  TEST_REPORTER (r)->interception = NMB_VALIDATE_REPORTER_DROP;
  nmb_validate_report (r, kCriticalIssue, "dropped");
  // The counter shows that interception did run, so the two zero counts below come from the drop
  // and not from a report that never got that far.
  EXPECT_EQ (g_atomic_int_get (&TEST_REPORTER (r)->intercepted), 1);
  EXPECT_EQ (nmb_validate_reporter_get_reports_count (r), 0);
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 0u);
}

// Looking the id up still yields the first report. With ALL set on the reporter, the second one
// hangs off its repeated_reports instead of being dropped.
TEST_F (Reports, RepeatOnAnAllReporterIsFolded)
{
  NmbValidateReporter *r = reporter ("src");
  TEST_REPORTER (r)->details = NMB_VALIDATE_SHOW_ALL;
  nmb_validate_report (r, kWarningIssue, "first");
  nmb_validate_report (r, kWarningIssue, "second");
  NmbValidateReport *stored = nmb_validate_reporter_get_report (r, kWarningIssue);
  ASSERT_NE (stored, nullptr);
  ASSERT_EQ (g_list_length (stored->repeated_reports), 1u);
  EXPECT_STREQ (static_cast<NmbValidateReport *> (stored->repeated_reports->data)->message, "second");
}

// Nothing is set on the reporter, so the folding comes from the issue's own flag. Of the reports
// a, b and c, the first is stored and the other two become its repeats, hence 2.
TEST_F (Reports, FullDetailsIssueFoldsRepeatsWhateverTheDetails)
{
  NmbValidateReporter *r = reporter ("src");
  NmbValidateIssue *issue =
      nmb_validate_issue_new_full (g_quark_from_static_string ("test::full-details"), "s", nullptr,
                                   NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS);
  // Registration has to come before the first report, as an id with no registered issue is
  // refused.
  nmb_validate_issue_register (issue);
  const NmbValidateIssueId id = g_quark_from_static_string ("test::full-details");
  nmb_validate_report (r, id, "a");
  nmb_validate_report (r, id, "b");
  nmb_validate_report (r, id, "c");
  EXPECT_EQ (g_list_length (nmb_validate_reporter_get_report (r, id)->repeated_reports), 2u);
}

// Sets the details for the whole runner through the environment, leaving the reporter's own
// details field alone.
class RunnerAllReports : public ValidateFixture {
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "all"}};
  }
};

TEST_F (RunnerAllReports, RepeatIsListedUnderTheFirstReport)
{
  NmbValidateReporter *r = reporter ("src");
  nmb_validate_report (r, kIssueIssue, "one");
  nmb_validate_report (r, kIssueIssue, "two");
  NmbValidateReport *stored = nmb_validate_reporter_get_report (r, kIssueIssue);
  ASSERT_NE (stored, nullptr);
  EXPECT_EQ (g_list_length (stored->repeated_reports), 1u);
  // Filed individually (ALL), plus its one repeat.
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 2u);
}

// The single expected entry covers one occurrence: the first report is lowered to EXPECTED, and
// the next with the same id keeps its ISSUE level.
TEST_F (Reports, ReportAfterAnExpectedOneIsStoredAndReachesTheRunner)
{
  NmbStructure *expected = nmb_structure_new ("expected-issue", "issue-id", G_TYPE_STRING, "buffer::after-eos", NULL);
  GList *entries = g_list_append (nullptr, expected);
  nmb::validate::runner_set_expected_issues (runner, entries);
  // The entries are freed before anything is reported, so the matching below works only if the
  // runner holds its own copy.
  g_list_free_full (entries, reinterpret_cast<GDestroyNotify> (nmb_structure_free));

  NmbValidateReporter *r = reporter ("src");
  TEST_REPORTER (r)->details = NMB_VALIDATE_SHOW_MONITOR; // filed individually
  nmb_validate_report (r, kIssueIssue, "expected one");
  NmbValidateReport *first = nmb_validate_reporter_get_report (r, kIssueIssue);
  ASSERT_NE (first, nullptr);
  EXPECT_EQ (first->level, NMB_VALIDATE_REPORT_LEVEL_EXPECTED);

  nmb_validate_report (r, kIssueIssue, "real one");
  // The same lookup now returns the later report, so the expected one does not swallow it as a
  // repeat. The runner still counts both, giving 2.
  NmbValidateReport *second = nmb_validate_reporter_get_report (r, kIssueIssue);
  ASSERT_NE (second, nullptr);
  EXPECT_STREQ (second->message, "real one");
  EXPECT_EQ (second->level, NMB_VALIDATE_REPORT_LEVEL_ISSUE);
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 2u);
}

TEST_F (Reports, UnknownIssueIsRefusedWithoutReport)
{
  NmbValidateReporter *r = reporter ("src");
  // The expectation must be queued before the call. GLib then consumes the matching critical, and
  // the assert afterwards fails if it was never logged.
  g_test_expect_message ("nmbvalidate", G_LOG_LEVEL_CRITICAL, "*issue != nullptr*");
  nmb_validate_report (r, g_quark_from_static_string ("no::such-issue"), "x");
  g_test_assert_expected_messages ();
  EXPECT_EQ (nmb_validate_reporter_get_reports_count (r), 0);
}

TEST_F (Reports, MasterWithAllDetailsRefusesShadows)
{
  NmbValidateReporter *a = reporter ("a");
  NmbValidateReporter *b = reporter ("b");
  NmbValidateIssue *issue = nmb_validate_issue_from_id (kWarningIssue);
  NmbValidateReport *master = nmb_validate_report_new (issue, a, "m");
  NmbValidateReport *shadow = nmb_validate_report_new (issue, b, "s");

  // The master's reporting level decides whether it takes shadows. At ALL the call returns FALSE
  // and leaves the shadow's master_report null.
  nmb_validate_report_set_reporting_level (master, NMB_VALIDATE_SHOW_ALL);
  EXPECT_FALSE (nmb_validate_report_set_master_report (shadow, master));
  EXPECT_EQ (shadow->master_report, nullptr);

  // At SMART the same pair is accepted. Linking a second time also returns TRUE but adds no second
  // entry, so the list length stays 1.
  nmb_validate_report_set_reporting_level (master, NMB_VALIDATE_SHOW_SMART);
  EXPECT_TRUE (nmb_validate_report_set_master_report (shadow, master));
  EXPECT_TRUE (nmb_validate_report_set_master_report (shadow, master));
  EXPECT_EQ (shadow->master_report, master);
  EXPECT_EQ (g_list_length (master->shadow_reports), 1u); // one per reporter

  nmb_validate_report_unref (shadow);
  nmb_validate_report_unref (master);
}

TEST_F (Reports, PurgeEmptiesTheReporterButKeepsReferencedReports)
{
  NmbValidateReporter *r = reporter ("src");
  nmb_validate_report (r, kWarningIssue, "x");
  // The returned list carries a reference for each report. That is what keeps the message readable
  // after the purge, and why the list is freed with unref as its element destructor.
  GList *held = nmb_validate_reporter_get_reports (r);
  ASSERT_EQ (g_list_length (held), 1u);
  nmb_validate_reporter_purge_reports (r);
  EXPECT_EQ (nmb_validate_reporter_get_reports_count (r), 0);
  EXPECT_STREQ (static_cast<NmbValidateReport *> (held->data)->message, "x");
  g_list_free_full (held, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
}

TEST_F (Reports, ReportCarriesReporterNameLevelAndTimestamp)
{
  NmbValidateReporter *r = reporter ("identity0");
  nmb_validate_report (r, kWarningIssue, "with %s", "args");
  NmbValidateReport *report = nmb_validate_reporter_get_report (r, kWarningIssue);
  ASSERT_NE (report, nullptr);
  EXPECT_STREQ (report->reporter_name, "identity0");
  EXPECT_EQ (report->reporter, r);
  EXPECT_EQ (report->level, NMB_VALIDATE_REPORT_LEVEL_WARNING);
  EXPECT_EQ (report->reporting_level, NMB_VALIDATE_SHOW_SMART); // set by the runner
  // Only checked for being set, since the value differs from run to run.
  EXPECT_NE (report->timestamp, NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (report->trace, nullptr); // a warning without ALL details takes no trace
}

// Fatal paths end the process: each runs in a child.
struct FatalCase {
  const char *flags; // NMB_VALIDATE, or nullptr for unset
  const char *issue;
  bool fatal;
};

// Does not build on the validate fixture, because each child needs its own environment, runner and
// reporter.
class FatalReport : public ::testing::TestWithParam<FatalCase> {};

// Never returns: either the report ends the process or _exit does, with status 0 and without
// running exit handlers.
[[noreturn]] void raise_in_child (const FatalCase &c)
{
  // The flags go into the environment before init and before the runner is created, so whichever
  // of them reads the variable sees this case's value. Unsetting it matters too, as a value
  // inherited from the caller would hide the defaults.
  if (c.flags)
    g_setenv ("NMB_VALIDATE", c.flags, TRUE);
  else
    g_unsetenv ("NMB_VALIDATE");
  // An inherited output setting could send the text elsewhere, while EXPECT_EXIT matches against
  // stderr alone.
  g_unsetenv ("NMB_VALIDATE_FILE");
  nmb_validate_init ();
  NmbValidateRunner *runner = nmb_validate_runner_new ();
  TestReporter *r = test_reporter_new ("fatal-source", runner);
  nmb_validate_report (NMB_VALIDATE_REPORTER (r), g_quark_from_string (c.issue), "the message");
  // Still alive: not fatal.
  _exit (0);
}

TEST_P (FatalReport, EndsTheRunWithBailOut)
{
  const FatalCase &c = GetParam ();
  // Status 238 is -18 cut to eight bits: 256 - 18 = 238. The pattern also fixes the layout of the
  // line: a time with nine fractional digits, the reporter's name in angle brackets, then level,
  // id and message. In the other branch the empty pattern accepts whatever was printed.
  if (c.fatal)
    EXPECT_EXIT (raise_in_child (c), ::testing::ExitedWithCode (238),
                 "Bail out! Fatal report received: [0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{9} "
                 "<fatal-source>: [0-9]+ \\([a-z]+\\) : [a-z]+: .*: the message");
  else
    EXPECT_EXIT (raise_in_child (c), ::testing::ExitedWithCode (0), "");
}

// With the variable unset, criticals are fatal and warnings are not. A print flag alone replaces
// that default, so a critical no longer ends the run. The levels are not a plain threshold:
// fatal_warnings covers warnings and criticals but lets an issue through, which needs
// fatal_issues.
INSTANTIATE_TEST_SUITE_P (Flags, FatalReport,
                          ::testing::Values (FatalCase{"fatal_warnings", "buffer::before-segment", true},
                                             FatalCase{"fatal_warnings", "buffer::after-eos", false},
                                             FatalCase{"fatal_warnings", "event::seek-not-handled", true},
                                             FatalCase{"fatal_issues", "buffer::after-eos", true},
                                             FatalCase{nullptr, "event::seek-not-handled", true},
                                             FatalCase{nullptr, "buffer::before-segment", false},
                                             FatalCase{"print_issues", "event::seek-not-handled", false},
                                             FatalCase{"print_criticals", "event::seek-not-handled", false}));

TEST (FatalReportOutput, RunnerPrintsWhatItHoldsBeforeBailingOut)
{
  // One pattern spans both texts, so it proves the order: the runner's list of criticals comes
  // first and the bail-out line directly after it. The printed 18 is the positive form of the -18
  // behind exit status 238.
  EXPECT_EXIT (
      {
        g_unsetenv ("NMB_VALIDATE");
        g_unsetenv ("NMB_VALIDATE_FILE");
        nmb_validate_init ();
        NmbValidateRunner *runner = nmb_validate_runner_new ();
        TestReporter *r = test_reporter_new ("src", runner);
        nmb_validate_report (NMB_VALIDATE_REPORTER (r), g_quark_from_string ("event::seek-not-handled"),
                             "seek went nowhere");
        _exit (0);
      },
      ::testing::ExitedWithCode (238),
      "\\*\\*Got criticals. Return value set to 18\\*\\*:\n  \\* critical error seek went "
      "nowhere\n\nBail out! Fatal report received");
}

TEST_F (Reports, GlibWarningBecomesAReportWhileCaptured)
{
  NmbValidateReporter *r = reporter ("glib-catcher");
  // Capture must be on before the messages are logged. The warning turns into a report under
  // g-log::warning, while the info message adds none, so the count stays at 1.
  nmb_validate_reporter_set_handle_g_logs (r);
  g_log ("GLib", G_LOG_LEVEL_WARNING, "something odd");
  g_log ("GLib", G_LOG_LEVEL_INFO, "just info");
  NmbValidateReport *report = nmb_validate_reporter_get_report (r, g_quark_from_static_string ("g-log::warning"));
  ASSERT_NE (report, nullptr);
  EXPECT_STREQ (report->message, "something odd");
  EXPECT_EQ (nmb_validate_reporter_get_reports_count (r), 1);
}

TEST_F (Reports, CaptureEndsWithItsReporter)
{
  // Created directly instead of through the fixture helper, so that the test holds the reference
  // and can end the reporter's life midway.
  TestReporter *r = test_reporter_new ("short-lived", runner);
  nmb_validate_reporter_set_handle_g_logs (NMB_VALIDATE_REPORTER (r));
  // GLib has no getter for the default handler, but setting one returns the previous. Swapping it
  // out and back therefore reads it. Only the function comes back, so it is reinstalled with null
  // data.
  GLogFunc installed = g_log_set_default_handler (g_log_default_handler, nullptr);
  g_log_set_default_handler (installed, nullptr);
  EXPECT_NE (installed, g_log_default_handler);
  g_object_unref (r);
  // GLib's own default handler is back once the reporter is gone.
  GLogFunc after = g_log_set_default_handler (g_log_default_handler, nullptr);
  EXPECT_EQ (after, g_log_default_handler);
}

} // namespace

namespace {

TEST_F (Reports, ReportsFromManyThreadsAreAllAccountedFor)
{
  NmbValidateReporter *shared = reporter ("shared");
  // ALL makes the shared reporter fold its repeats, while the per-thread ones keep the default and
  // drop theirs. The totals below rest on this difference.
  TEST_REPORTER (shared)->details = NMB_VALIDATE_SHOW_ALL;
  std::vector<NmbValidateReporter *> own;
  for (int t = 0; t < 4; ++t)
    own.push_back (reporter (("own" + std::to_string (t)).c_str ()));
  std::vector<std::thread> threads;
  // Each thread gets copies of the two pointers, so the loop variable and the vector are not
  // touched while the threads run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back ([shared, mine = own[t]] {
      for (int i = 0; i < 50; ++i) {
        nmb_validate_report (shared, kIssueIssue, "shared %d", i);
        nmb_validate_report (mine, kWarningIssue, "own %d", i);
      }
    });
  // Joining first means the repeat list and the counts are read only once nothing can add to them.
  // The four threads make 4 * 50 = 200 shared reports: one stored and 199 folded.
  for (auto &t : threads)
    t.join ();
  NmbValidateReport *stored = nmb_validate_reporter_get_report (shared, kIssueIssue);
  ASSERT_NE (stored, nullptr);
  // One stored report and every other one folded into it.
  EXPECT_EQ (g_list_length (stored->repeated_reports), 199u);
  // Each thread's own reporter received 50 warnings with one id, and keeps only the first.
  for (NmbValidateReporter *r : own)
    EXPECT_EQ (nmb_validate_reporter_get_reports_count (r), 1);
  // The shared report and its repeats, plus one synthesised issue for the warnings.
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 201u);
}

} // namespace
