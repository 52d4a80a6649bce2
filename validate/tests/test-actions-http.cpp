/*
 * Runs the HTTP request and HTTP server start executors against real child processes and a local
 * test server, mostly by calling an executor directly on an action parsed from text, and in two
 * tests through a whole scenario driven by the main loop. Server programs are written to the test
 * folder and named through an environment variable, which therefore has to be set before the
 * action runs. A successful start leaves its port in the scenario's variables and its process in
 * the scenario's server list, and the tests read both directly. Failures are read back as the
 * scenario's reports. Teardown stops the servers and then checks that no child process is left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <nmb/validate/scenario/actions/builtin-actions-private.h>
#include <nmb/validate/scenario/http-client.h>
#include <nmb/validate/report.h>

#include "helpers/child-processes.h"
#include "helpers/http-test-server.h"
#include "helpers/scenario-fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server program in the spirit of the one the launcher names: it serves its working folder on
// the port given as its argument (0: any free one) and tells the port on its first line.
constexpr const char kPythonServer[] = "#!/usr/bin/env python3\n"
                                       "import http.server, sys\n"
                                       "class Handler(http.server.SimpleHTTPRequestHandler):\n"
                                       "    def log_message(self, *args):\n"
                                       "        pass\n"
                                       "server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Handler)\n"
                                       "print('PORT: %d' % server.server_address[1], flush=True)\n"
                                       "server.serve_forever()\n";

class HttpActions : public ScenarioFixture {
protected:
  void SetUp () override
  {
    ScenarioFixture::SetUp ();
    // A value inherited from the environment or left by an earlier test would otherwise decide
    // which program a start runs.
    g_unsetenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH");
    // Types of their own, so these tests do not depend on the built-in table.
    nmb_validate_register_action_type ("test-http-request", "test", nmb::validate::execute_http_request, nullptr,
                                       "HTTP request under test", NMB_VALIDATE_ACTION_TYPE_NONE);
    nmb_validate_register_action_type ("test-start-http-server", "test", nmb::validate::execute_start_http_server,
                                       nullptr, "HTTP server start under test", NMB_VALIDATE_ACTION_TYPE_NONE);
  }

  // The order matters: servers are stopped while their scenarios are still listed, and children
  // are counted last, so a child found here is one that stopping its scenario did not end.
  void TearDown () override
  {
    for (NmbValidateScenario *s : scenarios)
      nmb_validate_scenario_stop_http_servers (s);
    g_unsetenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH");
    ScenarioFixture::TearDown ();
    EXPECT_EQ (test::children_left (), std::vector<int>{}) << "a server outlived its test";
  }

  std::string program (const std::string &name, const std::string &text)
  {
    std::string path = write (name, text);
    // The launcher file is run as a program through its "#!" line, so it needs the executable
    // bits. A test that wants the spawn to fail calls write() alone and leaves them out.
    chmod (path.c_str (), 0755);
    return path;
  }

  // A scenario that only holds the actions the test builds itself.
  NmbValidateScenario *idle_scenario () { return from_text ("meta, handles-states=true\n"); }

  // Runs one action outside the scenario's queue: the structure's name selects the registered
  // type, and @function is then called directly and its result handed back. The main loop is not
  // run here, so whatever the executor needs it has to wait for by itself.
  static NmbValidateActionReturn execute (NmbValidateScenario *s, const std::string &text,
                                          NmbValidateActionReturn (*function) (NmbValidateScenario *,
                                                                               NmbValidateAction *))
  {
    NmbStructure *structure = nmb_structure_new_from_string (text.c_str ());
    EXPECT_NE (structure, nullptr) << text;
    // The ASSERT macros cannot be used in a function that returns a value, so a text that does not
    // parse is recorded above as a failure and left here.
    if (!structure)
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
    NmbValidateActionType *type = nmb_validate_get_action_type (nmb_structure_get_name (structure));
    NmbValidateAction *action = nmb_validate_action_new (s, type, structure, FALSE);
    nmb_structure_free (structure);
    NmbValidateActionReturn result = function (s, action);
    nmb_validate_action_unref (action);
    // The lookup handed over a reference to the type. It is given back only after the action made
    // with that type has been released.
    if (type)
      nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (type));
    return result;
  }

  // Gives the report texts of @s in the order the reporter lists them. Each report must also be an
  // execution error, so a test that compares only texts still fails when another kind of issue
  // turns up.
  static std::vector<std::string> report_messages (NmbValidateScenario *s)
  {
    std::vector<std::string> out;
    GList *reports = nmb_validate_reporter_get_reports (NMB_VALIDATE_REPORTER (s));
    for (GList *l = reports; l; l = l->next) {
      auto *report = static_cast<NmbValidateReport *> (l->data);
      EXPECT_EQ (report->issue->issue_id, NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"));
      gchar *message = nmb_validate_report_get_message (report);
      out.emplace_back (message ? message : "");
      g_free (message);
    }
    // The list and a reference to each report in it belong to the caller, and one call gives back
    // both.
    g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
    return out;
  }

  // Runs the default main context until @done holds or @seconds have passed. The condition is
  // looked at only between iterations, so it may be something no source announces, such as a file
  // appearing.
  static bool run_until (const std::function<bool ()> &done, guint seconds = 20)
  {
    bool expired = false;
    // The iteration below blocks until some source is ready. This timeout is such a source, so a
    // condition that never comes true ends the loop instead of hanging the test.
    guint guard = g_timeout_add_seconds (
        seconds,
        [] (gpointer flag) -> gboolean {
          *static_cast<bool *> (flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done () && !expired)
      g_main_context_iteration (nullptr, TRUE);
    // A guard that fired has already removed itself and its id is no longer valid. One that has
    // not fired must go now, because it points to a local variable of this call.
    if (!expired)
      g_source_remove (guard);
    // The condition is asked once more, so one that came true just as the guard ran out still
    // counts as met.
    return done ();
  }

  // Gives -1 both for a variable that is not set and for one that is not an integer. No port has
  // that value, so a comparison with an expected port fails in either case.
  static int port_variable (NmbValidateScenario *s, const char *name)
  {
    int port = -1;
    if (!nmb_structure_get_int (s->priv->vars, name, &port))
      return -1;
    return port;
  }
};

// Both actions run from the scenario's own queue. The second one can only reach the server if the
// first has read the port line and stored http_server_port before $(http_server_port) is filled
// in, so the test covers the hand-over between them as well as the two executors.
TEST_F (HttpActions, StartedServerServesItsFolderToARequestOnTheStoredPort)
{
  g_setenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH", program ("server.py", kPythonServer).c_str (), TRUE);
  const std::string site = dir + "/site";
  // The file has two lines while the scenario expects only the text of the first, so a match must
  // not depend on the rest of the body.
  write ("site/hello.txt", "hello from the folder\r\nsecond line\r\n");

  NmbValidateScenario *s =
      from_text ("meta, handles-states=true\n"
                 "test-start-http-server, working-directory=\"" +
                 site +
                 "\"\n"
                 "test-http-request, uri=\"http://127.0.0.1:$(http_server_port)/hello.txt\", method=GET, "
                 "expected-response=\"hello from the folder\"\n");
  ASSERT_NE (s, nullptr);
  bool done = false;
  // The plus sign turns the lambda into a plain function pointer, which the G_CALLBACK cast needs.
  // That works only for a lambda without captures, so the flag travels as user data.
  g_signal_connect (s, "done",
                    G_CALLBACK (+[] (NmbValidateScenario *, gpointer flag) { *static_cast<bool *> (flag) = true; }),
                    &done);
  ::testing::internal::CaptureStdout ();
  EXPECT_TRUE (run_until ([&] { return done; }));
  ::testing::internal::GetCapturedStdout ();

  EXPECT_EQ (report_messages (s), std::vector<std::string>{});
  EXPECT_GT (port_variable (s, "http_server_port"), 0);
  ASSERT_NE (s->priv->http_servers, nullptr);
  ASSERT_EQ (s->priv->http_servers->len, 1u);

  // The test holds its own reference, because the list may drop its entries when the servers are
  // stopped and the process is questioned after that.
  auto *process = G_SUBPROCESS (g_object_ref (g_ptr_array_index (s->priv->http_servers, 0)));
  nmb_validate_scenario_stop_http_servers (s);
  // GLib answers this only for a process that has already been waited for, so stopping must
  // collect the child and not just send it a signal.
  EXPECT_TRUE (g_subprocess_get_if_signaled (process)) << "stopping ends the server";
  g_object_unref (process);
}

// The first start finds no count file, takes 0, raises it to 1 and prints 8000 + 1 = 8001; the
// next two print 8002 and 8003. The variables show which start filled which name: the first has no
// suffix, and the later ones end in _1 and _2. The script ends in exec, so the sleep takes over
// the shell's process and a signal to the server reaches it directly.
TEST_F (HttpActions, EachServerOfAScenarioGetsItsOwnPortVariable)
{
  // Each start of this server tells the next port of a count kept in its folder.
  g_setenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH",
            program ("server.sh", "#!/bin/sh\nn=$(cat count 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > count\n"
                                  "printf 'PORT: %d\\n' $((8000 + n))\nexec sleep 30\n")
                .c_str (),
            TRUE);
  NmbValidateScenario *s = idle_scenario ();
  ASSERT_NE (s, nullptr);
  const std::string action = "test-start-http-server, working-directory=\"" + dir + "\"";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ (execute (s, action, nmb::validate::execute_start_http_server), NMB_VALIDATE_EXECUTE_ACTION_OK);

  EXPECT_EQ (port_variable (s, "http_server_port"), 8001);
  EXPECT_EQ (port_variable (s, "http_server_port_1"), 8002);
  EXPECT_EQ (port_variable (s, "http_server_port_2"), 8003);
  EXPECT_EQ (s->priv->http_servers->len, 3u);
  EXPECT_EQ (report_messages (s), std::vector<std::string>{});

  // References are taken before the stop, since the list cannot be relied on to hold the processes
  // afterwards.
  std::vector<GSubprocess *> processes;
  for (guint i = 0; i < s->priv->http_servers->len; ++i)
    processes.push_back (G_SUBPROCESS (g_object_ref (g_ptr_array_index (s->priv->http_servers, i))));
  nmb_validate_scenario_stop_http_servers (s);
  for (GSubprocess *p : processes) {
    EXPECT_TRUE (g_subprocess_get_if_signaled (p)) << "every server is stopped";
    g_object_unref (p);
  }
}

// One start and its outcome. A null report means that the start must succeed, and only then is
// port compared; the 0 in the failing rows is never read.
struct StartCase {
  const char *what;
  const char *script; // null: the launcher variable stays unset; "" : it names a missing file
  const char *folder; // relative to the test folder; null leaves "working-directory" out
  const char *report; // %s stands for the test folder
  int port;           // the variable's value when the start succeeds
};

TEST_F (HttpActions, StartReportsEachFailureAndReadsThePortLine)
{
  // The output rows fix how the first line is read. "PORT: 8081 ready" gives 8081, "PORT:8081" is
  // refused for its missing blank, and "Serving on 8081" is refused although a proper port line
  // follows it. In the last row ">&-" closes the output while the process goes on, so the start
  // must fail at the end of output rather than wait for the process to exit. The row that names
  // server.sh as its folder works because program() has just written that file.
  const StartCase cases[] = {
      {"launcher variable unset", nullptr, ".", "NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH not set", 0},
      {"launcher names no file", "", ".", "HTTP server script not found at: %s/absent.py", 0},
      {"no working folder given", "printf 'PORT: 1\\n'", nullptr, "working-directory not specified", 0},
      {"working folder missing", "printf 'PORT: 1\\n'", "nowhere", "working-directory '%s/nowhere' doesn't exist", 0},
      {"working folder is a file", "printf 'PORT: 1\\n'", "server.sh", "working-directory '%s/server.sh' doesn't exist",
       0},
      {"a port line with trailing text", "printf 'PORT: 8081 ready\\n'; exec sleep 30", ".", nullptr, 8081},
      {"a port line without its blank", "printf 'PORT:8081\\n'; exec sleep 30", ".",
       "Failed to parse port number from server output: PORT:8081", 0},
      {"a first line that is no port line", "printf 'Serving on 8081\\nPORT: 8081\\n'; exec sleep 30", ".",
       "Failed to parse port number from server output: Serving on 8081", 0},
      {"a port line without number", "printf 'PORT: soon\\n'; exec sleep 30", ".",
       "Failed to parse port number from server output: PORT: soon", 0},
      {"output ends before any line", "exit 0", ".", "Failed to read server output: ", 0},
      {"output closed while the server goes on", "exec sleep 30 >&-", ".", "Failed to read server output: ", 0},
  };
  for (const StartCase &c : cases) {
    SCOPED_TRACE (c.what);
    NmbValidateScenario *s = idle_scenario ();
    ASSERT_NE (s, nullptr);
    if (!c.script)
      g_unsetenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH");
    else if (!*c.script)
      g_setenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH", (dir + "/absent.py").c_str (), TRUE);
    else
      g_setenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH",
                program ("server.sh", std::string ("#!/bin/sh\n") + c.script + "\n").c_str (), TRUE);
    std::string action = "test-start-http-server";
    if (c.folder)
      action += ", working-directory=\"" + dir + "/" + c.folder + "\"";

    NmbValidateActionReturn result = execute (s, action, nmb::validate::execute_start_http_server);
    if (c.report) {
      EXPECT_EQ (result, NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
      std::vector<std::string> messages = report_messages (s);
      ASSERT_EQ (messages.size (), 1u);
      // A report without "%s" simply leaves the extra argument unused, which printf formats allow,
      // so all rows can share this call.
      gchar *expected = g_strdup_printf (c.report, dir.c_str ());
      EXPECT_THAT (messages[0], HasSubstr (expected));
      g_free (expected);
      EXPECT_FALSE (nmb_structure_has_field (s->priv->vars, "http_server_port")) << "set only on success";
      // A failed start may leave the list uncreated or empty; both mean that no server is kept.
      EXPECT_TRUE (s->priv->http_servers == nullptr || s->priv->http_servers->len == 0);
      // This comes before the stop at the end of the loop, so the failed start itself must have
      // ended its process.
      EXPECT_EQ (test::child_processes (), std::vector<int>{}) << "a server that failed to start is ended";
    } else {
      EXPECT_EQ (result, NMB_VALIDATE_EXECUTE_ACTION_OK);
      EXPECT_EQ (report_messages (s), std::vector<std::string>{});
      EXPECT_EQ (port_variable (s, "http_server_port"), c.port);
    }
    // Rows that succeed leave a sleeping server behind. It has to go before the next row, whose
    // check for child processes covers the whole test process.
    nmb_validate_scenario_stop_http_servers (s);
  }
}

TEST_F (HttpActions, ServerThatCannotBeStartedIsReported)
{
  // A regular file that is not executable.
  g_setenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH", write ("plain.txt", "not a program").c_str (), TRUE);
  NmbValidateScenario *s = idle_scenario ();
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (execute (s, "test-start-http-server, working-directory=\"" + dir + "\"",
                      nmb::validate::execute_start_http_server),
             NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  std::vector<std::string> messages = report_messages (s);
  ASSERT_EQ (messages.size (), 1u);
  // The text after the prefix comes from the failed spawn, so the pattern asks only that there is
  // some.
  EXPECT_THAT (messages[0], ::testing::ContainsRegex ("Failed to start HTTP server: [^ ]"));
}

TEST_F (HttpActions, StandardErrorIsPipedUnlessNoPipeIsSet)
{
  // The server notes where its standard error goes, in its working folder.
  g_setenv (
      "NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH",
      program ("server.sh", "#!/bin/sh\nreadlink /proc/self/fd/2 > stderr-target\nprintf 'PORT: 7\\n'\n").c_str (),
      TRUE);
  // What the test's own standard error points to, in the same form as the server's note, so that
  // the two can be compared as text.
  gchar *own = g_file_read_link ("/proc/self/fd/2", nullptr);
  ASSERT_NE (own, nullptr);
  for (bool no_pipe : {false, true}) {
    SCOPED_TRACE (no_pipe ? "no-pipe" : "piped");
    NmbValidateScenario *s = idle_scenario ();
    ASSERT_NE (s, nullptr);
    const std::string folder = dir + (no_pipe ? "/inherit" : "/piped");
    g_mkdir_with_parents (folder.c_str (), 0755);
    std::string action = "test-start-http-server, working-directory=\"" + folder + "\"";
    if (no_pipe)
      action += ", no-pipe=true";
    ASSERT_EQ (execute (s, action, nmb::validate::execute_start_http_server), NMB_VALIDATE_EXECUTE_ACTION_OK);
    // The port line comes after the note, so it is written by now.
    std::string target = test::read_file (folder + "/stderr-target");
    // readlink ends its output with a newline, while g_file_read_link gives the bare target.
    if (!target.empty () && target.back () == '\n')
      target.pop_back ();
    if (no_pipe) {
      EXPECT_EQ (target, own);
    } else {
      // Linux names a pipe by its inode, as in "pipe:[12345]". When the test itself runs with
      // standard error on a pipe, both targets start alike and only the number tells them apart,
      // hence the second check.
      EXPECT_THAT (target, StartsWith ("pipe:"));
      EXPECT_NE (target, own) << "a pipe of its own, not the test's standard error";
    }
  }
  g_free (own);
}

// The timeout is given in seconds and reported in milliseconds, so 0.3 becomes 300 ms. The server
// would sleep for 30 seconds, and the bound of 10 shows that the start did not wait for it to
// exit.
TEST_F (HttpActions, ServerThatDoesNotTellItsPortInTimeIsEnded)
{
  g_setenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH", program ("server.sh", "#!/bin/sh\nexec sleep 30\n").c_str (),
            TRUE);
  NmbValidateScenario *s = idle_scenario ();
  ASSERT_NE (s, nullptr);
  const gint64 start = g_get_monotonic_time ();
  EXPECT_EQ (execute (s, "test-start-http-server, timeout=0.3, working-directory=\"" + dir + "\"",
                      nmb::validate::execute_start_http_server),
             NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_LT (g_get_monotonic_time () - start, 10 * G_USEC_PER_SEC);
  std::vector<std::string> messages = report_messages (s);
  ASSERT_EQ (messages.size (), 1u);
  EXPECT_THAT (messages[0], HasSubstr ("Failed to read server output: no line within 300 ms"));
  EXPECT_EQ (test::child_processes (), std::vector<int>{});
}

// A Linux pipe holds 64 KiB by default, far less than the 1000000 bytes written each time. If
// standard error were not read during the wait for the port line, head would block and "PORT: 9"
// would never be printed. If reading stopped after the start, the script would never get to its
// touch.
TEST_F (HttpActions, ServerFloodingItsOutputsIsNeverHeldUp)
{
  // More than a pipe holds on standard error before the port line, then on both outputs after it;
  // the note in its folder tells that it got past all of it.
  g_setenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH",
            program ("server.sh", "#!/bin/sh\nhead -c 1000000 /dev/zero >&2\nprintf 'PORT: 9\\n'\n"
                                  "head -c 1000000 /dev/zero >&2\nhead -c 1000000 /dev/zero\n"
                                  "touch flooded\nexec sleep 30\n")
                .c_str (),
            TRUE);
  NmbValidateScenario *s = idle_scenario ();
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (execute (s, "test-start-http-server, timeout=20.0, working-directory=\"" + dir + "\"",
                      nmb::validate::execute_start_http_server),
             NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (port_variable (s, "http_server_port"), 9);
  const std::string note = dir + "/flooded";
  EXPECT_TRUE (run_until ([&] { return g_file_test (note.c_str (), G_FILE_TEST_EXISTS); }, 20));
}

TEST_F (HttpActions, ServerEndsWithTheProcessThatStartedIt)
{
  // The server notes its process id, which it keeps through the exec.
  g_setenv ("NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH",
            program ("server.sh", "#!/bin/sh\necho $$ > server.pid\nprintf 'PORT: 5\\n'\nexec sleep 30\n").c_str (),
            TRUE);
  const std::string action = "test-start-http-server, working-directory=\"" + dir + "\"";
  // The process ends the way a fatal report ends it: without any clean-up.
  GTEST_FLAG_SET (death_test_style, "fast");
  // The fast style forks this process, so the child uses the same folder and the parent can find
  // the note there. Leaving through _exit skips destructors and teardown, so nothing in the child
  // stops the server explicitly. Code 3 means that the start worked and 4 that it did not, which
  // keeps a failed start from passing as success.
  EXPECT_EXIT (
      {
        NmbValidateScenario *s = idle_scenario ();
        const bool started =
            s && execute (s, action, nmb::validate::execute_start_http_server) == NMB_VALIDATE_EXECUTE_ACTION_OK;
        _exit (started ? 3 : 4);
      },
      ::testing::ExitedWithCode (3), "");
  const int pid = std::atoi (test::read_file (dir + "/server.pid").c_str ());
  ASSERT_GT (pid, 0);
  // The server was started by the forked process and is no child of this one, so it is followed by
  // its id. Its sleep lasts 30 seconds, so an end within 5000 ms is not its own.
  EXPECT_TRUE (test::process_ends_within (pid, 5000));
}

// One canned answer and what the request action makes of it. A null expected_response leaves that
// field out of the action, and a null report means that the request must succeed.
struct RequestCase {
  const char *what;
  std::vector<test::HttpTestServer::Part> answer;
  const char *expected_response;
  const char *report;
};

TEST_F (HttpActions, RequestActionReportsTheFirstErrorMet)
{
  const RequestCase cases[] = {
      {"success", {{"HTTP/1.1 200 OK\r\n\r\nfine"}}, "fine", nullptr},
      {"failed status",
       {{"HTTP/1.1 404 Not Found\r\nServer: t\r\n\r\nnope"}},
       nullptr,
       "Failed to execute HTTP request: HTTP request failed with status 404: nope"},
      {"unexpected body",
       {{"HTTP/1.1 200 OK\r\n\r\nfine"}},
       "other",
       "Failed to execute HTTP request: Expected response 'other' but got 'fine'"},
  };
  for (const RequestCase &c : cases) {
    SCOPED_TRACE (c.what);
    test::HttpTestServer server (c.answer);
    ASSERT_NE (server.port (), 0);
    NmbValidateScenario *s = idle_scenario ();
    ASSERT_NE (s, nullptr);
    std::string action = "test-http-request, uri=\"http://127.0.0.1:" + std::to_string (server.port ()) +
                         "/test\", method=POST, body=\"test data\", headers=text/plain";
    if (c.expected_response)
      action += std::string (", expected-response=") + c.expected_response;
    NmbValidateActionReturn result = execute (s, action, nmb::validate::execute_http_request);
    // Checked in the failing rows too: both failures come from the answer, so the request must
    // have gone out in full form before them.
    EXPECT_THAT (server.request (), StartsWith ("POST /test HTTP/1.1\r\n"));
    if (c.report) {
      EXPECT_EQ (result, NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
      std::vector<std::string> messages = report_messages (s);
      ASSERT_EQ (messages.size (), 1u);
      EXPECT_THAT (messages[0], HasSubstr (c.report));
    } else {
      EXPECT_EQ (result, NMB_VALIDATE_EXECUTE_ACTION_OK);
      EXPECT_EQ (report_messages (s), std::vector<std::string>{});
    }
  }
}

TEST_F (HttpActions, FailedRequestInAScenarioIsReportedWithItsFileAndLine)
{
  NmbValidateScenario *s = from_text ("meta, handles-states=true\n"
                                      "test-http-request, uri=\"http://127.0.0.1:8000\", method=GET\n");
  ASSERT_NE (s, nullptr);
  bool done = false;
  g_signal_connect (s, "done",
                    G_CALLBACK (+[] (NmbValidateScenario *, gpointer flag) { *static_cast<bool *> (flag) = true; }),
                    &done);
  ::testing::internal::CaptureStdout ();
  EXPECT_TRUE (run_until ([&] { return done; }));
  ::testing::internal::GetCapturedStdout ();
  std::vector<std::string> messages = report_messages (s);
  ASSERT_EQ (messages.size (), 1u);
  EXPECT_THAT (messages[0], HasSubstr ("inline.scenario:2"));
  EXPECT_THAT (messages[0], HasSubstr ("Failed to execute HTTP request: Invalid URI: missing path"));
}

TEST_F (HttpActions, RequestActionWithoutUriReportsTheMissingParameter)
{
  NmbValidateScenario *s = idle_scenario ();
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (execute (s, "test-http-request, method=GET", nmb::validate::execute_http_request),
             NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  std::vector<std::string> messages = report_messages (s);
  ASSERT_EQ (messages.size (), 1u);
  EXPECT_THAT (messages[0], HasSubstr ("Failed to execute HTTP request: Missing 'uri' parameter"));
}

} // namespace
