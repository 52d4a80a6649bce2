// "vvdec" under the validation tool: a clean stream read from a file by the toy demuxer, decoded
// and played while a scenario seeks forward and back, gives no issue.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <map>
#include <string>

#include "accessunits.h"
#include "reference.h"

namespace vvdectest {
namespace {

// Plays a generated file through the validation tool in a child process and judges the run by its
// exit status and output. The test packs a stream into a toy container, then writes it and a seek
// scenario into a temporary directory. The fixture's run method starts the tool there and gathers
// a ToolRun. After the test the fixture removes the files that write recorded, then the directory,
// which has to be empty by then.
void put_u32 (Bytes &out, uint32_t v)
{
  // Least significant byte first: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; i++)
    out.push_back ((uint8_t)(v >> (8 * i)));
}

void put_u64 (Bytes &out, uint64_t v)
{
  for (int i = 0; i < 8; i++)
    out.push_back ((uint8_t)(v >> (8 * i)));
}

/* The stream as a toy container (the stand-in demuxer's format): one packet per access unit in
 * decode order, each with the presentation time of its picture, delta units flagged. */
Bytes toy_container (const std::vector<AccessUnit> &units, int width, int height)
{
  // In nanoseconds, one frame at the 25/1 rate in the caps: 1000000000 / 25.
  constexpr uint64_t kDuration = 40000000;
  std::map<uint64_t, uint64_t> place;
  std::vector<uint64_t> order = output_order (units);
  for (size_t k = 0; k < order.size (); k++)
    place[order[k]] = k;
  const std::string caps = "video/x-h266, stream-format=(string)byte-stream, alignment=(string)au, width=(int)" +
                           std::to_string (width) + ", height=(int)" + std::to_string (height) +
                           ", framerate=(fraction)25/1";
  Bytes out{'N', 'M', 'B', 'T', 'O', 'Y', '0', '1'};
  put_u64 (out, units.size () * kDuration);
  put_u32 (out, 1);
  // The length goes ahead of the text, which is written without a terminating null.
  put_u32 (out, (uint32_t)caps.size ());
  out.insert (out.end (), caps.begin (), caps.end ());
  for (size_t i = 0; i < units.size (); i++) {
    // A packet starts with 4 + 8 + 8 + 4 + 4 = 28 bytes of fields, the last giving the length of
    // the payload that follows.
    put_u32 (out, 0);
    put_u64 (out, place.at (i) * kDuration);
    put_u64 (out, kDuration);
    put_u32 (out, units[i].random_access ? 0 : 1);
    put_u32 (out, (uint32_t)units[i].bytes.size ());
    out.insert (out.end (), units[i].bytes.begin (), units[i].bytes.end ());
  }
  return out;
}

struct ToolRun {
  // Stays -1 if the tool could not be started or did not exit normally, so a check for 0 fails.
  int status = -1;
  std::string out;
};

class UnderValidation : public ::testing::Test {
protected:
  void SetUp () override
  {
    gchar *made = g_dir_make_tmp ("vvdec-validate-XXXXXX", nullptr);
    ASSERT_NE (made, nullptr);
    dir_ = made;
    g_free (made);
  }
  void TearDown () override
  {
    for (const std::string &f : files_)
      g_remove (f.c_str ());
    g_rmdir (dir_.c_str ());
  }

  std::string write (const std::string &name, const Bytes &bytes)
  {
    std::string path = dir_ + "/" + name;
    write_file (path, bytes);
    files_.push_back (path);
    return path;
  }

  ToolRun run (const std::string &scenario, const std::string &pipeline)
  {
    // No shell is involved: the whole pipeline description is one argument, spaces and all.
    const gchar *argv[] = {NMB_VALIDATE_TOOL, "--set-scenario", scenario.c_str (), pipeline.c_str (), nullptr};
    // A copy, so the edits below leave this process's environment alone. The calls may return a
    // different array, hence the reassignments.
    gchar **env = g_get_environ ();
    for (const char *name : {"NMB_VALIDATE", "NMB_VALIDATE_FILE", "NMB_VALIDATE_CONFIG", "NMB_VALIDATE_SCENARIO",
                             "NMB_VALIDATE_OVERRIDE", "NMB_DEBUG_DUMP_DOT_DIR"})
      env = g_environ_unsetenv (env, name);
    env = g_environ_setenv (env, "NMB_PLUGIN_PATH", VVDEC_PLUGIN_DIR, TRUE);
    env = g_environ_setenv (env, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
    ToolRun r;
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    GError *error = nullptr;
    bool spawned = g_spawn_sync (dir_.c_str (), const_cast<gchar **> (argv), env, G_SPAWN_DEFAULT, nullptr, nullptr,
                                 &out, &err, &status, &error);
    g_strfreev (env);
    EXPECT_TRUE (spawned) << (error ? error->message : "");
    g_clear_error (&error);
    r.out = std::string (out ? out : "") + (err ? err : "");
    g_free (out);
    g_free (err);
    if (spawned && WIFEXITED (status))
      r.status = WEXITSTATUS (status);
    return r;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F (UnderValidation, CleanStreamWithSeeksForwardAndBackGivesNoIssue)
{
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path ("i420-8bit-reorder.266")));
  const std::string media = write ("stream.toy", toy_container (units, 176, 144));
  // Times are in seconds: the first seek jumps from 0.2 to 0.4, the second from 0.6 back to 0.1.
  // At 40 ms a picture, 0.1 falls inside the third one, between 0.08 and 0.12.
  const std::string text = "description, seek=true, handles-states=false\n"
                           "seek, playback-time=0.2, start=0.4, flags=accurate+flush\n"
                           "seek, playback-time=0.6, start=0.1, flags=accurate+flush\n";
  const std::string scenario = write ("seeks.scenario", Bytes (text.begin (), text.end ()));

  // sync=true makes the sink keep to the clock, so playback passes the scenario's times at normal
  // speed.
  ToolRun r = run (scenario, "filesrc location=" + media + " ! toydemux ! vvdec ! fakesink sync=true");
  EXPECT_EQ (r.status, 0) << r.out;
  // Shows that a seek was carried out; without this, a run that never seeked could pass the other
  // checks.
  EXPECT_NE (r.out.find ("Executing `seek`"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("Issues found: 0"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("Test PASSED"), std::string::npos) << r.out;
}

} // namespace
} // namespace vvdectest
