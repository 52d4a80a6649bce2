/*
 * Drives an application source and an application sink through their calls, properties, signals
 * and callbacks, and compares what comes out with what went in. Most cases share a fixture that
 * links the two in a pipeline: a test sets properties, usually queues buffers while the pipeline
 * is stopped, starts it, then pulls samples or waits on the bus. Buffers are told apart by their
 * first byte or their timestamp, so loss, duplication and reordering show as a wrong number. The
 * threaded cases push from a second thread against small queues to make the sides wait for each
 * other. The last two groups use a source without a pipeline and query or read its pad directly.
 */
#include <gtest/gtest.h>

#include <nmb/app/appelements.h>
#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pipeline.h>
#include <nmb/query.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using SampleRef = nmb::MiniRef<NmbSample>;

// Fills the whole buffer with one value, so that first_byte can identify it after the trip. The
// returned reference belongs to the caller; the tests pass it on to a push or a buffer list
// without releasing it themselves.
NmbBuffer *make_buffer (guint8 value, NmbClockTime pts = NMB_CLOCK_TIME_NONE, gsize size = 4)
{
  NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, size, nullptr);
  std::vector<guint8> bytes (size, value);
  nmb_buffer_fill (buffer, 0, bytes.data (), size);
  NMB_BUFFER_PTS (buffer) = pts;
  return buffer;
}

// Borrows the sample, so the caller still has to release it.
guint8 first_byte (NmbSample *sample)
{
  guint8 value = 0;
  nmb_buffer_extract (nmb_sample_get_buffer (sample), 0, &value, 1);
  return value;
}

/* A test-name-friendly nick: "random-access" becomes "random_access". */
std::string enum_nick (GType type, gint value)
{
  // The nick is a string owned by the enum class, so it is copied before the class reference is
  // given back.
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
  GEnumValue *v = g_enum_get_value (klass, value);
  std::string nick = v ? v->value_nick : std::to_string (value);
  g_type_class_unref (klass);
  // Test names in googletest may hold only letters, digits and underscores.
  for (char &c : nick)
    if (c == '-')
      c = '_';
  return nick;
}

/* appsrc ! appsink in a pipeline, made through the registered factories. */
class AppPipeline : public ::testing::Test {
protected:
  // Registration has to come before the factories are asked for the elements. A fatal failure in
  // here makes googletest skip the test body.
  void SetUp () override
  {
    nmb_init (nullptr, nullptr);
    ASSERT_TRUE (nmb_app_register_elements (nullptr));
    pipeline = nmb_pipeline_new (nullptr);
    // The new pipeline has a floating reference; sinking it makes the fixture an owner, which the
    // single unref in TearDown balances.
    nmb_object_ref_sink (pipeline);
    NmbElement *s = nmb_element_factory_make ("appsrc", "src");
    NmbElement *k = nmb_element_factory_make ("appsink", "sink");
    ASSERT_NE (s, nullptr);
    ASSERT_NE (k, nullptr);
    // From here the elements live in the bin: src and sink are borrowed pointers, valid as long as
    // the pipeline is, and are not released separately.
    nmb_bin_add_many (NMB_BIN (pipeline), s, k, nullptr);
    ASSERT_TRUE (nmb_element_link (s, k));
    src = NMB_APP_SRC (s);
    sink = NMB_APP_SINK (k);
    // Samples are handed on as they arrive instead of at their clock time. Some buffers are
    // stamped 10 s into the stream, and the tests should not wait for that.
    g_object_set (sink, "sync", FALSE, nullptr);
  }

  void TearDown () override
  {
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
  }

  // Only an outright failure counts. An asynchronous change is normal, since the sink may still be
  // waiting for its first buffer.
  void play () { ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE); }

  /* The first EOS or ERROR message, within a bound. */
  nmb::MessageRef wait_end ()
  {
    // Errors are popped as well, so a broken stream ends the wait early instead of using up the 10
    // s. On a timeout the returned reference is empty, so callers check it before reading the
    // type.
    NmbBus *bus = nmb_element_get_bus (pipeline);
    NmbMessage *msg =
        nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    nmb_object_unref (bus);
    return nmb::MessageRef (msg);
  }

  NmbElement *pipeline = nullptr;
  NmbAppSrc *src = nullptr;
  NmbAppSink *sink = nullptr;
};

TEST_F (AppPipeline, RoundTripKeepsOrderCapsAndSegmentThenEnds)
{
  nmb::CapsRef caps (nmb_caps_from_string ("video/x-raw, format=(string)I420, width=(int)4, height=(int)2"));
  g_object_set (src, "caps", caps.get (), "format", NMB_FORMAT_TIME, nullptr);
  const int n = 8;
  for (int i = 0; i < n; i++)
    ASSERT_EQ (nmb_app_src_push_buffer (src, make_buffer ((guint8)i, i * NMB_MSECOND)), NMB_FLOW_OK);
  ASSERT_EQ (nmb_app_src_end_of_stream (src), NMB_FLOW_OK);
  // The end closes the queue to further pushes. Buffer 99 must not turn up after the eight that
  // were accepted.
  EXPECT_EQ (nmb_app_src_push_buffer (src, make_buffer (99)), NMB_FLOW_EOS);
  play ();

  for (int i = 0; i < n; i++) {
    SampleRef sample (nmb_app_sink_pull_sample (sink));
    ASSERT_TRUE (sample) << "sample " << i;
    EXPECT_EQ (first_byte (sample.get ()), i);
    EXPECT_EQ (NMB_BUFFER_PTS (nmb_sample_get_buffer (sample.get ())), i * NMB_MSECOND);
    ASSERT_NE (nmb_sample_get_caps (sample.get ()), nullptr);
    EXPECT_TRUE (nmb_caps_is_equal (nmb_sample_get_caps (sample.get ()), caps.get ()));
    EXPECT_EQ (nmb_sample_get_segment (sample.get ())->format, NMB_FORMAT_TIME);
  }
  // A null sample alone does not prove a proper end, because a stopped sink also returns null and
  // reports EOS. The message on the bus settles it.
  EXPECT_EQ (nmb_app_sink_pull_sample (sink), nullptr);
  EXPECT_TRUE (nmb_app_sink_is_eos (sink));
  auto msg = wait_end ();
  ASSERT_TRUE (msg);
  EXPECT_EQ (NMB_MESSAGE_TYPE (msg.get ()), NMB_MESSAGE_EOS);
}

TEST_F (AppPipeline, PushedSamplesCarryTheirCapsAndSegmentsDownstream)
{
  nmb::CapsRef caps_a (nmb_caps_from_string ("audio/x-raw, rate=(int)8000"));
  nmb::CapsRef caps_b (nmb_caps_from_string ("audio/x-raw, rate=(int)16000"));
  NmbSegment seg_a, seg_b;
  nmb_segment_init (&seg_a, NMB_FORMAT_TIME);
  nmb_segment_init (&seg_b, NMB_FORMAT_TIME);
  // Start and base both differ from seg_a, so the checks below can tell which segment a sample
  // carries. The buffers sent with seg_b are stamped from 10 s on and so lie inside it.
  seg_b.start = seg_b.time = 10 * NMB_SECOND;
  seg_b.base = 3 * NMB_SECOND;

  // After the first step each row changes one thing: new caps with the same segment, then a new
  // segment with the same caps, then no caps at all.
  struct Step {
    NmbCaps *caps;
    const NmbSegment *segment;
    NmbClockTime pts;
  } steps[] = {
      {caps_a.get (), &seg_a, 0},
      {caps_b.get (), &seg_a, NMB_MSECOND},
      {caps_b.get (), &seg_b, 10 * NMB_SECOND},
      {nullptr, &seg_b, 10 * NMB_SECOND + NMB_MSECOND},
  };
  for (guint i = 0; i < G_N_ELEMENTS (steps); i++) {
    // Both references end with each iteration, while the queued data must last until the pulls
    // below. Unlike nmb_app_src_push_buffer, the signal leaves the caller's reference alone.
    nmb::BufferRef buffer (make_buffer ((guint8)i, steps[i].pts));
    SampleRef sample (nmb_sample_new (buffer.get (), steps[i].caps, steps[i].segment, nullptr));
    // Starts as an error so that an emission that writes no result fails the check.
    NmbFlowReturn ret = NMB_FLOW_ERROR;
    g_signal_emit_by_name (src, "push-sample", sample.get (), &ret);
    ASSERT_EQ (ret, NMB_FLOW_OK);
  }
  NmbFlowReturn eos_ret = NMB_FLOW_ERROR;
  g_signal_emit_by_name (src, "end-of-stream", &eos_ret);
  EXPECT_EQ (eos_ret, NMB_FLOW_OK);
  play ();

  /* A sample without caps keeps those in force. */
  NmbCaps *expected_caps[] = {caps_a.get (), caps_b.get (), caps_b.get (), caps_b.get ()};
  for (guint i = 0; i < G_N_ELEMENTS (steps); i++) {
    NmbSample *raw = nullptr;
    g_signal_emit_by_name (sink, "pull-sample", &raw);
    // The signal returns a reference that the caller owns; the wrapper releases it.
    SampleRef sample (raw);
    ASSERT_TRUE (sample) << "sample " << i;
    EXPECT_EQ (first_byte (sample.get ()), i);
    EXPECT_TRUE (nmb_caps_is_equal (nmb_sample_get_caps (sample.get ()), expected_caps[i])) << "sample " << i;
    const NmbSegment *got = nmb_sample_get_segment (sample.get ());
    EXPECT_EQ (got->start, steps[i].segment->start) << "sample " << i;
    EXPECT_EQ (got->base, steps[i].segment->base) << "sample " << i;
  }
  NmbSample *end = nullptr;
  g_signal_emit_by_name (sink, "pull-sample", &end);
  EXPECT_EQ (end, nullptr);
}

TEST_F (AppPipeline, BufferListsArriveAsTheirBuffersInOrder)
{
  nmb::MiniRef<NmbBufferList> list (nmb_buffer_list_new ());
  for (guint8 i = 0; i < 3; i++)
    nmb_buffer_list_insert (list.get (), -1, make_buffer (i));
  NmbFlowReturn ret = NMB_FLOW_ERROR;
  g_signal_emit_by_name (src, "push-buffer-list", list.get (), &ret);
  ASSERT_EQ (ret, NMB_FLOW_OK);
  // The level counts the three buffers inside the list, not the list as one entry.
  EXPECT_EQ (nmb_app_src_get_current_level_buffers (src), 3u);
  nmb_app_src_push_buffer (src, make_buffer (3));
  nmb_app_src_end_of_stream (src);
  play ();
  for (guint8 i = 0; i < 4; i++) {
    SampleRef sample (nmb_app_sink_pull_sample (sink));
    ASSERT_TRUE (sample);
    EXPECT_EQ (first_byte (sample.get ()), i);
  }
  EXPECT_EQ (nmb_app_sink_pull_sample (sink), nullptr);
}

/* With "drop" a full sink keeps the newest samples instead of holding the stream up. */
TEST_F (AppPipeline, DroppingSinkKeepsTheNewestSamples)
{
  // With wait-on-eos off, the EOS message does not wait for the queue to be emptied. This test
  // needs that, because it pulls only after the message has arrived. Five buffers through two
  // places drop 0, 1 and 2 and leave 3 and 4.
  g_object_set (sink, "max-buffers", 2u, "drop", TRUE, "wait-on-eos", FALSE, nullptr);
  for (guint8 i = 0; i < 5; i++)
    nmb_app_src_push_buffer (src, make_buffer (i));
  nmb_app_src_end_of_stream (src);
  play ();
  auto msg = wait_end ();
  ASSERT_TRUE (msg);
  ASSERT_EQ (NMB_MESSAGE_TYPE (msg.get ()), NMB_MESSAGE_EOS);
  // The message is out but two samples are still queued, so the sink is not at its end yet. It
  // becomes so once the loop below has drained it.
  EXPECT_FALSE (nmb_app_sink_is_eos (sink));
  std::vector<guint8> got;
  while (NmbSample *sample = nmb_app_sink_pull_sample (sink)) {
    got.push_back (first_byte (sample));
    nmb_sample_unref (sample);
  }
  EXPECT_EQ (got, (std::vector<guint8>{3, 4}));
  EXPECT_TRUE (nmb_app_sink_is_eos (sink));
}

TEST_F (AppPipeline, EndOfStreamWithoutDataEndsAtOnce)
{
  ASSERT_EQ (nmb_app_src_end_of_stream (src), NMB_FLOW_OK);
  play ();
  auto msg = wait_end ();
  ASSERT_TRUE (msg);
  EXPECT_EQ (NMB_MESSAGE_TYPE (msg.get ()), NMB_MESSAGE_EOS);
  // Both kinds of pull must return rather than wait for a buffer that will not come.
  EXPECT_EQ (nmb_app_sink_pull_sample (sink), nullptr);
  EXPECT_EQ (nmb_app_sink_pull_preroll (sink), nullptr);
  EXPECT_TRUE (nmb_app_sink_is_eos (sink));
}

TEST_F (AppPipeline, PrerollIsPulledInPaused)
{
  nmb::CapsRef caps (nmb_caps_from_string ("text/x-raw"));
  nmb_app_src_set_caps (src, caps.get ());
  nmb_app_src_push_buffer (src, make_buffer (7));
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  // Waits for the first buffer to reach the sink, so the state change need not have completed
  // before this call.
  SampleRef preroll (nmb_app_sink_pull_preroll (sink));
  ASSERT_TRUE (preroll);
  EXPECT_EQ (first_byte (preroll.get ()), 7);
  EXPECT_TRUE (nmb_caps_is_equal (nmb_sample_get_caps (preroll.get ()), caps.get ()));
  /* Rendering waits for PLAYING: nothing to pull as a sample yet. */
  EXPECT_EQ (nmb_app_sink_try_pull_sample (sink, 0), nullptr);
  play ();
  // The prerolled buffer is not used up by pulling the preroll: the same one comes out again as
  // the first sample once playing.
  SampleRef sample (nmb_app_sink_pull_sample (sink));
  ASSERT_TRUE (sample);
  EXPECT_EQ (first_byte (sample.get ()), 7);
}

TEST_F (AppPipeline, PullsReturnNothingWhenStopped)
{
  // The pipeline was never started, so even the pull without a timeout must return at once instead
  // of blocking.
  EXPECT_EQ (nmb_app_sink_pull_sample (sink), nullptr);
  EXPECT_EQ (nmb_app_sink_try_pull_preroll (sink, NMB_MSECOND), nullptr);
  EXPECT_TRUE (nmb_app_sink_is_eos (sink));
}

TEST_F (AppPipeline, TryPullGivesUpAfterTheTimeout)
{
  play ();
  gint64 before = g_get_monotonic_time ();
  EXPECT_EQ (nmb_app_sink_try_pull_sample (sink, 20 * NMB_MSECOND), nullptr);
  // The monotonic clock counts microseconds, so 20 ms is 20000. Only the lower bound is checked,
  // as a loaded machine may wake the thread late.
  EXPECT_GE (g_get_monotonic_time () - before, 20000);
  nmb_app_src_push_buffer (src, make_buffer (1));
  SampleRef sample (nmb_app_sink_try_pull_sample (sink, 10 * NMB_SECOND));
  ASSERT_TRUE (sample);
  EXPECT_EQ (first_byte (sample.get ()), 1);
}

TEST_F (AppPipeline, BlockingPushNeverQueuesPastMaxBuffers)
{
  const int n = 12;
  // A max-bytes of 0 lifts the byte limit, leaving the buffer count as the only one. The casts
  // matter: g_object_set takes variable arguments and reads 64 bits for these properties.
  g_object_set (src, "block", TRUE, "max-buffers", (guint64)2, "max-bytes", (guint64)0, nullptr);
  g_object_set (sink, "max-buffers", 1u, nullptr);
  play ();
  std::atomic<guint64> highest{0};
  std::atomic<int> pushed{0};
  std::thread pusher ([&] {
    for (int i = 0; i < n; i++) {
      if (nmb_app_src_push_buffer (src, make_buffer ((guint8)i)) != NMB_FLOW_OK)
        return;
      // Only this thread writes highest, so the separate load and store cannot lose an update. The
      // streaming thread may already have taken a buffer by now, so the value can be below the
      // true peak but not above it.
      highest = std::max (highest.load (), nmb_app_src_get_current_level_buffers (src));
      pushed++;
    }
    nmb_app_src_end_of_stream (src);
  });
  /* Nobody pulls: the pusher must stop at a full queue before pushing everything. */
  for (int spin = 0; spin < 10000 && nmb_app_src_get_current_level_buffers (src) < 2; spin++)
    g_usleep (100);
  // The wait above lasts about 1 s at most, 10000 sleeps of 100 us. With two places in the source,
  // one in the sink and nothing pulled, 12 pushes cannot all have returned.
  EXPECT_LT (pushed.load (), n);
  for (int i = 0; i < n; i++) {
    SampleRef sample (nmb_app_sink_pull_sample (sink));
    ASSERT_TRUE (sample) << "sample " << i;
    EXPECT_EQ (first_byte (sample.get ()), i);
  }
  // The last sample can be pulled before the pusher has counted its push, so both counters are
  // read only after the join.
  pusher.join ();
  EXPECT_EQ (pushed.load (), n);
  EXPECT_LE (highest.load (), 2u);
  EXPECT_EQ (nmb_app_sink_pull_sample (sink), nullptr);
}

/* Producer and consumer on their own threads against small queues on both ends: every hand-over
 * goes through a full or an empty queue, waking or catching the other side. Nothing may be lost,
 * duplicated or reordered, and the end must arrive. */
TEST_F (AppPipeline, ManyBuffersCrossFullQueuesInOrder)
{
  const guint64 n = 5000;
  g_object_set (src, "block", TRUE, "max-buffers", (guint64)4, "max-bytes", (guint64)0, nullptr);
  g_object_set (sink, "max-buffers", 4u, nullptr);
  play ();
  std::thread pusher ([&] {
    for (guint64 i = 0; i < n; i++)
      if (nmb_app_src_push_buffer (src, make_buffer (0, i)) != NMB_FLOW_OK)
        return;
    nmb_app_src_end_of_stream (src);
  });
  guint64 received = 0;
  while (SampleRef sample{nmb_app_sink_pull_sample (sink)}) {
    // The timestamp serves as the sequence number, since a byte value would repeat after 256
    // buffers. A lost, repeated or swapped buffer breaks the match at once.
    ASSERT_EQ (NMB_BUFFER_PTS (nmb_sample_get_buffer (sample.get ())), received);
    received++;
  }
  pusher.join ();
  EXPECT_EQ (received, n);
  EXPECT_TRUE (nmb_app_sink_is_eos (sink));
}

TEST_F (AppPipeline, BlockedPushReturnsFlushingWhenThePipelineStops)
{
  g_object_set (src, "block", TRUE, "max-buffers", (guint64)1, "max-bytes", (guint64)0, nullptr);
  g_object_set (sink, "max-buffers", 1u, nullptr);
  play ();
  // Stays OK if every push succeeds, so the final check passes only if a push was really turned
  // away.
  std::atomic<NmbFlowReturn> last{NMB_FLOW_OK};
  std::atomic<int> started_pushes{0};
  std::atomic<int> returned_pushes{0};
  std::thread pusher ([&] {
    for (int i = 0; i < 100; i++) {
      started_pushes++;
      NmbFlowReturn ret = nmb_app_src_push_buffer (src, make_buffer ((guint8)i));
      returned_pushes++;
      if (ret != NMB_FLOW_OK) {
        last = ret;
        return;
      }
    }
  });
  // Stopped only once the pusher sits inside a push that does not come back: the queues are full.
  // A push caught between two calls is not what this case is about.
  int still = 0;
  // The pusher must look stuck 200 times in a row, about 20 ms at 100 us each; one sample that
  // finds it outside a push starts the count again. The whole wait is bounded at 20000 rounds,
  // about 2 s.
  for (int spin = 0; spin < 20000 && still < 200; spin++) {
    g_usleep (100);
    const bool inside = started_pushes.load () == returned_pushes.load () + 1;
    still = inside && nmb_app_src_get_current_level_buffers (src) >= 1 ? still + 1 : 0;
  }
  EXPECT_EQ (still, 200) << "the pusher never blocked";
  // Stopping has to wake the push that is waiting for room, otherwise the join below would never
  // return.
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  pusher.join ();
  EXPECT_EQ (last.load (), NMB_FLOW_FLUSHING);
}

// A leaky type with the values that survive when 0 to 4 are pushed into a queue limited to three.
struct LeakyCase {
  NmbAppLeakyType leaky;
  std::vector<guint8> kept;
};

// Found by googletest through argument-dependent lookup, so failures show the case instead of its
// raw bytes.
void PrintTo (const LeakyCase &c, std::ostream *os)
{
  *os << "leaky-type " << c.leaky;
}

// AppPipeline is already a test class, so only the parameter interface is added to it.
class LeakyQueue : public AppPipeline, public ::testing::WithParamInterface<LeakyCase> {};

TEST_P (LeakyQueue, FullQueueDropsTheRightEnd)
{
  g_object_set (src, "leaky-type", GetParam ().leaky, "max-buffers", (guint64)3, "max-bytes", (guint64)0, nullptr);
  /* Queued before the pipeline starts, so the streaming thread takes nothing in between. */
  for (guint8 i = 0; i < 5; i++)
    ASSERT_EQ (nmb_app_src_push_buffer (src, make_buffer (i)), NMB_FLOW_OK);
  // Every push above returned OK, even where a buffer was dropped, so only the level and the
  // pulled values show the difference.
  EXPECT_EQ (nmb_app_src_get_current_level_buffers (src), GetParam ().kept.size ());
  nmb_app_src_end_of_stream (src);
  play ();
  std::vector<guint8> got;
  while (NmbSample *sample = nmb_app_sink_pull_sample (sink)) {
    got.push_back (first_byte (sample));
    nmb_sample_unref (sample);
  }
  EXPECT_EQ (got, GetParam ().kept);
}

// With a limit of three, the upstream type turns away the newcomers 3 and 4, while the downstream
// type removes the oldest, 0 and 1. Without leaking or blocking the limit stops nothing, and all
// five stay queued.
INSTANTIATE_TEST_SUITE_P (LeakyTypes, LeakyQueue,
                          ::testing::Values (LeakyCase{NMB_APP_LEAKY_TYPE_UPSTREAM, {0, 1, 2}},
                                             LeakyCase{NMB_APP_LEAKY_TYPE_DOWNSTREAM, {2, 3, 4}},
                                             LeakyCase{NMB_APP_LEAKY_TYPE_NONE, {0, 1, 2, 3, 4}}),
                          [] (const auto &info) { return enum_nick (NMB_TYPE_APP_LEAKY_TYPE, info.param.leaky); });

TEST_F (AppPipeline, LevelsCountQueuedBytesAndBuffers)
{
  nmb_app_src_push_buffer (src, make_buffer (0, NMB_CLOCK_TIME_NONE, 10));
  nmb_app_src_push_buffer (src, make_buffer (1, NMB_CLOCK_TIME_NONE, 30));
  // g_object_get writes through these pointers at the width of the property, so they have to be
  // 64-bit.
  guint64 bytes = 0, buffers = 0;
  g_object_get (src, "current-level-bytes", &bytes, "current-level-buffers", &buffers, nullptr);
  EXPECT_EQ (bytes, 40u);
  EXPECT_EQ (buffers, 2u);
  /* Stopping drops what was queued. */
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  EXPECT_EQ (nmb_app_src_get_current_level_buffers (src), 0u);
}

// The two caps have different media types and cannot agree. The refusal comes up while streaming
// and not as a failed state change, so it is awaited on the bus after play.
TEST_F (AppPipeline, CapsTheSinkRefusesStopTheStreamWithAnError)
{
  nmb::CapsRef offered (nmb_caps_from_string ("video/x-raw"));
  nmb::CapsRef accepted (nmb_caps_from_string ("audio/x-raw"));
  g_object_set (src, "caps", offered.get (), nullptr);
  g_object_set (sink, "caps", accepted.get (), nullptr);
  nmb_app_src_push_buffer (src, make_buffer (1));
  play ();
  auto msg = wait_end ();
  ASSERT_TRUE (msg);
  EXPECT_EQ (NMB_MESSAGE_TYPE (msg.get ()), NMB_MESSAGE_ERROR);
}

// The pipeline is never started: the source answers the query from its properties alone. Only the
// minimum is set, so the maximum is reported as none, meaning no upper limit.
TEST_F (AppPipeline, LatencyAnswerIsTheApplications)
{
  g_object_set (src, "is-live", TRUE, "min-latency", (gint64)(5 * NMB_MSECOND), nullptr);
  NmbPad *pad = nmb_element_get_static_pad (NMB_ELEMENT (src), "src");
  NmbQuery *query = nmb_query_new_latency ();
  ASSERT_TRUE (nmb_pad_query (pad, query));
  gboolean live = FALSE;
  NmbClockTime min = 0, max = 0;
  nmb_query_parse_latency (query, &live, &min, &max);
  EXPECT_TRUE (live);
  EXPECT_EQ (min, 5 * NMB_MSECOND);
  EXPECT_EQ (max, NMB_CLOCK_TIME_NONE);
  nmb_query_unref (query);
  nmb_object_unref (pad);
}

/* Seeks in a seekable stream go to the application and drop what was queued for the old
 * position. */
TEST_F (AppPipeline, SeekableStreamHandsSeeksToTheApplication)
{
  struct SeekLog {
    std::atomic<guint64> offset{0};
    std::atomic<int> calls{0};
  } log;
  NmbAppSrcCallbacks callbacks{};
  // A lambda without captures converts to the plain function pointer the callback table needs, so
  // the log travels through the user data pointer.
  callbacks.seek_data = [] (NmbAppSrc *, guint64 offset, gpointer data) -> gboolean {
    auto *l = static_cast<SeekLog *> (data);
    l->offset = offset;
    l->calls++;
    return TRUE;
  };
  nmb_app_src_set_callbacks (src, &callbacks, &log, nullptr);
  g_object_set (src, "format", NMB_FORMAT_TIME, "stream-type", NMB_APP_STREAM_TYPE_SEEKABLE, nullptr);
  nmb_app_src_push_buffer (src, make_buffer (1, 0));
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  // Once PAUSED is reached the sink holds buffer 1 as its preroll. Buffer 2, pushed next, is
  // therefore the one for the seek to clear from the queue.
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 10 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  nmb_app_src_push_buffer (src, make_buffer (2, NMB_MSECOND));
  ASSERT_TRUE (nmb_element_seek_simple (pipeline, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, 2 * NMB_SECOND));
  EXPECT_EQ (log.calls.load (), 1);
  EXPECT_EQ (log.offset.load (), 2 * NMB_SECOND);
  EXPECT_EQ (nmb_app_src_get_current_level_buffers (src), 0u);
  nmb_app_src_push_buffer (src, make_buffer (3, 2 * NMB_SECOND));
  play ();
  // Getting 3 first shows that the flush removed both the prerolled 1 and the queued 2.
  SampleRef sample (nmb_app_sink_pull_sample (sink));
  ASSERT_TRUE (sample);
  EXPECT_EQ (first_byte (sample.get ()), 3);
}

TEST_F (AppPipeline, PlainStreamRefusesSeeks)
{
  // The stream type is left at its default and no seek callback is installed, so there is nobody
  // to move the data and the seek must fail.
  nmb_app_src_push_buffer (src, make_buffer (1, 0));
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 10 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_FALSE (nmb_element_seek_simple (pipeline, NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, 100));
}

// The first two fields configure the source; the other two are the answers expected from its
// scheduling query.
struct SchedulingCase {
  NmbAppStreamType type;
  NmbFormat format;
  bool pull;
  bool seekable;
};

void PrintTo (const SchedulingCase &c, std::ostream *os)
{
  *os << "stream-type " << c.type << ", format " << c.format;
}

class AppSrcScheduling : public ::testing::TestWithParam<SchedulingCase> {};

/* Only a random-access stream in bytes may be pulled from; asking never disturbs what the
 * application queued before the source started. */
TEST_P (AppSrcScheduling, AnswerFollowsTheStreamType)
{
  nmb_init (nullptr, nullptr);
  const auto &c = GetParam ();
  // No bin takes this source over, so the test sinks the floating reference itself and releases it
  // at the end.
  auto *src = NMB_APP_SRC (
      g_object_ref_sink (g_object_new (NMB_TYPE_APP_SRC, "stream-type", c.type, "format", c.format, nullptr)));
  nmb_app_src_push_buffer (src, make_buffer (1));
  NmbPad *pad = nmb_element_get_static_pad (NMB_ELEMENT (src), "src");
  NmbQuery *query = nmb_query_new_scheduling ();
  ASSERT_TRUE (nmb_pad_query (pad, query));
  EXPECT_TRUE (nmb_query_has_scheduling_mode (query, NMB_PAD_MODE_PUSH));
  EXPECT_EQ (nmb_query_has_scheduling_mode (query, NMB_PAD_MODE_PULL), c.pull);
  NmbSchedulingFlags flags;
  nmb_query_parse_scheduling (query, &flags, nullptr, nullptr, nullptr);
  EXPECT_EQ ((flags & NMB_SCHEDULING_FLAG_SEEKABLE) != 0, c.seekable);
  // The buffer pushed before the query must still be queued after it.
  EXPECT_EQ (nmb_app_src_get_current_level_buffers (src), 1u);
  nmb_query_unref (query);
  nmb_object_unref (pad);
  g_object_unref (src);
}

// The last two rows differ only in format: random access in time loses pull mode but still counts
// as seekable.
INSTANTIATE_TEST_SUITE_P (
    StreamTypes, AppSrcScheduling,
    ::testing::Values (SchedulingCase{NMB_APP_STREAM_TYPE_STREAM, NMB_FORMAT_BYTES, false, false},
                       SchedulingCase{NMB_APP_STREAM_TYPE_SEEKABLE, NMB_FORMAT_BYTES, false, true},
                       SchedulingCase{NMB_APP_STREAM_TYPE_RANDOM_ACCESS, NMB_FORMAT_BYTES, true, true},
                       SchedulingCase{NMB_APP_STREAM_TYPE_RANDOM_ACCESS, NMB_FORMAT_TIME, false, true}),
    [] (const auto &info) {
      // The type alone would name two cases alike, and googletest requires unique names, so the
      // format is added.
      return enum_nick (NMB_TYPE_APP_STREAM_TYPE, info.param.type) + "_" +
             enum_nick (NMB_TYPE_FORMAT, info.param.format);
    });

/* The application serves a 100-byte stream whose byte n has the value n. */
struct RandomAccessFile {
  guint64 position = 0;
  int seeks = 0;
  guint64 last_seek = 0;

  // Serves at most the requested length and no further than byte 100. At position 95 a request for
  // 10 gives 5 bytes; at 100 nothing is left and the end of stream is sent instead of an empty
  // buffer.
  static void need_data (NmbAppSrc *src, guint length, gpointer data)
  {
    auto *f = static_cast<RandomAccessFile *> (data);
    guint n = (guint)MIN ((guint64)length, 100 - f->position);
    if (n == 0) {
      nmb_app_src_end_of_stream (src);
      return;
    }
    NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, n, nullptr);
    std::vector<guint8> bytes (n);
    for (guint i = 0; i < n; i++)
      bytes[i] = (guint8)(f->position + i);
    nmb_buffer_fill (buffer, 0, bytes.data (), n);
    // Moved on before the push, so the position is already right should the push lead to another
    // request.
    f->position += n;
    nmb_app_src_push_buffer (src, buffer);
  }

  static gboolean seek_data (NmbAppSrc *, guint64 offset, gpointer data)
  {
    auto *f = static_cast<RandomAccessFile *> (data);
    f->seeks++;
    f->last_seek = offset;
    f->position = offset;
    // Offset 100 is accepted, being the place just after the last byte, from where need_data
    // reports the end.
    return offset <= 100;
  }
};

TEST (AppSrcRandomAccess, PulledReadsMoveTheApplicationWhereAsked)
{
  nmb_init (nullptr, nullptr);
  auto *src =
      NMB_APP_SRC (g_object_ref_sink (g_object_new (NMB_TYPE_APP_SRC, "stream-type", NMB_APP_STREAM_TYPE_RANDOM_ACCESS,
                                                    "format", NMB_FORMAT_BYTES, "size", (gint64)100, nullptr)));
  RandomAccessFile file;
  NmbAppSrcCallbacks callbacks{};
  callbacks.need_data = RandomAccessFile::need_data;
  callbacks.seek_data = RandomAccessFile::seek_data;
  nmb_app_src_set_callbacks (src, &callbacks, &file, nullptr);
  NmbPad *pad = nmb_element_get_static_pad (NMB_ELEMENT (src), "src");
  // Activated by hand, the pad needs no peer or pipeline: the test itself does the reading through
  // nmb_pad_get_range.
  ASSERT_TRUE (nmb_pad_activate_mode (pad, NMB_PAD_MODE_PULL, TRUE));

  // The seeks column is a running total, not a count per read. The first read leaves the
  // application at 60, so the second continues from there and the total stays at 1.
  struct Read {
    guint64 offset;
    guint size;
    NmbFlowReturn ret;
    guint got;
    int seeks;
  } reads[] = {
      {50, 10, NMB_FLOW_OK, 10, 1},  /* elsewhere than the start: one seek */
      {60, 10, NMB_FLOW_OK, 10, 1},  /* right after: no seek */
      {10, 4, NMB_FLOW_OK, 4, 2},    /* backwards */
      {95, 10, NMB_FLOW_OK, 5, 3},   /* shortened at the end of the stream */
      {100, 10, NMB_FLOW_EOS, 0, 3}, /* past the end */
  };
  for (const auto &r : reads) {
    NmbBuffer *buffer = nullptr;
    ASSERT_EQ (nmb_pad_get_range (pad, r.offset, r.size, &buffer), r.ret) << "read at " << r.offset;
    EXPECT_EQ (file.seeks, r.seeks) << "read at " << r.offset;
    if (r.ret != NMB_FLOW_OK)
      continue;
    // Takes ownership before the checks, so that a fatal failure still releases the buffer.
    nmb::BufferRef owned (buffer);
    ASSERT_EQ (nmb_buffer_get_size (buffer), r.got);
    std::vector<guint8> bytes (r.got);
    nmb_buffer_extract (buffer, 0, bytes.data (), r.got);
    for (guint i = 0; i < r.got; i++)
      EXPECT_EQ (bytes[i], (guint8)(r.offset + i)) << "read at " << r.offset << " byte " << i;
  }
  // The shortened read from 95 ended at 100, exactly where the last read began, so that one caused
  // no further seek.
  EXPECT_EQ (file.last_seek, 95u);
  EXPECT_TRUE (nmb_pad_activate_mode (pad, NMB_PAD_MODE_PULL, FALSE));
  nmb_object_unref (pad);
  g_object_unref (src);
}

} // namespace
