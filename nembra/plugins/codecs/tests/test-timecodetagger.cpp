/* The time-code tagger in a pipeline behind the stand-in's test source. */
#include <gtest/gtest.h>

#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/elementfactory.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/video/video-timecode.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// What is kept of one buffer. The defaults describe a buffer that carried no time code.
struct Stamp {
  bool has_meta = false;
  guint64 frames = 0;
  guint fps_n = 0, fps_d = 0;
};

// Filled by the probe on a streaming thread and read by the test thread, hence the lock.
struct Recorder {
  std::mutex lock;
  std::vector<Stamp> stamps;
};

// Pad probe that notes the time code of a passing buffer. The cast relies on the probe being
// installed for buffers alone. Numbers are copied out, so a stamp does not depend on the buffer
// staying alive.
NmbPadProbeReturn record (NmbPad *, NmbPadProbeInfo *info, gpointer data)
{
  auto *rec = static_cast<Recorder *> (data);
  Stamp stamp;
  if (auto *meta = nmb_buffer_get_video_time_code_meta (static_cast<NmbBuffer *> (info->data))) {
    stamp.has_meta = true;
    stamp.frames = nmb_video_time_code_frames_since_daily_jam (&meta->tc);
    stamp.fps_n = (guint)meta->tc.config.fps_n;
    stamp.fps_d = (guint)meta->tc.config.fps_d;
  }
  std::lock_guard guard (rec->lock);
  rec->stamps.push_back (stamp);
  return NMB_PAD_PROBE_OK;
}

class TimeCodeTagger : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }

  void SetUp () override
  {
    // The caps fix the framerate that the expected counts rest on, and sync=false keeps the sink
    // from waiting for the clock.
    std::string launch = "testvideosrc num-buffers=" + std::to_string (kBuffers) +
                         " ! video/x-raw,width=16,height=16,framerate=" + framerate_ +
                         " ! timecodetagger ! fakesink name=sink sync=false";
    GError *err = nullptr;
    pipeline_ = nmb_parse_launch (launch.c_str (), &err);
    ASSERT_NE (pipeline_, nullptr) << (err ? err->message : "");
    ASSERT_EQ (err, nullptr) << err->message;
    // Takes over the floating reference, which the unref in TearDown gives back.
    g_object_ref_sink (pipeline_);
    nmb::ObjRef<NmbElement> sink (nmb_bin_get_by_name (NMB_BIN (pipeline_), "sink"));
    nmb::ObjRef<NmbPad> pad (nmb_element_get_static_pad (sink.get (), "sink"));
    // The probe holds a bare pointer to a member of the fixture, so the pipeline has to stop
    // before the fixture is destroyed.
    nmb_pad_add_probe (pad.get (), NMB_PAD_PROBE_TYPE_BUFFER, record, &rec_, nullptr);
  }

  void TearDown () override
  {
    // TearDown also runs when SetUp failed, and then there may be no pipeline.
    if (pipeline_) {
      nmb_element_set_state (pipeline_, NMB_STATE_NULL);
      g_object_unref (pipeline_);
    }
  }

  // Plays until end of stream or an error, waiting at most 60 s. A failed ASSERT leaves just this
  // function, so the caller's own checks still run.
  void run_to_eos ()
  {
    ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    nmb::ObjRef<NmbBus> bus (nmb_pipeline_get_bus (NMB_PIPELINE (pipeline_)));
    nmb::MiniRef<NmbMessage> msg (nmb_bus_timed_pop_filtered (bus.get (), 60 * NMB_SECOND,
                                                              (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR)));
    ASSERT_TRUE (msg);
    ASSERT_EQ (NMB_MESSAGE_TYPE (msg.get ()), NMB_MESSAGE_EOS);
  }

  static constexpr guint kBuffers = 6;
  std::string framerate_ = "25/1";
  NmbElement *pipeline_ = nullptr;
  Recorder rec_;
};

TEST_F (TimeCodeTagger, CountsEveryFrameAtTheStreamFramerate)
{
  run_to_eos ();
  ASSERT_EQ (rec_.stamps.size (), (size_t)kBuffers);
  // The first picture has count 0, so the index is the expected count.
  for (size_t i = 0; i < rec_.stamps.size (); i++) {
    const Stamp &s = rec_.stamps[i];
    ASSERT_TRUE (s.has_meta) << "buffer " << i;
    EXPECT_EQ (s.frames, i) << "buffer " << i;
    EXPECT_EQ (s.fps_n, 25u);
    EXPECT_EQ (s.fps_d, 1u);
  }
}

/* After a seek the code follows the stream time, so a picture keeps the code it had. */
TEST_F (TimeCodeTagger, FrameCountFollowsTheStreamTimeAfterASeek)
{
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  // Waits until the first picture has reached the sink, so its stamp is in the list before it is
  // cleared.
  ASSERT_EQ (nmb_element_get_state (pipeline_, nullptr, nullptr, 30 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  {
    /* The prerolled picture is held in the sink, so nothing more passes the probe until the seek. */
    std::lock_guard guard (rec_.lock);
    rec_.stamps.clear ();
  }
  /* 0.16 s at 25 fps is picture 4. */
  ASSERT_TRUE (nmb_element_seek_simple (
      pipeline_, NMB_FORMAT_TIME, (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE), 160 * NMB_MSECOND));
  ASSERT_EQ (nmb_element_get_state (pipeline_, nullptr, nullptr, 30 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  run_to_eos ();
  ASSERT_FALSE (rec_.stamps.empty ());
  ASSERT_TRUE (rec_.stamps.front ().has_meta);
  // Counting on from the prerolled picture would give 1 here; the stream time gives 0.16 * 25 = 4.
  EXPECT_EQ (rec_.stamps.front ().frames, 4u);
  for (size_t i = 1; i < rec_.stamps.size (); i++)
    EXPECT_EQ (rec_.stamps[i].frames, rec_.stamps[i - 1].frames + 1) << "buffer " << i;
}

} // namespace
