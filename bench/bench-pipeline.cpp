/* Buffers per second through source ! pass-through ! sink (no clock sync) and through a queue
 * that hands every buffer to another thread. Counters: ns per buffer, and per buffer per element. */
#include "../nembra/core/tests/pipeline-test-elements.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kBuffers = 200000;

/* Runs one pipeline from NULL to EOS and back; returns the seconds it took to PLAYING-to-EOS. */
double run_once (bool with_queue)
{
  NmbElement *pipeline = NMB_ELEMENT (nmb_object_ref_sink (nmb_pipeline_new (nullptr)));
  NmbElement *src = pc_test_src_new ("src", kBuffers);
  NmbElement *mid = with_queue ? pc_test_queue_new ("queue") : pc_test_pass_new ("pass");
  NmbElement *sink = pc_test_sink_new ("sink");
  nmb_bin_add_many (NMB_BIN (pipeline), src, mid, sink, nullptr);
  nmb_element_link_many (src, mid, sink, nullptr);
  NmbBus *bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  gint64 start = g_get_monotonic_time ();
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbMessage *m = nmb_bus_timed_pop_filtered (bus, 120 * NMB_SECOND,
                                              static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  gint64 end = g_get_monotonic_time ();
  if (m)
    nmb_message_unref (m);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (bus);
  nmb_object_unref (pipeline);
  return static_cast<double> (end - start) / 1e6;
}

void run (benchmark::State &state, bool with_queue)
{
  constexpr int kElements = 3;
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    double seconds = run_once (with_queue);
    state.SetIterationTime (seconds);
    total += seconds;
    runs++;
  }
  state.SetItemsProcessed (runs * kBuffers);
  double ns = total * 1e9 / static_cast<double> (runs * kBuffers);
  state.counters["ns_per_buffer"] = ns;
  state.counters["ns_per_buffer_per_element"] = ns / kElements;
  state.counters["buffers_per_s"] = 1e9 / ns;
}

void BM_SourcePassSink (benchmark::State &state)
{
  run (state, false);
}

void BM_QueueCrossing (benchmark::State &state)
{
  run (state, true);
}

BENCHMARK (BM_SourcePassSink)->UseManualTime ()->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (BM_QueueCrossing)->UseManualTime ()->Unit (benchmark::kMillisecond)->Iterations (5);

} // namespace
