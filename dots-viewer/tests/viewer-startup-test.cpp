// The command line, the default folder, the single instance, handing a graph to a running
// instance, opening the browser and the ways the program ends.
#include "viewer-test-support.h"

#include <sys/stat.h>

namespace viewer_test {
namespace {

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string output;
};

TEST (CommandLine, ExitStatuses)
{
  const std::vector<ExitCase> cases = {
      {{"-h"}, 0, "Server port"},    {{"--help"}, 0, "Folder to monitor for new .dot files"},
      {{"-V"}, 0, "0.1.0"},          {{"--version"}, 0, "nmb-dots-viewer"},
      {{"-p", "70000"}, 2, ""},      {{"-p", "port"}, 2, ""},
      {{"--no-such-option"}, 2, ""}, {{"a.dot", "b.dot"}, 2, ""},
  };
  for (const auto &c : cases) {
    TempDir scratch;
    ViewerProcess process (c.args, {}, scratch.path ());
    EXPECT_EQ (process.wait_exit (), c.status) << c.args[0];
    EXPECT_NE (process.log ().find (c.output), std::string::npos) << c.args[0] << "\n" << process.log ();
  }
}

struct FolderCase {
  std::map<std::string, std::string> env; // relative values are under the scratch folder
  std::string expected;                   // relative to the scratch folder
};

TEST (DefaultFolder, FollowsCacheAndHomeVariables)
{
  const std::vector<FolderCase> cases = {
      {{{"XDG_CACHE_HOME", "c"}, {"HOME", "h"}}, "c/nembra-dots"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "h"}}, "h/.cache/nembra-dots"},
  };
  for (const auto &c : cases) {
    TempDir scratch;
    std::map<std::string, std::string> env;
    for (const auto &[k, v] : c.env)
      env[k] = v.empty () ? "" : (scratch.path () / v).native ();
    env["NMB_DOTS_VIEWER_LOG"] = "info";
    const auto port = free_port ();
    ViewerProcess process ({"-a", "127.0.0.1", "-p", std::to_string (port)}, env, scratch.path ());
    const auto expected = scratch.path () / c.expected;
    EXPECT_TRUE (process.wait_for_log ("Watching dot files in \"" + expected.native () + "\"")) << process.log ();
    EXPECT_TRUE (std::filesystem::is_directory (expected));
    ASSERT_TRUE (process.wait_listening (port));
    process.interrupt ();
    EXPECT_EQ (process.wait_exit (), 0) << process.log ();
  }
}

TEST (Shutdown, InterruptEndsWithSuccess)
{
  TempDir scratch;
  const auto port = free_port ();
  ViewerProcess process ({"-a", "127.0.0.1", "-p", std::to_string (port), "-d", (scratch.path () / "d").native ()}, {},
                         scratch.path ());
  ASSERT_TRUE (process.wait_listening (port)) << process.log ();
  {
    // With a client connected too: it is dropped, not waited for.
    WsTestClient client (port, "/ws/");
    process.interrupt ();
    EXPECT_EQ (process.wait_exit (), 0) << process.log ();
  }
}

TEST (LogFilter, VerboseAddsTraceUnlessTheVariableIsSet)
{
  struct Case {
    std::optional<std::string> filter;
    bool trace_expected;
    bool info_expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true},
      {"error", false, false},
      {"not a filter!", true, true}, // does not parse: the default applies
  };
  for (const auto &c : cases) {
    TempDir scratch;
    const auto port = free_port ();
    std::map<std::string, std::string> env;
    if (c.filter)
      env["NMB_DOTS_VIEWER_LOG"] = *c.filter;
    ViewerProcess process (
        {"-v", "-a", "127.0.0.1", "-p", std::to_string (port), "-d", (scratch.path () / "d").native ()}, env,
        scratch.path ());
    ASSERT_TRUE (process.wait_listening (port));
    {
      WsTestClient client (port, "/ws/");
      client.close ();
    }
    // The closing of the span is the last thing logged for a removal at trace level.
    if (c.trace_expected) {
      EXPECT_TRUE (process.wait_for_log ("remove_client{")) << process.log ();
    } else {
      // Nothing at all is logged below error; the interrupt leaves no line either.
    }
    process.interrupt ();
    EXPECT_EQ (process.wait_exit (), 0);
    const std::string log = process.log ();
    EXPECT_EQ (log.find ("Starting server on") != std::string::npos, c.info_expected) << log;
    EXPECT_EQ (log.find ("add_client{") != std::string::npos, c.trace_expected) << log;
  }
}

// A stand-in for the desktop's opener: records its arguments and the descriptors it inherited.
class WithBrowser : public RunningViewer {
protected:
  void SetUp () override
  {
    bin = scratch.path () / "bin";
    std::filesystem::create_directories (bin);
    browser_log = scratch.path () / "browser.log";
    write_file (bin / "xdg-open", "#!/bin/sh\n"
                                  "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\" >> '" +
                                      browser_log.native () +
                                      "'; done\n"
                                      "for f in /proc/$$/fd/*; do printf 'fd:%s\\n' \"$(readlink \"$f\")\" >> '" +
                                      browser_log.native () +
                                      "'; done\n"
                                      "printf 'done\\n' >> '" +
                                      browser_log.native () + "'\n");
    std::filesystem::permissions (bin / "xdg-open", std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::string> browser_env () const { return {{"PATH", bin.native () + ":/usr/bin:/bin"}}; }

  bool browser_done () const { return read_file (browser_log).find ("done") != std::string::npos; }

  std::vector<std::string> browser_args () const
  {
    std::vector<std::string> args;
    std::istringstream in (read_file (browser_log));
    for (std::string line; std::getline (in, line);) {
      if (line.starts_with ("arg:"))
        args.push_back (line.substr (4));
    }
    return args;
  }

  std::filesystem::path bin;
  std::filesystem::path browser_log;
};

TEST_F (WithBrowser, GraphFileIsHandedToTheRunningInstance)
{
  start ();
  auto page = connect ();
  const TempDir elsewhere;
  const auto source = elsewhere.path () / "my graph&x.dot";
  write_file (source, "digraph { handed }");

  std::map<std::string, std::string> env = browser_env ();
  env["NMB_DOTS_VIEWER_LOG"] = "info";
  ViewerProcess second ({"-a", "127.0.0.1", "-p", std::to_string (port), "-d", dots.native (), source.native ()}, env,
                        scratch.path ());
  EXPECT_EQ (second.wait_exit (), 0) << second.log ();
  EXPECT_NE (second.log ().find ("Server already running, trying to open dot file"), std::string::npos);
  EXPECT_EQ (read_file (dots / "my graph&x.dot"), "digraph { handed }");
  ASSERT_TRUE (wait_until ([&] { return browser_done (); })) << second.log ();
  EXPECT_EQ (browser_args (),
             (std::vector<std::string>{"http://127.0.0.1:" + std::to_string (port) + "?pipeline=my%20graph%26x.dot"}));
  // The running instance's page learns of the graph through the rename into place.
  const auto message = parse (page->read_text ());
  EXPECT_EQ (message["name"], "my graph&x.dot");
  EXPECT_EQ (message["content"], "digraph { handed }");
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator (dots))
    ++files;
  EXPECT_EQ (files, 1u);
}

TEST_F (WithBrowser, SecondInstanceWithoutGraphFailsToBind)
{
  start ();
  ViewerProcess second ({"-a", "127.0.0.1", "-p", std::to_string (port), "-d", dots.native ()},
                        {{"NMB_DOTS_VIEWER_LOG", "info"}}, scratch.path ());
  EXPECT_EQ (second.wait_exit (), 1) << second.log ();
  EXPECT_NE (second.log ().find ("Instance nmbdots-127.0.0.1-" + std::to_string (port) + " is single: false"),
             std::string::npos);
  EXPECT_NE (second.log ().find ("Server already running, trying to open dot file"), std::string::npos);
  EXPECT_NE (second.log ().find ("Error: Couldn't bind adresss"), std::string::npos) << second.log ();
}

TEST_F (WithBrowser, HandOverFailsWhenNoBrowserCanBeStarted)
{
  start ();
  const TempDir elsewhere;
  write_file (elsewhere.path () / "g.dot", "digraph { g }");
  ViewerProcess second (
      {"-a", "127.0.0.1", "-p", std::to_string (port), "-d", dots.native (), (elsewhere.path () / "g.dot").native ()},
      {{"PATH", (scratch.path () / "empty-bin").native ()}}, scratch.path ());
  EXPECT_EQ (second.wait_exit (), 1) << second.log ();
  EXPECT_NE (second.log ().find ("Error: "), std::string::npos);
}

TEST_F (WithBrowser, GraphFileAlreadyInPlaceIsLeftIntact)
{
  write_file (dots / "self.dot", "digraph { self }");
  start ();
  ViewerProcess second (
      {"-a", "127.0.0.1", "-p", std::to_string (port), "-d", dots.native (), (dots / "self.dot").native ()},
      browser_env (), scratch.path ());
  EXPECT_EQ (second.wait_exit (), 0) << second.log ();
  EXPECT_EQ (read_file (dots / "self.dot"), "digraph { self }");
}

TEST_F (WithBrowser, OpenFlagOpensThePageAndLastViewerLeavingEndsTheServer)
{
  std::filesystem::create_directories (dots);
  const auto open_port = free_port ();
  port = open_port;
  ViewerProcess process (
      {"-o", "-a", "127.0.0.1", "-p", std::to_string (port), "-d", dots.native ()},
      [&] {
        auto env = browser_env ();
        env["NMB_DOTS_VIEWER_LOG"] = "info";
        return env;
      }(),
      scratch.path ());
  ASSERT_TRUE (process.wait_listening (port)) << process.log ();
  ASSERT_TRUE (wait_until ([&] { return browser_done (); })) << process.log ();
  EXPECT_EQ (browser_args (), (std::vector<std::string>{"http://127.0.0.1:" + std::to_string (port)}));
  // The opener got none of the server's descriptors: no socket, no watch.
  const std::string inherited = read_file (browser_log);
  EXPECT_EQ (inherited.find ("socket:"), std::string::npos) << inherited;
  EXPECT_EQ (inherited.find ("inotify"), std::string::npos) << inherited;

  {
    WsTestClient page (port, "/ws/");
    ASSERT_TRUE (process.wait_for_log ("Viewer Client added")) << process.log ();
    page.close ();
  }
  EXPECT_EQ (process.wait_exit (), 0) << process.log ();
  EXPECT_NE (process.log ().find ("No more clients, exiting"), std::string::npos);
}

TEST_F (WithBrowser, SnapshotClientLeavingWithoutViewersEndsAnOpenServer)
{
  std::filesystem::create_directories (dots);
  port = free_port ();
  ViewerProcess process ({"-o", "-a", "127.0.0.1", "-p", std::to_string (port), "-d", dots.native ()}, browser_env (),
                         scratch.path ());
  ASSERT_TRUE (process.wait_listening (port)) << process.log ();
  {
    WsTestClient snapshot (port, "/snapshot/");
    ASSERT_TRUE (process.wait_for_log ("Snapshot Client added")) << process.log ();
    snapshot.close ();
  }
  EXPECT_EQ (process.wait_exit (), 0) << process.log ();
}

TEST_F (WithBrowser, WithoutOpenFlagTheLastViewerLeavingChangesNothing)
{
  start ();
  {
    auto page = connect ();
    page->close ();
  }
  ASSERT_TRUE (viewer->wait_for_log ("Client removed"));
  auto again = connect ();
  drop_by_rename (dots / "still.dot", "digraph { still }");
  EXPECT_EQ (parse (again->read_text ())["name"], "still.dot");
}

} // namespace
} // namespace viewer_test
