/*
 * Checks time codes as plain values, then the two kinds of metadata that a buffer can carry: time
 * codes and regions of interest. A table of hand-made counts is run in both directions, from code
 * to frame count and from midnight forward to the same code. Further tests cover validity,
 * midnight wrap and comparison between framerates. The metadata tests attach to a buffer, look the
 * entry up again and then copy the buffer to see that the copy has its own equal data.
 */
#include <gtest/gtest.h>

#include <nmb/buffer.h>
#include <nmb/video/video-roi-meta.h>
#include <nmb/video/video-timecode.h>

#include <string>

namespace {

constexpr auto DF = NMB_VIDEO_TIME_CODE_FLAGS_DROP_FRAME;
constexpr auto NDF = NMB_VIDEO_TIME_CODE_FLAGS_NONE;

// One time code and the number of frames from midnight to it. At 25 fps, 01:02:03:04 is 3723 * 25
// + 4 = 93079. With drop-frame at 30000/1001, ten minutes are 10 * 1800 numbers minus 9 * 2
// skipped ones, so 17982, and an hour is 108000 - 54 * 2 = 107892.
struct TimeCodeCase {
  guint fps_n, fps_d;
  NmbVideoTimeCodeFlags flags;
  guint h, m, s, f;
  guint64 frames;
};

/* Counts worked out by hand: drop-frame codes skip 2 (4 at 59.94) numbers per minute, except
 * every tenth minute. */
const TimeCodeCase counts[] = {
    {25, 1, NDF, 0, 0, 0, 0, 0},
    {25, 1, NDF, 1, 2, 3, 4, 93079},
    {30000, 1001, DF, 0, 0, 59, 29, 1799},
    {30000, 1001, DF, 0, 1, 0, 2, 1800},
    {30000, 1001, DF, 0, 10, 0, 0, 17982},
    {30000, 1001, DF, 1, 0, 0, 0, 107892},
    {60000, 1001, DF, 0, 1, 0, 4, 3600},
    {30000, 1001, NDF, 0, 1, 0, 0, 1800},
    {24, 1, NDF, 23, 59, 59, 23, 24ull * 86400 - 1},
};

class TimeCodeCount : public ::testing::TestWithParam<TimeCodeCase> {};

// Runs one table row both ways, so an error in the drop-frame arithmetic of either direction shows
// up even if the other is right.
TEST_P (TimeCodeCount, FramesSinceDailyJamAndBack)
{
  const TimeCodeCase &c = GetParam ();
  NmbVideoTimeCode tc;
  nmb_video_time_code_init (&tc, c.fps_n, c.fps_d, nullptr, c.flags, c.h, c.m, c.s, c.f, 0);
  // The count is meaningful just for a valid code, so an invalid row stops here.
  ASSERT_TRUE (nmb_video_time_code_is_valid (&tc));
  EXPECT_EQ (nmb_video_time_code_frames_since_daily_jam (&tc), c.frames);

  /* Counting up from midnight lands on the same code. */
  NmbVideoTimeCode from_zero;
  nmb_video_time_code_init (&from_zero, c.fps_n, c.fps_d, nullptr, c.flags, 0, 0, 0, 0, 0);
  // The step is signed because the function can also count backwards, hence the cast from the
  // unsigned table value.
  nmb_video_time_code_add_frames (&from_zero, (gint64)c.frames);
  EXPECT_EQ (from_zero.hours, c.h);
  EXPECT_EQ (from_zero.minutes, c.m);
  EXPECT_EQ (from_zero.seconds, c.s);
  EXPECT_EQ (from_zero.frames, c.f);
  EXPECT_EQ (nmb_video_time_code_compare (&tc, &from_zero), 0);
  nmb_video_time_code_clear (&tc);
  nmb_video_time_code_clear (&from_zero);
}

INSTANTIATE_TEST_SUITE_P (Rates, TimeCodeCount, ::testing::ValuesIn (counts));

TEST (VideoTimeCode, RefusesOutOfRangeFieldsAndDroppedNumbers)
{
  // The drop-frame rows mark the edges of the rule: numbers 0 and 1 (0 to 3 at 60000/1001) are
  // missing in second 0 of a minute, but exist in minute 10 and in second 1. Drop-frame at 25/1 is
  // invalid even for midnight.
  struct Case {
    guint fps_n, fps_d;
    NmbVideoTimeCodeFlags flags;
    guint h, m, s, f;
    bool valid;
  } cases[] = {
      {25, 1, NDF, 0, 0, 0, 24, true},      {25, 1, NDF, 0, 0, 0, 25, false},    {25, 1, NDF, 24, 0, 0, 0, false},
      {25, 1, NDF, 0, 60, 0, 0, false},     {25, 1, NDF, 0, 0, 60, 0, false},    {0, 1, NDF, 0, 0, 0, 0, false},
      {25, 0, NDF, 0, 0, 0, 0, false},      {25, 1, DF, 0, 0, 0, 0, false},      {30000, 1001, DF, 0, 1, 0, 0, false},
      {30000, 1001, DF, 0, 1, 0, 1, false}, {30000, 1001, DF, 0, 1, 0, 2, true}, {30000, 1001, DF, 0, 10, 0, 0, true},
      {60000, 1001, DF, 0, 1, 0, 3, false}, {60000, 1001, DF, 0, 1, 1, 0, true},
  };
  for (const auto &c : cases) {
    NmbVideoTimeCode tc;
    // Init has to accept out-of-range fields and a zero denominator, since the verdict is asked
    // for separately afterwards.
    nmb_video_time_code_init (&tc, c.fps_n, c.fps_d, nullptr, c.flags, c.h, c.m, c.s, c.f, 0);
    EXPECT_EQ ((bool)nmb_video_time_code_is_valid (&tc), c.valid)
        << c.fps_n << "/" << c.fps_d << " " << c.h << ":" << c.m << ":" << c.s << ":" << c.f;
    nmb_video_time_code_clear (&tc);
  }
}

TEST (VideoTimeCode, StepsOverDroppedNumbersAndWrapsAtMidnight)
{
  NmbVideoTimeCode tc;
  // The last code before a minute that drops numbers: one step leads from 00:00:59;29 to
  // 00:01:00;02. The semicolon before the frames marks drop-frame in the printed text.
  nmb_video_time_code_init (&tc, 30000, 1001, nullptr, DF, 0, 0, 59, 29, 0);
  nmb_video_time_code_increment_frame (&tc);
  gchar *text = nmb_video_time_code_to_string (&tc);
  EXPECT_STREQ (text, "00:01:00;02");
  g_free (text);

  nmb_video_time_code_init (&tc, 25, 1, nullptr, NDF, 0, 0, 0, 0, 0);
  // One frame before midnight is the last code of the day, not an error or a negative count.
  nmb_video_time_code_add_frames (&tc, -1);
  text = nmb_video_time_code_to_string (&tc);
  EXPECT_STREQ (text, "23:59:59:24");
  g_free (text);
  // Wrapping forward brings the count back to 0 instead of 25 * 86400.
  nmb_video_time_code_increment_frame (&tc);
  EXPECT_EQ (nmb_video_time_code_frames_since_daily_jam (&tc), 0u);
}

TEST (VideoTimeCode, ComparesAcrossFramerateByTime)
{
  NmbVideoTimeCode a, b;
  // Code a stands for 25 frames at 25 fps, so 1 s, and b for 49 frames at 50 fps, so 0.98 s.
  // Comparing bare frame counts would give the opposite order.
  nmb_video_time_code_init (&a, 25, 1, nullptr, NDF, 0, 0, 1, 0, 0);
  nmb_video_time_code_init (&b, 50, 1, nullptr, NDF, 0, 0, 0, 49, 0);
  EXPECT_EQ (nmb_video_time_code_compare (&a, &b), 1);
  EXPECT_EQ (nmb_video_time_code_compare (&b, &a), -1);
  EXPECT_EQ (nmb_video_time_code_nsec_since_daily_jam (&a), (guint64)NMB_SECOND);
}

TEST (VideoTimeCodeMeta, StampsBuffersAndSurvivesCopies)
{
  GDateTime *jam = g_date_time_new_utc (2026, 12, 17, 0, 0, 0);
  nmb::BufferRef buffer (nmb_buffer_new ());
  // Frame number 25 does not exist at 25 fps, so the call returns null and, as the next check
  // shows, leaves nothing on the buffer.
  EXPECT_EQ (nmb_buffer_add_video_time_code_meta_full (buffer.get (), 25, 1, jam, NDF, 0, 0, 0, 25, 0), nullptr);
  EXPECT_EQ (nmb_buffer_get_video_time_code_meta (buffer.get ()), nullptr);
  NmbVideoTimeCodeMeta *meta = nmb_buffer_add_video_time_code_meta_full (buffer.get (), 25, 1, jam, NDF, 0, 0, 2, 3, 0);
  // The test gives up its reference right after stamping; the date read further down must
  // therefore be kept alive by the metadata.
  g_date_time_unref (jam);
  ASSERT_NE (meta, nullptr);
  EXPECT_EQ (nmb_buffer_get_video_time_code_meta (buffer.get ()), meta);
  // 2 * 25 + 3 = 53 frames.
  EXPECT_EQ (nmb_video_time_code_frames_since_daily_jam (&meta->tc), 53u);
  ASSERT_NE (meta->tc.config.latest_daily_jam, nullptr);

  nmb::BufferRef copy (nmb_buffer_copy (buffer.get ()));
  NmbVideoTimeCodeMeta *copied = nmb_buffer_get_video_time_code_meta (copy.get ());
  ASSERT_NE (copied, nullptr);
  // The copied buffer needs metadata of its own, with the same code and an equal date.
  EXPECT_NE (copied, meta);
  EXPECT_EQ (nmb_video_time_code_frames_since_daily_jam (&copied->tc), 53u);
  EXPECT_EQ (g_date_time_compare (copied->tc.config.latest_daily_jam, meta->tc.config.latest_daily_jam), 0);
}

TEST (VideoRegionOfInterestMeta, NumbersRegionsAndKeepsParameters)
{
  nmb::BufferRef buffer (nmb_buffer_new ());
  NmbVideoRegionOfInterestMeta *face =
      nmb_buffer_add_video_region_of_interest_meta (buffer.get (), "face", 10, 20, 30, 40);
  NmbVideoRegionOfInterestMeta *eye = nmb_buffer_add_video_region_of_interest_meta (buffer.get (), "eye", 12, 22, 4, 2);
  ASSERT_NE (face, nullptr);
  ASSERT_NE (eye, nullptr);
  // Ids are given out per buffer in the order of adding, starting at 0, and a parent id of -1
  // means no parent.
  EXPECT_EQ (face->id, 0);
  EXPECT_EQ (eye->id, 1);
  EXPECT_EQ (face->parent_id, -1);
  // The link is an id and not a pointer, so it still refers to the right region within a copied
  // buffer.
  eye->parent_id = face->id;
  EXPECT_STREQ (g_quark_to_string (face->roi_type), "face");
  EXPECT_EQ (nmb_buffer_get_video_region_of_interest_meta_id (buffer.get (), 1), eye);
  EXPECT_EQ (nmb_buffer_get_video_region_of_interest_meta_id (buffer.get (), 2), nullptr);
  nmb_video_region_of_interest_meta_add_param (face,
                                               nmb_structure_new ("detection", "confidence", G_TYPE_DOUBLE, 0.5, NULL));
  EXPECT_NE (nmb_video_region_of_interest_meta_get_param (face, "detection"), nullptr);
  EXPECT_EQ (nmb_video_region_of_interest_meta_get_param (face, "other"), nullptr);

  nmb::BufferRef copy (nmb_buffer_copy (buffer.get ()));
  NmbVideoRegionOfInterestMeta *c = nmb_buffer_get_video_region_of_interest_meta_id (copy.get (), 1);
  ASSERT_NE (c, nullptr);
  EXPECT_EQ (c->x, 12u);
  EXPECT_EQ (c->parent_id, 0);
  NmbVideoRegionOfInterestMeta *cf = nmb_buffer_get_video_region_of_interest_meta_id (copy.get (), 0);
  ASSERT_NE (cf, nullptr);
  NmbStructure *param = nmb_video_region_of_interest_meta_get_param (cf, "detection");
  ASSERT_NE (param, nullptr);
  // Parameters are duplicated with the region, so the copy must not share the structure of the
  // original.
  EXPECT_NE (param, nmb_video_region_of_interest_meta_get_param (face, "detection"));
  EXPECT_STREQ (g_type_name (cf->meta.info->type), "NmbVideoRegionOfInterestMeta");
}

} // namespace
