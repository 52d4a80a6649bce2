/*
 * Checks how an issue is built from its id, how severity levels map to names and back, and what
 * the registry of built-in issues holds and prints. The registry tests load the built-in table
 * before each test and drop it afterwards, so what one test registers does not reach the next. The
 * level tests are tables of pairs, each run as a test of its own. Where a call must log a message,
 * the message is announced before the call and asserted right after it.
 */
#include <gtest/gtest.h>
#include <nmb/validate/issue.h>
#include <nmb/validate/output.h>

#include <string>

namespace {

class IssueRegistry : public ::testing::Test {
protected:
  void SetUp () override { nmb_validate_report_load_issues (); }
  void TearDown () override { nmb::validate::issues_deinit (); }
};

// An id must contain "::". Without it, creation logs a warning and returns null, so a caller has
// to check the result.
TEST (Issue, IdWithoutSeparatorIsRefused)
{
  NmbValidateIssue *issue = nullptr;
  // The warning is expected; keep it from aborting under fatal-warnings test runs.
  g_test_expect_message ("nmbvalidate", G_LOG_LEVEL_WARNING, "*Wrong issue ID: buffer*");
  issue = nmb_validate_issue_new (g_quark_from_string ("buffer"), "s", nullptr, NMB_VALIDATE_REPORT_LEVEL_WARNING);
  g_test_assert_expected_messages ();
  EXPECT_EQ (issue, nullptr);
}

TEST (Issue, OnlyTheFirstSeparatorSplitsAreaFromName)
{
  NmbValidateIssue *issue =
      nmb_validate_issue_new (g_quark_from_string ("a::b::c"), "summary", nullptr, NMB_VALIDATE_REPORT_LEVEL_ISSUE);
  ASSERT_NE (issue, nullptr);
  EXPECT_STREQ (issue->area, "a");
  EXPECT_STREQ (issue->name, "b::c");
  EXPECT_EQ (issue->description, nullptr);
  EXPECT_EQ (issue->flags, NMB_VALIDATE_ISSUE_FLAGS_NONE);
  // A new issue starts with one reference, which belongs to the caller; the unref below releases
  // it.
  EXPECT_EQ (issue->refcount, 1);
  nmb_validate_issue_unref (issue);
}

// Only the separator is required, so "::name" gives an empty area, not a null one.
TEST (Issue, EmptyAreaOrNameIsAccepted)
{
  NmbValidateIssue *issue =
      nmb_validate_issue_new (g_quark_from_string ("::name"), "s", nullptr, NMB_VALIDATE_REPORT_LEVEL_ISSUE);
  ASSERT_NE (issue, nullptr);
  EXPECT_STREQ (issue->area, "");
  EXPECT_STREQ (issue->name, "name");
  nmb_validate_issue_unref (issue);
}

// The level is an int so that numbers outside the enum, such as -1 and 6, can be listed too.
struct LevelNameCase {
  int level;
  const char *name;
};

class LevelName : public ::testing::TestWithParam<LevelNameCase> {};

TEST_P (LevelName, NumberGivesName)
{
  EXPECT_STREQ (nmb_validate_report_level_get_name (static_cast<NmbValidateReportLevel> (GetParam ().level)),
                GetParam ().name);
}

// The numbers have a gap: 4 has no name of its own and gives "unknown", while "expected" is 5.
INSTANTIATE_TEST_SUITE_P (Levels, LevelName,
                          ::testing::Values (LevelNameCase{0, "critical"}, LevelNameCase{1, "warning"},
                                             LevelNameCase{2, "issue"}, LevelNameCase{3, "ignore"},
                                             LevelNameCase{4, "unknown"}, LevelNameCase{5, "expected"},
                                             LevelNameCase{6, "unknown"}, LevelNameCase{-1, "unknown"}));

struct FromNameCase {
  const char *name;
  int level;
};

class LevelFromName : public ::testing::TestWithParam<FromNameCase> {};

TEST_P (LevelFromName, NameGivesNumber)
{
  EXPECT_EQ (nmb_validate_report_level_from_name (GetParam ().name), GetParam ().level);
}

// Names are matched with their case, so "Critical" is not recognised. Unrecognised, empty and null
// names all give 4, and so does "expected", so 5 does not survive a trip to its name and back.
INSTANTIATE_TEST_SUITE_P (Levels, LevelFromName,
                          ::testing::Values (FromNameCase{"critical", 0}, FromNameCase{"warning", 1},
                                             FromNameCase{"issue", 2}, FromNameCase{"ignore", 3},
                                             FromNameCase{"expected", 4}, FromNameCase{"Critical", 4},
                                             FromNameCase{"", 4}, FromNameCase{nullptr, 4}));

// A sample of rows covering three levels, with and without flags, and an area that itself contains
// a hyphen.
TEST_F (IssueRegistry, BuiltinTableHasItsLevelsFlagsAndTexts)
{
  struct Row {
    const char *id;
    NmbValidateReportLevel level;
    unsigned flags;
    const char *summary;
  };
  const Row rows[] = {
      {"buffer::before-segment", NMB_VALIDATE_REPORT_LEVEL_WARNING, 0, "buffer was received before a segment"},
      {"event::seek-invalid_seqnum", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, 0,
       "segments after a seek don't have the same seqnum"},
      {"scenario::execution-error", NMB_VALIDATE_REPORT_LEVEL_CRITICAL,
       NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS | NMB_VALIDATE_ISSUE_FLAGS_NO_BACKTRACE,
       "The execution of an action did not properly happen"},
      {"g-log::issue", NMB_VALIDATE_REPORT_LEVEL_ISSUE,
       NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS | NMB_VALIDATE_ISSUE_FLAGS_FORCE_BACKTRACE, "We got a g_log issue"},
      {"threading::pull-range-from-wrong-thread", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, 0,
       "nmb_pad_pull_range called from wrong thread"},
  };
  for (const auto &row : rows) {
    NmbValidateIssue *issue = nmb_validate_issue_from_id (g_quark_from_string (row.id));
    ASSERT_NE (issue, nullptr) << row.id;
    EXPECT_EQ (issue->default_level, row.level) << row.id;
    EXPECT_EQ (static_cast<unsigned> (issue->flags), row.flags) << row.id;
    EXPECT_STREQ (issue->summary, row.summary) << row.id;
  }
  // An id that is not in the built-in table gives null, even when it is well formed.
  EXPECT_EQ (nmb_validate_issue_from_id (g_quark_from_string ("extrachecks::wrong-number-of-instances")), nullptr);
  EXPECT_EQ (nmb_validate_issue_from_id (g_quark_from_string ("validateflow::mismatch")), nullptr);
}

// Registering an id that is already taken logs a critical message and leaves the table as it was.
// The summary and the level both differ between the two issues, so either would reveal a
// replacement.
TEST_F (IssueRegistry, DuplicateRegistrationKeepsTheFirstIssue)
{
  NmbValidateIssue *dup = nmb_validate_issue_new (g_quark_from_string ("buffer::after-eos"), "other", nullptr,
                                                  NMB_VALIDATE_REPORT_LEVEL_CRITICAL);
  g_test_expect_message ("nmbvalidate", G_LOG_LEVEL_CRITICAL, "*");
  nmb_validate_issue_register (dup);
  g_test_assert_expected_messages ();
  NmbValidateIssue *kept = nmb_validate_issue_from_id (g_quark_from_string ("buffer::after-eos"));
  ASSERT_NE (kept, nullptr);
  EXPECT_NE (kept, dup);
  EXPECT_STREQ (kept->summary, "buffer was received after EOS");
  EXPECT_EQ (kept->default_level, NMB_VALIDATE_REPORT_LEVEL_ISSUE);
  // The refused issue was not taken over by the registry, so the test still has to release it.
  nmb_validate_issue_unref (dup);
}

TEST_F (IssueRegistry, ListingCapitalisesTheSummaryAndNamesTheSeverity)
{
  ::testing::internal::CaptureStdout ();
  nmb_validate_print_issues ();
  std::string out = ::testing::internal::GetCapturedStdout ();
  GQuark q = g_quark_from_string ("buffer::before-segment");
  // The number in the heading is the quark, which is assigned at run time, so the expected text is
  // built from it and not written out.
  std::string block = "\n# `buffer::before-segment` (" + std::to_string (q) +
                      ")\n\nBuffer was received before a segment\n\n"
                      "In push mode, a segment event must be received before a buffer\n\n"
                      "Area: buffer\nName: before-segment\nDefault severity: warning\n\n";
  EXPECT_NE (out.find (block), std::string::npos) << out.substr (0, 600);
  // Every one of the 61 built-in issues is listed once.
  std::size_t headers = 0;
  // Each issue's heading starts with this marker. The search resumes one character after the last
  // match, so no heading is counted twice.
  for (std::size_t at = out.find ("\n# `"); at != std::string::npos; at = out.find ("\n# `", at + 1))
    ++headers;
  EXPECT_EQ (headers, 61u);
}

} // namespace
