/*
 * Checks how an application source and sink reach application code, through installed callbacks
 * and through signals. The callback release tests work on a lone element. The others link one
 * source to one sink in a Pipeline and, except for the full-queue test, start it and wait on the
 * bus for its end. One-byte buffers numbered from a small start value travel through, so the bytes
 * received show loss, repeats and order at once. Handlers run in streaming threads and record into
 * a state object that the test body reads after the end message.
 */
#include <gtest/gtest.h>

#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pipeline.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

using SampleRef = nmb::MiniRef<NmbSample>;

// The single byte is the buffer's identity in the order checks. Callers number from 0 and stay at
// 20 buffers or fewer, so the cast to guint8 never wraps.
NmbBuffer *make_buffer (guint8 value)
{
  NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, 1, nullptr);
  nmb_buffer_fill (buffer, 0, &value, 1);
  return buffer;
}

guint8 first_byte (NmbSample *sample)
{
  guint8 value = 0;
  nmb_buffer_extract (nmb_sample_get_buffer (sample), 0, &value, 1);
  return value;
}

// Hooks and properties are set on src and sink after construction and before PLAYING, so no data
// moves until a test has finished its setup.
struct Pipeline {
  Pipeline ()
  {
    nmb_init (nullptr, nullptr);
    pipeline = nmb_pipeline_new (nullptr);
    // Turns the floating reference of the new pipeline into one owned here, which the destructor
    // gives back.
    nmb_object_ref_sink (pipeline);
    src = NMB_APP_SRC (g_object_new (NMB_TYPE_APP_SRC, nullptr));
    sink = NMB_APP_SINK (g_object_new (NMB_TYPE_APP_SINK, "sync", FALSE, nullptr));
    nmb_bin_add_many (NMB_BIN (pipeline), NMB_ELEMENT (src), NMB_ELEMENT (sink), nullptr);
    nmb_element_link (NMB_ELEMENT (src), NMB_ELEMENT (sink));
  }
  ~Pipeline ()
  {
    // The elements have to be brought down to NULL before the last reference goes, since streaming
    // may still be active when a failed assertion leaves the test early.
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
  }
  Pipeline (const Pipeline &) = delete;
  Pipeline &operator= (const Pipeline &) = delete;

  // Returns EOS or ERROR, whichever the bus delivers first, or UNKNOWN after ten seconds without
  // either, so a stalled stream fails the caller's comparison instead of hanging the run.
  NmbMessageType wait_end ()
  {
    NmbBus *bus = nmb_element_get_bus (pipeline);
    nmb::MessageRef msg (
        nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR)));
    nmb_object_unref (bus);
    return msg ? NMB_MESSAGE_TYPE (msg.get ()) : NMB_MESSAGE_UNKNOWN;
  }

  NmbElement *pipeline;
  NmbAppSrc *src;
  NmbAppSink *sink;
};

struct NotifyCount {
  std::atomic<int> calls{0};
  static void notify (gpointer data) { static_cast<NotifyCount *> (data)->calls++; }
};

/* Replacing callbacks, clearing them and disposing the element each release the set in force
 * exactly once, for the source and the sink alike. */
template <typename Callbacks, typename Element, typename Setter>
void check_notify_once (Element *element, Setter set_callbacks)
{
  // Each count is the user data of one installed set, so a release that hands over the wrong user
  // data shows up in the wrong counter.
  NotifyCount first, second, third;
  Callbacks callbacks{};
  set_callbacks (element, &callbacks, &first, NotifyCount::notify);
  EXPECT_EQ (first.calls, 0);
  set_callbacks (element, &callbacks, &second, NotifyCount::notify);
  EXPECT_EQ (first.calls, 1);
  EXPECT_EQ (second.calls, 0);
  // A NULL table clears the functions, but the user data and notify passed with it still form a
  // set. That is why second is released now while third stays at 0 until dispose.
  set_callbacks (element, nullptr, &third, NotifyCount::notify);
  EXPECT_EQ (second.calls, 1);
  EXPECT_EQ (third.calls, 0);
  // Dispose may run more than once on a GObject. The first run releases third, the second must
  // find nothing left, and the final unref must not add a call either.
  g_object_run_dispose (G_OBJECT (element));
  g_object_run_dispose (G_OBJECT (element));
  EXPECT_EQ (third.calls, 1);
  g_object_unref (element);
  EXPECT_EQ (first.calls, 1);
  EXPECT_EQ (second.calls, 1);
  EXPECT_EQ (third.calls, 1);
}

TEST (AppCallbacks, SourceReleasesReplacedCallbacksOnce)
{
  nmb_init (nullptr, nullptr);
  // Sinking the floating reference gives the test an owned one, which check_notify_once drops at
  // its end.
  auto *src = NMB_APP_SRC (g_object_ref_sink (g_object_new (NMB_TYPE_APP_SRC, nullptr)));
  check_notify_once<NmbAppSrcCallbacks> (src, nmb_app_src_set_callbacks);
}

TEST (AppCallbacks, SinkReleasesReplacedCallbacksOnce)
{
  nmb_init (nullptr, nullptr);
  auto *sink = NMB_APP_SINK (g_object_ref_sink (g_object_new (NMB_TYPE_APP_SINK, nullptr)));
  check_notify_once<NmbAppSinkCallbacks> (sink, nmb_app_sink_set_callbacks);
}

/* The application feeds on demand from need-data and takes each sample from new-sample, all in
 * the streaming threads; the pipeline's end is signalled through the eos callback. */
TEST (AppCallbacks, DataFlowsThroughCallbacksOnly)
{
  Pipeline p;
  struct State {
    NmbAppSrc *src;
    int next = 0;
    int total = 20;
    std::mutex lock;
    std::vector<guint8> received;
    std::atomic<int> eos{0};
    std::atomic<int> prerolls{0};
  } state;
  state.src = p.src;

  NmbAppSrcCallbacks src_callbacks{};
  // Each request is answered with one buffer, pushed from inside the callback, which is allowed
  // because the source holds no lock during the call. Requests 1 to 20 send bytes 0 to 19, and the
  // next one finds next equal to total and ends the stream.
  src_callbacks.need_data = [] (NmbAppSrc *src, guint, gpointer data) {
    auto *s = static_cast<State *> (data);
    if (s->next < s->total)
      nmb_app_src_push_buffer (src, make_buffer ((guint8)s->next++));
    else
      nmb_app_src_end_of_stream (src);
  };
  nmb_app_src_set_callbacks (p.src, &src_callbacks, &state, nullptr);

  NmbAppSinkCallbacks sink_callbacks{};
  // Pulling the preroll must not consume the buffer: byte 0 is still expected as the first entry
  // of received.
  sink_callbacks.new_preroll = [] (NmbAppSink *sink, gpointer data) {
    static_cast<State *> (data)->prerolls++;
    SampleRef preroll (nmb_app_sink_pull_preroll (sink));
    return preroll ? NMB_FLOW_OK : NMB_FLOW_ERROR;
  };
  // A missing sample becomes a flow error, so the test ends with an ERROR message rather than a
  // silently shorter list.
  sink_callbacks.new_sample = [] (NmbAppSink *sink, gpointer data) {
    auto *s = static_cast<State *> (data);
    SampleRef sample (nmb_app_sink_pull_sample (sink));
    if (!sample)
      return NMB_FLOW_ERROR;
    std::lock_guard<std::mutex> guard (s->lock);
    s->received.push_back (first_byte (sample.get ()));
    return NMB_FLOW_OK;
  };
  sink_callbacks.eos = [] (NmbAppSink *, gpointer data) { static_cast<State *> (data)->eos++; };
  nmb_app_sink_set_callbacks (p.sink, &sink_callbacks, &state, nullptr);

  ASSERT_NE (nmb_element_set_state (p.pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  ASSERT_EQ (p.wait_end (), NMB_MESSAGE_EOS);
  std::vector<guint8> expected;
  for (int i = 0; i < state.total; i++)
    expected.push_back ((guint8)i);
  std::lock_guard<std::mutex> guard (state.lock);
  EXPECT_EQ (state.received, expected);
  // The exact count relies on the eos callback having run by the time the EOS message is taken
  // from the bus.
  EXPECT_EQ (state.eos, 1);
  EXPECT_EQ (state.prerolls, 1);
}

/* A flow error answered by new-sample stops the stream with an error. */
TEST (AppCallbacks, NewSampleErrorStopsTheStream)
{
  Pipeline p;
  NmbAppSinkCallbacks sink_callbacks{};
  // The other members stay null from the value initialisation, so this callback is the only
  // application code that can fail the stream. Both buffers are queued before the start and wait
  // there for the streaming thread.
  sink_callbacks.new_sample = [] (NmbAppSink *, gpointer) { return NMB_FLOW_ERROR; };
  nmb_app_sink_set_callbacks (p.sink, &sink_callbacks, nullptr, nullptr);
  nmb_app_src_push_buffer (p.src, make_buffer (1));
  nmb_app_src_push_buffer (p.src, make_buffer (2));
  ASSERT_NE (nmb_element_set_state (p.pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  EXPECT_EQ (p.wait_end (), NMB_MESSAGE_ERROR);
}

// Shared by the signal handlers: on_need_data advances next, while received is guarded by lock
// because on_new_sample fills it from a streaming thread.
struct SignalLog {
  NmbAppSrc *src;
  int next = 0;
  int total = 10;
  std::mutex lock;
  std::vector<guint8> received;
  std::atomic<int> new_samples{0};
  std::atomic<int> eos{0};
};

void on_need_data (NmbAppSrc *src, guint, gpointer data)
{
  auto *log = static_cast<SignalLog *> (data);
  NmbFlowReturn ret;
  if (log->next < log->total) {
    // The reference held here is dropped at the end of the block, so the queue has to keep its
    // own.
    nmb::BufferRef buffer (make_buffer ((guint8)log->next++));
    /* The action signal does not take the caller's reference. */
    g_signal_emit_by_name (src, "push-buffer", buffer.get (), &ret);
  } else {
    g_signal_emit_by_name (src, "end-of-stream", &ret);
  }
}

NmbFlowReturn on_new_sample (NmbAppSink *sink, gpointer data)
{
  auto *log = static_cast<SignalLog *> (data);
  // Counted before the pull, so even a call that gets no sample is seen by the test that expects
  // none.
  log->new_samples++;
  NmbSample *raw = nullptr;
  g_signal_emit_by_name (sink, "pull-sample", &raw);
  // Takes over the reference returned by the signal, releasing it on both return paths.
  SampleRef sample (raw);
  if (!sample)
    return NMB_FLOW_ERROR;
  std::lock_guard<std::mutex> guard (log->lock);
  log->received.push_back (first_byte (sample.get ()));
  return NMB_FLOW_OK;
}

void on_eos (NmbAppSink *, gpointer data)
{
  static_cast<SignalLog *> (data)->eos++;
}

TEST (AppSignals, DataFlowsThroughSignalsWhenEnabled)
{
  Pipeline p;
  SignalLog log;
  log.src = p.src;
  // Needed on the sink only, as the source emits its signals by default.
  g_object_set (p.sink, "emit-signals", TRUE, nullptr);
  g_signal_connect (p.src, "need-data", G_CALLBACK (on_need_data), &log);
  g_signal_connect (p.sink, "new-sample", G_CALLBACK (on_new_sample), &log);
  g_signal_connect (p.sink, "eos", G_CALLBACK (on_eos), &log);
  ASSERT_NE (nmb_element_set_state (p.pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  ASSERT_EQ (p.wait_end (), NMB_MESSAGE_EOS);
  std::vector<guint8> expected;
  for (int i = 0; i < log.total; i++)
    expected.push_back ((guint8)i);
  std::lock_guard<std::mutex> guard (log.lock);
  EXPECT_EQ (log.received, expected);
  EXPECT_EQ (log.eos, 1);
}

TEST (AppSignals, SinkSignalsStaySilentUntilEnabled)
{
  Pipeline p;
  SignalLog log;
  g_signal_connect (p.sink, "new-sample", G_CALLBACK (on_new_sample), &log);
  g_signal_connect (p.sink, "eos", G_CALLBACK (on_eos), &log);
  for (guint8 i = 0; i < 3; i++)
    nmb_app_src_push_buffer (p.src, make_buffer (i));
  nmb_app_src_end_of_stream (p.src);
  ASSERT_NE (nmb_element_set_state (p.pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  // With signals off the test thread pulls the samples itself, while the connected handlers would
  // raise the counters if they ran.
  for (guint8 i = 0; i < 3; i++) {
    SampleRef sample (nmb_app_sink_pull_sample (p.sink));
    ASSERT_TRUE (sample);
    EXPECT_EQ (first_byte (sample.get ()), i);
  }
  ASSERT_EQ (p.wait_end (), NMB_MESSAGE_EOS);
  EXPECT_EQ (log.new_samples, 0);
  EXPECT_EQ (log.eos, 0);
}

/* "enough-data" tells the application the queue is full; a source without a consumer running
 * keeps everything (no block, no leak). */
TEST (AppSignals, EnoughDataWhenTheQueueIsFull)
{
  Pipeline p;
  std::atomic<int> enough{0};
  // Zero lifts the byte limit, leaving the buffer count as the limit under test. The pipeline is
  // never started, so nothing drains the queue.
  g_object_set (p.src, "max-buffers", (guint64)2, "max-bytes", (guint64)0, nullptr);
  // The unary plus converts the lambda to a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect (p.src, "enough-data",
                    G_CALLBACK (+[] (NmbAppSrc *, gpointer data) { (*static_cast<std::atomic<int> *> (data))++; }),
                    &enough);
  nmb_app_src_push_buffer (p.src, make_buffer (0));
  nmb_app_src_push_buffer (p.src, make_buffer (1));
  EXPECT_EQ (enough, 0);
  // The first two pushes find 0 and 1 buffers queued, below the limit of 2. This one finds 2,
  // raises the signal and is queued anyway, giving a level of 3.
  nmb_app_src_push_buffer (p.src, make_buffer (2));
  EXPECT_EQ (enough, 1);
  EXPECT_EQ (nmb_app_src_get_current_level_buffers (p.src), 3u);
  g_object_set (p.src, "emit-signals", FALSE, nullptr);
  // The queue is still over its limit here, so only the disabled signals keep the count at 1.
  nmb_app_src_push_buffer (p.src, make_buffer (3));
  EXPECT_EQ (enough, 1);
}

} // namespace
