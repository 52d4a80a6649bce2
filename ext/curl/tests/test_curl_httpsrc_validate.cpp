// nmb-validate-1.0 running "curlhttpsrc ! y4mdec" on a YUV4MPEG2 file that nginx serves: played
// through and sought back and forth (each seek a new byte range while a request runs), with no
// issue reported.
#include <gtest/gtest.h>

#include "test_servers.h"

#include <glib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

using namespace curltest;

// I420 pictures, each filled with its own number so that a wrong range shows.
std::string make_y4m (int width, int height, int frames)
{
  std::string out =
      "YUV4MPEG2 W" + std::to_string (width) + " H" + std::to_string (height) + " F25:1 Ip A1:1 C420jpeg\n";
  const std::size_t picture = (std::size_t)width * height * 3 / 2;
  for (int n = 0; n < frames; ++n) {
    out += "FRAME\n";
    out.append (picture, (char)(n & 0xff));
  }
  return out;
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun run_tool (const std::vector<std::string> &args, const std::string &dir)
{
  std::vector<const gchar *> argv{NMB_VALIDATE_TOOL_PATH};
  for (const auto &a : args)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);
  gchar **env = g_get_environ ();
  for (const char *name : {"NMB_VALIDATE", "NMB_VALIDATE_FILE", "NMB_VALIDATE_CONFIG", "NMB_VALIDATE_SCENARIO",
                           "NMB_VALIDATE_OVERRIDE", "NMB_VALIDATE_SCENARIOS_PATH", "http_proxy", "https_proxy"})
    env = g_environ_unsetenv (env, name);
  env = g_environ_setenv (env, "NMB_PLUGIN_PATH", NMB_CURL_PLUGIN_DIR ":" NMB_Y4M_PLUGIN_DIR, TRUE);
  env = g_environ_setenv (env, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
  ToolRun r;
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  if (g_spawn_sync (dir.c_str (), const_cast<gchar **> (argv.data ()), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                    &err, &status, nullptr)) {
    r.out = out ? out : "";
    r.err = err ? err : "";
    if (WIFEXITED (status))
      r.status = WEXITSTATUS (status);
  }
  g_free (out);
  g_free (err);
  g_strfreev (env);
  return r;
}

TEST (HttpSrcValidate, PlaysAndSeeksWithoutIssues)
{
  NginxServer nginx;
  ASSERT_TRUE (nginx.ok ());
  // Three seconds of 320x240: several megabytes, so the source is still fetching when it seeks.
  nginx.put ("clip.y4m", make_y4m (320, 240, 75));
  ScratchDir scratch;
  const std::string dir = scratch.path ();
  write_file (dir + "/seeks.scenario", "description, seek=true, need-clock-sync=true\n"
                                       "seek, playback-time=0.5, start=2.0, flags=accurate+flush\n"
                                       "seek, playback-time=2.4, start=1.0, flags=accurate+flush\n");
  const std::string pipeline = "curlhttpsrc location=\"" + nginx.url ("/clip.y4m") + "\" ! y4mdec ! fakesink sync=true";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool seeks;
  };
  for (const Case &c : {Case{"played through", {pipeline}, false},
                        Case{"sought twice", {"--set-scenario", dir + "/seeks.scenario", pipeline}, true}}) {
    SCOPED_TRACE (c.name);
    const std::size_t before = nginx.requests ().size ();
    ToolRun r = run_tool (c.args, dir);
    EXPECT_EQ (r.status, 0) << r.out << r.err;
    EXPECT_NE (r.out.find ("Issues found: 0"), std::string::npos) << r.out << r.err;
    auto requests = nginx.requests (before + 1);
    std::size_t ranges = 0;
    for (std::size_t i = before; i < requests.size (); ++i)
      ranges += !requests[i].range.empty ();
    // Each seek asked for its own range; a plain run asked for the whole file once.
    if (c.seeks)
      EXPECT_GE (ranges, 2u);
    else
      EXPECT_EQ (requests.size () - before, 1u);
  }
}

} // namespace
