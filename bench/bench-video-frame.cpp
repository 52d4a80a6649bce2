/* A 1080p I420 picture copied through two mapped NmbVideoFrames, against one plain memcpy of the
 * same bytes; the frame copy should stay within 1.5 times the memcpy. */
#include <benchmark/benchmark.h>

#include <nmb/buffer.h>
#include <nmb/video/video-frame.h>

#include <cstring>
#include <vector>

namespace {

// Both benchmarks take the picture size from the same video info and report bytes per second, so
// their rates can be compared directly. The first copies between two vectors as a baseline; the
// second goes through buffers and frames.
void BM_MemcpyI420_1080p (benchmark::State &state)
{
  NmbVideoInfo info;
  nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 1920, 1080);
  // Filling both vectors touches their memory before the timing starts.
  std::vector<guint8> src (info.size, 0x5a), dst (info.size);
  for (auto _ : state) {
    memcpy (dst.data (), src.data (), info.size);
    benchmark::DoNotOptimize (dst.data ());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
    benchmark::ClobberMemory ();
  }
  state.SetBytesProcessed ((int64_t)state.iterations () * (int64_t)info.size);
}

void BM_VideoFrameCopyI420_1080p (benchmark::State &state)
{
  NmbVideoInfo info;
  nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 1920, 1080);
  NmbBuffer *src = nmb_buffer_new_allocate (nullptr, info.size, nullptr);
  NmbBuffer *dst = nmb_buffer_new_allocate (nullptr, info.size, nullptr);
  nmb_buffer_memset (src, 0, 0x5a, info.size);
  for (auto _ : state) {
    NmbVideoFrame sframe, dframe;
    // Mapping and unmapping both frames is part of each timed pass, so the result covers the whole
    // cost of a frame copy, not just the moving of bytes.
    nmb_video_frame_map (&sframe, &info, src, NMB_MAP_READ);
    nmb_video_frame_map (&dframe, &info, dst, NMB_MAP_WRITE);
    nmb_video_frame_copy (&dframe, &sframe);
    nmb_video_frame_unmap (&dframe);
    nmb_video_frame_unmap (&sframe);
    benchmark::ClobberMemory ();
  }
  state.SetBytesProcessed ((int64_t)state.iterations () * (int64_t)info.size);
  nmb_buffer_unref (src);
  nmb_buffer_unref (dst);
}

} // namespace

BENCHMARK (BM_MemcpyI420_1080p);
BENCHMARK (BM_VideoFrameCopyI420_1080p);
