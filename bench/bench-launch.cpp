/* The stand-in elements from a launch line: buffers per second through
 * "fakesrc ! identity ! fakesink sync=false" and with a queue crossing threads.
 * Counters: ns per buffer, and per buffer per element. */
#include <nmb/bus.h>
#include <nmb/element.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/parse-launch.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds a pipeline from its text description, plays it until a message ends the wait, and reports
// the elapsed time as the iteration time. The two benchmarks differ only in the middle element;
// run repeats run_once and turns its seconds into counters.
constexpr int kBuffers = 200000;

// Returns the seconds from the request for PLAYING to the end of the wait on the bus, or 0 if the
// description could not be built, which run treats as failure.
double run_once (const std::string &description)
{
  GError *error = nullptr;
  NmbElement *pipeline = nmb_parse_launch (description.c_str (), &error);
  if (!pipeline || error) {
    g_clear_error (&error);
    return 0;
  }
  nmb_object_ref_sink (pipeline);
  NmbBus *bus = nmb_element_get_bus (pipeline);
  gint64 start = g_get_monotonic_time ();
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbMessage *m = nmb_bus_timed_pop_filtered (bus, 120 * NMB_SECOND,
                                              static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  // Read before the teardown, so going back to NULL is not counted. The clock gives microseconds,
  // hence the division by 1e6.
  gint64 end = g_get_monotonic_time ();
  if (m)
    nmb_message_unref (m);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (bus);
  nmb_object_unref (pipeline);
  return static_cast<double> (end - start) / 1e6;
}

void run (benchmark::State &state, const std::string &description, int elements)
{
  nmb_init (nullptr, nullptr);
  for (auto _ : state) {
    double seconds = run_once (description);
    if (seconds <= 0) {
      state.SkipWithError ("pipeline could not be built or run");
      return;
    }
    state.SetIterationTime (seconds);
    // A run of 0.1 s gives 0.1 * 1e9 / 200000 = 500 ns per buffer, or about 167 per element with
    // three. Each iteration overwrites the counters, so they show the last run.
    state.counters["ns_per_buffer"] = seconds * 1e9 / kBuffers;
    state.counters["ns_per_buffer_per_element"] = seconds * 1e9 / kBuffers / elements;
    state.counters["buffers_per_s"] = kBuffers / seconds;
  }
}

void BM_FakesrcIdentityFakesink (benchmark::State &state)
{
  run (state,
       "fakesrc num-buffers=" + std::to_string (kBuffers) + " ! identity signal-handoffs=false ! fakesink sync=false",
       3);
}

void BM_FakesrcQueueFakesink (benchmark::State &state)
{
  run (state, "fakesrc num-buffers=" + std::to_string (kBuffers) + " ! queue ! fakesink sync=false", 3);
}

} // namespace

// Manual time makes the benchmark use the value given to SetIterationTime, leaving parsing and
// teardown out.
BENCHMARK (BM_FakesrcIdentityFakesink)->UseManualTime ()->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_FakesrcQueueFakesink)->UseManualTime ()->Unit (benchmark::kMillisecond)->Iterations (3);
