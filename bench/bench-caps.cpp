/* Caps text: parse and print, the work every caps event, log line and expectation file does. */
#include <nmb/caps.h>

#include <benchmark/benchmark.h>

namespace {

// Times the conversion between caps and text in both directions, together and apart, and one
// intersection of two caps. The benchmarks share this string as input, and timing parse and print
// separately shows which half a change in the round trip comes from.
const char *const kVideoCaps =
    "video/x-raw, format=(string)I420, width=(int)320, height=(int)240, framerate=(fraction)25/1";

void BM_CapsParsePrintRoundTrip (benchmark::State &state)
{
  for (auto _ : state) {
    NmbCaps *caps = nmb_caps_from_string (kVideoCaps);
    gchar *text = nmb_caps_to_string (caps);
    benchmark::DoNotOptimize (text);
    g_free (text);
    nmb_caps_unref (caps);
  }
}
BENCHMARK (BM_CapsParsePrintRoundTrip);

void BM_CapsParse (benchmark::State &state)
{
  for (auto _ : state) {
    NmbCaps *caps = nmb_caps_from_string (kVideoCaps);
    benchmark::DoNotOptimize (caps);
    nmb_caps_unref (caps);
  }
}
BENCHMARK (BM_CapsParse);

void BM_CapsPrint (benchmark::State &state)
{
  // Parsed once ahead of the loop, so only the printing and the release of its text are timed.
  NmbCaps *caps = nmb_caps_from_string (kVideoCaps);
  for (auto _ : state) {
    gchar *text = nmb_caps_to_string (caps);
    benchmark::DoNotOptimize (text);
    g_free (text);
  }
  nmb_caps_unref (caps);
}
BENCHMARK (BM_CapsPrint);

void BM_CapsIntersect (benchmark::State &state)
{
  // The fixed caps fit inside this one: I420 is in the list, 320 and 240 lie within 1 to 4096, and
  // 25/1 lies between 0/1 and 120/1. No field rules the match out early.
  NmbCaps *a = nmb_caps_from_string ("video/x-raw, format=(string){ I420, NV12, RGB }, width=(int)[ 1, 4096 ], "
                                     "height=(int)[ 1, 4096 ], framerate=(fraction)[ 0/1, 120/1 ]");
  NmbCaps *b = nmb_caps_from_string (kVideoCaps);
  for (auto _ : state) {
    NmbCaps *r = nmb_caps_intersect (a, b);
    benchmark::DoNotOptimize (r);
    nmb_caps_unref (r);
  }
  nmb_caps_unref (a);
  nmb_caps_unref (b);
}
BENCHMARK (BM_CapsIntersect);

} // namespace
