// What the element makes of libvvdec's colour formats, bit depths, frame formats and codes.
#include <gtest/gtest.h>

#include "dec/formats.h"

namespace {

using namespace nmb::vvdec;

TEST (RawFormat, EachColourFormatAtEightAndTenBits)
{
  struct Row {
    int color_format;
    unsigned depth;
    std::optional<NmbVideoFormat> expected;
  };
  // Codes 0 to 3 run from one plane to full chroma resolution, and each has a format for 8 and for
  // 10 bits. Other depths give no format even for a known code, and neither do codes on either
  // side of the range, -1 and 4.
  const Row rows[] = {
      {0, 8, NMB_VIDEO_FORMAT_GRAY8}, {0, 10, NMB_VIDEO_FORMAT_GRAY10_LE16},
      {1, 8, NMB_VIDEO_FORMAT_I420},  {1, 10, NMB_VIDEO_FORMAT_I420_10LE},
      {2, 8, NMB_VIDEO_FORMAT_Y42B},  {2, 10, NMB_VIDEO_FORMAT_I422_10LE},
      {3, 8, NMB_VIDEO_FORMAT_Y444},  {3, 10, NMB_VIDEO_FORMAT_Y444_10LE},
      {1, 12, std::nullopt},          {0, 16, std::nullopt},
      {-1, 8, std::nullopt},          {4, 8, std::nullopt},
  };
  for (const Row &r : rows)
    EXPECT_EQ (raw_format (r.color_format, r.depth), r.expected) << r.color_format << "/" << r.depth;
}

TEST (RawFormat, NamesInMessages)
{
  EXPECT_EQ (color_format_name (0), "Yuv400Planar");
  EXPECT_EQ (color_format_name (3), "Yuv444Planar");
  EXPECT_EQ (color_format_name (-1), "Invalid");
  EXPECT_EQ (color_format_name (7), "Unknown(7)");
  EXPECT_EQ (used_planes (0), 1u);
  EXPECT_EQ (used_planes (1), 3u);
}

TEST (FrameLayout, FieldsAndInterleavedFramesAndRefusedFormats)
{
  struct Row {
    int frame_format;
    const char *name;
    bool supported;
    NmbVideoInterlaceMode mode;
    unsigned height_factor, buffer_flags, meta_flags;
  };
  // In each row buffer_flags is meta_flags shifted left by 20 bits: 11 is 0xb and becomes
  // 0xb00000. Single fields have height factor 2 because the caps state the height of the full
  // frame, so a field of 144 rows is announced as 288.
  const Row rows[] = {
      {0, "Progressive", true, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 1, 0, 0},
      {1, "TopField", true, NMB_VIDEO_INTERLACE_MODE_ALTERNATE, 2, 0xb00000, 11},
      {2, "BottomField", true, NMB_VIDEO_INTERLACE_MODE_ALTERNATE, 2, 0x900000, 9},
      {3, "TopBottom", true, NMB_VIDEO_INTERLACE_MODE_INTERLEAVED, 1, 0x300000, 3},
      {4, "BottomTop", true, NMB_VIDEO_INTERLACE_MODE_INTERLEAVED, 1, 0x100000, 1},
      {6, "BottomTopBotttom", false, {}, 0, 0, 0},
      {7, "FrameDouble", false, {}, 0, 0, 0},
      {12, "BottomPairedWithNext", false, {}, 0, 0, 0},
      {-1, "Invalid", false, {}, 0, 0, 0},
      {42, "Unknown(42)", false, {}, 0, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE (r.name);
    EXPECT_EQ (frame_format_name (r.frame_format), r.name);
    std::optional<FrameLayout> layout = frame_layout (r.frame_format);
    // Refused formats have no layout to read, so their remaining columns are mere fillers and the
    // loop goes on to the next row.
    ASSERT_EQ (layout.has_value (), r.supported);
    if (!layout)
      continue;
    EXPECT_EQ (layout->interlace_mode, r.mode);
    EXPECT_EQ (layout->height_factor, r.height_factor);
    EXPECT_EQ (layout->buffer_flags, r.buffer_flags);
    EXPECT_EQ ((unsigned)layout->frame_flags, r.meta_flags);
  }
}

TEST (ResultText, KnownAndUnknownCodes)
{
  EXPECT_EQ (result_text (-1), "unspecified malfunction");
  EXPECT_EQ (result_text (-11), "decoder requires restart");
  EXPECT_EQ (result_text (-40), "decoder needs more input and cannot return a picture");
  // A code without a text of its own is printed with its number, whether it is negative or
  // positive.
  EXPECT_EQ (result_text (-2), "unknown error with code -2");
  EXPECT_EQ (result_text (17), "unknown error with code 17");
}

} // namespace
