/*
 * Checks two things about Y4M streams: how colorspace tags map to video formats and chroma siting,
 * and how the planes of an unpadded picture are laid out in memory. One table drives the tag test
 * in both directions. A second table of hand-computed strides, offsets and sizes feeds a
 * parameterized suite, where each row runs as its own test. The other tests cover refusals: bad
 * tags, pairs without a tag, formats without a tag and pictures that are too large. No picture
 * memory is allocated, as the tests work on descriptions alone.
 */
#include <gtest/gtest.h>

#include "y4mformat.h"

#include <array>
#include <string>

namespace {

struct TagCase {
  const char *tag;
  NmbVideoFormat format;
  NmbVideoChromaSite site;
};

// Rows must stay one to one, since each is looked up by tag and again by format and siting. That
// is why the bare "420" has no row: I420 with JPEG siting is written as "420jpeg". The mono rows
// expect unknown siting because grey pictures have no chroma.
const TagCase tags[] = {
    {"420jpeg", NMB_VIDEO_FORMAT_I420, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"420mpeg2", NMB_VIDEO_FORMAT_I420, NMB_VIDEO_CHROMA_SITE_MPEG2},
    {"420paldv", NMB_VIDEO_FORMAT_I420, NMB_VIDEO_CHROMA_SITE_DV},
    {"420p12", NMB_VIDEO_FORMAT_I420_12LE, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"422p12", NMB_VIDEO_FORMAT_I422_12LE, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"444p12", NMB_VIDEO_FORMAT_Y444_12LE, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"420p10", NMB_VIDEO_FORMAT_I420_10LE, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"422p10", NMB_VIDEO_FORMAT_I422_10LE, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"444p10", NMB_VIDEO_FORMAT_Y444_10LE, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"411", NMB_VIDEO_FORMAT_Y41B, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"422", NMB_VIDEO_FORMAT_Y42B, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"444alpha", NMB_VIDEO_FORMAT_A444, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"444", NMB_VIDEO_FORMAT_Y444, NMB_VIDEO_CHROMA_SITE_JPEG},
    {"mono16", NMB_VIDEO_FORMAT_GRAY16_LE, NMB_VIDEO_CHROMA_SITE_UNKNOWN},
    {"mono10", NMB_VIDEO_FORMAT_GRAY10_LE16, NMB_VIDEO_CHROMA_SITE_UNKNOWN},
    {"mono", NMB_VIDEO_FORMAT_GRAY8, NMB_VIDEO_CHROMA_SITE_UNKNOWN},
};

TEST (Y4mColorspace, EveryTagMapsBothWays)
{
  for (const auto &c : tags) {
    SCOPED_TRACE (c.tag);
    // Starting from unknown makes a format that was never written show up as a mismatch.
    NmbVideoFormat format = NMB_VIDEO_FORMAT_UNKNOWN;
    NmbVideoChromaSite site = NMB_VIDEO_CHROMA_SITE_UNKNOWN;
    ASSERT_TRUE (nmb_y4m_colorspace_to_format (c.tag, &format, &site));
    EXPECT_EQ (format, c.format);
    EXPECT_EQ (site, c.site);
    EXPECT_STREQ (nmb_y4m_colorspace_from_format (c.format, c.site), c.tag);
  }
}

TEST (Y4mColorspace, BareTagsAreReadButNeverWritten)
{
  NmbVideoFormat format = NMB_VIDEO_FORMAT_UNKNOWN;
  NmbVideoChromaSite site = NMB_VIDEO_CHROMA_SITE_UNKNOWN;
  ASSERT_TRUE (nmb_y4m_colorspace_to_format ("420", &format, &site));
  EXPECT_EQ (format, NMB_VIDEO_FORMAT_I420);
  EXPECT_EQ (site, NMB_VIDEO_CHROMA_SITE_JPEG);
  EXPECT_STREQ (nmb_y4m_colorspace_from_format (NMB_VIDEO_FORMAT_I420, NMB_VIDEO_CHROMA_SITE_JPEG), "420jpeg");
}

TEST (Y4mColorspace, UnknownTagsAndPairsAreRefused)
{
  // Several of these are near misses: "420j" is a cut-off tag, "420JPEG" differs only in case and
  // "444alphax" has one character too many. Matching must therefore cover the whole tag and
  // respect case. The outputs are null, so a refusal must not write through them.
  for (const char *tag : {"", "420j", "420JPEG", "420p9", "mono12", "444alphax", "yuv"}) {
    SCOPED_TRACE (tag);
    EXPECT_FALSE (nmb_y4m_colorspace_to_format (tag, nullptr, nullptr));
  }
  EXPECT_FALSE (nmb_y4m_colorspace_to_format (nullptr, nullptr, nullptr));
  // Grey formats only match without siting, 4:2:2 only with JPEG siting.
  EXPECT_EQ (nmb_y4m_colorspace_from_format (NMB_VIDEO_FORMAT_GRAY8, NMB_VIDEO_CHROMA_SITE_JPEG), nullptr);
  EXPECT_EQ (nmb_y4m_colorspace_from_format (NMB_VIDEO_FORMAT_Y42B, NMB_VIDEO_CHROMA_SITE_MPEG2), nullptr);
  EXPECT_EQ (nmb_y4m_colorspace_from_format (NMB_VIDEO_FORMAT_RGB, NMB_VIDEO_CHROMA_SITE_UNKNOWN), nullptr);
}

// Strides, offsets and size are in bytes, with zeros for planes the format lacks. For example,
// I420 at 5x3 has 15 luma bytes, then two chroma planes 3 wide and 2 high, 6 bytes each: offsets
// 0, 15, 21 and size 27. The 10-bit form stores two bytes per sample, so everything doubles, to
// size 54.
struct LayoutCase {
  NmbVideoFormat format;
  guint width, height;
  bool interlaced;
  std::array<gint, 4> strides;
  std::array<gsize, 4> offsets;
  gsize size;
};

// Worked out by hand from the stream format: planes back to back, every chroma row and column
// holding all of its samples (rounded up at odd sizes).
const LayoutCase layouts[] = {
    {NMB_VIDEO_FORMAT_I420, 4, 2, false, {4, 2, 2, 0}, {0, 8, 10, 0}, 12},
    {NMB_VIDEO_FORMAT_I420, 5, 3, false, {5, 3, 3, 0}, {0, 15, 21, 0}, 27},
    {NMB_VIDEO_FORMAT_I420, 4, 6, true, {4, 2, 2, 0}, {0, 24, 30, 0}, 36},
    {NMB_VIDEO_FORMAT_I420, 1, 1, false, {1, 1, 1, 0}, {0, 1, 2, 0}, 3},
    {NMB_VIDEO_FORMAT_Y41B, 5, 2, false, {5, 2, 2, 0}, {0, 10, 14, 0}, 18},
    {NMB_VIDEO_FORMAT_Y41B, 8, 2, false, {8, 2, 2, 0}, {0, 16, 20, 0}, 24},
    {NMB_VIDEO_FORMAT_Y42B, 5, 2, false, {5, 3, 3, 0}, {0, 10, 16, 0}, 22},
    {NMB_VIDEO_FORMAT_Y444, 3, 2, false, {3, 3, 3, 0}, {0, 6, 12, 0}, 18},
    {NMB_VIDEO_FORMAT_A444, 2, 2, false, {2, 2, 2, 2}, {0, 4, 8, 12}, 16},
    {NMB_VIDEO_FORMAT_GRAY8, 3, 3, false, {3, 0, 0, 0}, {0, 0, 0, 0}, 9},
    {NMB_VIDEO_FORMAT_GRAY16_LE, 3, 2, false, {6, 0, 0, 0}, {0, 0, 0, 0}, 12},
    {NMB_VIDEO_FORMAT_GRAY10_LE16, 3, 2, false, {6, 0, 0, 0}, {0, 0, 0, 0}, 12},
    {NMB_VIDEO_FORMAT_I420_10LE, 5, 3, false, {10, 6, 6, 0}, {0, 30, 42, 0}, 54},
    {NMB_VIDEO_FORMAT_I420_12LE, 4, 2, false, {8, 4, 4, 0}, {0, 16, 20, 0}, 24},
    {NMB_VIDEO_FORMAT_I422_12LE, 5, 2, false, {10, 6, 6, 0}, {0, 20, 32, 0}, 44},
    {NMB_VIDEO_FORMAT_I422_10LE, 4, 1, false, {8, 4, 4, 0}, {0, 8, 12, 0}, 16},
    {NMB_VIDEO_FORMAT_Y444_10LE, 3, 1, false, {6, 6, 6, 0}, {0, 6, 12, 0}, 18},
    {NMB_VIDEO_FORMAT_Y444_12LE, 1, 2, false, {2, 2, 2, 0}, {0, 4, 8, 0}, 12},
};

class Y4mLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P (Y4mLayout, PlanesArePackedWithRoundedUpChroma)
{
  const LayoutCase &c = GetParam ();
  NmbVideoInfo info;
  nmb_video_info_init (&info);
  // This call also fills in a default layout, which the unpadded one must replace.
  ASSERT_TRUE (nmb_video_info_set_interlaced_format (
      &info, c.format, c.interlaced ? NMB_VIDEO_INTERLACE_MODE_INTERLEAVED : NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE,
      c.width, c.height));
  // Distinctive rates and ratios, so that the checks on fps_n and par_d below can tell a
  // carried-over value from a reset one.
  info.fps_n = 30000;
  info.fps_d = 1001;
  info.par_n = 16;
  info.par_d = 15;

  NmbVideoInfo packed;
  ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
  // All four planes are compared, so unused ones must be zeroed too.
  for (guint p = 0; p < 4; p++) {
    SCOPED_TRACE (p);
    EXPECT_EQ (packed.stride[p], c.strides[p]);
    EXPECT_EQ (packed.offset[p], c.offsets[p]);
  }
  EXPECT_EQ (packed.size, c.size);
  // Everything but the layout is the input's.
  EXPECT_EQ (packed.finfo, info.finfo);
  EXPECT_EQ (packed.width, info.width);
  EXPECT_EQ (packed.height, info.height);
  EXPECT_EQ (packed.interlace_mode, info.interlace_mode);
  EXPECT_EQ (packed.fps_n, 30000);
  EXPECT_EQ (packed.par_d, 15);
  EXPECT_EQ (packed.chroma_site, info.chroma_site);
}

// GoogleTest needs unique names of letters, digits and underscores, such as I420_4x6_interlaced.
// Two rows with the same format, size and interlacing would clash.
INSTANTIATE_TEST_SUITE_P (Formats, Y4mLayout, ::testing::ValuesIn (layouts), [] (const auto &info) {
  return std::string (nmb_video_format_to_string (info.param.format)) + "_" + std::to_string (info.param.width) + "x" +
         std::to_string (info.param.height) + (info.param.interlaced ? "_interlaced" : "");
});

TEST (Y4mLayoutLimits, FormatsWithoutTagAreRefused)
{
  NmbVideoInfo info, packed;
  nmb_video_info_init (&info);
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_RGB, 4, 4));
  // A marker value: a refusal must leave the caller's output as it was.
  packed.size = 1234;
  EXPECT_FALSE (nmb_y4m_video_unpadded_info (&packed, &info));
  EXPECT_EQ (packed.size, 1234u);
}

TEST (Y4mLayoutLimits, PicturesBeyondTheBoundAreRefusedBeforeAllocation)
{
  // The layout is computed from the description alone, so a huge header costs nothing.
  NmbVideoInfo info;
  nmb_video_info_init (&info);
  // Setting the fields directly leaves the layout fields without values for this size, so the
  // result must come from the format, width and height. Three planes of 32768x32768 samples at two
  // bytes each make 6442450944 bytes.
  info.finfo = nmb_video_format_get_info (NMB_VIDEO_FORMAT_Y444_12LE);
  info.width = 32768;
  info.height = 32768;
  NmbVideoInfo packed;
  EXPECT_FALSE (nmb_y4m_video_unpadded_info (&packed, &info));

  // The same description is reused with an accepted size: 8192 x 8192 x 3 / 2 is 100663296 bytes.
  info.finfo = nmb_video_format_get_info (NMB_VIDEO_FORMAT_I420);
  info.width = 8192;
  info.height = 8192;
  ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
  EXPECT_LE (packed.size, NMB_Y4M_MAX_FRAME_SIZE);
}

} // namespace
