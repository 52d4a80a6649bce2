// The command-line tools, run as the user runs them: exit status and what they print.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

namespace {

// Test names from the case's text: letters and digits only.
std::string case_name (const std::vector<std::string> &args, size_t index)
{
  // The index keeps names unique when two argument lists differ only in punctuation. {"fakesrc !"}
  // at index 0 gives "c0_fakesrc__", as the space and the "!" both become "_"; an empty list at
  // index 5 gives just "c5_".
  std::string name = "c" + std::to_string (index) + "_";
  for (const auto &arg : args)
    for (char c : arg)
      name += g_ascii_isalnum (c) ? c : '_';
  return name;
}

// status stays -1 if the program could not be started, a value that no test expects.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the program to its end and collects both output streams. args is taken by value, so the
// argument vector can point into its strings while the child runs.
ToolRun run (const char *program, std::vector<std::string> args)
{
  std::vector<gchar *> argv{const_cast<gchar *> (program)};
  for (auto &a : args)
    argv.push_back (a.data ());
  // g_spawn_sync finds the end of the arguments by this null.
  argv.push_back (nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  ToolRun r;
  // This is a copy of the environment, so the variable is removed for the child only.
  // g_environ_unsetenv may hand back another array, hence the assignment.
  gchar **envp = g_get_environ ();
  envp = g_environ_unsetenv (envp, "NMB_DEBUG_DUMP_DOT_DIR");
  // G_SPAWN_DEFAULT does not search PATH, so program has to be a path to the file. If this fails,
  // out and err are still null, which g_free accepts.
  if (!g_spawn_sync (nullptr, argv.data (), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status,
                     &error)) {
    ADD_FAILURE () << "could not run " << program << ": " << error->message;
    g_error_free (error);
  } else {
    // wait_status is the raw wait result and has to be decoded. Death by a signal becomes 128 plus
    // its number, as in a shell: signal 11 gives 139, which cannot pass for the expected 0 or 1.
    r.status = WIFEXITED (wait_status) ? WEXITSTATUS (wait_status) : 128 + WTERMSIG (wait_status);
    r.out = out;
    r.err = err;
  }
  g_strfreev (envp);
  g_free (out);
  g_free (err);
  return r;
}

ToolRun launch (std::vector<std::string> args)
{
  return run (NMB_LAUNCH_PATH, std::move (args));
}

ToolRun inspect (std::vector<std::string> args)
{
  return run (NMB_INSPECT_PATH, std::move (args));
}

bool has (const std::string &text, const std::string &needle)
{
  return text.find (needle) != std::string::npos;
}

TEST (Launch, PipelineToEosExitsZero)
{
  ToolRun r = launch ({"fakesrc num-buffers=5 ! identity ! fakesink"});
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_TRUE (has (r.out, "Got EOS from element \"pipeline0\".")) << r.out;
}

TEST (Launch, ArgumentVectorFormRunsToo)
{
  // Each word is an argument of its own here, whereas the other tests pass the whole line as one.
  // No shell is involved, so "!" needs no quoting.
  ToolRun r = launch ({"-q", "fakesrc", "num-buffers=3", "!", "fakesink"});
  EXPECT_EQ (r.status, 0) << r.err;
  // With -q even the EOS line seen in the test above must be missing.
  EXPECT_TRUE (r.out.empty ()) << r.out;
}

TEST (Launch, FakesinkDumpPrintsEachBufferInHex)
{
  ToolRun r = launch ({"-q", "fakesrc num-buffers=2 sizemax=18 ! fakesink dump=true"});
  EXPECT_EQ (r.status, 0) << r.err;
  // Two buffers of 18 zero bytes: a full line of 16 and a line of 2, each.
  const std::string full = "00000000 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n";
  // Only the start of the second line is compared; its offset, hexadecimal 10, is the 16 bytes
  // already printed.
  const std::string rest = "00000010 00 00";
  size_t first = r.out.find (full);
  // Must stop here on npos: first + 1 would wrap round to 0 and the next search would begin at the
  // start again.
  ASSERT_NE (first, std::string::npos) << r.out;
  EXPECT_NE (r.out.find (full, first + 1), std::string::npos) << r.out;
  EXPECT_NE (r.out.find (rest), std::string::npos) << r.out;
}

// expected_stderr is looked up as a part of the error output, so text around it may change freely.
struct FailingCase {
  std::vector<std::string> args;
  std::string expected_stderr;
};

class LaunchFails : public ::testing::TestWithParam<FailingCase> {};

TEST_P (LaunchFails, WithExitOneAndAClearMessage)
{
  ToolRun r = launch (GetParam ().args);
  EXPECT_EQ (r.status, 1);
  EXPECT_TRUE (has (r.err, GetParam ().expected_stderr)) << r.err;
}

// The first three fail while the line is parsed, the next two once the elements are at work, and
// the last has no line to parse. They all have to end with status 1.
INSTANTIATE_TEST_SUITE_P (
    Tools, LaunchFails,
    ::testing::Values (FailingCase{{"fakesrc !"}, "ERROR: pipeline could not be constructed: syntax error"},
                       FailingCase{{"fakesrc ! nosuchelement ! fakesink"},
                                   "ERROR: erroneous pipeline: no element \"nosuchelement\""},
                       FailingCase{{"fakesrc bogus=1 ! fakesink"},
                                   "ERROR: erroneous pipeline: no property \"bogus\" in element \"fakesrc0\""},
                       FailingCase{{"fakesrc num-buffers=10 ! identity error-after=3 ! fakesink"},
                                   "ERROR: from element /pipeline0/identity0: Failed after iterations as requested."},
                       FailingCase{{"filesrc location=/nonexistent/file ! fakesink"},
                                   "Could not open file \"/nonexistent/file\" for reading."},
                       FailingCase{{}, "Usage:"}),
    [] (const auto &info) { return case_name (info.param.args, info.index); });

TEST (Launch, FlowErrorCarriesDetails)
{
  // The source is told NOT_NEGOTIATED by the element after it and stops with a flow error.
  ToolRun r = launch ({"testvideosrc num-buffers=2 ! faultinjector flow-return=-4 ! fakesink"});
  EXPECT_EQ (r.status, 1);
  EXPECT_TRUE (has (r.err, "Internal data stream error.")) << r.err;
  // The error text alone is not enough: the field name and the flow's name from the error's
  // details must be printed as well.
  EXPECT_TRUE (has (r.err, "flow-return")) << r.err;
  EXPECT_TRUE (has (r.err, "not-negotiated")) << r.err;
}

TEST (Launch, IncompatibleCapsAreALinkError)
{
  // A video source cannot meet audio caps, and this must show while the line is being built,
  // before anything plays.
  ToolRun r = launch ({"testvideosrc num-buffers=2 ! audio/x-raw ! fakesink"});
  EXPECT_EQ (r.status, 1);
  EXPECT_TRUE (has (r.err, "ERROR: erroneous pipeline: could not link")) << r.err;
}

TEST (Inspect, ListsPluginsAndFactories)
{
  ToolRun r = inspect ({});
  EXPECT_EQ (r.status, 0) << r.err;
  // Only the label of the total is checked, so added elements do not break the test.
  for (const char *line : {"coreelements:  fakesrc: Fake Source", "coreelements:  queue: Queue",
                           "coreelements:  testvideosrc: Video test source", "Total count: "})
    EXPECT_TRUE (has (r.out, line)) << line;
}

TEST (Inspect, DescribesAFactoryWithRankPadsAndPropertyDefaults)
{
  ToolRun r = inspect ({"identity"});
  EXPECT_EQ (r.status, 0) << r.err;
  // The column spacing belongs to the expected text. 2147483647 is the largest gint, and -1 is
  // both the lower bound and the default.
  for (const char *text :
       {"Rank                    0 (none)", "klass                   Generic", "SINK template: 'sink'",
        "SRC template: 'src'", "error-after", "Range: -1 - 2147483647 Default: -1", "controllable",
        "Name                    coreelements"})
    EXPECT_TRUE (has (r.out, text)) << text << "\n" << r.out;
}

TEST (Inspect, DescribesAPluginAndItsFeatures)
{
  // The same argument also takes a plug-in's name; the answer then lists its features.
  ToolRun r = inspect ({"coreelements"});
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_TRUE (has (r.out, "  tee: Tee pipe fitting")) << r.out;
  EXPECT_TRUE (has (r.out, "Standard elements of the Nembra stand-in")) << r.out;
}

TEST (Inspect, UnknownNameExitsOne)
{
  ToolRun r = inspect ({"nosuchthing"});
  EXPECT_EQ (r.status, 1);
  EXPECT_TRUE (has (r.err, "No such element or plugin 'nosuchthing'")) << r.err;
}

} // namespace
