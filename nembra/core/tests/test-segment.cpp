/*
 * Checks the arithmetic that maps stream positions to running time and stream time, and how
 * clipping, seeking and offsets change a segment. Most tests start from time_segment, change a few
 * fields and compare results in whole seconds, so the sums can be done by hand. The last tests
 * cover the text form, boxed copies and a round trip through a structure.
 */
#include <nmb/printf.h>
#include <nmb/segment.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr guint64 NONE = NMB_CLOCK_TIME_NONE;
constexpr guint64 S = NMB_SECOND;

// Sets time and position to start, so stream time equals position until a test changes time. Rate,
// base and offset keep what nmb_segment_init gave them: 1.0, 0 and 0.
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

TEST (SegmentClip, BoundariesTable)
{
  const NmbSegment seg = time_segment (10 * S, 20 * S);
  // A range is clipped to the 10 s to 20 s segment, so 19 s to 25 s becomes 19 s to 20 s. An
  // unknown start is passed through as NONE, whereas an open stop is filled in.
  const struct {
    guint64 start, stop;
    gboolean inside;
    guint64 cstart, cstop;
  } cases[] = {
      {5 * S, 10 * S, FALSE, 0, 0},           /* ends exactly at the start: outside */
      {10 * S, 10 * S, TRUE, 10 * S, 10 * S}, /* empty range at the start: inside */
      {5 * S, 11 * S, TRUE, 10 * S, 11 * S},  {12 * S, 13 * S, TRUE, 12 * S, 13 * S},
      {19 * S, 25 * S, TRUE, 19 * S, 20 * S}, {20 * S, 21 * S, FALSE, 0, 0}, /* starts exactly at the stop: outside */
      {21 * S, 22 * S, FALSE, 0, 0},          {1 * S, 2 * S, FALSE, 0, 0},
      {15 * S, NONE, TRUE, 15 * S, 20 * S}, /* open stop takes the segment's */
      {NONE, 15 * S, TRUE, NONE, 15 * S},
  };
  for (const auto &c : cases) {
    guint64 cs = 1, ce = 1;
    gboolean r = nmb_segment_clip (&seg, NMB_FORMAT_TIME, c.start, c.stop, &cs, &ce);
    EXPECT_EQ (r, c.inside) << c.start << "-" << c.stop;
    // Clipped values are compared only for ranges inside. The zeros in the other rows are fillers
    // and not expected output.
    if (r && c.inside) {
      EXPECT_EQ (cs, c.cstart) << c.start << "-" << c.stop;
      EXPECT_EQ (ce, c.cstop) << c.start << "-" << c.stop;
    }
  }
  // A format other than the segment's is refused, whatever the numbers are.
  EXPECT_FALSE (nmb_segment_clip (&seg, NMB_FORMAT_BYTES, 12, 13, nullptr, nullptr));
}

TEST (SegmentRunningTime, ForwardAndReverseRates)
{
  // Forward, the running time is (position - start) / rate + base: at rate 2.0, 16 s gives 6 / 2 =
  // 3 s. In reverse it counts down from the stop: at rate -2.0 with base 1 s, 10 s gives 10 / 2 +
  // 1 = 6 s.
  const struct {
    gdouble rate;
    guint64 base, position, running_time;
  } cases[] = {
      {1.0, 0, 10 * S, 0},      {1.0, 0, 15 * S, 5 * S},      {1.0, 3 * S, 15 * S, 8 * S},
      {2.0, 0, 16 * S, 3 * S},  {0.5, 0, 11 * S, 2 * S},      {-1.0, 0, 20 * S, 0},
      {-1.0, 0, 12 * S, 8 * S}, {-2.0, 1 * S, 10 * S, 6 * S}, {1.0, 0, 9 * S, NONE}, /* before start */
      {1.0, 0, 21 * S, NONE},                                                        /* after stop */
      {1.0, 0, NONE, NONE},
  };
  for (const auto &c : cases) {
    NmbSegment seg = time_segment (10 * S, 20 * S);
    seg.rate = c.rate;
    seg.base = c.base;
    EXPECT_EQ (nmb_segment_to_running_time (&seg, NMB_FORMAT_TIME, c.position), c.running_time)
        << "rate " << c.rate << " pos " << c.position;
    // The way back must return the same position. NONE rows are skipped because there is no
    // running time to start from.
    if (c.running_time != NONE) {
      EXPECT_EQ (nmb_segment_position_from_running_time (&seg, NMB_FORMAT_TIME, c.running_time), c.position)
          << "rate " << c.rate << " rt " << c.running_time;
    }
  }
}

TEST (SegmentRunningTime, FullFormGivesNegativeTimesBeforeStart)
{
  NmbSegment seg = time_segment (10 * S, 20 * S);
  // The base shifts the zero point. 7 s gives 7 - 10 + 1 = -2 s, returned as sign -1 and value 2
  // s. 9.5 s also lies before the start but gives +0.5 s. A result of 0 means that there is no
  // running time.
  seg.base = 1 * S;
  guint64 rt = 0;
  EXPECT_EQ (nmb_segment_to_running_time_full (&seg, NMB_FORMAT_TIME, 7 * S, &rt), -1);
  EXPECT_EQ (rt, 2 * S);
  EXPECT_EQ (nmb_segment_to_running_time_full (&seg, NMB_FORMAT_TIME, 9 * S + S / 2, &rt), 1);
  EXPECT_EQ (rt, S / 2);
  EXPECT_EQ (nmb_segment_to_running_time_full (&seg, NMB_FORMAT_TIME, NONE, &rt), 0);
  EXPECT_EQ (rt, NONE);
}

TEST (SegmentStreamTime, FollowsTimeAndAppliedRate)
{
  NmbSegment seg = time_segment (10 * S, 20 * S);
  // Stream time is time plus the distance from start multiplied by the applied rate. At 12 s the
  // distance is 2 s, which gives 102 s, then 104 s at 2.0 and 98 s at -1.0. 25 s lies beyond the
  // stop and has none.
  seg.time = 100 * S;
  EXPECT_EQ (nmb_segment_to_stream_time (&seg, NMB_FORMAT_TIME, 12 * S), 102 * S);
  seg.applied_rate = 2.0;
  EXPECT_EQ (nmb_segment_to_stream_time (&seg, NMB_FORMAT_TIME, 12 * S), 104 * S);
  seg.applied_rate = -1.0;
  EXPECT_EQ (nmb_segment_to_stream_time (&seg, NMB_FORMAT_TIME, 12 * S), 98 * S);
  EXPECT_EQ (nmb_segment_to_stream_time (&seg, NMB_FORMAT_TIME, 25 * S), NONE);
}

TEST (SegmentSeek, FlushingSeekRestartsRunningTime)
{
  NmbSegment seg = time_segment (0, NONE);
  seg.duration = 60 * S;
  seg.position = 30 * S;
  // Non-zero so that the test can see the flush clear it. Running time then begins at 0 at the new
  // start of 10 s.
  seg.base = 5 * S;
  gboolean update = FALSE;
  ASSERT_TRUE (nmb_segment_do_seek (&seg, 1.0, NMB_FORMAT_TIME,
                                    (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE), NMB_SEEK_TYPE_SET,
                                    10 * S, NMB_SEEK_TYPE_SET, 20 * S, &update));
  EXPECT_TRUE (update);
  EXPECT_EQ (seg.start, 10 * S);
  EXPECT_EQ (seg.stop, 20 * S);
  EXPECT_EQ (seg.time, 10 * S); /* an accurate seek's segment time is the seek start exactly */
  EXPECT_EQ (seg.position, 10 * S);
  EXPECT_EQ (seg.base, 0u);
  EXPECT_EQ (seg.flags, NMB_SEGMENT_FLAG_RESET);
  EXPECT_EQ (nmb_segment_to_running_time (&seg, NMB_FORMAT_TIME, 10 * S), 0u);
}

TEST (SegmentSeek, NonFlushingSeekContinuesRunningTime)
{
  NmbSegment seg = time_segment (0, NONE);
  // 4 s had been played before the seek. Without a flush they become the base, so 31 s maps to 31
  // - 30 + 4 = 5 s and running time does not jump.
  seg.position = 4 * S;
  gboolean update = FALSE;
  ASSERT_TRUE (nmb_segment_do_seek (&seg, 1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_NONE, NMB_SEEK_TYPE_SET, 30 * S,
                                    NMB_SEEK_TYPE_NONE, NONE, &update));
  EXPECT_TRUE (update);
  EXPECT_EQ (seg.base, 4 * S);
  EXPECT_EQ (nmb_segment_to_running_time (&seg, NMB_FORMAT_TIME, 31 * S), 5 * S);
}

TEST (SegmentSeek, StopOnlySeekKeepsPosition)
{
  NmbSegment seg = time_segment (0, NONE);
  seg.position = 4 * S;
  // Starts as TRUE so that the FALSE must come from the call. Only the stop moves, and position 4
  // s still lies before it, so there is nothing to update.
  gboolean update = TRUE;
  ASSERT_TRUE (nmb_segment_do_seek (&seg, 1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_NONE, NMB_SEEK_TYPE_NONE, 0,
                                    NMB_SEEK_TYPE_SET, 8 * S, &update));
  EXPECT_FALSE (update);
  EXPECT_EQ (seg.position, 4 * S);
  EXPECT_EQ (seg.stop, 8 * S);
}

TEST (SegmentSeek, ReverseAndEndRelativeSeeks)
{
  NmbSegment seg = time_segment (0, NONE);
  // An end-relative seek needs the duration: 60 s - 10 s puts the stop at 50 s. The negative
  // offset is cast because the parameter is unsigned. Reverse playback begins at the stop, so at
  // 40 s and double speed (50 - 40) / 2 = 5 s have passed.
  seg.duration = 60 * S;
  ASSERT_TRUE (nmb_segment_do_seek (&seg, -2.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0,
                                    NMB_SEEK_TYPE_END, (guint64)(-10 * NMB_SECOND), nullptr));
  EXPECT_EQ (seg.stop, 50 * S);
  EXPECT_EQ (seg.position, 50 * S);
  EXPECT_EQ (nmb_segment_to_running_time (&seg, NMB_FORMAT_TIME, 40 * S), 5 * S);
}

TEST (SegmentSeek, InvalidSeeksLeaveSegmentUntouched)
{
  NmbSegment seg = time_segment (0, NONE);
  // Compared once after all five refused seeks, so a seek that fails halfway must not leave even
  // one field changed.
  const NmbSegment before = seg;
  /* start after stop, wrong format, zero rate, end seek without duration, reverse without stop */
  EXPECT_FALSE (nmb_segment_do_seek (&seg, 1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 9 * S,
                                     NMB_SEEK_TYPE_SET, 3 * S, nullptr));
  EXPECT_FALSE (nmb_segment_do_seek (&seg, 1.0, NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0,
                                     NMB_SEEK_TYPE_NONE, 0, nullptr));
  EXPECT_FALSE (nmb_segment_do_seek (&seg, 0.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0,
                                     NMB_SEEK_TYPE_NONE, 0, nullptr));
  EXPECT_FALSE (nmb_segment_do_seek (&seg, 1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_END, 0,
                                     NMB_SEEK_TYPE_NONE, 0, nullptr));
  EXPECT_FALSE (nmb_segment_do_seek (&seg, -1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0,
                                     NMB_SEEK_TYPE_NONE, 0, nullptr));
  EXPECT_TRUE (nmb_segment_is_equal (&seg, &before));
}

TEST (SegmentOffset, NegativeOffsetEatsBaseThenPlayedPart)
{
  NmbSegment seg = time_segment (10 * S, 20 * S);
  seg.base = 2 * S;
  ASSERT_TRUE (nmb_segment_offset_running_time (&seg, NMB_FORMAT_TIME, 3 * NMB_SECOND));
  EXPECT_EQ (seg.base, 5 * S);
  // The base of 5 s is used up first. The remaining 2 s go into offset, which moves the zero point
  // of running time from 10 s to 12 s.
  ASSERT_TRUE (nmb_segment_offset_running_time (&seg, NMB_FORMAT_TIME, -7 * NMB_SECOND));
  EXPECT_EQ (seg.base, 0u);
  EXPECT_EQ (seg.offset, 2 * S);
  EXPECT_EQ (nmb_segment_to_running_time (&seg, NMB_FORMAT_TIME, 12 * S), 0u);
  // Only 8 s are left between 12 s and the stop at 20 s, so 20 s cannot be taken off and the call
  // fails.
  EXPECT_FALSE (nmb_segment_offset_running_time (&seg, NMB_FORMAT_TIME, -20 * NMB_SECOND));
}

TEST (SegmentText, DefaultTimeSegmentAndPrintfExtension)
{
  NmbSegment seg;
  nmb_segment_init (&seg, NMB_FORMAT_TIME);
  // The bell character and letter after %p select the segment's text form. The closing 3 shows
  // that the arguments after it are still read correctly.
  gchar *text = nmb_info_strdup_printf ("[%p\aB] %d", (void *)&seg, 3);
  EXPECT_STREQ (text, "[segment format=TIME, start=0:00:00.000000000, offset=0:00:00.000000000, "
                      "stop=99:99:99.999999999, rate=1.000000, applied_rate=1.000000, flags=0x00, "
                      "time=0:00:00.000000000, base=0:00:00.000000000, position=0:00:00.000000000, "
                      "duration=99:99:99.999999999] 3");
  g_free (text);
  nmb_segment_init (&seg, NMB_FORMAT_BYTES);
  // In bytes an open stop prints as -1, where the time format prints 99:99:99.999999999.
  text = nmb_segment_to_string (&seg);
  EXPECT_TRUE (g_str_has_prefix (text, "segment format=BYTES, start=0, offset=0, stop=-1,")) << text;
  g_free (text);
}

TEST (SegmentType, BoxedCopyAndFlagNicks)
{
  NmbSegment seg = time_segment (1, 2);
  GValue v = G_VALUE_INIT;
  g_value_init (&v, NMB_TYPE_SEGMENT);
  g_value_set_boxed (&v, &seg);
  // The value owns this copy, so the pointer is dead after g_value_unset.
  auto *copy = static_cast<const NmbSegment *> (g_value_get_boxed (&v));
  EXPECT_NE (copy, &seg);
  EXPECT_TRUE (nmb_segment_is_equal (copy, &seg));
  g_value_unset (&v);
  // The class must be referenced while its nicks are looked up, and released afterwards.
  GFlagsClass *k = G_FLAGS_CLASS (g_type_class_ref (NMB_TYPE_SEEK_FLAGS));
  EXPECT_EQ (g_flags_get_value_by_nick (k, "accurate")->value, (guint)NMB_SEEK_FLAG_ACCURATE);
  EXPECT_EQ (g_flags_get_value_by_nick (k, "key-unit")->value, (guint)NMB_SEEK_FLAG_KEY_UNIT);
  g_type_class_unref (k);
}

} // namespace

#include <nmb/structure.h>

namespace {

TEST (SegmentType, TextFormInStructuresRoundTrips)
{
  NmbSegment seg;
  nmb_segment_init (&seg, NMB_FORMAT_TIME);
  // Rate, start, stop and flags are moved away from their defaults, so that a field lost in the
  // text would show up in the comparison.
  seg.rate = -2.0;
  seg.start = 5;
  seg.stop = 90;
  seg.flags = NMB_SEGMENT_FLAG_RESET;
  NmbStructure *s = nmb_structure_new ("validate-segment", "segment", NMB_TYPE_SEGMENT, &seg, nullptr);
  gchar *text = nmb_structure_to_string (s);
  NmbStructure *back = nmb_structure_from_string (text, nullptr);
  ASSERT_NE (back, nullptr) << text;
  const GValue *v = nmb_structure_get_value (back, "segment");
  ASSERT_NE (v, nullptr);
  // Makes sure that the parser produced a real segment and not a plain string before the boxed
  // pointer is cast.
  ASSERT_TRUE (G_VALUE_HOLDS (v, NMB_TYPE_SEGMENT)) << text;
  EXPECT_TRUE (nmb_segment_is_equal (static_cast<const NmbSegment *> (g_value_get_boxed (v)), &seg)) << text;
  EXPECT_TRUE (nmb_structure_is_equal (s, back));
  // Freed only after the comparisons, because v and the segment inside it belong to back.
  nmb_structure_free (back);
  g_free (text);
  nmb_structure_free (s);
}

} // namespace
