/* Buffer life cycle costs: allocate, map for writing, unmap, free; and the same with metas and
 * with several memories merged by the map. */
#include <nmb/buffer.h>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// Each benchmark builds its own buffers, times one step of their life and drops the references it
// took, so nothing carries over from one benchmark to the next. Allocation is inside the timed
// loop where it belongs to the cost, ahead of the loop where only the map or the copy matters, and
// under a stopped timer where each round needs a fresh buffer.
void BM_BufferAllocateMapUnmapFree (benchmark::State &state)
{
  const gsize size = (gsize)state.range (0);
  for (auto _ : state) {
    NmbBuffer *b = nmb_buffer_new_allocate (nullptr, size, nullptr);
    NmbMapInfo info = NMB_MAP_INFO_INIT;
    nmb_buffer_map (b, &info, NMB_MAP_WRITE);
    info.data[0] = 1;
    benchmark::DoNotOptimize (info.data);
    nmb_buffer_unmap (b, &info);
    nmb_buffer_unref (b);
  }
  state.SetItemsProcessed (state.iterations ());
}
BENCHMARK (BM_BufferAllocateMapUnmapFree)->Arg (64)->Arg (4096)->Arg (1 << 20);

void BM_BufferMapReadOnly (benchmark::State &state)
{
  NmbBuffer *b = nmb_buffer_new_allocate (nullptr, 4096, nullptr);
  for (auto _ : state) {
    NmbMapInfo info = NMB_MAP_INFO_INIT;
    nmb_buffer_map (b, &info, NMB_MAP_READ);
    benchmark::DoNotOptimize (info.data);
    nmb_buffer_unmap (b, &info);
  }
  nmb_buffer_unref (b);
}
BENCHMARK (BM_BufferMapReadOnly);

void BM_BufferCopyShallow (benchmark::State &state)
{
  // The meta makes each copy start from a buffer that carries one. b is released before parent, so
  // the reference held here outlasts the buffer whose meta points to parent.
  NmbBuffer *parent = nmb_buffer_new ();
  NmbBuffer *b = nmb_buffer_new_allocate (nullptr, 4096, nullptr);
  nmb_buffer_add_parent_buffer_meta (b, parent);
  for (auto _ : state) {
    NmbBuffer *c = nmb_buffer_copy (b);
    benchmark::DoNotOptimize (c);
    nmb_buffer_unref (c);
  }
  nmb_buffer_unref (b);
  nmb_buffer_unref (parent);
}
BENCHMARK (BM_BufferCopyShallow);

void BM_BufferMapMergesFourMemories (benchmark::State &state)
{
  for (auto _ : state) {
    // A merge may change the buffer, so each round maps a newly built one, made with the timer
    // stopped. Four memories of 1024 bytes give 4096, the size BM_BufferMapReadOnly maps from one
    // allocation.
    state.PauseTiming ();
    NmbBuffer *b = nmb_buffer_new ();
    for (int i = 0; i < 4; i++)
      nmb_buffer_append_memory (b, nmb_allocator_alloc (nullptr, 1024, nullptr));
    state.ResumeTiming ();
    NmbMapInfo info = NMB_MAP_INFO_INIT;
    nmb_buffer_map (b, &info, NMB_MAP_READ);
    benchmark::DoNotOptimize (info.data);
    nmb_buffer_unmap (b, &info);
    state.PauseTiming ();
    nmb_buffer_unref (b);
    state.ResumeTiming ();
  }
}
BENCHMARK (BM_BufferMapMergesFourMemories);

} // namespace
