// Adapter throughput: 4 KiB input buffers cut into frames, the way a parser consumes its input.
#include <benchmark/benchmark.h>

#include <nmb/base/adapter.h>
#include <nmb/init.h>

#include <vector>

namespace {

constexpr gsize in_size = 4096;

/* Pushes `buffers` 4 KiB buffers and takes frames of frame_size bytes as long as there are
 * enough; frames that divide 4 KiB share memory, others straddle buffers and are merged. */
template <bool fast>
void take_frames (benchmark::State &state)
{
  nmb_init (nullptr, nullptr);
  const gsize frame_size = (gsize)state.range (0);
  const int buffers = 256;
  std::vector<NmbBuffer *> input;
  for (int i = 0; i < buffers; i++)
    input.push_back (nmb_buffer_new_allocate (nullptr, in_size, nullptr));
  NmbAdapter *adapter = nmb_adapter_new ();
  gsize frames = 0;
  for (auto _ : state) {
    for (NmbBuffer *b : input) {
      nmb_adapter_push (adapter, nmb_buffer_ref (b));
      while (nmb_adapter_available (adapter) >= frame_size) {
        NmbBuffer *f =
            fast ? nmb_adapter_take_buffer_fast (adapter, frame_size) : nmb_adapter_take_buffer (adapter, frame_size);
        benchmark::DoNotOptimize (f);
        nmb_buffer_unref (f);
        frames++;
      }
    }
    nmb_adapter_clear (adapter);
  }
  state.SetBytesProcessed ((int64_t)state.iterations () * buffers * (int64_t)in_size);
  state.counters["frames/s"] = benchmark::Counter ((double)frames, benchmark::Counter::kIsRate);
  g_object_unref (adapter);
  for (NmbBuffer *b : input)
    nmb_buffer_unref (b);
}

void BM_AdapterTakeBuffer (benchmark::State &state)
{
  take_frames<false> (state);
}
void BM_AdapterTakeBufferFast (benchmark::State &state)
{
  take_frames<true> (state);
}
/* 1 KiB: every frame inside one input buffer; 1000: frames straddle input buffers. */
BENCHMARK (BM_AdapterTakeBuffer)->Arg (1024)->Arg (1000);
BENCHMARK (BM_AdapterTakeBufferFast)->Arg (1024)->Arg (1000);

/* Looking for a start code in a megabyte of zeros split into 4 KiB buffers. */
void BM_AdapterMaskedScan (benchmark::State &state)
{
  nmb_init (nullptr, nullptr);
  NmbAdapter *adapter = nmb_adapter_new ();
  for (int i = 0; i < 256; i++) {
    NmbBuffer *b = nmb_buffer_new_allocate (nullptr, in_size, nullptr);
    nmb_buffer_memset (b, 0, 0, in_size);
    nmb_adapter_push (adapter, b);
  }
  gsize avail = nmb_adapter_available (adapter);
  for (auto _ : state) {
    gssize at = nmb_adapter_masked_scan_uint32 (adapter, 0xffffff00, 0x00000100, 0, avail);
    benchmark::DoNotOptimize (at);
  }
  state.SetBytesProcessed ((int64_t)state.iterations () * (int64_t)avail);
  g_object_unref (adapter);
}
BENCHMARK (BM_AdapterMaskedScan);

} // namespace
