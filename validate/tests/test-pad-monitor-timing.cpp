// Time and flow rules of the pad monitor: received ranges, segments, buffer rates, flow returns.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/base/private.h>
#include <nmb/validate/monitor/pad-monitor-timing.h>

#include <string>
#include <vector>

using namespace nmb::validate::pad;
using nmb::validate::time_text;

namespace {

// Checks the timing and flow helpers as plain functions: they get literal times, segments and flow
// values, and no pad is created. The range, segment and flow tests run small tables through one
// helper and print the inputs of a failing row. time_segment supplies the segments that the
// segment tests then alter field by field. The buffer rate tests are different, as
// buffer_frequency_step keeps its counters in the BufferFrequency handed to it, so their calls
// have to follow each other in time order.
constexpr NmbClockTime NONE = NMB_CLOCK_TIME_NONE;
constexpr NmbClockTime MS = NMB_MSECOND;
constexpr NmbClockTime S = NMB_SECOND;

TEST (PadMonitorTiming, TimeTextPrintsNoneAsNines)
{
  EXPECT_EQ (time_text (NONE), "99:99:99.999999999");
  // 3723 s are 3600 + 120 + 3, so one hour, two minutes and three seconds. The hour is not padded
  // here, while the nanoseconds always fill nine digits.
  EXPECT_EQ (time_text (3723 * S + 5), "1:02:03.000000005");
}

TEST (PadMonitorTiming, ReceivedRangeWithTolerance)
{
  // Both bounds belong to the range and the tolerance widens it on both sides: 1 s to 2 s with 100
  // ms accepts 900 ms up to 2100 ms, and one nanosecond further is outside. With a start of 50 ms,
  // subtracting 100 ms would fall below zero, which must not turn a timestamp of 0 into an early
  // one.
  struct Case {
    NmbClockTime ts, start, end, tolerance;
    bool in;
  } cases[] = {
      {1 * S, 1 * S, 2 * S, 0, true},
      {2 * S, 1 * S, 2 * S, 0, true},
      {2 * S + 1, 1 * S, 2 * S, 0, false},
      {1 * S - 1, 1 * S, 2 * S, 0, false},
      {2 * S + 100 * MS, 1 * S, 2 * S, 100 * MS, true},
      {2 * S + 100 * MS + 1, 1 * S, 2 * S, 100 * MS, false},
      {900 * MS, 1 * S, 2 * S, 100 * MS, true},
      {900 * MS - 1, 1 * S, 2 * S, 100 * MS, false},
      {0, 50 * MS, 2 * S, 100 * MS, true}, // start below the tolerance cannot be undershot
      {5 * S, NONE, 2 * S, 0, true},       // unknown bounds contain everything
      {5 * S, 1 * S, NONE, 0, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ (timestamp_in_received_range (c.ts, c.start, c.end, c.tolerance), c.in)
        << c.ts << " in [" << c.start << ", " << c.end << "] +- " << c.tolerance;
}

// Position and time move along with the start. A segment built with another start therefore
// differs from the first in position as well, which the mismatch test counts on.
NmbSegment time_segment (guint64 start, guint64 stop)
{
  NmbSegment s;
  nmb_segment_init (&s, NMB_FORMAT_TIME);
  s.start = start;
  s.stop = stop;
  s.time = start;
  s.position = start;
  return s;
}

TEST (PadMonitorTiming, OutOfSegment)
{
  NmbSegment seg = time_segment (10 * S, 20 * S);
  // A buffer covers its pts up to, but not including, pts + duration. 9 s + 1 s ends at 10 s and
  // plays nothing of the segment, while 19 s + 2 s runs past the stop but begins inside and so is
  // not out.
  struct Case {
    NmbClockTime pts, duration;
    bool raw, out;
  } cases[] = {
      {12 * S, 1 * S, true, false},  {9 * S, 2 * S, true, false}, // overlaps the start
      {8 * S, 1 * S, false, true},                                // wholly before
      {21 * S, 1 * S, false, true},                               // wholly after
      {9 * S, 1 * S, false, true},                                // ends exactly at the start: nothing of it is played
      {20 * S, 0, false, true},                                   // starts at the stop
      {19 * S, 2 * S, false, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ (buffer_is_out_of_segment (&seg, c.pts, c.duration, c.raw), c.out) << c.pts << "+" << c.duration;
}

TEST (PadMonitorTiming, SegmentMismatchNamesEachDifferenceNewValueFirst)
{
  NmbSegment expected = time_segment (10 * S, 20 * S);
  NmbSegment same = expected;
  EXPECT_TRUE (segment_mismatches (&same, &expected).empty ());

  NmbSegment other = time_segment (11 * S, 20 * S);
  other.rate = 2.0;
  const auto m = segment_mismatches (&other, &expected);
  // Three and not four: time differs too (11 s against 10 s) but gets no message. The assertion
  // also keeps the indexing below within the vector.
  ASSERT_EQ (m.size (), 3u);
  EXPECT_EQ (m[0], "Rate * applied_rate 2.000000 != expected 1.000000");
  EXPECT_EQ (m[1], "Start 0:00:11.000000000 != expected 0:00:10.000000000");
  EXPECT_EQ (m[2], "Position 0:00:11.000000000 != expected 0:00:10.000000000");

  // The product of the rates counts, not each rate.
  NmbSegment halves = expected;
  // 2.0 * 0.5 gives 1.0, the same product as the expected 1.0 * 1.0, so no mismatch is due.
  halves.rate = 2.0;
  halves.applied_rate = 0.5;
  EXPECT_TRUE (segment_mismatches (&halves, &expected).empty ());
}

TEST (PadMonitorTiming, NewSegmentNeedsDiscontWhenItsTimelineChanges)
{
  NmbSegment base = time_segment (10 * S, 20 * S);
  NmbSegment position_only = base;
  position_only.position = 15 * S;
  EXPECT_FALSE (segment_needs_discont (&base, &position_only));
  NmbSegment new_stop = base;
  new_stop.stop = 30 * S;
  EXPECT_FALSE (segment_needs_discont (&base, &new_stop));
  NmbSegment new_start = time_segment (11 * S, 20 * S);
  // Time goes back to the base value so that it cannot be the cause. Position still differs, but
  // the position_only case has shown that this alone needs no discont.
  new_start.time = base.time;
  EXPECT_TRUE (segment_needs_discont (&base, &new_start));
  NmbSegment rate = base;
  rate.rate = 2.0;
  EXPECT_TRUE (segment_needs_discont (&base, &rate));

  // At a negative rate playback runs from stop down to start, so the roles swap: a new stop moves
  // the point the timeline counts from, and a new start only changes where it ends.
  NmbSegment reverse = base;
  reverse.rate = -1.0;
  NmbSegment reverse_new_stop = reverse;
  reverse_new_stop.stop = 30 * S;
  EXPECT_TRUE (segment_needs_discont (&reverse, &reverse_new_stop));
  NmbSegment reverse_new_start = reverse;
  reverse_new_start.start = 5 * S;
  EXPECT_FALSE (segment_needs_discont (&reverse, &reverse_new_start));
}

TEST (PadMonitorTiming, FlowReturnsCombineWorstErrorFirst)
{
  // NOT_LINKED gives way to OK and to EOS, so one linked output decides. OK wins over EOS because
  // another output still takes data. FLUSHING wins over both, and the two errors win over
  // FLUSHING.
  struct Case {
    NmbFlowReturn a, b, combined;
  } cases[] = {
      {NMB_FLOW_NOT_LINKED, NMB_FLOW_NOT_LINKED, NMB_FLOW_NOT_LINKED},
      {NMB_FLOW_NOT_LINKED, NMB_FLOW_OK, NMB_FLOW_OK},
      {NMB_FLOW_OK, NMB_FLOW_NOT_LINKED, NMB_FLOW_OK},
      {NMB_FLOW_EOS, NMB_FLOW_OK, NMB_FLOW_OK},
      {NMB_FLOW_NOT_LINKED, NMB_FLOW_EOS, NMB_FLOW_EOS},
      {NMB_FLOW_OK, NMB_FLOW_FLUSHING, NMB_FLOW_FLUSHING},
      {NMB_FLOW_FLUSHING, NMB_FLOW_EOS, NMB_FLOW_FLUSHING},
      {NMB_FLOW_OK, NMB_FLOW_ERROR, NMB_FLOW_ERROR},
      {NMB_FLOW_NOT_NEGOTIATED, NMB_FLOW_ERROR, NMB_FLOW_NOT_NEGOTIATED},
      {NMB_FLOW_FLUSHING, NMB_FLOW_NOT_NEGOTIATED, NMB_FLOW_NOT_NEGOTIATED},
  };
  for (const auto &c : cases)
    EXPECT_EQ (combine_flow_return (c.a, c.b), c.combined) << c.a << " + " << c.b;
}

TEST (PadMonitorTiming, AggregatedFlowExemptions)
{
  struct Case {
    // The rows fill this by position, so reordering its fields can change what a row means and
    // still compile. The three EOS rows differ in the last two values only: either flag being true
    // is enough for the exemption.
    AggregatedFlowContext ctx;
    bool exempt;
  } cases[] = {
      // OK while every output is not linked is always compared.
      {{NMB_FLOW_OK, NMB_FLOW_NOT_LINKED, false, NMB_STATE_PLAYING, NMB_STATE_VOID_PENDING, false, true}, false},
      // Flushing outputs excuse anything unless the element stays in PAUSED or above.
      {{NMB_FLOW_OK, NMB_FLOW_FLUSHING, false, NMB_STATE_PLAYING, NMB_STATE_VOID_PENDING, false, true}, true},
      {{NMB_FLOW_OK, NMB_FLOW_FLUSHING, false, NMB_STATE_PLAYING, NMB_STATE_PAUSED, false, true}, false},
      // FLUSHING from a flushing pad or an element going down.
      {{NMB_FLOW_FLUSHING, NMB_FLOW_OK, true, NMB_STATE_PLAYING, NMB_STATE_PLAYING, false, true}, true},
      {{NMB_FLOW_FLUSHING, NMB_FLOW_OK, false, NMB_STATE_PLAYING, NMB_STATE_PLAYING, false, true}, false},
      {{NMB_FLOW_FLUSHING, NMB_FLOW_EOS, false, NMB_STATE_READY, NMB_STATE_PLAYING, false, true}, true},
      // EOS after EOS was seen, or from a demuxer.
      {{NMB_FLOW_EOS, NMB_FLOW_OK, false, NMB_STATE_PLAYING, NMB_STATE_PLAYING, true, false}, true},
      {{NMB_FLOW_EOS, NMB_FLOW_OK, false, NMB_STATE_PLAYING, NMB_STATE_PLAYING, false, true}, true},
      {{NMB_FLOW_EOS, NMB_FLOW_OK, false, NMB_STATE_PLAYING, NMB_STATE_PLAYING, false, false}, false},
      // Errors are always compared.
      {{NMB_FLOW_FLUSHING, NMB_FLOW_ERROR, true, NMB_STATE_NULL, NMB_STATE_NULL, true, true}, false},
  };
  for (size_t i = 0; i < G_N_ELEMENTS (cases); i++)
    EXPECT_EQ (aggregated_flow_is_exempt (cases[i].ctx), cases[i].exempt) << "case " << i;
}

TEST (PadMonitorTiming, BufferFrequencyCountsWholeSeconds)
{
  BufferFrequency f;
  const NmbClockTime t0 = 100 * S;
  std::vector<FrequencyVerdict> verdicts;
  // The first four buffers span 600 ms and give no verdict. The fifth comes after 1500 ms, which
  // counts as one whole second: 5 buffers / 1 = 5.0, not 5 / 1.5.
  for (NmbClockTime t : {t0, t0 + 200 * MS, t0 + 400 * MS, t0 + 600 * MS, t0 + 1500 * MS})
    verdicts.push_back (buffer_frequency_step (f, 10.0, NONE, t));
  for (size_t i = 0; i < 4; i++)
    EXPECT_FALSE (verdicts[i].evaluated) << i;
  ASSERT_TRUE (verdicts[4].evaluated);
  EXPECT_DOUBLE_EQ (verdicts[4].frequency, 5.0);
  EXPECT_TRUE (verdicts[4].too_low);
  EXPECT_EQ (f.last_count, 5);
  EXPECT_EQ (f.last_check, t0 + 1500 * MS);

  // The next evaluation counts only what came since.
  FrequencyVerdict next = buffer_frequency_step (f, 10.0, NONE, t0 + 3600 * MS);
  ASSERT_TRUE (next.evaluated);
  // 3600 ms - 1500 ms is 2100 ms, so two whole seconds, and one buffer came in them: 1 / 2 = 0.5.
  // The fifth buffer was counted before and is not counted again.
  EXPECT_DOUBLE_EQ (next.frequency, 0.5);
}

TEST (PadMonitorTiming, BufferFrequencyWaitsForTheStartDelay)
{
  BufferFrequency f;
  const NmbClockTime t0 = 0;
  buffer_frequency_step (f, 10.0, 5 * S, t0);
  // Two buffers in 2 s are far below ten a second, yet before the 5 s delay the rate is only
  // measured, not judged. At exactly 5 s the judgement starts.
  FrequencyVerdict early = buffer_frequency_step (f, 10.0, 5 * S, t0 + 2 * S);
  EXPECT_TRUE (early.evaluated);
  EXPECT_FALSE (early.too_low);
  FrequencyVerdict late = buffer_frequency_step (f, 10.0, 5 * S, t0 + 5 * S);
  EXPECT_TRUE (late.evaluated);
  EXPECT_TRUE (late.too_low);

  // Twenty buffers a second never fall below ten.
  BufferFrequency fast;
  int evaluations = 0;
  for (int i = 0; i <= 60; i++) {
    FrequencyVerdict v = buffer_frequency_step (fast, 10.0, NONE, t0 + i * 50 * MS);
    if (!v.evaluated)
      continue;
    evaluations++;
    EXPECT_GE (v.frequency, 10.0) << i;
    EXPECT_FALSE (v.too_low) << i;
  }
  // Sixty-one buffers span 3000 ms. Two evaluations mean that a window has to exceed one second:
  // they fall at 1050 ms and 2100 ms, and the next would come at 3150 ms. Evaluating at exactly
  // one second would give three.
  EXPECT_EQ (evaluations, 2);
}

} // namespace
