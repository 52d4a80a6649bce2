// What a whole run of the command-line tool reports, on stand-in pipelines whose faults the fault
// injector makes: reports at each reporting detail, expected issues, the print flags, the dot
// dumps a configuration asks for, and secret values kept out of everything the run writes.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/report-server.h"
#include "helpers/test-reporter.h"
#include "helpers/tool-run.h"

namespace {

using test::has;
using test::ToolRun;

class RunReports : public ::testing::Test {
protected:
  void SetUp () override { dir = test::make_temp_dir (); }
  void TearDown () override { test::remove_tree (dir); }

  std::string write (const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    test::write_file (path, content);
    return path;
  }

  std::vector<std::string> files_in (const std::string &folder) const
  {
    std::vector<std::string> names;
    if (GDir *d = g_dir_open (folder.c_str (), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name (d))
        names.emplace_back (name);
      g_dir_close (d);
    }
    return names;
  }

  std::string dir;
};

// A wrong end-of-stream seqnum is seen by every pad downstream of the injector. Folded along the
// pads it is one report detected on all of them; at the most detailed levels every pad files its
// own.
TEST_F (RunReports, EveryPadReportReachesTheRunnerAtTheMostDetailedLevels)
{
  struct Case {
    const char *details;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  const std::vector<Case> cases = {
      {"smart", {"Detected on <f:src, i:sink, i:src, out:sink>"}, {"Detected on <out:sink>"}},
      {"monitor",
       {"Detected on <f:src>", "Detected on <i:sink>", "Detected on <i:src>", "Detected on <out:sink>"},
       {"Detected on <f:src, "}},
      {"all",
       {"Detected on <f:src>", "Detected on <i:sink>", "Detected on <i:src>", "Detected on <out:sink>"},
       {"Detected on <f:src, "}},
  };
  for (const Case &c : cases) {
    ToolRun r = test::run_tool (
        dir,
        {"testvideosrc num-buffers=3 ! faultinjector name=f seqnum-mode=wrong ! identity name=i ! fakesink name=out"},
        {std::string ("NMB_VALIDATE_REPORTING_DETAILS=") + c.details});
    EXPECT_EQ (r.status, 0) << c.details << "\n" << r.out << r.err;
    for (const std::string &line : c.shown)
      EXPECT_HAS (r.out, line) << c.details;
    for (const std::string &line : c.not_shown)
      EXPECT_LACKS (r.out, line) << c.details;
  }
}

// A zero seqnum is a critical report on the injector's pad and its folded copy on the sink's. The
// test file expects it, so neither ends the run under the default fatal settings.
TEST_F (RunReports, ExpectedCriticalIsExpectedWithItsFoldedCopies)
{
  struct Case {
    const char *expected;
    int status;
  };
  for (const Case &c :
       {Case{"", test::kBailOutStatus},
        Case{", expected-issues={ [expected-issue, issue-id=event::invalid-seqnum, sometimes=true] }", 0}}) {
    std::string path = write ("zero.validatetest",
                              std::string ("meta, args=\"testvideosrc num-buffers=3 ! faultinjector seqnum-mode=zero ! "
                                           "fakesink name=out\"") +
                                  c.expected + "\nstop, on-message=eos\n");
    ToolRun r = test::run_tool (dir, {"--set-test-file", path});
    EXPECT_EQ (r.status, c.status) << c.expected << "\n" << r.out << r.err;
    EXPECT_EQ (has (r.err, "Bail out!"), c.status == test::kBailOutStatus) << r.err;
  }
}

// With print_criticals only critical reports print, synthesised ones included.
TEST_F (RunReports, PrintFlagsAlsoFilterTheSynthesis)
{
  struct Case {
    const char *flags;
    bool warning_printed;
  };
  for (const Case &c : {Case{"print_warnings", true}, Case{"print_criticals", false}}) {
    ToolRun r = test::run_tool (dir, {"testvideosrc num-buffers=3 ! faultinjector name=f drop-discont=true ! fakesink"},
                                {std::string ("NMB_VALIDATE=") + c.flags});
    EXPECT_EQ (r.status, 0) << c.flags << "\n" << r.out << r.err;
    EXPECT_EQ (has (r.out, "Buffer didn't have expected DISCONT flag"), c.warning_printed) << c.flags << "\n" << r.out;
    EXPECT_EQ (has (r.out, "Detected on <f:src"), c.warning_printed) << c.flags << "\n" << r.out;
  }
}

// A "core" entry asking for dot dumps of warnings is the runner's: the run starts, and the
// warning's graph is written and named in its report.
TEST_F (RunReports, DotPipelineConfigurationDumpsTheMatchedReports)
{
  std::string dots = dir + "/dots";
  ASSERT_EQ (g_mkdir (dots.c_str (), 0700), 0);
  ToolRun r = test::run_tool (dir, {"testvideosrc num-buffers=3 ! faultinjector name=f drop-discont=true ! fakesink"},
                              {"NMB_VALIDATE_CONFIG=core, action=dot-pipeline, report-level=warning",
                               "NMB_DEBUG_DUMP_DOT_DIR=" + dots, "NMB_VALIDATE_REPORTING_DETAILS=all"});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  bool dumped = false;
  for (const std::string &name : files_in (dots))
    dumped = dumped || (has (name, "-validate-report-warning-on-f:src-buffer::missing-discont") &&
                        g_str_has_suffix (name.c_str (), ".dot"));
  EXPECT_TRUE (dumped) << r.out << r.err;
  EXPECT_HAS (r.out, "-validate-report-warning-on-f:src-buffer::missing-discont.dot");
}

// Secrets given on the command line and by a scenario, at every verbosity, with a report server,
// an output file, the debug log and graph dumps: no value shows anywhere.
TEST_F (RunReports, NoSecretValueLeavesARunAtAnyVerbosity)
{
  const std::vector<std::string> secrets = {"hunter2u", "hunter2p", "hunter2d", "hunter2w", "hunter2s"};
  write ("change.scenario", "description, seek=false, handles-states=false\n"
                            "set-property, playback-time=0.0, target-element-name=s, property-name=user-pw, "
                            "property-value=hunter2s\n"
                            "set-property, playback-time=0.0, target-element-name=s, property-name=label, "
                            "property-value=changed-label\n"
                            "stop, on-message=eos\n");
  const std::string description =
      "testvideosrc num-buffers=10 ! secretfilter name=s user-pw=hunter2u proxy-pw=hunter2p "
      "passwd=\"hunter2d\" password=hunter2w label=plain-label ! fakesink sync=true";
  for (const char *verbosity : {"none", "position", "messages", "props-changes", "new-elements", "all"}) {
    std::string dots = dir + "/dots-" + verbosity;
    ASSERT_EQ (g_mkdir (dots.c_str (), 0700), 0);
    std::string output = dir + "/output-" + verbosity + ".log";
    ReportServerPeer server;
    ToolRun r = test::run_tool (
        dir, {"--verbosity", verbosity, "--set-scenario", dir + "/change.scenario", description},
        {std::string ("NMB_VALIDATE_OVERRIDE=") + NMB_VALIDATE_TOOL_TEST_MODULE + ";" + NMB_VALIDATE_TEST_SECRET_MODULE,
         "NMB_VALIDATE_FILE=stdout;" + output, "NMB_VALIDATE_SERVER=" + server.address (), "NMB_VALIDATE_UUID=run",
         "NMB_DEBUG=*:7", "NMB_DEBUG_NO_COLOR=1", "NMB_DEBUG_DUMP_DOT_DIR=" + dots});
    std::string frames;
    for (const std::string &frame : server.frames ())
      frames += frame + "\n";
    std::string dot_text;
    for (const std::string &name : files_in (dots))
      dot_text += test::read_file (dots + "/" + name);
    const std::string file_text = test::read_file (output);

    EXPECT_EQ (r.status, 0) << verbosity << "\n" << r.out;
    // What shows in place of the secrets, and next to them what is no secret.
    EXPECT_HAS (r.out, "property-value=***") << verbosity;
    EXPECT_HAS (r.out, "property-value=changed-label") << verbosity;
    EXPECT_HAS (r.out, "user-pw=***") << verbosity;
    EXPECT_HAS (frames, "type=\"action\"") << verbosity;
    EXPECT_HAS (file_text, "Executing `set-property`") << verbosity;
    EXPECT_FALSE (dot_text.empty ()) << verbosity;
    if (std::string (verbosity) == "props-changes" || std::string (verbosity) == "all") {
      EXPECT_HAS (r.out, "s: user-pw = ***") << verbosity;
      EXPECT_HAS (r.out, "s: label = changed-label") << verbosity;
    }
    for (const std::string &secret : secrets) {
      EXPECT_LACKS (r.out, secret) << verbosity;
      EXPECT_LACKS (r.err, secret) << verbosity;
      EXPECT_LACKS (file_text, secret) << verbosity;
      EXPECT_LACKS (frames, secret) << verbosity;
      EXPECT_LACKS (dot_text, secret) << verbosity;
    }
  }
}

} // namespace
