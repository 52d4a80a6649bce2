// A flushing seek in PAUSED right after PLAYING, many times over: the sink is caught at every
// point of its way from PLAYING to PAUSED (rendering, waiting on the clock, prerolling again), and
// every seek must end with the pipeline's ASYNC_DONE.
#include <gtest/gtest.h>

#include <nmb/bus.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/parse-launch.h>

namespace {

constexpr NmbClockTime kWait = 10 * NMB_SECOND;

struct Pipeline {
  NmbElement *element = nullptr;
  NmbBus *bus = nullptr;
  explicit Pipeline (const char *description)
  {
    GError *error = nullptr;
    element = nmb_parse_launch (description, &error);
    EXPECT_EQ (error, nullptr) << error->message;
    g_clear_error (&error);
    if (element) {
      nmb_object_ref_sink (element);
      bus = nmb_element_get_bus (element);
    }
  }
  ~Pipeline ()
  {
    if (!element)
      return;
    nmb_element_set_state (element, NMB_STATE_NULL);
    nmb_object_unref (bus);
    nmb_object_unref (element);
  }
  NmbState settle ()
  {
    NmbState state = NMB_STATE_VOID_PENDING;
    EXPECT_EQ (nmb_element_get_state (element, &state, nullptr, kWait), NMB_STATE_CHANGE_SUCCESS);
    return state;
  }
};

} // namespace

TEST (PauseSeek, FlushingSeekInPausedAfterPlayingAlwaysCompletes)
{
  nmb_init (nullptr, nullptr);
  GRand *rand = g_rand_new_with_seed (7);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE (round);
    Pipeline p ("testvideosrc ! fakesink");
    ASSERT_NE (p.element, nullptr);
    nmb_element_set_state (p.element, NMB_STATE_PLAYING);
    ASSERT_EQ (p.settle (), NMB_STATE_PLAYING);
    // Somewhere within a frame or so of rendering.
    g_usleep (g_rand_int_range (rand, 0, 40000));
    nmb_element_set_state (p.element, NMB_STATE_PAUSED);
    ASSERT_EQ (p.settle (), NMB_STATE_PAUSED);
    nmb_bus_set_flushing (p.bus, TRUE);
    nmb_bus_set_flushing (p.bus, FALSE);

    NmbEvent *seek =
        nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0, NMB_SEEK_TYPE_NONE, -1);
    ASSERT_TRUE (nmb_element_send_event (p.element, seek));
    NmbMessage *msg =
        nmb_bus_timed_pop_filtered (p.bus, kWait, (NmbMessageType)(NMB_MESSAGE_ASYNC_DONE | NMB_MESSAGE_ERROR));
    ASSERT_NE (msg, nullptr) << "the seek never completed";
    EXPECT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_ASYNC_DONE);
    EXPECT_EQ (NMB_MESSAGE_SRC (msg), NMB_OBJECT (p.element));
    nmb_message_unref (msg);
    EXPECT_EQ (p.settle (), NMB_STATE_PAUSED);
  }
  g_rand_free (rand);
}
