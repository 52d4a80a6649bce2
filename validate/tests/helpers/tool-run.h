// Runs nmb-validate-1.0 as a child process in a clean validation environment, with a time limit
// so that a run that hangs fails the test instead of holding it.
#pragma once

#include <glib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace test {

constexpr int kBailOutStatus = 238; // -18 as an exit status
// What timeout(1) exits with when the limit ends the run: TERM sent, or KILL after the grace time.
constexpr int kTimedOutStatus = 124;
constexpr int kKilledAfterTimeOutStatus = 128 + 9;

// Whether @text holds @piece.
inline bool has (const std::string &text, const std::string &piece)
{
  return text.find (piece) != std::string::npos;
}

struct ToolRun {
  int status = -1000; // the exit status; 124 when the time limit ended the run
  std::string out;
  std::string err;

  // The run did not end by itself within its time limit.
  bool hung () const { return status == kTimedOutStatus || status == kKilledAfterTimeOutStatus; }
};

inline ToolRun run_validate_tool (const std::string &tool, const std::string &workdir,
                                  const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
                                  int limit_seconds = 60)
{
  std::string limit = std::to_string (limit_seconds);
  std::vector<const char *> argv{"timeout", "-k", "5", limit.c_str (), tool.c_str ()};
  for (const auto &a : args)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);

  gchar **env = g_get_environ ();
  for (const char *name : {"NMB_VALIDATE", "NMB_VALIDATE_FILE", "NMB_VALIDATE_CONFIG", "NMB_VALIDATE_SCENARIO",
                           "NMB_VALIDATE_SERVER", "NMB_VALIDATE_OVERRIDE", "NMB_VALIDATE_SCENARIOS_PATH",
                           "NMB_VALIDATE_TEST_CONFIG_PATH", "NMB_DEBUG_DUMP_DOT_DIR"})
    env = g_environ_unsetenv (env, name);
  env = g_environ_setenv (env, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
  for (const auto &entry : extra_env) {
    auto eq = entry.find ('=');
    env = g_environ_setenv (env, entry.substr (0, eq).c_str (), entry.substr (eq + 1).c_str (), TRUE);
  }

  ToolRun r;
  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  gboolean spawned = g_spawn_sync (workdir.c_str (), const_cast<gchar **> (argv.data ()), env, G_SPAWN_SEARCH_PATH,
                                   nullptr, nullptr, &out, &err, &wait_status, &error);
  g_strfreev (env);
  if (!spawned) {
    r.err = error ? error->message : "could not start the tool";
    g_clear_error (&error);
    return r;
  }
  r.out = out ? out : "";
  r.err = err ? err : "";
  g_free (out);
  g_free (err);
  if (WIFEXITED (wait_status))
    r.status = WEXITSTATUS (wait_status);
  return r;
}

#ifdef NMB_VALIDATE_TOOL_PATH
// The tool of this build in @dir, with the tool tests' action types (NMB_VALIDATE_TOOL_TEST_MODULE,
// loaded as an override module) when the test program has them.
inline ToolRun run_tool (const std::string &dir, const std::vector<std::string> &args,
                         const std::vector<std::string> &extra_env = {})
{
  std::vector<std::string> env = extra_env;
#ifdef NMB_VALIDATE_TOOL_TEST_MODULE
  env.insert (env.begin (), std::string ("NMB_VALIDATE_OVERRIDE=") + NMB_VALIDATE_TOOL_TEST_MODULE);
#endif
  return run_validate_tool (NMB_VALIDATE_TOOL_PATH, dir, args, env);
}
#endif

} // namespace test

#define EXPECT_HAS(text, piece)                                                                                        \
  EXPECT_TRUE (test::has ((text), (piece))) << "missing \"" << (piece) << "\" in:\n" << (text)
#define EXPECT_LACKS(text, piece)                                                                                      \
  EXPECT_FALSE (test::has ((text), (piece))) << "unexpected \"" << (piece) << "\" in:\n" << (text)
