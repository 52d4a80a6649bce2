// "queue" between two hand-made pads: what leaves it, in which order, and what it says when
// downstream stops taking data.
#include <gtest/gtest.h>

#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/segment.h>
#include <nmb/streamcollection.h>
#include <nmb/structure.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr NmbClockTime kWait = 10 * NMB_SECOND;

class Queue : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }

  void SetUp () override
  {
    log.clear ();
    queue = nmb_element_factory_make ("queue", nullptr);
    ASSERT_NE (queue, nullptr);
    nmb_object_ref_sink (queue);
    bus = nmb_bus_new ();
    nmb_element_set_bus (queue, bus);

    feeder = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("feeder", NMB_PAD_SRC)));
    recorder = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("recorder", NMB_PAD_SINK)));
    nmb_pad_set_element_private (recorder, this);
    nmb_pad_set_chain_function_full (recorder, chain, nullptr, nullptr);
    nmb_pad_set_event_function_full (recorder, event, nullptr, nullptr);
    NmbPad *qsink = nmb_element_get_static_pad (queue, "sink");
    NmbPad *qsrc = nmb_element_get_static_pad (queue, "src");
    ASSERT_EQ (nmb_pad_link (feeder, qsink), NMB_PAD_LINK_OK);
    ASSERT_EQ (nmb_pad_link (qsrc, recorder), NMB_PAD_LINK_OK);
    nmb_object_unref (qsink);
    nmb_object_unref (qsrc);
    nmb_pad_set_active (feeder, TRUE);
    nmb_pad_set_active (recorder, TRUE);
    ASSERT_EQ (nmb_element_set_state (queue, NMB_STATE_PLAYING), NMB_STATE_CHANGE_SUCCESS);
  }

  void TearDown () override
  {
    open_gate ();
    nmb_element_set_state (queue, NMB_STATE_NULL);
    nmb_pad_set_active (feeder, FALSE);
    nmb_pad_set_active (recorder, FALSE);
    nmb_object_unref (feeder);
    nmb_object_unref (recorder);
    nmb_object_unref (queue);
    nmb_object_unref (bus);
  }

  static Queue *of (NmbPad *pad) { return static_cast<Queue *> (nmb_pad_get_element_private (pad)); }

  // Records the buffer, waits at the gate, answers the configured flow.
  static NmbFlowReturn chain (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
  {
    Queue *self = of (pad);
    const guint64 offset = NMB_BUFFER_OFFSET (buffer);
    nmb_buffer_unref (buffer);
    std::unique_lock<std::mutex> lock (self->m);
    self->log.push_back ("buffer");
    self->offsets.push_back (offset);
    self->changed.notify_all ();
    self->changed.wait (lock, [self] { return self->gate_open; });
    return self->answer;
  }

  static gboolean event (NmbPad *pad, NmbObject *, NmbEvent *ev)
  {
    Queue *self = of (pad);
    std::lock_guard<std::mutex> lock (self->m);
    self->log.push_back (nmb_event_type_get_name (NMB_EVENT_TYPE (ev)));
    self->changed.notify_all ();
    nmb_event_unref (ev);
    return TRUE;
  }

  void open_gate ()
  {
    std::lock_guard<std::mutex> lock (m);
    gate_open = true;
    changed.notify_all ();
  }

  // Bounded wait until `count` buffers have reached the recorder.
  bool wait_buffers (size_t count)
  {
    std::unique_lock<std::mutex> lock (m);
    return changed.wait_for (lock, std::chrono::seconds (10), [&] {
      size_t n = 0;
      for (const std::string &entry : log)
        n += entry == "buffer";
      return n >= count;
    });
  }

  // What the recorder saw after the last flush-stop.
  std::vector<std::string> since_flush ()
  {
    std::lock_guard<std::mutex> lock (m);
    auto it = std::find (log.rbegin (), log.rend (), std::string ("flush-stop"));
    return std::vector<std::string> (it.base (), log.end ());
  }

  // A buffer of `size` bytes numbered `offset`, starting at `offset` times 10 ms (well within the
  // default time limit).
  static NmbBuffer *numbered (guint64 offset, gsize size = 0)
  {
    NmbBuffer *buffer = size ? nmb_buffer_new_allocate (nullptr, size, nullptr) : nmb_buffer_new ();
    NMB_BUFFER_OFFSET (buffer) = offset;
    NMB_BUFFER_PTS (buffer) = offset * 10 * NMB_MSECOND;
    return buffer;
  }

  void push_stream_start ()
  {
    ASSERT_TRUE (nmb_pad_push_event (feeder, nmb_event_new_stream_start ("queue-test")));
    NmbCaps *caps = nmb_caps_from_string ("test/x-data");
    ASSERT_TRUE (nmb_pad_push_event (feeder, nmb_event_new_caps (caps)));
    nmb_caps_unref (caps);
    push_segment ();
  }

  void push_segment ()
  {
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    ASSERT_TRUE (nmb_pad_push_event (feeder, nmb_event_new_segment (&segment)));
  }

  NmbElement *queue = nullptr;
  NmbBus *bus = nullptr;
  NmbPad *feeder = nullptr;
  NmbPad *recorder = nullptr;

  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> log;
  std::vector<guint64> offsets; // of the buffers the recorder got, in order
  bool gate_open = true;
  NmbFlowReturn answer = NMB_FLOW_OK;
};

} // namespace

/* After a flush the segment is gone from both sides; the events replayed before the next data
 * still leave in the order they are kept in: the stream collection after the new segment. */
TEST_F (Queue, ReplaysStickyEventsInTheirOrderAfterAFlush)
{
  push_stream_start ();
  NmbStreamCollection *collection = nmb_stream_collection_new ("queue-test");
  ASSERT_TRUE (nmb_pad_push_event (feeder, nmb_event_new_stream_collection (collection)));
  nmb_object_unref (collection);
  ASSERT_EQ (nmb_pad_push (feeder, nmb_buffer_new ()), NMB_FLOW_OK);
  ASSERT_TRUE (wait_buffers (1));

  ASSERT_TRUE (nmb_pad_push_event (feeder, nmb_event_new_flush_start ()));
  ASSERT_TRUE (nmb_pad_push_event (feeder, nmb_event_new_flush_stop (TRUE)));
  push_segment ();
  ASSERT_EQ (nmb_pad_push (feeder, nmb_buffer_new ()), NMB_FLOW_OK);
  ASSERT_TRUE (wait_buffers (2));
  EXPECT_EQ (since_flush (),
             (std::vector<std::string>{"stream-start", "caps", "segment", "stream-collection", "buffer"}));
}

/* Downstream answers NOT_LINKED. Before upstream's EOS the flow goes back with the next push;
 * once the EOS is in (queued behind the refused buffer, or arriving after the refusal) nobody
 * upstream would hear it, so the queue posts the stream error itself. */
TEST_F (Queue, NotLinkedAfterTheLastPushIsPostedAsAnError)
{
  struct Case {
    const char *name;
    bool eos_queued_first; /* the EOS waits behind the buffer that meets NOT_LINKED */
  } cases[] = {{"eos queued behind the refused buffer", true}, {"eos after the refusal came back", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    TearDown ();
    SetUp ();
    answer = NMB_FLOW_NOT_LINKED;
    gate_open = !c.eos_queued_first;
    push_stream_start ();
    ASSERT_EQ (nmb_pad_push (feeder, nmb_buffer_new ()), NMB_FLOW_OK);
    if (c.eos_queued_first) {
      ASSERT_TRUE (wait_buffers (1));
      ASSERT_TRUE (nmb_pad_push_event (feeder, nmb_event_new_eos ()));
      open_gate ();
    } else {
      NmbFlowReturn ret = NMB_FLOW_OK;
      for (int i = 0; i < 1000 && ret == NMB_FLOW_OK; i++) {
        g_usleep (1000);
        ret = nmb_pad_push (feeder, nmb_buffer_new ());
      }
      EXPECT_EQ (ret, NMB_FLOW_NOT_LINKED) << "the flow goes back with the next push";
      nmb_pad_push_event (feeder, nmb_event_new_eos ());
    }
    NmbMessage *msg = nmb_bus_timed_pop_filtered (bus, kWait, NMB_MESSAGE_ERROR);
    ASSERT_NE (msg, nullptr) << "the queue stopped without a word";
    EXPECT_EQ (NMB_MESSAGE_SRC (msg), NMB_OBJECT (queue));
    GError *error = nullptr;
    gchar *debug = nullptr;
    nmb_message_parse_error (msg, &error, &debug);
    EXPECT_TRUE (g_error_matches (error, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED));
    EXPECT_TRUE (debug && g_str_has_suffix (debug, "streaming stopped, reason not-linked (-1)")) << debug;
    g_clear_error (&error);
    g_free (debug);
    nmb_message_unref (msg);
    msg = nmb_bus_pop_filtered (bus, NMB_MESSAGE_ERROR);
    EXPECT_EQ (msg, nullptr) << "one error for the stream";
    if (msg)
      nmb_message_unref (msg);
  }
}

/* With the task held in downstream's chain, what upstream pushes stays queued: the levels count
 * it, a full leaky queue drops the newest (upstream) or the oldest (downstream) buffer, and once
 * downstream takes everything the levels are empty again. The time level runs from the last
 * buffer that left (taken or dropped) to the newest queued one. */
TEST_F (Queue, LevelsAndLeakingWhileDownstreamIsBusy)
{
  struct Case {
    const char *name;
    gint leaky;
    guint64 level_ms;
    std::vector<guint64> delivered;
  } cases[] = {
      {"not leaky", 0, 30, {0, 1, 2, 3, 4}},
      {"leaky upstream", 1, 10, {0, 1, 2}},
      {"leaky downstream", 2, 20, {0, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    TearDown ();
    SetUp ();
    gate_open = false;
    if (c.leaky)
      g_object_set (queue, "leaky", c.leaky, "max-size-buffers", 2u, NULL);
    push_stream_start ();
    ASSERT_EQ (nmb_pad_push (feeder, numbered (0, 10)), NMB_FLOW_OK);
    ASSERT_TRUE (wait_buffers (1)); /* the task now waits at the gate with buffer 0 */
    for (guint64 i = 1; i <= 4; i++)
      ASSERT_EQ (nmb_pad_push (feeder, numbered (i, 10)), NMB_FLOW_OK);
    const guint kept = c.leaky ? 2 : 4;
    guint buffers = 0, bytes = 0;
    guint64 time = 0;
    g_object_get (queue, "current-level-buffers", &buffers, "current-level-bytes", &bytes, "current-level-time", &time,
                  NULL);
    EXPECT_EQ (buffers, kept);
    EXPECT_EQ (bytes, kept * 10);
    EXPECT_EQ (time, c.level_ms * NMB_MSECOND);

    open_gate ();
    ASSERT_TRUE (wait_buffers (1 + kept));
    {
      std::lock_guard<std::mutex> lock (m);
      EXPECT_EQ (offsets, c.delivered);
      offsets.clear ();
    }
    g_object_get (queue, "current-level-buffers", &buffers, "current-level-bytes", &bytes, "current-level-time", &time,
                  NULL);
    EXPECT_EQ (buffers, 0u);
    EXPECT_EQ (bytes, 0u);
    EXPECT_EQ (time, 0u);
  }
}
