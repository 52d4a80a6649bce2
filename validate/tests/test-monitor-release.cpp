// Monitors and runners released while their pipeline streams: no streaming thread touches what was
// freed, and the pipeline goes on unwatched. Each case runs in a process of its own with GLib's
// slice allocator off, so that AddressSanitizer sees every object given back.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/pad-monitor.h>

#include <atomic>
#include <string>
#include <thread>

#include "helpers/monitor-fixture.h"

namespace {

struct ReleaseCase {
  const char *name;
  bool seeking;        // a thread keeps sending flushing seeks meanwhile
  bool release_runner; // the runner goes too, before the monitor
};

// A queue kept full by a slow branch holds the source's thread inside the monitors' wrappers, and
// the bin adds ghost pads, whose calls pass through more wrappers.
constexpr const char *kPipeline = "testvideosrc name=src ! video/x-raw,width=16,height=16 ! tee name=t "
                                  "t. ! queue name=slow max-size-buffers=2 ! identity sleep-time=300 ! "
                                  "fakesink name=a sync=false "
                                  "t. ! queue max-size-buffers=2 ! bin.( identity ! identity ) ! fakesink sync=false";

NmbPadProbeReturn count_buffer (NmbPad *, NmbPadProbeInfo *, gpointer data)
{
  static_cast<std::atomic<int> *> (data)->fetch_add (1);
  return NMB_PAD_PROBE_OK;
}

// Waits (bounded) until @count grew by @more.
bool wait_for_buffers (const std::atomic<int> &count, int more)
{
  const int target = count.load () + more;
  for (int i = 0; i < 5000 && count.load () < target; i++)
    g_usleep (1000);
  return count.load () >= target;
}

class MonitorRelease : public MonitorFixture, public ::testing::WithParamInterface<ReleaseCase> {
protected:
  void release_while_streaming (const ReleaseCase &c)
  {
    ASSERT_NE (launch (kPipeline), nullptr);
    ASSERT_NE (monitor_pipeline (), nullptr);
    NmbElement *sink = child ("a");
    NmbPad *sinkpad = nmb_element_get_static_pad (sink, "sink");
    NmbElement *slow = child ("slow");
    NmbPad *slowpad = nmb_element_get_static_pad (slow, "sink");
    std::atomic<int> buffers{0};
    nmb_pad_add_probe (sinkpad, NMB_PAD_PROBE_TYPE_BUFFER, count_buffer, &buffers, nullptr);

    ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    ASSERT_TRUE (wait_for_buffers (buffers, 10));

    std::atomic<bool> seeking{c.seeking};
    std::thread seeker ([&] {
      for (int i = 0; seeking.load (); i++) {
        nmb_element_seek_simple (pipeline, NMB_FORMAT_TIME,
                                 static_cast<NmbSeekFlags> (NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_KEY_UNIT),
                                 (i % 10) * 100 * NMB_MSECOND);
        g_usleep (2000);
      }
    });
    g_usleep (30000);

    if (c.release_runner) {
      g_object_unref (runner);
      runner = nullptr;
    }
    EXPECT_EQ (slowpad->chainfunc, nmb_validate_pad_monitor_chain_func);
    g_object_unref (monitor);
    monitor = nullptr;
    // The pads have their own functions back at once, even while a call is still inside.
    EXPECT_NE (slowpad->chainfunc, nmb_validate_pad_monitor_chain_func);
    EXPECT_EQ (nmb_validate_lookup_monitor (NMB_OBJECT (slowpad)), nullptr);

    // Streaming, and seeking, go on unwatched.
    EXPECT_TRUE (wait_for_buffers (buffers, 20));
    seeking = false;
    seeker.join ();
    EXPECT_TRUE (wait_for_buffers (buffers, 5));
    EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_NULL), NMB_STATE_CHANGE_SUCCESS);
    nmb_object_unref (slowpad);
    nmb_object_unref (slow);
    nmb_object_unref (sinkpad);
    nmb_object_unref (sink);
  }
};

TEST_P (MonitorRelease, NothingFreedIsTouchedAndStreamingGoesOn)
{
  g_setenv ("G_SLICE", "always-malloc", TRUE);
  in_fresh_process ([&] {
    // Several times: each release meets the streaming threads at other places. A process makes
    // its runner before any element, so a released runner ends the rounds.
    const int rounds = GetParam ().release_runner ? 1 : 4;
    for (int round = 0; round < rounds; round++) {
      release_while_streaming (GetParam ());
      if (pipeline)
        nmb_object_unref (pipeline);
      pipeline = nullptr;
    }
  });
}

INSTANTIATE_TEST_SUITE_P (Releases, MonitorRelease,
                          ::testing::Values (ReleaseCase{"monitor_during_playback", false, false},
                                             ReleaseCase{"monitor_during_flushing_seeks", true, false},
                                             ReleaseCase{"runner_then_monitor_during_playback", false, true},
                                             ReleaseCase{"runner_then_monitor_during_seeks", true, true}),
                          [] (const ::testing::TestParamInfo<ReleaseCase> &info) { return info.param.name; });

} // namespace
