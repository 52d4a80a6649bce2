/*
 * Checks what a base sink reports upstream about timing: QoS events for each synchronised buffer,
 * the answer to a latency query, and the dropping of buffers that come too late. A push source
 * with evenly spaced buffers feeds a sink whose render does nothing, so the results come from the
 * base class. A probe on the source pad copies passing QoS events into a locked list, which the
 * tests read once the run is over. The last test leaves out the pipeline and sets clock and base
 * time itself, to make buffers late by a known amount.
 */
#include <gtest/gtest.h>

#include <nmb/base/basesink.h>
#include <nmb/base/pushsrc.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/pipeline.h>
#include <nmb/pad.h>
#include <nmb/query.h>
#include <nmb/systemclock.h>

#include <mutex>
#include <vector>

/* A TIME push source of `num-buffers` 5 ms buffers; live on request. */
struct TickSrc {
  NmbPushSrc parent;
  // PTS of the next buffer; tick_start resets it, which the test that plays twice depends on.
  guint64 next;
};
struct TickSrcClass {
  NmbPushSrcClass parent_class;
};
struct PlainSink {
  NmbBaseSink parent;
};
struct PlainSinkClass {
  NmbBaseSinkClass parent_class;
};

G_DEFINE_TYPE (TickSrc, tick_src, NMB_TYPE_PUSH_SRC)
G_DEFINE_TYPE (PlainSink, plain_sink, NMB_TYPE_BASE_SINK)

namespace {

// Spacing and duration of the buffers: the fixture's four start at 0, 5, 10 and 15 ms.
constexpr NmbClockTime tick = 5 * NMB_MSECOND;

NmbStaticPadTemplate src_templ = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
NmbStaticPadTemplate sink_templ = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

NmbFlowReturn tick_create (NmbPushSrc *psrc, NmbBuffer **buf)
{
  auto *src = (TickSrc *)psrc;
  // A live source produces only while PLAYING, so this blocks until then. If the wait is broken
  // off, it returns before a buffer is allocated and leaves `*buf` untouched.
  if (nmb_base_src_is_live (NMB_BASE_SRC (src)) && nmb_base_src_wait_playing (NMB_BASE_SRC (src)) != NMB_FLOW_OK)
    return NMB_FLOW_FLUSHING;
  *buf = nmb_buffer_new_allocate (nullptr, 1, nullptr);
  NMB_BUFFER_PTS (*buf) = src->next;
  NMB_BUFFER_DURATION (*buf) = tick;
  src->next += tick;
  return NMB_FLOW_OK;
}

gboolean tick_start (NmbBaseSrc *src)
{
  ((TickSrc *)src)->next = 0;
  return TRUE;
}

NmbFlowReturn plain_render (NmbBaseSink *, NmbBuffer *)
{
  return NMB_FLOW_OK;
}

} // namespace

static void tick_src_class_init (TickSrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &src_templ);
  NMB_BASE_SRC_CLASS (klass)->start = tick_start;
  NMB_PUSH_SRC_CLASS (klass)->create = tick_create;
}
static void tick_src_init (TickSrc *src)
{
  nmb_base_src_set_format (NMB_BASE_SRC (src), NMB_FORMAT_TIME);
}
static void plain_sink_class_init (PlainSinkClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &sink_templ);
  NMB_BASE_SINK_CLASS (klass)->render = plain_render;
}
static void plain_sink_init (PlainSink *) {}

namespace {

struct QosSeen {
  // Guards `events`, which the probe fills from the thread that sends the event while the test
  // reads from its own.
  std::mutex lock;
  struct Qos {
    NmbQOSType type;
    NmbClockTimeDiff diff;
    NmbClockTime timestamp;
  };
  std::vector<Qos> events;
};

// Only watches: returning OK lets each event travel on. The proportion has to be parsed along with
// the rest but isn't kept.
NmbPadProbeReturn record_qos (NmbPad *, NmbPadProbeInfo *info, gpointer data)
{
  auto *seen = static_cast<QosSeen *> (data);
  NmbEvent *ev = NMB_PAD_PROBE_INFO_EVENT (info);
  // Other events also go upstream through this pad, and only QoS may be parsed as QoS.
  if (NMB_EVENT_TYPE (ev) == NMB_EVENT_QOS) {
    QosSeen::Qos q;
    gdouble proportion;
    nmb_event_parse_qos (ev, &q.type, &proportion, &q.diff, &q.timestamp);
    std::lock_guard<std::mutex> g (seen->lock);
    seen->events.push_back (q);
  }
  return NMB_PAD_PROBE_OK;
}

class SinkQos : public ::testing::Test {
protected:
  void SetUp () override
  {
    pipeline = nmb_pipeline_new ("p");
    src = NMB_ELEMENT (g_object_new (tick_src_get_type (), "num-buffers", 4, nullptr));
    sink = NMB_ELEMENT (g_object_new (plain_sink_get_type (), nullptr));
    nmb_bin_add_many (NMB_BIN (pipeline), src, sink, NULL);
    ASSERT_TRUE (nmb_element_link (src, sink));
    bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
    NmbPad *srcpad = NMB_BASE_SRC_PAD (src);
    // QoS leaves the sink's pad against the data flow and reaches this linked pad first. The probe
    // keeps a pointer to `seen`, a fixture member that outlives the pipeline's shutdown in
    // TearDown.
    nmb_pad_add_probe (srcpad, NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM, record_qos, &seen, nullptr);
  }
  void TearDown () override
  {
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (bus);
    nmb_object_unref (pipeline);
  }
  // True only for EOS; an error or 5 seconds of silence gives false. The pipeline stays in
  // PLAYING, so a test that wants a second run has to step down first.
  bool play_to_eos ()
  {
    nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
    NmbMessage *msg =
        nmb_bus_timed_pop_filtered (bus, 5 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    bool eos = msg && NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_EOS;
    if (msg)
      nmb_message_unref (msg);
    return eos;
  }
  NmbElement *pipeline = nullptr, *src = nullptr, *sink = nullptr;
  NmbBus *bus = nullptr;
  QosSeen seen;
};

TEST_F (SinkQos, SynchronisedBuffersSendQosUpstreamWhenEnabled)
{
  g_object_set (sink, "qos", TRUE, "sync", TRUE, nullptr);
  ASSERT_TRUE (play_to_eos ());
  std::lock_guard<std::mutex> g (seen.lock);
  // One event for each buffer; the assertion also keeps the indexing below within range.
  ASSERT_EQ (seen.events.size (), 4u);
  for (guint i = 0; i < 4; i++) {
    const auto &q = seen.events[i];
    /* Running time equals the pts: one segment from 0. */
    EXPECT_EQ (q.timestamp, i * tick);
    // Whether a buffer comes early or late depends on scheduling, so only the agreement of sign
    // and type is checked: a positive diff is late and means UNDERFLOW, zero or less means
    // OVERFLOW.
    EXPECT_EQ (q.type, q.diff > 0 ? NMB_QOS_TYPE_UNDERFLOW : NMB_QOS_TYPE_OVERFLOW) << "diff " << q.diff;
  }
}

TEST_F (SinkQos, NoQosEventsWhenDisabledOrNotSynchronising)
{
  for (bool qos : {false, true}) {
    // Each pass lacks one of the two conditions: first "qos" is off with "sync" on, then "qos" is
    // on with "sync" off.
    g_object_set (sink, "qos", qos, "sync", !qos, nullptr);
    ASSERT_TRUE (play_to_eos ());
    // Going down to READY stops the source, so the next PLAYING starts it afresh with a full set
    // of buffers instead of staying at EOS.
    nmb_element_set_state (pipeline, NMB_STATE_READY);
  }
  std::lock_guard<std::mutex> g (seen.lock);
  EXPECT_TRUE (seen.events.empty ());
}

TEST_F (SinkQos, LatencyIsLiveOnlyForASynchronisingSinkAfterALiveSource)
{
  struct Case {
    bool live, sync, expect_live;
  };
  for (Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE (testing::Message () << "live " << c.live << " sync " << c.sync);
    // This test never starts the pipeline, so the source can be switched between live and not live
    // from case to case.
    nmb_base_src_set_live (NMB_BASE_SRC (src), c.live);
    g_object_set (sink, "sync", c.sync, nullptr);
    nmb::QueryRef q (nmb_query_new_latency ());
    ASSERT_TRUE (nmb_element_query (sink, q.get ()));
    // The three variables start out different from the expected values, so the checks can't pass
    // unless the query really fills them in.
    gboolean live = !c.expect_live;
    NmbClockTime min = NMB_CLOCK_TIME_NONE, max = 0;
    nmb_query_parse_latency (q.get (), &live, &min, &max);
    EXPECT_EQ (live, c.expect_live);
    EXPECT_EQ (min, 0u);
    // NMB_CLOCK_TIME_NONE as maximum means there is no upper limit.
    EXPECT_EQ (max, NMB_CLOCK_TIME_NONE);
  }
}

TEST_F (SinkQos, LiveSourceThroughSynchronisingSinkPlaysToEos)
{
  nmb_base_src_set_live (NMB_BASE_SRC (src), TRUE);
  g_object_set (sink, "sync", TRUE, "qos", TRUE, nullptr);
  ASSERT_TRUE (play_to_eos ());
  std::lock_guard<std::mutex> g (seen.lock);
  EXPECT_EQ (seen.events.size (), 4u);
}

/* Buffers long due when they arrive: the sink asks the system clock and goes on at once,
 * measuring how late each one is; with "max-lateness" the latest are dropped and upstream hears
 * the lateness. Fed by hand with a base time ten seconds in the past. */
TEST (SinkLateness, BuffersAlreadyDueAreJudgedByHowLateTheyAre)
{
  constexpr NmbClockTime behind = 10 * NMB_SECOND;
  // "async" off lets the sink reach PLAYING without a preroll. The limit of 5 seconds lies between
  // the two latenesses tested, 10 and 2 seconds.
  NmbElement *sink = NMB_ELEMENT (g_object_new (plain_sink_get_type (), "sync", TRUE, "qos", TRUE, "async", FALSE,
                                                "max-lateness", (gint64)(5 * NMB_SECOND), nullptr));
  nmb_object_ref_sink (sink);
  NmbClock *clock = nmb_system_clock_obtain ();
  // Outside a pipeline nobody hands out a clock or a base time, so the test supplies both.
  ASSERT_TRUE (nmb_element_set_clock (sink, clock));
  ASSERT_NE (nmb_element_set_state (sink, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  // Running time is clock time minus base time, so it stands at about 10 seconds from here on, and
  // a buffer with PTS 0 is already 10 seconds late.
  nmb_element_set_base_time (sink, nmb_clock_get_time (clock) - behind);
  NmbPad *srcpad = nmb_pad_new ("src", NMB_PAD_SRC);
  QosSeen seen;
  nmb_pad_add_probe (srcpad, NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM, record_qos, &seen, nullptr);
  NmbPad *sinkpad = nmb_element_get_static_pad (sink, "sink");
  ASSERT_EQ (nmb_pad_link (srcpad, sinkpad), NMB_PAD_LINK_OK);
  nmb_object_unref (sinkpad);
  ASSERT_TRUE (nmb_pad_set_active (srcpad, TRUE));
  ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_stream_start ("late")));
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_segment (&segment)));
  /* About ten seconds late (dropped), then about two (rendered). */
  for (NmbClockTime pts : {NmbClockTime (0), NmbClockTime (8 * NMB_SECOND)}) {
    NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, 1, nullptr);
    NMB_BUFFER_PTS (buffer) = pts;
    // A dropped buffer still returns OK: lateness is no flow error, and upstream should go on
    // pushing.
    EXPECT_EQ (nmb_pad_push (srcpad, buffer), NMB_FLOW_OK);
  }
  guint64 rendered = 0, dropped = 0;
  nmb_base_sink_get_stats (NMB_BASE_SINK (sink), &rendered, &dropped);
  EXPECT_EQ (rendered, 1u);
  EXPECT_EQ (dropped, 1u);
  {
    std::lock_guard<std::mutex> g (seen.lock);
    ASSERT_EQ (seen.events.size (), 2u);
    // 10 seconds for the PTS of 0, and 10 - 8 = 2 seconds for the PTS of 8 seconds. The dropped
    // buffer reports its lateness as well as the rendered one.
    const NmbClockTimeDiff expected[] = {(NmbClockTimeDiff)behind, (NmbClockTimeDiff)(behind - 8 * NMB_SECOND)};
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ (seen.events[i].type, NMB_QOS_TYPE_UNDERFLOW);
      /* Late by the distance plus the moments the test took since it set the base time. */
      EXPECT_GE (seen.events[i].diff, expected[i]);
      // One second of slack for a slow machine still keeps the two ranges, 10 to 11 and 2 to 3
      // seconds, well apart.
      EXPECT_LT (seen.events[i].diff, expected[i] + (NmbClockTimeDiff)NMB_SECOND);
    }
  }
  nmb_element_set_state (sink, NMB_STATE_NULL);
  nmb_object_unref (srcpad);
  nmb_object_unref (clock);
  nmb_object_unref (sink);
}

} // namespace
