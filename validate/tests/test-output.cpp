/*
 * Checks the text and the network frames that the validate output functions produce, from message
 * prefixes and report layout to log targets, fatal exits and the report server link. Most printing
 * tests capture standard output around a few calls and compare it with exact text. Tests of log
 * targets and of the server link set environment variables before the init call, since the
 * settings have to be in place by then, and deinit before they unset them. Functions that end the
 * process run in a child through EXPECT_EXIT, which checks the exit code and matches a regular
 * expression against the child's stderr.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nmb/structure.h>
#include <nmb/validate/output.h>
#include <nmb/validate/report.h>
#include <nmb/validate/reporter.h>
#include <nmb/validate/server-link.h>
#include <nmb/validate/base/output-private.h>
#include <nmb/validate/base/server-link-private.h>

#include <string>
#include <thread>
#include <vector>

#include "helpers/report-server.h"
#include "helpers/test-reporter.h"
#include "helpers/validate-fixture.h"

namespace {

const NmbValidateIssueId kWarning = g_quark_from_static_string ("buffer::before-segment");
const NmbValidateIssueId kCritical = g_quark_from_static_string ("event::seek-not-handled");

using Printing = ValidateFixture;

// A null source prints the bare text. A reporter or object source adds an empty line, then its
// name and an arrow, so "named\n" comes out as "\nmy-reporter --> named\n".
TEST_F (Printing, PrefixFollowsTheSource)
{
  ::testing::internal::CaptureStdout ();
  nmb_validate_printf (nullptr, "plain %d\n", 1);
  nmb_validate_printf (reporter ("my-reporter"), "named\n");
  GObject *object = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));
  nmb_validate_printf (object, "anonymous\n");
  std::string out = ::testing::internal::GetCapturedStdout ();
  // An unnamed object is shown by type and address. The address changes from run to run, so the
  // whole text is matched by a regular expression instead of being compared.
  EXPECT_TRUE (g_regex_match_simple ("^plain 1\n\nmy-reporter --> named\n\n<GObject@0x[0-9a-f]+> --> anonymous\n$",
                                     out.c_str (), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
      << out;
  g_object_unref (object);
}

TEST_F (Printing, PositionLineEndsWithCarriageReturn)
{
  ::testing::internal::CaptureStdout ();
  // One second plus 5 ns gives 0:00:01.000000005, and an unset duration prints as a row of nines
  // rather than as an error.
  nmb_validate_print_position (NMB_SECOND + 5, NMB_CLOCK_TIME_NONE, 1.0, g_strdup ("extra"));
  // 3723 seconds are 1 h, 2 min and 3 s. A null extra text still leaves the space before the
  // closing "/>".
  nmb_validate_print_position (3723 * NMB_SECOND, 0, -2.5, nullptr);
  // Both lines end in a carriage return and no newline, so on a terminal the next position
  // overwrites the last one.
  EXPECT_EQ (::testing::internal::GetCapturedStdout (),
             "<position: 0:00:01.000000005 duration: 99:99:99.999999999 speed: 1.000000 extra/>\r"
             "<position: 1:02:03.000000000 duration: 0:00:00.000000000 speed: -2.500000 />\r");
}

TEST_F (Printing, SkipWithoutServerPrintsTheTapLineWithoutNewline)
{
  ::testing::internal::CaptureStdout ();
  nmb_validate_skip_test ("missing %s", "element");
  EXPECT_EQ (::testing::internal::GetCapturedStdout (), "ok 1 # SKIP missing element");
}

// Three reports of one issue merge into a single block. The shadow adds its reporter to the
// "Detected on" line but its own message is not printed, while the repeat adds a second "Details"
// entry.
TEST_F (Printing, ReportLayoutWithShadowsRepeatsAndDescription)
{
  NmbValidateReporter *a = reporter ("fakesink0:sink");
  NmbValidateReporter *b = reporter ("queue0:src");
  NmbValidateIssue *issue = nmb_validate_issue_from_id (kWarning);
  // The message has three lines, to show that continuation lines are indented below the first one
  // instead of starting at the left margin.
  NmbValidateReport *report = nmb_validate_report_new (issue, a, "first line\nsecond line\nthird");
  NmbValidateReport *shadow = nmb_validate_report_new (issue, b, "shadow");
  NmbValidateReport *repeat = nmb_validate_report_new (issue, a, "again");
  nmb_validate_report_set_master_report (shadow, report);
  nmb_validate_report_add_repeated_report (report, repeat);

  ::testing::internal::CaptureStdout ();
  nmb_validate_report_printf (report);
  std::string out = ::testing::internal::GetCapturedStdout ();
  EXPECT_EQ (out, "   warning : buffer was received before a segment\n"
                  "             Detected on <fakesink0:sink, queue0:src>\n"
                  "             Details : first line\n"
                  "                     second line\n"
                  "                     third\n"
                  "             Details : again\n"
                  "             Description : in push mode, a segment event must be received before a buffer\n"
                  "\n");
  // The test still holds its own reference to each report after linking them, so it has to drop
  // all three.
  nmb_validate_report_unref (repeat);
  nmb_validate_report_unref (shadow);
  nmb_validate_report_unref (report);
}

// A null url or dir means that the variable is not set for the case; line is the text that must
// appear in the printed report.
struct DotCase {
  const char *url;
  const char *dir;
  const char *line;
};

class DotfileLine : public ValidateFixture, public ::testing::WithParamInterface<DotCase> {};

TEST_P (DotfileLine, NamesTheDotFileOrSaysWhyNone)
{
  const DotCase &c = GetParam ();
  if (c.url)
    g_setenv ("NMB_VALIDATE_DEBUG_DUMP_DOT_URL", c.url, TRUE);
  if (c.dir)
    g_setenv ("NMB_DEBUG_DUMP_DOT_DIR", c.dir, TRUE);
  NmbValidateReport *report = nmb_validate_report_new (nmb_validate_issue_from_id (kCritical), reporter ("r"), nullptr);
  // The name is set by hand because no pipeline is dumped here. It carries no extension; the
  // expected lines show that printing adds ".dot".
  report->dotfile_name = g_strdup ("0:00:01.000000000-validate-report-critical-on-r-x");
  ::testing::internal::CaptureStdout ();
  nmb_validate_report_printf (report);
  std::string out = ::testing::internal::GetCapturedStdout ();
  EXPECT_NE (out.find (c.line), std::string::npos) << out;
  // Without a message there is no details line.
  EXPECT_EQ (out.find ("Details :"), std::string::npos) << out;
  nmb_validate_report_unref (report);
  // The environment is shared by the whole process. The last case expects neither variable to be
  // set, so values left by an earlier case would change its result.
  g_unsetenv ("NMB_VALIDATE_DEBUG_DUMP_DOT_URL");
  g_unsetenv ("NMB_DEBUG_DUMP_DOT_DIR");
}

// The first case sets both variables to show that the URL wins over the directory. The second
// falls back to the directory, and the third prints the reason why there is no file.
INSTANTIATE_TEST_SUITE_P (
    Variables, DotfileLine,
    ::testing::Values (
        DotCase{"http://ci/dots", "/tmp/dots",
                "             dotfile : http://ci/dots/0:00:01.000000000-validate-report-critical-on-r-x.dot\n"},
        DotCase{nullptr, "/tmp/dots",
                "             dotfile : /tmp/dots/0:00:01.000000000-validate-report-critical-on-r-x.dot\n"},
        DotCase{nullptr, nullptr,
                "             dotfile : no dotfile produced as NMB_DEBUG_DUMP_DOT_DIR is not set.\n"}));

// The three booleans say whether a report of that level is printed under the given flags.
struct FilterCase {
  const char *flags;
  bool critical, warning, issue;
};

// Hands the flags of the case to the fixture as NMB_VALIDATE, so the test body does not touch the
// environment.
class PrintFilter : public ValidateFixture, public ::testing::WithParamInterface<FilterCase> {
  std::map<std::string, std::string> environment () override { return {{"NMB_VALIDATE", GetParam ().flags}}; }
};

TEST_P (PrintFilter, FollowsThePrintFlags)
{
  const FilterCase &c = GetParam ();
  NmbValidateReporter *r = reporter ("r");
  auto check = [&] (const char *id, NmbValidateReportLevel level, bool expected) {
    NmbValidateReport *report = nmb_validate_report_new (nmb_validate_issue_from_id (g_quark_from_string (id)), r, "m");
    // The level is overwritten after creation, so the result depends on the level under test and
    // not on the default level of the issue.
    report->level = level;
    EXPECT_EQ (static_cast<bool> (nmb_validate_report_should_print (report)), expected) << c.flags << " " << id;
    nmb_validate_report_unref (report);
  };
  check ("event::seek-not-handled", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, c.critical);
  check ("buffer::before-segment", NMB_VALIDATE_REPORT_LEVEL_WARNING, c.warning);
  check ("buffer::after-eos", NMB_VALIDATE_REPORT_LEVEL_ISSUE, c.issue);
  // Reports of the expected level follow another rule: they are printed only when no print flag is
  // given. Of the cases below that holds for "fatal_issues" alone, which still prints the three
  // other levels.
  const bool any_print_flag = std::string (c.flags).find ("print") != std::string::npos;
  check ("buffer::after-eos", NMB_VALIDATE_REPORT_LEVEL_EXPECTED, !any_print_flag);
}

// A flag covers its own level and the more severe ones: print_warnings lets critical and warning
// through but not issue. When flags are combined the widest one decides, as the last case shows.
INSTANTIATE_TEST_SUITE_P (Flags, PrintFilter,
                          ::testing::Values (FilterCase{"print_issues", true, true, true},
                                             FilterCase{"print_warnings", true, true, false},
                                             FilterCase{"print_criticals", true, false, false},
                                             FilterCase{"fatal_issues", true, true, true},
                                             FilterCase{"print_criticals,print_issues", true, true, true}));

// The value is a list separated by semicolons, and a text goes in full to every target in it.
TEST (Outputs, StdoutAndStderrEachGetEveryText)
{
  g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
  g_setenv ("NMB_VALIDATE_FILE", "stdout;stderr", TRUE);
  nmb_validate_report_init ();
  ::testing::internal::CaptureStdout ();
  ::testing::internal::CaptureStderr ();
  nmb_validate_printf (nullptr, "twice\n");
  std::string err = ::testing::internal::GetCapturedStderr ();
  std::string out = ::testing::internal::GetCapturedStdout ();
  nmb::validate::report_deinit ();
  g_unsetenv ("NMB_VALIDATE_FILE");
  EXPECT_EQ (out, "twice\n");
  EXPECT_EQ (err, "twice\n");
}

TEST (Outputs, EmptyValueMeansStandardOutput)
{
  // An empty value is set on purpose, which differs from an unset variable; it must still lead to
  // one copy on standard output.
  g_setenv ("NMB_VALIDATE_FILE", "", TRUE);
  nmb_validate_report_init ();
  ::testing::internal::CaptureStdout ();
  nmb_validate_printf (nullptr, "once\n");
  std::string out = ::testing::internal::GetCapturedStdout ();
  nmb::validate::report_deinit ();
  g_unsetenv ("NMB_VALIDATE_FILE");
  EXPECT_EQ (out, "once\n");
}

TEST (Outputs, FilesAreTruncatedAndUnopenableOnesFallBackToStderr)
{
  std::string dir = test::make_temp_dir ();
  std::string file = dir + "/log.txt";
  test::write_file (file, "old content that must go\n");
  // The directory "missing" is never created, so opening this path for writing fails.
  std::string bad = dir + "/missing/log.txt";
  g_setenv ("NMB_VALIDATE_FILE", (file + ";" + bad).c_str (), TRUE);
  ::testing::internal::CaptureStderr ();
  // Capturing starts before init because the failure to open a log file is reported while the
  // targets are being set up, not at the first print.
  nmb_validate_report_init ();
  nmb_validate_printf (nullptr, "new\n");
  std::string err = ::testing::internal::GetCapturedStderr ();
  nmb::validate::report_deinit ();
  g_unsetenv ("NMB_VALIDATE_FILE");
  // The file is read after deinit, when the text must have reached the disk. Only "new" is left,
  // so the file was truncated and not appended to.
  EXPECT_EQ (test::read_file (file), "new\n");
  EXPECT_NE (err.find ("Could not open log file '" + bad + "' for writing: "), std::string::npos) << err;
  // The target that could not be opened is replaced by stderr, so the text is printed there as
  // well as in the good file.
  EXPECT_NE (err.find ("new\n"), std::string::npos) << err;
  test::remove_tree (dir);
}

// An exit status keeps only the low eight bits, so -18 arrives as 256 - 18 = 238.
TEST (Abort, BailsOutWithMinusEighteen)
{
  EXPECT_EXIT (nmb_validate_abort ("gave up after %d tries", 3), ::testing::ExitedWithCode (238),
               "^Bail out! gave up after 3 tries\n$");
}

// If the abort ended just the worker thread or waited for the main one, join would return and
// _exit (0) would give the wrong code.
TEST (Abort, FromAnotherThreadEndsTheProcessAtOnce)
{
  EXPECT_EXIT (
      {
        std::thread worker ([] { nmb_validate_abort ("from a worker"); });
        worker.join ();
        _exit (0);
      },
      ::testing::ExitedWithCode (238), "Bail out! from a worker\n");
}

// The file name and line number become the location, and the debug text follows the message on its
// own line. The "%p\aA" format prints the structure as text instead of an address, without the
// three annotation fields.
TEST (ErrorStructure, LocatesTheStructureAndDropsItsAnnotations)
{
  EXPECT_EXIT (
      {
        NmbStructure *s =
            nmb_structure_new_from_string ("seek, start=1.0, __filename__=/tmp/a.scenario, __lineno__=12, "
                                           "__debug__=\"    12 | seek, start=1.0\"");
        nmb_validate_error_structure (s, "Bad action %p\aA", s);
      },
      ::testing::ExitedWithCode (238),
      "^Bail out! ERROR: /tmp/a.scenario:12: Bad action seek, start=\\(double\\)1\\.0\n    12 \\| seek, "
      "start=1.0\n\n$");
}

// Without annotations the location is "Unknown:-1", and the empty debug text leaves one more
// newline, hence three at the end instead of two.
TEST (ErrorStructure, WithoutStructureTheLocationIsUnknown)
{
  EXPECT_EXIT (nmb_validate_error_structure (nullptr, "nothing to point at"), ::testing::ExitedWithCode (238),
               "^Bail out! ERROR: Unknown:-1: nothing to point at\n\n\n$");
}

// Builds a JSON object whose compact text is exactly text_length bytes long and hands the root
// node to the caller. The length must be at least 10, because the subtraction is unsigned and
// would wrap around; 300 gives 290 letters of padding.
JsonNode *padded_object (std::size_t text_length)
{
  // {"pad":"..."} is 10 bytes around the padding.
  JsonBuilder *builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "pad");
  json_builder_add_string_value (builder, std::string (text_length - 10, 'a').c_str ());
  json_builder_end_object (builder);
  JsonNode *root = json_builder_get_root (builder);
  g_object_unref (builder);
  return root;
}

// Runs a whole session against a local peer: init connects and sends the greeting, then a report,
// a position, a skip and a padded object follow, which makes five frames in that order.
TEST (ReportServerLink, SendsGreetingReportsPositionsAndSkips)
{
  ReportServerPeer server;
  ASSERT_GT (server.port (), 0);
  g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
  g_setenv ("NMB_VALIDATE_SERVER", ("tcp://127.0.0.1:" + std::to_string (server.port ())).c_str (), TRUE);
  g_setenv ("NMB_VALIDATE_UUID", "run-42", TRUE);
  nmb_validate_init ();
  ASSERT_TRUE (nmb::validate::has_server_link ());
  NmbValidateRunner *runner = nmb_validate_runner_new ();
  TestReporter *r = test_reporter_new ("fakesink0", runner);
  ::testing::internal::CaptureStdout ();
  nmb_validate_report (NMB_VALIDATE_REPORTER (r), kWarning, "late \"buffer\"");
  nmb_validate_print_position (2 * NMB_SECOND, NMB_CLOCK_TIME_NONE, 1.5, nullptr);
  nmb_validate_skip_test ("no %s", "decoder");
  ::testing::internal::GetCapturedStdout ();
  nmb_validate_send (padded_object (300));
  g_object_unref (r);
  g_object_unref (runner);
  nmb_validate_deinit ();
  g_unsetenv ("NMB_VALIDATE_SERVER");
  g_unsetenv ("NMB_VALIDATE_UUID");

  // The frames are read after deinit, once nothing more can be sent.
  std::vector<std::string> frames = server.lines ();
  ASSERT_EQ (frames.size (), 5u);
  // Cuts the length prefix off at the first colon, so the expected texts need no byte counts.
  // Later colons, as in "buffer::before-segment", stay.
  auto members = [] (const std::string &frame) { return frame.substr (frame.find (':') + 1); };
  EXPECT_EQ (members (frames[0]), "uuid=\"run-42\"|started=true");
  EXPECT_EQ (members (frames[1]), "type=\"report\"|issue-id=\"buffer::before-segment\"|summary=\"buffer was received "
                                  "before a segment\"|level=\"warning\"|detected-on=\"fakesink0\"|details=\"late "
                                  "\\\"buffer\\\"\"");
  // Times travel as plain nanoseconds, so 2 seconds become 2000000000, and an unset duration is
  // sent as -1.
  EXPECT_EQ (members (frames[2]), "type=\"position\"|position=2000000000|duration=-1|speed=1.5");
  EXPECT_EQ (members (frames[3]), "type=\"skip-test\"|details=\"no decoder\"");
  // The prefix is the length of the JSON text in decimal digits, which is why the object was built
  // to exactly 300 bytes.
  EXPECT_EQ (frames[4].substr (0, 4), "300:");
}

TEST (ReportServerLink, FramesFromManyThreadsNeverInterleave)
{
  ReportServerPeer server;
  ASSERT_GT (server.port (), 0);
  g_setenv ("NMB_VALIDATE_SERVER", ("tcp://127.0.0.1:" + std::to_string (server.port ())).c_str (), TRUE);
  g_setenv ("NMB_VALIDATE_UUID", "threads", TRUE);
  nmb_validate_report_init ();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back ([] {
      for (int i = 0; i < 100; ++i)
        nmb_validate_send (padded_object (4000 + i));
    });
  for (auto &t : threads)
    t.join ();
  // The threads are joined first, so no send can still be running when the link is taken down.
  nmb::validate::report_deinit ();
  g_unsetenv ("NMB_VALIDATE_SERVER");
  g_unsetenv ("NMB_VALIDATE_UUID");

  std::vector<std::string> frames = server.frames ();
  // Four threads send 100 objects each, and the greeting comes on top: 4 * 100 + 1 = 401.
  ASSERT_EQ (frames.size (), 401u);
  for (const auto &f : frames)
    EXPECT_NE (f.substr (0, 3), "BAD") << f;
}

struct BadServerCase {
  const char *server;
  const char *uuid;
};

class NoServerLink : public ::testing::TestWithParam<BadServerCase> {};

// A server value that cannot be used must not stop the run: init returns, no link exists, and
// sending stays harmless for the caller.
TEST_P (NoServerLink, RunGoesOnWithoutALink)
{
  g_setenv ("NMB_VALIDATE_SERVER", GetParam ().server, TRUE);
  // A null uuid has to remove the variable explicitly, since a value inherited from the
  // environment would defeat the case without one.
  if (GetParam ().uuid)
    g_setenv ("NMB_VALIDATE_UUID", GetParam ().uuid, TRUE);
  else
    g_unsetenv ("NMB_VALIDATE_UUID");
  nmb_validate_report_init ();
  EXPECT_FALSE (nmb::validate::has_server_link ());
  nmb_validate_send (padded_object (20)); // a no-op without a link
  nmb::validate::report_deinit ();
  g_unsetenv ("NMB_VALIDATE_SERVER");
  g_unsetenv ("NMB_VALIDATE_UUID");
}

INSTANTIATE_TEST_SUITE_P (Values, NoServerLink,
                          ::testing::Values (BadServerCase{"http://127.0.0.1:1", "u"}, BadServerCase{"not a uri", "u"},
                                             BadServerCase{"tcp://127.0.0.1:1", nullptr},
                                             // Nothing listens on port 1: connecting fails at once.
                                             BadServerCase{"tcp://127.0.0.1:1", "u"}));

} // namespace
