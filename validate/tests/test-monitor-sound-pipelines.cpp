// Correct pipelines under monitors, driven the ways a user drives them (seeks of every kind, one
// after another, pause and play, an early stop): the monitors raise nothing. A report here would
// be noise a user has to learn to ignore.
#include <gtest/gtest.h>
#include <nmb/nmb.h>

#include <fstream>
#include <string>
#include <vector>

#include "helpers/media-files.h"
#include "helpers/monitor-fixture.h"
#include "helpers/test-reporter.h"

namespace {

constexpr NmbClockTime MS = NMB_MSECOND;

struct PipelineCase {
  const char *name;
  // A launch line; @MEDIA@ stands for the media file the case writes, if any.
  const char *description;
  enum Media { NONE, Y4M } media;
  bool live;
};

// What is done to the pipeline once it reached PAUSED (PLAYING for live ones).
enum class Drive {
  PLAY,
  FLUSHING_SEEK,
  ACCURATE_SEEK,
  KEY_UNIT_SEEK,
  NON_FLUSHING_SEEK,
  SEEKS_IN_A_ROW,
  PAUSE_AND_PLAY,
  EARLY_STOP,
};

const char *drive_name (Drive d)
{
  switch (d) {
    case Drive::PLAY:
      return "play";
    case Drive::FLUSHING_SEEK:
      return "flushing_seek";
    case Drive::ACCURATE_SEEK:
      return "accurate_seek";
    case Drive::KEY_UNIT_SEEK:
      return "key_unit_seek";
    case Drive::NON_FLUSHING_SEEK:
      return "non_flushing_seek";
    case Drive::SEEKS_IN_A_ROW:
      return "seeks_in_a_row";
    case Drive::PAUSE_AND_PLAY:
      return "pause_and_play";
    case Drive::EARLY_STOP:
      return "early_stop";
  }
  return "?";
}

// Streams of 10 frames or packets, played in time (sinks that sync) so that seeks while playing
// meet a stream still running: well under a second each.
const PipelineCase kPipelines[] = {
    {"video_identity", "testvideosrc num-buffers=10 ! video/x-raw,width=16,height=16 ! identity ! fakesink sync=true",
     PipelineCase::NONE, false},
    {"audio_queue", "testaudiosrc num-buffers=10 samplesperbuffer=1102 ! queue ! fakesink sync=true",
     PipelineCase::NONE, false},
    {"tee_two_branches",
     "testvideosrc num-buffers=10 ! video/x-raw,width=16,height=16 ! tee name=t t. ! queue ! fakesink sync=true "
     "t. ! queue ! identity ! fakesink sync=true",
     PipelineCase::NONE, false},
    {"toy_encoder_decoder",
     "testvideosrc num-buffers=10 ! video/x-raw,width=16,height=16,framerate=25/1 ! toyvideoenc ! toyvideodec ! "
     "fakesink sync=true",
     PipelineCase::NONE, false},
    {"y4m_encoder_decoder",
     "testvideosrc num-buffers=10 ! video/x-raw,format=I420,width=16,height=16,framerate=25/1 ! y4menc ! y4mdec ! "
     "fakesink sync=true",
     PipelineCase::NONE, false},
    {"playbin_y4m", "playbin uri=@MEDIA@ video-sink=fakevideosink audio-sink=autoaudiosink", PipelineCase::Y4M, false},
    {"live_video",
     "testvideosrc is-live=true num-buffers=10 ! video/x-raw,width=16,height=16,framerate=25/1 ! queue ! fakesink "
     "sync=true",
     PipelineCase::NONE, true},
};

const Drive kDrives[] = {Drive::PLAY,           Drive::FLUSHING_SEEK,     Drive::ACCURATE_SEEK,
                         Drive::KEY_UNIT_SEEK,  Drive::NON_FLUSHING_SEEK, Drive::SEEKS_IN_A_ROW,
                         Drive::PAUSE_AND_PLAY, Drive::EARLY_STOP};

using Param = std::tuple<PipelineCase, Drive>;

class SoundPipelines : public MonitorFixture, public ::testing::WithParamInterface<Param> {
protected:
  static void SetUpTestSuite ()
  {
    // The y4m plug-in lives beside the project's other small plug-ins.
    g_setenv ("NMB_PLUGIN_PATH", NMB_VALIDATE_TEST_SMALL_PLUGIN_DIR, TRUE);
    MonitorFixture::SetUpTestSuite ();
  }

  void SetUp () override
  {
    MonitorFixture::SetUp ();
    dir = test::make_temp_dir ();
  }

  void TearDown () override
  {
    MonitorFixture::TearDown ();
    test::remove_tree (dir);
  }

  // A y4m file of 10 frames, as a URI.
  std::string write_media ()
  {
    const std::string path = dir + "/small.y4m";
    const int w = 8, h = 6;
    std::ofstream f (path, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << " F25:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < 10; i++)
      f << "FRAME\n" << std::string (w * h * 3 / 2, static_cast<char> (16 + 4 * i));
    return test::uri_of (path);
  }

  bool seek (NmbSeekFlags flags, NmbClockTime position)
  {
    return nmb_element_seek (pipeline, 1.0, NMB_FORMAT_TIME, flags, NMB_SEEK_TYPE_SET, position, NMB_SEEK_TYPE_NONE,
                             -1);
  }

  // Waits (bounded) until a state change in progress completes.
  void settle () { nmb_element_get_state (pipeline, nullptr, nullptr, 10 * NMB_SECOND); }

  void play_a_little (gulong us)
  {
    nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
    g_usleep (us);
  }

  // Non-flushing seeks wait for the streaming thread: they are sent while it runs.
  void drive (Drive d, bool live)
  {
    const auto flush = NMB_SEEK_FLAG_FLUSH;
    const auto accurate = static_cast<NmbSeekFlags> (flush | NMB_SEEK_FLAG_ACCURATE);
    const auto key_unit = static_cast<NmbSeekFlags> (flush | NMB_SEEK_FLAG_KEY_UNIT);
    switch (d) {
      case Drive::PLAY:
        break;
      case Drive::FLUSHING_SEEK:
        EXPECT_TRUE (seek (flush, 100 * MS));
        break;
      case Drive::ACCURATE_SEEK:
        EXPECT_TRUE (seek (accurate, 120 * MS));
        break;
      case Drive::KEY_UNIT_SEEK:
        EXPECT_TRUE (seek (key_unit, 160 * MS));
        break;
      case Drive::NON_FLUSHING_SEEK:
        play_a_little (20000);
        EXPECT_TRUE (seek (NMB_SEEK_FLAG_NONE, 200 * MS));
        break;
      case Drive::SEEKS_IN_A_ROW:
        // Each kind after another, some before the one before was answered.
        EXPECT_TRUE (seek (flush, 280 * MS));
        EXPECT_TRUE (seek (accurate, 120 * MS));
        settle ();
        play_a_little (20000);
        EXPECT_TRUE (seek (NMB_SEEK_FLAG_NONE, 40 * MS));
        EXPECT_TRUE (seek (key_unit, 80 * MS));
        EXPECT_TRUE (seek (flush, 160 * MS));
        g_usleep (20000);
        EXPECT_TRUE (seek (NMB_SEEK_FLAG_NONE, 240 * MS));
        break;
      case Drive::PAUSE_AND_PLAY:
        play_a_little (50000);
        nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
        settle ();
        play_a_little (20000);
        nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
        break;
      case Drive::EARLY_STOP:
        play_a_little (live ? 100000 : 50000);
        return;
    }
    settle ();
  }

  std::string dir;
};

TEST_P (SoundPipelines, RaiseNothing)
{
  const PipelineCase &c = std::get<0> (GetParam ());
  const Drive d = std::get<1> (GetParam ());
  // A live source produces nothing in PAUSED: it cannot be seeked there.
  if (c.live && d != Drive::PLAY && d != Drive::PAUSE_AND_PLAY && d != Drive::EARLY_STOP) {
    GTEST_SKIP () << "seeks in a live stream";
  }
  std::string description = c.description;
  if (c.media != PipelineCase::NONE)
    description.replace (description.find ("@MEDIA@"), 7, write_media ());
  ASSERT_NE (launch (description.c_str ()), nullptr);
  ASSERT_NE (monitor_pipeline (), nullptr);

  if (!c.live) {
    nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
    ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 10 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  }
  drive (d, c.live);
  if (d != Drive::EARLY_STOP) {
    EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS) << report_message ("runtime::error-on-bus");
  }
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  EXPECT_EQ (issues (), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P (Matrix, SoundPipelines,
                          ::testing::Combine (::testing::ValuesIn (kPipelines), ::testing::ValuesIn (kDrives)),
                          [] (const ::testing::TestParamInfo<Param> &info) {
                            return std::string (std::get<0> (info.param).name) + "_" +
                                   drive_name (std::get<1> (info.param));
                          });

} // namespace
