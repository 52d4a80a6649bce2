/*
 * Tests the "extrachecks" configuration entries, which compare the number of elements of a given
 * klass in a named pipeline with an expected count. Each scenario runs in a child process forked
 * by EXPECT_EXIT, because the configuration comes from environment variables and library start-up
 * that affect the whole process. Within the child, start() sets the environment and makes a
 * runner, monitored_pipeline() attaches a monitor, elements are added, and reports_of() collects
 * the messages to compare. The parent sees just the exit code and the error output.
 */
#include <gtest/gtest.h>
#include <nmb/app/appsrc.h>
#include <nmb/bin.h>
#include <nmb/elementfactory.h>
#include <nmb/init.h>
#include <nmb/pipeline.h>
#include <nmb/validate/init.h>
#include <nmb/validate/issue.h>
#include <nmb/validate/monitor-factory.h>
#include <nmb/validate/monitor.h>
#include <nmb/validate/report.h>
#include <nmb/validate/runner.h>

#include <string>
#include <vector>

#include "helpers/child-check.h"

namespace {

constexpr const char *kIssue = "extrachecks::wrong-number-of-instances";

// The variables are set before the libraries are initialised, so a caller cannot change the
// configuration after this returns. The caller owns the runner and hands it to finish().
NmbValidateRunner *start (const std::string &config, const char *reporting_details = nullptr)
{
  g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
  if (reporting_details)
    g_setenv ("NMB_VALIDATE_REPORTING_DETAILS", reporting_details, TRUE);
  else
    g_unsetenv ("NMB_VALIDATE_REPORTING_DETAILS");
  g_setenv ("NMB_VALIDATE_CONFIG", config.c_str (), TRUE);
  // Like the reporting details above, this is cleared so that a value inherited from the shell
  // cannot alter the reports.
  g_unsetenv ("NMB_VALIDATE_OVERRIDE");
  nmb_init (nullptr, nullptr);
  nmb_validate_init ();
  // A runner also makes "mockdecryptor" (klass "Decryptor") available.
  return nmb_validate_runner_new ();
}

// Every report of the issue the runner got, repeats included, in order.
std::vector<std::string> reports_of (NmbValidateRunner *runner)
{
  std::vector<std::string> messages;
  // The list comes with a reference to each report, dropped below together with the list. The
  // messages are copied into strings first, so the result does not depend on the reports.
  GList *reports = nmb_validate_runner_get_reports (runner);
  for (GList *l = reports; l; l = l->next) {
    auto *report = static_cast<NmbValidateReport *> (l->data);
    // Issue ids are quarks, so comparing numbers is enough. Reports of unrelated issues must not
    // disturb the counts.
    if (report->issue->issue_id != g_quark_from_string (kIssue))
      continue;
    messages.emplace_back (report->message);
    // A reporter's later reports of the same issue are kept as repeats of its first one.
    for (GList *r = report->repeated_reports; r; r = r->next)
      messages.emplace_back (static_cast<NmbValidateReport *> (r->data)->message);
  }
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_mini_object_unref));
  return messages;
}

// Must be called after start(), since the element is available only once a runner exists. The
// check stops the child early instead of passing a null element on to nmb_bin_add().
NmbElement *decryptor ()
{
  NmbElement *element = nmb_element_factory_make ("mockdecryptor", nullptr);
  CHILD_CHECK (element);
  return element;
}

// A monitored pipeline named @name; its monitor is returned through @monitor.
NmbElement *monitored_pipeline (const char *name, NmbValidateRunner *runner, NmbValidateMonitor **monitor)
{
  // The pipeline has to be monitored before elements are put into it for the additions to be seen
  // as they happen, so the tests call this first and fill the pipeline afterwards.
  NmbElement *pipeline = nmb_pipeline_new (name);
  *monitor = nmb_validate_monitor_factory_create (NMB_OBJECT (pipeline), runner, nullptr);
  CHILD_CHECK (*monitor);
  return pipeline;
}

// Drops the references the test holds: the pipeline first, then its monitor, and the runner that
// both reported to last.
void finish (NmbValidateRunner *runner, NmbElement *pipeline, NmbValidateMonitor *monitor)
{
  nmb_object_unref (pipeline);
  g_object_unref (monitor);
  g_object_unref (runner);
}

class ExtraChecks : public ::testing::Test {
protected:
  // The "fast" style forks and runs the statement straight away instead of starting the test
  // program again. The parent never initialises the libraries itself, so each child starts from
  // the same clean state.
  void SetUp () override { GTEST_FLAG_SET (death_test_style, "fast"); }
};

// With num-instances=1 the first decryptor is within the limit and gives no report. The second
// makes the count 2 and is reported at once. Ending the run then compares the final count again, 2
// against 1, and adds a second message with a different wording.
TEST_F (ExtraChecks, TooManyInstancesReportAtTheExtraAdditionAndAtTheEnd)
{
  EXPECT_EXIT (
      {
        // Every detail, so that the end report is kept beside the first one of the same issue.
        NmbValidateRunner *runner =
            start ("extrachecks, num-instances=1, pipeline-name=p, element-klass=Decryptor", "all");
        NmbValidateMonitor *monitor = nullptr;
        NmbElement *pipeline = monitored_pipeline ("p", runner, &monitor);
        nmb_bin_add (NMB_BIN (pipeline), decryptor ());
        CHILD_CHECK (reports_of (runner).empty ());
        nmb_bin_add (NMB_BIN (pipeline), decryptor ());
        std::vector<std::string> reports = reports_of (runner);
        CHILD_CHECK (reports.size () == 1);
        CHILD_CHECK (reports[0] == "1 instances allows in pipeline p but already 2 where added.");
        CHILD_CHECK (nmb_validate_runner_exit (runner, FALSE) == 18);
        reports = reports_of (runner);
        CHILD_CHECK (reports.size () == 2);
        CHILD_CHECK (reports[1] == "1 instances expected in pipeline p but 2 where added.");
        finish (runner, pipeline, monitor);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

// Too few instances cannot be judged while elements may still be added, so the report appears when
// the runner exits. The application source is not a decryptor, which is why the message says 0 and
// not 1.
TEST_F (ExtraChecks, MissingInstancesReportOnceAtTheEnd)
{
  EXPECT_EXIT (
      {
        NmbValidateRunner *runner = start ("extrachecks, num-instances=2, pipeline-name=p, element-klass=Decryptor");
        NmbValidateMonitor *monitor = nullptr;
        NmbElement *pipeline = monitored_pipeline ("p", runner, &monitor);
        // An element of another klass does not count.
        nmb_bin_add (NMB_BIN (pipeline), static_cast<NmbElement *> (g_object_new (NMB_TYPE_APP_SRC, nullptr)));
        nmb_validate_runner_exit (runner, FALSE);
        std::vector<std::string> reports = reports_of (runner);
        CHILD_CHECK (reports.size () == 1);
        CHILD_CHECK (reports[0] == "2 instances expected in pipeline p but 0 where added.");
        finish (runner, pipeline, monitor);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

// The pipeline "other" holds two decryptors and would break the limit of 1 if it were counted. In
// "p" the single decryptor sits inside a bin that was added beforehand, so the count of exactly 1
// also shows that additions to nested bins are seen.
TEST_F (ExtraChecks, CountsOnlyTheNamedPipelineNestedBinsIncluded)
{
  EXPECT_EXIT (
      {
        NmbValidateRunner *runner = start ("extrachecks, num-instances=1, pipeline-name=p, element-klass=Decryptor");
        NmbValidateMonitor *other_monitor = nullptr;
        NmbValidateMonitor *monitor = nullptr;
        NmbElement *other = monitored_pipeline ("other", runner, &other_monitor);
        nmb_bin_add (NMB_BIN (other), decryptor ());
        nmb_bin_add (NMB_BIN (other), decryptor ());
        NmbElement *pipeline = monitored_pipeline ("p", runner, &monitor);
        NmbElement *inner = nmb_bin_new ("inner");
        nmb_bin_add (NMB_BIN (pipeline), inner);
        nmb_bin_add (NMB_BIN (inner), decryptor ());
        CHILD_CHECK (nmb_validate_runner_exit (runner, FALSE) == 0);
        CHILD_CHECK (reports_of (runner).empty ());
        nmb_object_unref (other);
        g_object_unref (other_monitor);
        finish (runner, pipeline, monitor);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST_F (ExtraChecks, IssueExistsOnlyWithAnExtrachecksEntry)
{
  struct Case {
    const char *config;
    bool registered;
  };
  // The second entry is enough to register the issue although it asks for no count. Both cases
  // must end without reports.
  const std::vector<Case> cases = {
      {"core, fail-on-missing-plugin=false", false},
      {"extrachecks, something-else=1", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.config);
    EXPECT_EXIT (
        {
          NmbValidateRunner *runner = start (c.config);
          CHILD_CHECK ((nmb_validate_issue_from_id (g_quark_from_string (kIssue)) != nullptr) == c.registered);
          // An entry without "num-instances" sets up no check.
          NmbValidateMonitor *monitor = nullptr;
          NmbElement *pipeline = monitored_pipeline ("p", runner, &monitor);
          nmb_bin_add (NMB_BIN (pipeline), decryptor ());
          nmb_validate_runner_exit (runner, FALSE);
          CHILD_CHECK (reports_of (runner).empty ());
          finish (runner, pipeline, monitor);
          _exit (0);
        },
        ::testing::ExitedWithCode (0), "");
  }
}

TEST_F (ExtraChecks, MissingMandatoryFieldEndsTheRun)
{
  struct Case {
    const char *config;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"extrachecks, num-instances=x, pipeline-name=p, element-klass=Decryptor", "Mandatory field `num-instances`"},
      {"extrachecks, num-instances=1, element-klass=Decryptor", "Mandatory field `pipeline` not found"},
      {"extrachecks, num-instances=1, pipeline-name=p", "Mandatory field `element-klass` not found"},
  };
  for (const auto &c : cases) {
    // Names the configuration in a failure message, since the cases share the same lines of code.
    SCOPED_TRACE (c.config);
    // start() must not return here: the process has to end during initialisation with code 238.
    // The last argument is a regular expression matched against the error output, hence the
    // escaped brackets.
    EXPECT_EXIT (start (c.config), ::testing::ExitedWithCode (238),
                 std::string ("Bail out! \\[CONFIG ERROR\\] ") + c.message);
  }
}

} // namespace
