/*
 * Checks when a base sink keeps the buffer it rendered last as its "last-sample" and how it
 * announces each change of it. A counting sink notes its renders and their PTS, and the tests hold
 * those notes against what the property returns and how often notify or deep-notify handlers ran.
 * The first group plays a pipeline from a small push source to EOS, with the feature switched on
 * and off. The later groups push events and buffers by hand into a sink that has no queue before
 * it, so a push has been rendered by the time the next check runs.
 */
#include <gtest/gtest.h>

#include <nmb/base/basesink.h>
#include <nmb/base/pushsrc.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/pipeline.h>
#include <nmb/sample.h>

#include <atomic>
#include <string>

/* A TIME push source of `num-buffers` 1 ms buffers and a sink that remembers what it rendered. */
struct StampSrc {
  // The parent instance has to stay the first member: GObject inheritance relies on casting the
  // same pointer between both types.
  NmbPushSrc parent;
  // PTS of the next buffer; stamp_start puts it back to 0, so each run begins with the same
  // timestamps.
  guint64 next;
};
struct StampSrcClass {
  NmbPushSrcClass parent_class;
};
struct CountSink {
  NmbBaseSink parent;
  std::atomic<int> renders;
  // NMB_CLOCK_TIME_NONE until the first render.
  std::atomic<guint64> last_pts;
};
struct CountSinkClass {
  NmbBaseSinkClass parent_class;
};

G_DEFINE_TYPE (StampSrc, stamp_src, NMB_TYPE_PUSH_SRC)
G_DEFINE_TYPE (CountSink, count_sink, NMB_TYPE_BASE_SINK)

namespace {

NmbStaticPadTemplate src_templ = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
NmbStaticPadTemplate sink_templ = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

// Stamps buffers back to back: 0, 1 ms, 2 ms and so on. It never ends the stream itself;
// "num-buffers" on the base class does, so with 6 the last PTS is 5 ms.
NmbFlowReturn stamp_create (NmbPushSrc *psrc, NmbBuffer **buf)
{
  auto *src = (StampSrc *)psrc;
  *buf = nmb_buffer_new_allocate (nullptr, 1, nullptr);
  NMB_BUFFER_PTS (*buf) = src->next;
  NMB_BUFFER_DURATION (*buf) = NMB_MSECOND;
  src->next += NMB_MSECOND;
  return NMB_FLOW_OK;
}

gboolean stamp_start (NmbBaseSrc *src)
{
  ((StampSrc *)src)->next = 0;
  return TRUE;
}

NmbFlowReturn count_render (NmbBaseSink *bsink, NmbBuffer *buf)
{
  auto *sink = (CountSink *)bsink;
  // The PTS is stored before the count goes up, so a thread that sees the new count also sees a
  // PTS at least that recent.
  sink->last_pts = NMB_BUFFER_PTS (buf);
  sink->renders++;
  return NMB_FLOW_OK;
}

} // namespace

static void stamp_src_class_init (StampSrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &src_templ);
  NMB_BASE_SRC_CLASS (klass)->start = stamp_start;
  NMB_PUSH_SRC_CLASS (klass)->create = stamp_create;
}
static void stamp_src_init (StampSrc *src)
{
  nmb_base_src_set_format (NMB_BASE_SRC (src), NMB_FORMAT_TIME);
}
static void count_sink_class_init (CountSinkClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &sink_templ);
  NMB_BASE_SINK_CLASS (klass)->render = count_render;
}
static void count_sink_init (CountSink *sink)
{
  sink->renders = 0;
  sink->last_pts = NMB_CLOCK_TIME_NONE;
}

namespace {

// Runs on whichever thread emits the notification, hence the atomic. The data pointer must be a
// std::atomic<int> that outlives the connection.
void count_notify (GObject *, GParamSpec *, gpointer data)
{
  (*static_cast<std::atomic<int> *> (data))++;
}

// The parameter is the value given to "enable-last-sample", so each test states what it expects
// with the feature on and off.
class LastSample : public ::testing::TestWithParam<bool> {
protected:
  void SetUp () override
  {
    pipeline = nmb_pipeline_new ("p");
    src = NMB_ELEMENT (g_object_new (stamp_src_get_type (), "num-buffers", 6, nullptr));
    // With "sync" off the buffers aren't held back for the clock, and a run ends as soon as they
    // have passed.
    sink =
        NMB_ELEMENT (g_object_new (count_sink_get_type (), "sync", FALSE, "enable-last-sample", GetParam (), nullptr));
    // The bin takes over the floating references, so `src` and `sink` are borrowed pointers and
    // TearDown releases only the pipeline and the bus.
    nmb_bin_add_many (NMB_BIN (pipeline), src, sink, NULL);
    ASSERT_TRUE (nmb_element_link (src, sink));
    g_signal_connect (sink, "notify::last-sample", G_CALLBACK (count_notify), &notifications);
    bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  }
  void TearDown () override
  {
    // Streaming has to stop before the last references go. Dropping to NULL can still notify, and
    // `notifications` is alive here because it is a fixture member.
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (bus);
    nmb_object_unref (pipeline);
  }
  // True only for EOS: an error message, or no message within 5 seconds, gives false. The pipeline
  // is left in PLAYING, so the kept sample can still be read afterwards.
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
  std::atomic<int> notifications{0};
};

TEST_P (LastSample, NotifiesOnlyWhileTheLastSampleIsKept)
{
  const bool enabled = GetParam ();
  ASSERT_TRUE (play_to_eos ());
  auto *counted = (CountSink *)sink;
  const int renders = counted->renders;
  // Without this, a run that rendered nothing would satisfy the comparison with the notification
  // count trivially.
  ASSERT_GT (renders, 0);

  NmbSample *sample = nullptr;
  // The getter hands out a reference of its own, which is released at the end of the test.
  g_object_get (sink, "last-sample", &sample, nullptr);
  if (enabled) {
    /* Every rendered buffer replaces the kept sample, so each one is announced. */
    EXPECT_GE (notifications.load (), renders);
    ASSERT_NE (sample, nullptr);
    EXPECT_EQ (NMB_BUFFER_PTS (nmb_sample_get_buffer (sample)), counted->last_pts.load ());
  } else {
    EXPECT_EQ (notifications.load (), 0);
    EXPECT_EQ (sample, nullptr);
  }
  if (sample)
    nmb_sample_unref (sample);
}

TEST_P (LastSample, SwitchingItOffAnnouncesTheDroppedSampleOnce)
{
  ASSERT_TRUE (play_to_eos ());
  // Taken after EOS, so the difference below holds just what the switch itself caused and not the
  // announcements of the run.
  const int before = notifications;
  g_object_set (sink, "enable-last-sample", FALSE, nullptr);
  /* Only a kept sample is dropped and announced; with none kept nothing changes. */
  EXPECT_EQ (notifications.load () - before, GetParam () ? 1 : 0);
  NmbSample *sample = nullptr;
  g_object_get (sink, "last-sample", &sample, nullptr);
  EXPECT_EQ (sample, nullptr);
  if (sample)
    nmb_sample_unref (sample);
}

TEST_P (LastSample, DeepNotifyOnThePipelineHearsItWithoutANotifyHandler)
{
  /* Only the pipeline listens, through "deep-notify": the sink must still announce. */
  g_signal_handlers_disconnect_by_func (sink, (gpointer)count_notify, &notifications);
  std::atomic<int> deep{0};
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // needs. `origin` is the object whose property changed, while the first argument is the
  // pipeline.
  auto on_deep = +[] (NmbObject *, NmbObject *origin, GParamSpec *pspec, gpointer data) {
    if (g_str_equal (g_param_spec_get_name (pspec), "last-sample") && NMB_IS_BASE_SINK (origin))
      (*static_cast<std::atomic<int> *> (data))++;
  };
  g_signal_connect (pipeline, "deep-notify::last-sample", G_CALLBACK (on_deep), &deep);
  ASSERT_TRUE (play_to_eos ());
  const int renders = ((CountSink *)sink)->renders;
  ASSERT_GT (renders, 0);
  if (GetParam ())
    EXPECT_GE (deep.load (), renders);
  else
    EXPECT_EQ (deep.load (), 0);
  // Still zero because the fixture's handler was disconnected before playing, so the announcements
  // counted above were made for the pipeline's listener alone.
  EXPECT_EQ (notifications.load (), 0);
  /* The counter goes with this scope; stopping the pipeline still announces the dropped sample. */
  g_signal_handlers_disconnect_by_data (pipeline, &deep);
}

INSTANTIATE_TEST_SUITE_P (Sink, LastSample, ::testing::Values (true, false),
                          [] (const ::testing::TestParamInfo<bool> &info) {
                            return std::string (info.param ? "Enabled" : "Disabled");
                          });

} // namespace

namespace {

/* A sink fed by hand from a source pad of the test, PLAYING without a preroll, nobody
 * listening to its notifications. */
class LastSampleContents : public ::testing::Test {
protected:
  void SetUp () override
  {
    // "async" off lets the sink reach PLAYING with no buffer, and "sync" off makes a push render
    // at once. "enable-last-sample" is left at its default, which these tests rely on being on.
    sink = NMB_ELEMENT (g_object_new (count_sink_get_type (), "sync", FALSE, "async", FALSE, nullptr));
    // No bin owns this sink, so the fixture turns the floating reference into its own and releases
    // it in TearDown.
    nmb_object_ref_sink (sink);
    ASSERT_NE (nmb_element_set_state (sink, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    srcpad = nmb_pad_new ("src", NMB_PAD_SRC);
    NmbPad *sinkpad = nmb_element_get_static_pad (sink, "sink");
    ASSERT_EQ (nmb_pad_link (srcpad, sinkpad), NMB_PAD_LINK_OK);
    nmb_object_unref (sinkpad);
    ASSERT_TRUE (nmb_pad_set_active (srcpad, TRUE));
    ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_stream_start ("last-sample")));
  }
  void TearDown () override
  {
    nmb_element_set_state (sink, NMB_STATE_NULL);
    nmb_object_unref (srcpad);
    nmb_object_unref (sink);
  }
  // `base` shifts the running time, but with "sync" off it delays nothing; here it serves as a
  // mark that tells one segment from another.
  void send_caps_and_segment (const char *caps_text, NmbClockTime base)
  {
    nmb::CapsRef caps (nmb_caps_from_string (caps_text));
    ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_caps (caps.get ())));
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    segment.base = base;
    ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_segment (&segment)));
  }
  // The pad takes ownership of the buffer, whatever the push returns, so there is nothing to unref
  // here.
  void push (NmbClockTime pts)
  {
    NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, 1, nullptr);
    NMB_BUFFER_PTS (buffer) = pts;
    ASSERT_EQ (nmb_pad_push (srcpad, buffer), NMB_FLOW_OK);
  }
  /* The last sample's PTS, caps and segment base. */
  void expect_last (NmbClockTime pts, const char *caps_text, NmbClockTime base)
  {
    // The wrapper releases the sample even when one of the assertions below returns early.
    nmb::MiniRef<NmbSample> sample (nmb_base_sink_get_last_sample (NMB_BASE_SINK (sink)));
    ASSERT_TRUE (sample);
    EXPECT_EQ (NMB_BUFFER_PTS (nmb_sample_get_buffer (sample.get ())), pts);
    nmb::CapsRef expected (nmb_caps_from_string (caps_text));
    ASSERT_NE (nmb_sample_get_caps (sample.get ()), nullptr);
    EXPECT_TRUE (nmb_caps_is_equal (nmb_sample_get_caps (sample.get ()), expected.get ()));
    EXPECT_EQ (nmb_sample_get_segment (sample.get ())->base, base);
  }
  NmbElement *sink = nullptr;
  NmbPad *srcpad = nullptr;
};

/* The sample is put together when asked for, from what the sink kept when it rendered: caps and
 * a segment that arrived after the buffer belong to the next one. */
TEST_F (LastSampleContents, CarriesTheCapsAndSegmentItsBufferWasRenderedWith)
{
  send_caps_and_segment ("x/first", 0);
  push (NMB_MSECOND);
  expect_last (NMB_MSECOND, "x/first", 0);
  send_caps_and_segment ("x/second", NMB_SECOND);
  // The new caps and segment have arrived but no buffer has followed, so the sample must still
  // describe the 1 ms buffer.
  expect_last (NMB_MSECOND, "x/first", 0);
  push (2 * NMB_MSECOND);
  expect_last (2 * NMB_MSECOND, "x/second", NMB_SECOND);
  // Leaving PAUSED for READY drops the kept sample, so the getter then has nothing to return.
  nmb_element_set_state (sink, NMB_STATE_READY);
  EXPECT_EQ (nmb_base_sink_get_last_sample (NMB_BASE_SINK (sink)), nullptr);
}

} // namespace

namespace {

/* Listeners that arrive while the sink is already streaming. */
struct ListenerCase {
  const char *name;
  bool on_parent; // "deep-notify" on a bin holding the sink, else "notify" on the sink
  bool reads;     // reads the last sample right after connecting, as a waiting check does
};

// The base fixture is a plain Test, so the parameter interface is added here to make TEST_P
// possible on the hand-fed sink.
class LateListener : public LastSampleContents, public ::testing::WithParamInterface<ListenerCase> {};

// A deep-notify handler gets the originating object as an extra argument, so count_notify, with
// its shorter signature, can't be connected in its place.
void count_deep (NmbObject *, NmbObject *, GParamSpec *pspec, gpointer data)
{
  if (g_str_equal (g_param_spec_get_name (pspec), "last-sample"))
    (*static_cast<std::atomic<int> *> (data))++;
}

TEST_P (LateListener, HearsEveryChangeAfterItConnected)
{
  const ListenerCase &c = GetParam ();
  send_caps_and_segment ("x/late", 0);
  push (NMB_MSECOND); /* nobody listens yet */
  NmbElement *bin = nullptr;
  std::atomic<int> heard{0};
  if (c.on_parent) {
    bin = nmb_bin_new ("holder");
    nmb_object_ref_sink (bin);
    // The sink is already playing when it gets this parent. The bin adds its own reference beside
    // the fixture's, so removing the sink later doesn't destroy it.
    ASSERT_TRUE (nmb_bin_add (NMB_BIN (bin), sink));
    g_signal_connect (bin, "deep-notify::last-sample", G_CALLBACK (count_deep), &heard);
  } else {
    g_signal_connect (sink, "notify::last-sample", G_CALLBACK (count_notify), &heard);
  }
  if (c.reads) {
    // The sample is released at the end of this block, before the next push replaces it.
    nmb::MiniRef<NmbSample> sample (nmb_base_sink_get_last_sample (NMB_BASE_SINK (sink)));
    EXPECT_TRUE (sample);
  } else {
    /* A listener that never looks is heard from shortly after it connected. */
    g_usleep (50 * 1000);
  }
  push (2 * NMB_MSECOND);
  // Exactly one: the buffer at 1 ms was rendered before the handler was connected and must not be
  // counted, and the one at 2 ms must be announced once.
  EXPECT_EQ (heard.load (), 1);
  push (3 * NMB_MSECOND);
  EXPECT_EQ (heard.load (), 2);
  if (bin) {
    // `heard` ends with this test, but TearDown still stops the sink and drops its sample, so no
    // handler may keep a pointer to it.
    g_signal_handlers_disconnect_by_data (bin, &heard);
    nmb_bin_remove (NMB_BIN (bin), sink);
    nmb_object_unref (bin);
  } else {
    g_signal_handlers_disconnect_by_data (sink, &heard);
  }
}

// The four cases cross both places to listen with reading and not reading.
INSTANTIATE_TEST_SUITE_P (Sink, LateListener,
                          ::testing::Values (ListenerCase{"NotifyThenRead", false, true},
                                             ListenerCase{"NotifyWithoutReading", false, false},
                                             ListenerCase{"DeepNotifyOnAParentThenRead", true, true},
                                             ListenerCase{"DeepNotifyOnAParentWithoutReading", true, false}),
                          [] (const ::testing::TestParamInfo<ListenerCase> &info) {
                            return std::string (info.param.name);
                          });

} // namespace
