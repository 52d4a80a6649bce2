// What the library reads (configuration, overrides, test files, scenarios and their values) seen
// through the command-line tool on stand-in pipelines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/test-reporter.h"
#include "helpers/tool-run.h"

namespace {

constexpr int kBailOutStatus = 238; // -18 as an exit status

// Two decoders, one in a bin and one in a bin inside it: they exist before the tool's monitors do.
constexpr const char *kNestedDecoders =
    "testvideosrc num-buffers=3 ! bin.( codecfaultinjector ! bin.( codecfaultinjector ) ) ! fakesink";

class ConfigTool : public ::testing::Test {
protected:
  void SetUp () override { dir = test::make_temp_dir (); }
  void TearDown () override { test::remove_tree (dir); }

  std::string write (const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    test::write_file (path, content);
    return path;
  }

  // The tool test module gives the "tool-test-*" action types.
  test::ToolRun run (const std::vector<std::string> &args, std::vector<std::string> env = {},
                     const std::string &overrides = "")
  {
    std::string override_list = NMB_VALIDATE_TOOL_TEST_MODULE;
    if (!overrides.empty ())
      override_list += ";" + overrides;
    env.push_back ("NMB_VALIDATE_OVERRIDE=" + override_list);
    return test::run_validate_tool (NMB_VALIDATE_TOOL_PATH, dir, args, env);
  }

  static bool has (const std::string &text, const std::string &piece) { return text.find (piece) != std::string::npos; }

  std::string dir;
};

// Elements already in the pipeline, nested bins included, count like elements added later.
TEST_F (ConfigTool, ExtraCheckCountsTheElementsThatExistBeforeTheMonitors)
{
  struct Case {
    int expected;
    const char *failure; // nullptr: the run passes
  };
  for (const Case &c : {Case{2, nullptr}, Case{3, "3 instances expected in pipeline pipeline0 but 2 where added."},
                        Case{1, "1 instances allows in pipeline pipeline0 but already 2 where added."}}) {
    std::string config = write ("checks.config", "extrachecks, num-instances=" + std::to_string (c.expected) +
                                                     ", pipeline-name=pipeline0, element-klass=Decoder\n");
    test::ToolRun r = run ({kNestedDecoders}, {"NMB_VALIDATE_CONFIG=" + config});
    std::string all = r.out + r.err;
    if (!c.failure) {
      EXPECT_EQ (r.status, 0) << all;
      EXPECT_LACKS (all, "extrachecks::wrong-number-of-instances");
    } else {
      EXPECT_NE (r.status, 0) << c.expected << "\n" << all;
      EXPECT_HAS (all, c.failure);
      EXPECT_HAS (all, "Detected on <num-instances-in-pipeline0>");
    }
    EXPECT_LACKS (all, "<(null)>");
  }
}

// An override may name an issue that initialisation registers after the configuration is read:
// here the extra checks' own issue, lowered so that the failing check no longer fails the run.
TEST_F (ConfigTool, OverridesNameIssuesRegisteredLateInInitialisation)
{
  std::string overrides = write ("lower.override", "change-severity, issue-id=extrachecks::wrong-number-of-instances, "
                                                   "new-severity=warning\n");
  std::string config = write ("checks.config", "extrachecks, num-instances=3, pipeline-name=pipeline0, "
                                               "element-klass=Decoder\n");
  test::ToolRun by_file =
      run ({kNestedDecoders}, {"NMB_VALIDATE=print_issues", "NMB_VALIDATE_CONFIG=" + config}, overrides);
  EXPECT_EQ (by_file.status, 0) << by_file.out << by_file.err;
  EXPECT_HAS (by_file.out, "Changing issue 'extrachecks::wrong-number-of-instances' severity to: 'warning'");
  EXPECT_HAS (by_file.out, "warning : The configured number of possible instances");

  std::string both = write ("both.config", "extrachecks, num-instances=3, pipeline-name=pipeline0, "
                                           "element-klass=Decoder\n"
                                           "change-issue-severity, issue-id=extrachecks::wrong-number-of-instances, "
                                           "new-severity=warning\n");
  test::ToolRun by_config = run ({kNestedDecoders}, {"NMB_VALIDATE=print_issues", "NMB_VALIDATE_CONFIG=" + both});
  EXPECT_EQ (by_config.status, 0) << by_config.out << by_config.err;
  EXPECT_HAS (by_config.out, "warning : The configured number of possible instances");
}

// A clock time no time can have ends the run with the place it was written, instead of a wait that
// never ends.
TEST_F (ConfigTool, NegativeScenarioClockTimeIsALocatedError)
{
  for (const char *duration : {"-2.0", "\"-1:00:00.0\""}) {
    write ("neg.scenario", std::string ("description, seek=false\nwait, duration=") + duration + "\nstop\n");
    test::ToolRun r = run ({"--set-scenario", dir + "/neg.scenario", "testvideosrc ! fakesink sync=true"});
    EXPECT_EQ (r.status, kBailOutStatus) << duration << "\n" << r.out << r.err;
    EXPECT_HAS (r.err, "neg.scenario:2: Invalid ");
  }
}

// A '#' inside a quoted string is text, beside a real comment on the same line.
TEST_F (ConfigTool, HashInQuotedTextReachesTheAction)
{
  // A comment joins the next line unless that one is empty.
  std::string path = write ("notes.validatetest", "meta, args=\"testvideosrc ! fakesink sync=true\" # the pipeline\n\n"
                                                  "tool-test-note, text=\"take #1 of http://h/a.mp4#t=3\" # why\n\n"
                                                  "tool-test-stop\n");
  test::ToolRun r = run ({"--set-test-file", path});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  EXPECT_HAS (r.out, "note: take #1 of http://h/a.mp4#t=3\n");
}

// A test file includes a shared ".scenario" from the scenario folders.
TEST_F (ConfigTool, TestFileIncludesAScenarioFromTheScenarioPath)
{
  g_mkdir_with_parents ((dir + "/shared").c_str (), 0755);
  write ("shared/common.scenario", "tool-test-note, text=included\ntool-test-stop\n");
  std::string path = write ("inc.validatetest", "meta, args=\"testvideosrc ! fakesink sync=true\"\n"
                                                "include, location=common.scenario\n");
  test::ToolRun r = run ({"--set-test-file", path}, {"NMB_VALIDATE_SCENARIOS_PATH=" + dir + "/shared"});
  EXPECT_EQ (r.status, 0) << r.out << r.err;
  EXPECT_HAS (r.out, "note: included\n");
}

// The fatal dump of the variables masks credentials and holds no reader annotations.
TEST_F (ConfigTool, UndefinedVariableDumpMasksSecrets)
{
  std::string config = write ("vars.config", "set-globals, api_token=\"tok-123\", colour=blue\n"
                                             "core, thing=\"$(undefined_thing)\"\n");
  test::ToolRun r = run ({"fakesrc num-buffers=1 ! fakesink"}, {"NMB_VALIDATE_CONFIG=" + config});
  EXPECT_EQ (r.status, kBailOutStatus) << r.out << r.err;
  EXPECT_HAS (r.err, "vars.config:2: Trying to use undefined variable `undefined_thing`");
  EXPECT_HAS (r.err, "colour=(string)blue");
  EXPECT_HAS (r.err, "api_token=(string)\"********\"");
  EXPECT_LACKS (r.err, "tok-123");
  EXPECT_LACKS (r.err, "__filename__");
}

// A descriptor whose segment format or flags are none of their type's values is refused before
// the pipeline starts; the same descriptor with a known format is taken.
TEST_F (ConfigTool, MediaInfoWithUnknownSegmentValuesIsRefused)
{
  struct Case {
    const char *values;
    bool taken;
  };
  for (const Case &c : {Case{"flags=\"0\" format=\"3\"", true}, Case{"flags=\"0\" format=\"77\"", false},
                        Case{"flags=\"-1\" format=\"3\"", false}}) {
    std::string path = write ("clip.media_info", std::string ("<file duration=\"0\" frame-detection=\"0\" uri=\"\">"
                                                              "<streams caps=\"\"><stream id=\"a\" caps=\"x/y\">"
                                                              "<segments><segment next-frame-id=\"0\" ") +
                                                     c.values + "/></segments></stream></streams></file>");
    test::ToolRun r = run ({"--set-media-info", path, "fakesrc num-buffers=1 ! fakesink"});
    EXPECT_EQ (has (r.out, "**-> Starting pipeline**"), c.taken) << c.values << "\n" << r.out << r.err;
    if (!c.taken) {
      EXPECT_EQ (r.status, 1) << c.values;
    }
  }
}

} // namespace
