// Throughput of appsrc ! appsink: small buffers pushed by the application, samples pulled back.
// items_per_second is the number of samples that made the whole trip per second.
#include <benchmark/benchmark.h>

#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/bin.h>
#include <nmb/caps.h>
#include <nmb/init.h>
#include <nmb/pipeline.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr int batch = 1000;
constexpr gsize sample_size = 16;

/* How the sink is set up: "sync" off with or without the last sample, or every sink setting at
 * its default (synchronised on the clock, keeping the last sample). */
enum class SinkSettings { UNSYNCED, UNSYNCED_LAST_SAMPLE, DEFAULTS };

struct Pipeline {
  explicit Pipeline (SinkSettings settings)
  {
    nmb_init (nullptr, nullptr);
    pipeline = nmb_pipeline_new (nullptr);
    nmb_object_ref_sink (pipeline);
    src = NMB_APP_SRC (g_object_new (NMB_TYPE_APP_SRC, "format", NMB_FORMAT_TIME, "max-bytes", (guint64)0, nullptr));
    sink = NMB_APP_SINK (g_object_new (NMB_TYPE_APP_SINK, nullptr));
    if (settings != SinkSettings::DEFAULTS)
      g_object_set (sink, "sync", FALSE, "enable-last-sample", settings == SinkSettings::UNSYNCED_LAST_SAMPLE, nullptr);
    nmb::CapsRef caps (nmb_caps_from_string ("application/x-bench"));
    nmb_app_src_set_caps (src, caps.get ());
    nmb_bin_add_many (NMB_BIN (pipeline), NMB_ELEMENT (src), NMB_ELEMENT (sink), nullptr);
    nmb_element_link (NMB_ELEMENT (src), NMB_ELEMENT (sink));
    nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  }
  ~Pipeline ()
  {
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
  }
  Pipeline (const Pipeline &) = delete;
  Pipeline &operator= (const Pipeline &) = delete;

  NmbElement *pipeline;
  NmbAppSrc *src;
  NmbAppSink *sink;
};

/* Samples 1 ms apart; or, for a synchronising sink, 1 ns apart, so that each is due by the time
 * it arrives and the sink asks the clock without waiting on it: the cost of synchronising,
 * not the pace of the clock. */
NmbBuffer *small_buffer (guint64 n, NmbClockTime spacing = NMB_MSECOND)
{
  NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, sample_size, nullptr);
  NMB_BUFFER_PTS (buffer) = n * spacing;
  NMB_BUFFER_DURATION (buffer) = spacing;
  return buffer;
}

bool pull_batch (NmbAppSink *sink)
{
  for (int i = 0; i < batch; i++) {
    NmbSample *sample = nmb_app_sink_pull_sample (sink);
    if (!sample)
      return false;
    benchmark::DoNotOptimize (nmb_sample_get_buffer (sample));
    nmb_sample_unref (sample);
  }
  return true;
}

/* One application thread pushes a batch and pulls it back; the streaming thread moves it. */
void BM_AppRoundTripBatches (benchmark::State &state)
{
  Pipeline p (state.range (0) != 0 ? SinkSettings::UNSYNCED_LAST_SAMPLE : SinkSettings::UNSYNCED);
  guint64 n = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; i++)
      nmb_app_src_push_buffer (p.src, small_buffer (n++));
    if (!pull_batch (p.sink)) {
      state.SkipWithError ("the stream ended early");
      break;
    }
  }
  state.SetItemsProcessed ((int64_t)state.iterations () * batch);
}
BENCHMARK (BM_AppRoundTripBatches)->ArgName ("last-sample")->Arg (0)->Arg (1)->UseRealTime ();

/* As the batches above with the sink as an application gets it: "sync" and "enable-last-sample"
 * on. */
void BM_AppRoundTripBatchesSinkDefaults (benchmark::State &state)
{
  Pipeline p (SinkSettings::DEFAULTS);
  guint64 n = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; i++)
      nmb_app_src_push_buffer (p.src, small_buffer (n++, 1));
    if (!pull_batch (p.sink)) {
      state.SkipWithError ("the stream ended early");
      break;
    }
  }
  state.SetItemsProcessed ((int64_t)state.iterations () * batch);
}
BENCHMARK (BM_AppRoundTripBatchesSinkDefaults)->UseRealTime ();

/* The application takes its samples in the new-sample callback, on the streaming thread, and
 * only hears once per batch that the batch made it through. */
void BM_AppRoundTripCallbacks (benchmark::State &state)
{
  Pipeline p (SinkSettings::UNSYNCED);
  struct Counter {
    std::mutex lock;
    std::condition_variable cond;
    guint64 received = 0;
    guint64 wanted = 0;
  } counter;
  NmbAppSinkCallbacks callbacks{};
  callbacks.new_sample = [] (NmbAppSink *sink, gpointer data) {
    auto *c = static_cast<Counter *> (data);
    NmbSample *sample = nmb_app_sink_pull_sample (sink);
    if (!sample)
      return NMB_FLOW_ERROR;
    benchmark::DoNotOptimize (nmb_sample_get_buffer (sample));
    nmb_sample_unref (sample);
    std::lock_guard<std::mutex> guard (c->lock);
    if (++c->received == c->wanted)
      c->cond.notify_one ();
    return NMB_FLOW_OK;
  };
  nmb_app_sink_set_callbacks (p.sink, &callbacks, &counter, nullptr);
  guint64 n = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> guard (counter.lock);
      counter.wanted += batch;
    }
    for (int i = 0; i < batch; i++)
      nmb_app_src_push_buffer (p.src, small_buffer (n++));
    std::unique_lock<std::mutex> lock (counter.lock);
    if (!counter.cond.wait_for (lock, std::chrono::seconds (10),
                                [&counter] { return counter.received >= counter.wanted; })) {
      state.SkipWithError ("samples did not arrive");
      break;
    }
  }
  state.SetItemsProcessed ((int64_t)state.iterations () * batch);
}
BENCHMARK (BM_AppRoundTripCallbacks)->UseRealTime ();

/* A producer thread pushes (blocking on a bounded queue) while the application thread pulls:
 * three threads working at once. */
void BM_AppRoundTripConcurrent (benchmark::State &state)
{
  Pipeline p (SinkSettings::UNSYNCED);
  g_object_set (p.src, "block", TRUE, "max-buffers", (guint64)4 * batch, nullptr);
  g_object_set (p.sink, "max-buffers", (guint)4 * batch, nullptr);
  std::atomic<bool> stop{false};
  std::thread producer ([&p, &stop] {
    for (guint64 n = 0; !stop; n++)
      if (nmb_app_src_push_buffer (p.src, small_buffer (n)) != NMB_FLOW_OK)
        return;
  });
  for (auto _ : state) {
    if (!pull_batch (p.sink)) {
      state.SkipWithError ("the stream ended early");
      break;
    }
  }
  state.SetItemsProcessed ((int64_t)state.iterations () * batch);
  /* Stopping wakes the blocked producer with FLUSHING. */
  stop = true;
  nmb_element_set_state (p.pipeline, NMB_STATE_NULL);
  producer.join ();
}
BENCHMARK (BM_AppRoundTripConcurrent)->UseRealTime ();

} // namespace
