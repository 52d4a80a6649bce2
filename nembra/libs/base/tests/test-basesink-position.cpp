#include <gtest/gtest.h>

#include <nmb/base/basesink.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/elementfactory.h>
#include <nmb/event.h>
#include <nmb/nmb.h>
#include <nmb/pad.h>
#include <nmb/pipeline.h>
#include <nmb/query.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <unistd.h>
#include <vector>

/* A sink that renders nothing and counts the buffers it prerolled. */
struct PrerollSink {
  NmbBaseSink parent;
  std::atomic<int> prerolls;
};
struct PrerollSinkClass {
  NmbBaseSinkClass parent_class;
};

G_DEFINE_TYPE (PrerollSink, preroll_sink, NMB_TYPE_BASE_SINK)

namespace {

NmbStaticPadTemplate sink_templ = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

NmbFlowReturn count_preroll (NmbBaseSink *sink, NmbBuffer *)
{
  ((PrerollSink *)sink)->prerolls++;
  return NMB_FLOW_OK;
}

NmbFlowReturn ignore_render (NmbBaseSink *, NmbBuffer *)
{
  return NMB_FLOW_OK;
}

} // namespace

static void preroll_sink_class_init (PrerollSinkClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &sink_templ);
  NMB_BASE_SINK_CLASS (klass)->preroll = count_preroll;
  NMB_BASE_SINK_CLASS (klass)->render = ignore_render;
}
static void preroll_sink_init (PrerollSink *sink)
{
  sink->prerolls = 0;
}

/* A sink that asks for its own position and segment while it prerolls and renders, from the
 * streaming thread, as a hand-off handler or a check waiting on the stream would. */
struct AskingSink {
  NmbBaseSink parent;
  std::atomic<int> answers;     // queries that returned, answered or not
  std::atomic<gint64> position; // the last position answered
};
struct AskingSinkClass {
  NmbBaseSinkClass parent_class;
};

G_DEFINE_TYPE (AskingSink, asking_sink, NMB_TYPE_BASE_SINK)

namespace {

NmbFlowReturn ask_own_position (NmbBaseSink *bsink, NmbBuffer *)
{
  auto *sink = (AskingSink *)bsink;
  gint64 pos = -1;
  if (nmb_element_query_position (NMB_ELEMENT (sink), NMB_FORMAT_TIME, &pos))
    sink->position = pos;
  sink->answers++;
  nmb::QueryRef segment (nmb_query_new_segment (NMB_FORMAT_TIME));
  nmb_element_query (NMB_ELEMENT (sink), segment.get ());
  sink->answers++;
  return NMB_FLOW_OK;
}

} // namespace

static void asking_sink_class_init (AskingSinkClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &sink_templ);
  NMB_BASE_SINK_CLASS (klass)->preroll = ask_own_position;
  NMB_BASE_SINK_CLASS (klass)->render = ask_own_position;
}
static void asking_sink_init (AskingSink *sink)
{
  sink->answers = 0;
  sink->position = -1;
}

namespace {

constexpr NmbClockTime upstream_position = 42 * NMB_SECOND;

/* Upstream of the hand-fed sink: it claims to be far ahead, as a queue or demuxer would. */
gboolean answer_far_ahead (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_POSITION) {
    nmb_query_set_position (query, NMB_FORMAT_TIME, (gint64)upstream_position);
    return TRUE;
  }
  return nmb_pad_query_default (pad, parent, query);
}

gint64 position_of (NmbElement *element)
{
  gint64 pos = -1;
  EXPECT_TRUE (nmb_element_query_position (element, NMB_FORMAT_TIME, &pos));
  return pos;
}

/* A paused sink fed by hand; each buffer is pushed from a thread of its own, since it stays in
 * the sink until the sink plays or is flushed. */
class PausedSinkPosition : public ::testing::Test {
protected:
  void SetUp () override
  {
    sink = NMB_ELEMENT (g_object_new (preroll_sink_get_type (), nullptr));
    nmb_object_ref_sink (sink);
    ASSERT_NE (nmb_element_set_state (sink, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
    srcpad = nmb_pad_new ("src", NMB_PAD_SRC);
    nmb_pad_set_query_function (srcpad, answer_far_ahead);
    NmbPad *sinkpad = nmb_element_get_static_pad (sink, "sink");
    ASSERT_EQ (nmb_pad_link (srcpad, sinkpad), NMB_PAD_LINK_OK);
    nmb_object_unref (sinkpad);
    ASSERT_TRUE (nmb_pad_set_active (srcpad, TRUE));
    ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_stream_start ("position")));
  }
  void TearDown () override
  {
    nmb_element_set_state (sink, NMB_STATE_NULL);
    for (auto &t : pushers)
      t.join ();
    nmb_object_unref (srcpad);
    nmb_object_unref (sink);
  }
  void send_segment (NmbClockTime start)
  {
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    segment.start = segment.time = segment.position = start;
    ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_segment (&segment)));
  }
  /* Pushes a buffer and returns once the sink prerolled it and committed its state: the preroll
   * function runs before the sink takes the buffer's position. */
  void preroll (NmbClockTime pts)
  {
    auto *counted = (PrerollSink *)sink;
    const int before = counted->prerolls;
    pushers.emplace_back ([this, pts] {
      NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, 1, nullptr);
      NMB_BUFFER_PTS (buffer) = pts;
      NMB_BUFFER_DURATION (buffer) = 40 * NMB_MSECOND;
      nmb_pad_push (srcpad, buffer);
    });
    for (int i = 0; i < 5000 && counted->prerolls == before; i++)
      g_usleep (1000);
    ASSERT_GT (counted->prerolls.load (), before);
    ASSERT_EQ (nmb_element_get_state (sink, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  }
  void flush ()
  {
    ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_flush_start ()));
    ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_flush_stop (TRUE)));
  }
  NmbElement *sink = nullptr;
  NmbPad *srcpad = nullptr;
  std::vector<std::thread> pushers;
};

TEST_F (PausedSinkPosition, IsUpstreamsUntilABufferPrerollsThenThatBuffersStart)
{
  send_segment (0);
  EXPECT_EQ (position_of (sink), (gint64)upstream_position);
  preroll (3 * NMB_SECOND);
  EXPECT_EQ (position_of (sink), (gint64)(3 * NMB_SECOND));
}

TEST_F (PausedSinkPosition, AFlushForgetsThePrerolledBufferUntilTheNextOne)
{
  send_segment (0);
  preroll (3 * NMB_SECOND);
  flush ();
  EXPECT_EQ (position_of (sink), (gint64)upstream_position);
  send_segment (NMB_SECOND);
  preroll (NMB_SECOND + 500 * NMB_MSECOND);
  EXPECT_EQ (position_of (sink), (gint64)(NMB_SECOND + 500 * NMB_MSECOND));
}

TEST_F (PausedSinkPosition, ABufferStartingBeforeTheSegmentAnswersTheSegmentStart)
{
  /* What an accurate seek between two frames prerolls: the frame the target falls in. */
  const NmbClockTime target = 2 * NMB_SECOND + 10 * NMB_MSECOND + 3;
  send_segment (target);
  preroll (2 * NMB_SECOND);
  EXPECT_EQ (position_of (sink), (gint64)target);
}

/* Queries from the streaming thread itself, while it prerolls (PAUSED) or renders (PLAYING). */
class PositionFromTheStreamingThread : public ::testing::TestWithParam<NmbState> {};

TEST_P (PositionFromTheStreamingThread, IsAnsweredWithoutWaitingForTheStream)
{
  auto *sink = (AskingSink *)g_object_new (asking_sink_get_type (), "sync", FALSE, nullptr);
  nmb_object_ref_sink (sink);
  ASSERT_NE (nmb_element_set_state (NMB_ELEMENT (sink), GetParam ()), NMB_STATE_CHANGE_FAILURE);
  NmbPad *srcpad = nmb_pad_new ("src", NMB_PAD_SRC);
  NmbPad *sinkpad = nmb_element_get_static_pad (NMB_ELEMENT (sink), "sink");
  ASSERT_EQ (nmb_pad_link (srcpad, sinkpad), NMB_PAD_LINK_OK);
  nmb_object_unref (sinkpad);
  ASSERT_TRUE (nmb_pad_set_active (srcpad, TRUE));
  ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_stream_start ("asking")));
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  ASSERT_TRUE (nmb_pad_push_event (srcpad, nmb_event_new_segment (&segment)));
  /* In PAUSED the push stays in the sink until it plays: it is pushed from a thread of its own. */
  std::thread pusher ([srcpad] {
    for (NmbClockTime pts : {NMB_SECOND, 2 * NMB_SECOND}) {
      NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, 1, nullptr);
      NMB_BUFFER_PTS (buffer) = pts;
      NMB_BUFFER_DURATION (buffer) = 40 * NMB_MSECOND;
      if (nmb_pad_push (srcpad, buffer) != NMB_FLOW_OK)
        break;
    }
  });
  /* Two queries at the preroll; playing, two more at each buffer's render. */
  const int expected = GetParam () == NMB_STATE_PAUSED ? 2 : 6;
  for (int i = 0; i < 5000 && sink->answers < expected; i++)
    g_usleep (1000);
  if (sink->answers < expected) {
    /* The streaming thread is stuck inside the sink for good: nothing can be torn down. */
    ADD_FAILURE () << "the queries asked from the streaming thread never returned";
    fflush (stdout);
    _exit (1);
  }
  if (GetParam () == NMB_STATE_PLAYING) {
    EXPECT_EQ (sink->position.load (), (gint64)(NMB_SECOND + 40 * NMB_MSECOND)); // where the first one ended
  }
  nmb_element_set_state (NMB_ELEMENT (sink), NMB_STATE_NULL);
  pusher.join ();
  nmb_pad_set_active (srcpad, FALSE);
  nmb_object_unref (srcpad);
  nmb_object_unref (sink);
}

INSTANTIATE_TEST_SUITE_P (Sink, PositionFromTheStreamingThread, ::testing::Values (NMB_STATE_PAUSED, NMB_STATE_PLAYING),
                          [] (const ::testing::TestParamInfo<NmbState> &info) {
                            return std::string (info.param == NMB_STATE_PAUSED ? "WhilePrerolling" : "WhileRendering");
                          });

/* "testvideosrc ! queue ! sink": the queue lets the source run up to a second ahead of what
 * the paused sink shows. */
struct SeekCase {
  const char *name;
  std::vector<NmbClockTime> seeks; // flushing accurate seeks, in order
  NmbClockTime expected;
};

void PrintTo (const SeekCase &c, std::ostream *os)
{
  *os << c.name;
}

class QueuedSourcePosition : public ::testing::TestWithParam<SeekCase> {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
  void SetUp () override
  {
    pipeline = nmb_pipeline_new ("p");
    src = nmb_element_factory_make ("testvideosrc", "src");
    NmbElement *queue = nmb_element_factory_make ("queue", "queue");
    ASSERT_NE (src, nullptr);
    ASSERT_NE (queue, nullptr);
    NmbElement *sink = NMB_ELEMENT (g_object_new (preroll_sink_get_type (), nullptr));
    nmb_bin_add_many (NMB_BIN (pipeline), src, queue, sink, NULL);
    ASSERT_TRUE (nmb_element_link_many (src, queue, sink, NULL));
  }
  void TearDown () override
  {
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
  }
  void wait_paused ()
  {
    ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 10 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  }
  /* Waits until the source has produced well past `pos`, so that asking it would be wrong. */
  void wait_source_ahead_of (NmbClockTime pos)
  {
    gint64 upstream = -1;
    for (int i = 0; i < 5000; i++) {
      if (nmb_element_query_position (src, NMB_FORMAT_TIME, &upstream) && upstream > (gint64)(pos + 200 * NMB_MSECOND))
        break;
      g_usleep (1000);
    }
    ASSERT_GT (upstream, (gint64)(pos + 200 * NMB_MSECOND));
  }
  NmbElement *pipeline = nullptr, *src = nullptr;
};

TEST_P (QueuedSourcePosition, PausedPositionIsWhereThePrerolledFrameIsNotWhereTheSourceIs)
{
  const SeekCase &c = GetParam ();
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  wait_paused ();
  for (NmbClockTime target : c.seeks) {
    ASSERT_TRUE (nmb_element_seek_simple (pipeline, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE,
                                          (gint64)target));
    wait_paused ();
  }
  wait_source_ahead_of (c.expected);
  EXPECT_EQ (position_of (pipeline), (gint64)c.expected);
}

const NmbClockTime between_frames = 510000003; // 30 fps: between 0.5 s and 0.5333 s

INSTANTIATE_TEST_SUITE_P (Sink, QueuedSourcePosition,
                          ::testing::Values (SeekCase{"AfterStartTheFirstFrame", {}, 0},
                                             SeekCase{"AccurateSeekBetweenFrames", {between_frames}, between_frames},
                                             SeekCase{"AccurateSeekOntoAFrame", {500 * NMB_MSECOND}, 500 * NMB_MSECOND},
                                             SeekCase{"SeekBackAfterASeekForward",
                                                      {NMB_SECOND + 500 * NMB_MSECOND, between_frames},
                                                      between_frames}),
                          [] (const ::testing::TestParamInfo<SeekCase> &info) {
                            return std::string (info.param.name);
                          });

} // namespace
