/*
 * Runs small source and sink subclasses inside a real pipeline and checks what the base classes do
 * with them: preroll, playback to EOS, flushing seeks, shutdown order, clock sync and position
 * queries. The source stamps evenly spaced buffers, and the callbacks of both elements append to
 * vectors that belong to the fixture. One fixture mutex guards those vectors, because callbacks
 * may run on a different thread than the test body. A test first adjusts properties, then changes
 * the pipeline state, waits for a state or a bus message, and finally compares the vectors under
 * the lock.
 */
#include <gtest/gtest.h>

#include <nmb/base/basesink.h>
#include <nmb/base/pushsrc.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/check/testclock.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/pipeline.h>
#include <nmb/utils.h>

#include <mutex>
#include <string>
#include <vector>

/* A push source of `num-buffers` 10 ms buffers in TIME, seekable, recording the order of the
 * calls a seek makes. */
struct TestSrc {
  NmbPushSrc parent;
  // PTS the next created buffer gets; src_start resets it, src_do_seek moves it and src_create
  // advances it.
  guint64 next_pts;
  // Borrowed from the fixture, like the lock below. Both must be set before the first state
  // change, since the callbacks dereference them unchecked.
  std::vector<std::string> *calls;
  std::mutex *calls_lock;
};
struct TestSrcClass {
  NmbPushSrcClass parent_class;
};

/* A sink recording what it renders and the segments it receives. */
struct TestSink {
  NmbBaseSink parent;
  // These pointers are borrowed from the fixture too. Entry i of rendered and entry i of discont
  // describe the same buffer.
  std::vector<guint64> *rendered;
  std::vector<guint32> *segment_seqnums;
  std::vector<bool> *discont;
  std::vector<std::string> *calls;
  std::mutex *lock;
};
struct TestSinkClass {
  NmbBaseSinkClass parent_class;
};

// The macro declares static init and class_init functions and defines the parent class pointer
// that sink_event uses, so the matching definitions further down must stay outside the anonymous
// namespace.
G_DEFINE_TYPE (TestSrc, test_src, NMB_TYPE_PUSH_SRC)
G_DEFINE_TYPE (TestSink, test_sink, NMB_TYPE_BASE_SINK)

namespace {

// Spacing and duration of the buffers: buffer i starts at i * step, so five buffers start at 0,
// 10, 20, 30 and 40 ms and end at 50 ms.
constexpr guint64 step = 10 * NMB_MSECOND;

void record (std::mutex *lock, std::vector<std::string> *calls, const char *what)
{
  std::lock_guard<std::mutex> g (*lock);
  calls->push_back (what);
}

// Stamps the buffer from next_pts and then advances it by one duration, so the stream has no gaps.
// It reports success on each call; the end of the stream comes from the num-buffers property
// instead.
NmbFlowReturn src_create (NmbPushSrc *psrc, NmbBuffer **buf)
{
  auto *src = (TestSrc *)psrc;
  record (src->calls_lock, src->calls, "create");
  *buf = nmb_buffer_new_allocate (nullptr, 4, nullptr);
  NMB_BUFFER_PTS (*buf) = src->next_pts;
  NMB_BUFFER_DURATION (*buf) = step;
  src->next_pts += step;
  return NMB_FLOW_OK;
}

gboolean src_is_seekable (NmbBaseSrc *)
{
  return TRUE;
}

// Makes the next src_create start at the seek target: a seek to 3 * step yields buffers at 30 ms,
// 40 ms and so on. Setting time equal to start keeps stream time identical to the PTS.
gboolean src_do_seek (NmbBaseSrc *bsrc, NmbSegment *segment)
{
  auto *src = (TestSrc *)bsrc;
  record (src->calls_lock, src->calls, "do_seek");
  src->next_pts = segment->start;
  segment->time = segment->start;
  return TRUE;
}

// src_create does not block, so there is nothing to wake here; the call is logged to let a test
// check its place in the order.
gboolean src_unlock (NmbBaseSrc *bsrc)
{
  auto *src = (TestSrc *)bsrc;
  record (src->calls_lock, src->calls, "unlock");
  return TRUE;
}

gboolean src_unlock_stop (NmbBaseSrc *bsrc)
{
  auto *src = (TestSrc *)bsrc;
  record (src->calls_lock, src->calls, "unlock_stop");
  return TRUE;
}

// Restarts the timestamps at 0 each time the source is started, whatever an earlier run or seek
// left behind.
gboolean src_start (NmbBaseSrc *bsrc)
{
  ((TestSrc *)bsrc)->next_pts = 0;
  return TRUE;
}

NmbFlowReturn sink_render (NmbBaseSink *bsink, NmbBuffer *buffer)
{
  auto *sink = (TestSink *)bsink;
  // One lock covers both appends, so a reader cannot find the two vectors with different lengths.
  std::lock_guard<std::mutex> g (*sink->lock);
  sink->rendered->push_back (NMB_BUFFER_PTS (buffer));
  sink->discont->push_back (NMB_BUFFER_FLAG_IS_SET (buffer, NMB_BUFFER_FLAG_DISCONT));
  return NMB_FLOW_OK;
}

gboolean sink_event (NmbBaseSink *bsink, NmbEvent *event)
{
  auto *sink = (TestSink *)bsink;
  // The seqnum is read before the event is passed to the parent, after which this function no
  // longer touches it.
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEGMENT) {
    std::lock_guard<std::mutex> g (*sink->lock);
    sink->segment_seqnums->push_back (nmb_event_get_seqnum (event));
  }
  // This override replaces the base class handler, so it has to call it explicitly. Without that
  // the base sink would miss its segment and EOS events.
  auto *parent = NMB_BASE_SINK_CLASS (test_sink_parent_class);
  return parent->event ? parent->event (bsink, event) : TRUE;
}

gboolean sink_unlock (NmbBaseSink *bsink)
{
  auto *sink = (TestSink *)bsink;
  record (sink->lock, sink->calls, "unlock");
  return TRUE;
}

gboolean sink_unlock_stop (NmbBaseSink *bsink)
{
  auto *sink = (TestSink *)bsink;
  record (sink->lock, sink->calls, "unlock_stop");
  return TRUE;
}

gboolean sink_stop (NmbBaseSink *bsink)
{
  auto *sink = (TestSink *)bsink;
  record (sink->lock, sink->calls, "stop");
  return TRUE;
}

// Both templates carry the same caps; otherwise the link in SetUp would fail.
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "test/x-data");
NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "test/x-data");

} // namespace

static void test_src_class_init (TestSrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &src_template);
  auto *bclass = NMB_BASE_SRC_CLASS (klass);
  bclass->is_seekable = src_is_seekable;
  bclass->do_seek = src_do_seek;
  bclass->unlock = src_unlock;
  bclass->unlock_stop = src_unlock_stop;
  bclass->start = src_start;
  // create belongs to the push source class, while the other callbacks are slots of the base
  // source class above it.
  NMB_PUSH_SRC_CLASS (klass)->create = src_create;
}

// TIME makes segment->start a time, which src_do_seek can use directly as a PTS.
static void test_src_init (TestSrc *src)
{
  nmb_base_src_set_format (NMB_BASE_SRC (src), NMB_FORMAT_TIME);
}

static void test_sink_class_init (TestSinkClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &sink_template);
  auto *bclass = NMB_BASE_SINK_CLASS (klass);
  bclass->render = sink_render;
  bclass->event = sink_event;
  bclass->unlock = sink_unlock;
  bclass->unlock_stop = sink_unlock_stop;
  bclass->stop = sink_stop;
}

static void test_sink_init (TestSink *) {}

namespace {

class SrcToSink : public ::testing::Test {
protected:
  void SetUp () override
  {
    pipeline = nmb_pipeline_new ("p");
    // Five buffers give a short stream that ends by itself; tests that must not reach EOS set -1
    // for no limit.
    src = (TestSrc *)g_object_new (test_src_get_type (), "num-buffers", 5, nullptr);
    // Without sync the sink does not wait on the clock, so the tests run at full speed unless they
    // turn it on.
    sink = (TestSink *)g_object_new (test_sink_get_type (), "sync", FALSE, nullptr);
    // The recorders are wired up while the elements are still idle, before any callback can run.
    src->calls = &src_calls;
    src->calls_lock = &lock;
    sink->rendered = &rendered;
    sink->segment_seqnums = &segment_seqnums;
    sink->discont = &discont;
    sink->calls = &sink_calls;
    sink->lock = &lock;
    // From here on the bin keeps the elements alive. The fixture's src and sink are plain
    // pointers, valid until the pipeline is released, and are not unreffed separately.
    nmb_bin_add_many (NMB_BIN (pipeline), NMB_ELEMENT (src), NMB_ELEMENT (sink), NULL);
    ASSERT_TRUE (nmb_element_link (NMB_ELEMENT (src), NMB_ELEMENT (sink)));
    bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  }
  void TearDown () override
  {
    // Going to NULL stops streaming first, so no callback is running when the references go away
    // and the vectors are destroyed.
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (bus);
    nmb_object_unref (pipeline);
  }
  /* The next message of these types within 5 s, or NULL. */
  NmbMessage *pop (NmbMessageType types)
  {
    // ERROR is added to the filter so that a broken pipeline ends the wait at once. The result may
    // therefore be an error message, which is why callers check its type as well as NULL.
    return nmb_bus_timed_pop_filtered (bus, 5 * NMB_SECOND, (NmbMessageType)(types | NMB_MESSAGE_ERROR));
  }
  // Returns a copy taken under the lock, so the caller can index it freely. Don't call it while
  // holding the lock: std::mutex is not recursive.
  std::vector<std::string> calls_of (std::vector<std::string> &v)
  {
    std::lock_guard<std::mutex> g (lock);
    return v;
  }

  NmbElement *pipeline = nullptr;
  TestSrc *src = nullptr;
  TestSink *sink = nullptr;
  NmbBus *bus = nullptr;
  std::mutex lock;
  std::vector<std::string> src_calls, sink_calls;
  std::vector<guint64> rendered;
  std::vector<guint32> segment_seqnums;
  std::vector<bool> discont;
};

TEST_F (SrcToSink, PrerollsOnTheFirstBufferWithoutRenderingIt)
{
  // The change is ASYNC because the sink completes it when a first buffer arrives; the get_state
  // call below waits for that.
  EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_ASYNC);
  NmbState state;
  EXPECT_EQ (nmb_element_get_state (pipeline, &state, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (state, NMB_STATE_PAUSED);
  NmbSample *sample = nullptr;
  g_object_get (sink, "last-sample", &sample, nullptr);
  ASSERT_NE (sample, nullptr);
  EXPECT_EQ (NMB_BUFFER_PTS (nmb_sample_get_buffer (sample)), 0u);
  nmb_sample_unref (sample);
  // In PAUSED the buffer is visible as last-sample although sink_render has not been called for
  // it.
  std::lock_guard<std::mutex> g (lock);
  EXPECT_TRUE (rendered.empty ());
}

TEST_F (SrcToSink, PlaysEveryBufferThenPostsEosWithTheSegmentSeqnum)
{
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbMessage *msg = pop (NMB_MESSAGE_EOS);
  ASSERT_NE (msg, nullptr);
  ASSERT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_EOS);
  guint32 eos_seqnum = nmb_message_get_seqnum (msg);
  nmb_message_unref (msg);
  std::lock_guard<std::mutex> g (lock);
  ASSERT_EQ (rendered.size (), 5u);
  for (guint i = 0; i < 5; i++)
    EXPECT_EQ (rendered[i], i * step);
  // src_create sets no flags, so the DISCONT on the first buffer comes from the base class.
  EXPECT_TRUE (discont[0]);
  EXPECT_FALSE (discont[1]);
  // Without a seek there is one segment, and the EOS message must carry its seqnum.
  ASSERT_EQ (segment_seqnums.size (), 1u);
  EXPECT_EQ (eos_seqnum, segment_seqnums[0]);
}

/* A faulty upstream may send an EOS without a seqnum: the EOS message keeps a seqnum of its own. */
TEST_F (SrcToSink, EosWithoutSeqnumPostsEosWithItsOwnSeqnum)
{
  NmbPad *pad = nmb_element_get_static_pad (NMB_ELEMENT (sink), "sink");
  // The probe sits on the sink's own pad, so it alters the EOS after the source has sent it and
  // before the sink handles it.
  nmb_pad_add_probe (
      pad, NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [] (NmbPad *, NmbPadProbeInfo *info, gpointer) {
        NmbEvent *event = NMB_PAD_PROBE_INFO_EVENT (info);
        if (NMB_EVENT_TYPE (event) == NMB_EVENT_EOS) {
          // make_writable may return a different event, so the result has to be stored back in
          // info->data.
          event = nmb_event_make_writable (event);
          event->seqnum = NMB_SEQNUM_INVALID;
          info->data = event;
        }
        return NMB_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  nmb_object_unref (pad);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbMessage *msg = pop (NMB_MESSAGE_EOS);
  ASSERT_NE (msg, nullptr);
  ASSERT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_EOS);
  EXPECT_NE (nmb_message_get_seqnum (msg), NMB_SEQNUM_INVALID);
  nmb_message_unref (msg);
}

TEST_F (SrcToSink, FlushingSeekUnlocksSeeksAndPrerollsAgain)
{
  g_object_set (src, "num-buffers", -1, nullptr);
  nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  {
    // Drops the calls made while starting up, so that index 0 is the first call the seek causes.
    std::lock_guard<std::mutex> g (lock);
    src_calls.clear ();
  }
  NmbEvent *seek =
      nmb_event_new_seek (1.0, NMB_FORMAT_TIME, (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE),
                          NMB_SEEK_TYPE_SET, (gint64)(3 * step), NMB_SEEK_TYPE_NONE, -1);
  guint32 seqnum = nmb_event_get_seqnum (seek);
  ASSERT_TRUE (nmb_element_send_event (pipeline, seek));
  // The flush discards the old preroll, so this waits until a buffer from the new position has
  // arrived.
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);

  auto calls = calls_of (src_calls);
  ASSERT_GE (calls.size (), 4u);
  // unlock frees the streaming thread, unlock_stop ends that condition, and the position must
  // change before the next create, or a buffer from the old position would come out.
  EXPECT_EQ (calls[0], "unlock");
  EXPECT_EQ (calls[1], "unlock_stop");
  EXPECT_EQ (calls[2], "do_seek");
  EXPECT_EQ (calls[3], "create");

  NmbSample *sample = nullptr;
  g_object_get (sink, "last-sample", &sample, nullptr);
  ASSERT_NE (sample, nullptr);
  EXPECT_EQ (NMB_BUFFER_PTS (nmb_sample_get_buffer (sample)), 3 * step);
  EXPECT_TRUE (NMB_BUFFER_FLAG_IS_SET (nmb_sample_get_buffer (sample), NMB_BUFFER_FLAG_DISCONT));
  nmb_sample_unref (sample);
  std::lock_guard<std::mutex> g (lock);
  // The first segment dates from startup and the second from the seek, whose seqnum it must
  // inherit.
  ASSERT_EQ (segment_seqnums.size (), 2u);
  EXPECT_EQ (segment_seqnums[1], seqnum);
}

TEST_F (SrcToSink, GoingToReadyUnlocksTheSinkBeforeStoppingIt)
{
  g_object_set (src, "num-buffers", -1, nullptr);
  nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  ASSERT_EQ (nmb_element_set_state (pipeline, NMB_STATE_READY), NMB_STATE_CHANGE_SUCCESS);
  auto calls = calls_of (sink_calls);
  // The exact count also shows that reaching PAUSED made none of these calls.
  ASSERT_EQ (calls.size (), 3u);
  EXPECT_EQ (calls[0], "unlock");
  EXPECT_EQ (calls[1], "unlock_stop");
  EXPECT_EQ (calls[2], "stop");
  NmbSample *sample = nullptr;
  g_object_get (sink, "last-sample", &sample, nullptr);
  EXPECT_EQ (sample, nullptr);
}

TEST_F (SrcToSink, SyncedPlaybackOnThePipelineClockReachesEos)
{
  g_object_set (sink, "sync", TRUE, nullptr);
  g_object_set (src, "num-buffers", 3, nullptr);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbMessage *msg = pop (NMB_MESSAGE_EOS);
  ASSERT_NE (msg, nullptr);
  EXPECT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_EOS);
  nmb_message_unref (msg);
  guint64 done = 0, dropped = 0;
  nmb_base_sink_get_stats (NMB_BASE_SINK (sink), &done, &dropped);
  EXPECT_EQ (done, 3u);
  EXPECT_EQ (dropped, 0u);
}

/* The first buffer (running time 0) is due at once; after it each crank releases exactly one
 * render: the sink waits on the clock for every buffer's running time. */
TEST_F (SrcToSink, CrankingTheTestClockDrivesSyncedRendering)
{
  NmbClock *clock = nmb_test_clock_new ();
  auto *tc = NMB_TEST_CLOCK (clock);
  nmb_pipeline_use_clock (NMB_PIPELINE (pipeline), clock);
  g_object_set (sink, "sync", TRUE, nullptr);
  g_object_set (src, "num-buffers", 3, nullptr);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  // Pass i finds the sink blocked on buffer i with i buffers rendered: in pass 1 buffer 0 is done
  // and the wait is for base time + 10 ms, in pass 2 for base time + 20 ms.
  for (guint i = 1; i < 3; i++) {
    NmbClockID id = nullptr;
    ASSERT_TRUE (nmb_test_clock_timed_wait_for_next_pending_id (tc, &id, 5000)) << "buffer " << i;
    {
      std::lock_guard<std::mutex> g (lock);
      EXPECT_EQ (rendered.size (), i);
    }
    EXPECT_EQ (nmb_clock_id_get_time (id), nmb_element_get_base_time (pipeline) + i * step);
    nmb_clock_id_unref (id);
    // Moves the clock to the pending time and releases that wait.
    nmb_test_clock_crank (tc);
  }
  /* EOS waits for the end of the last buffer. */
  ASSERT_TRUE (nmb_test_clock_timed_wait_for_next_pending_id (tc, nullptr, 5000));
  // The last buffer starts at 20 ms and lasts 10 ms, so this third crank takes the running time to
  // 30 ms.
  nmb_test_clock_crank (tc);
  NmbMessage *msg = pop (NMB_MESSAGE_EOS);
  ASSERT_NE (msg, nullptr);
  EXPECT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_EOS);
  nmb_message_unref (msg);
  {
    std::lock_guard<std::mutex> g (lock);
    EXPECT_EQ (rendered.size (), 3u);
  }
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (clock);
}

TEST_F (SrcToSink, PositionQueryFollowsTheRenderedBuffers)
{
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbMessage *msg = pop (NMB_MESSAGE_EOS);
  ASSERT_NE (msg, nullptr);
  nmb_message_unref (msg);
  gint64 pos = -1;
  ASSERT_TRUE (nmb_element_query_position (NMB_ELEMENT (sink), NMB_FORMAT_TIME, &pos));
  // At EOS the position is the end of the last buffer, 40 + 10 = 50 ms, and not its PTS.
  EXPECT_EQ (pos, (gint64)(5 * step));
}

} // namespace
