// Copying a picture plane into an output plane whose stride and length differ from the picture's.
#include <gtest/gtest.h>

#include <vector>

#include "dec/failure.h"
#include "dec/planecopy.h"

namespace {

using nmb::vvdec::copy_plane;
using nmb::vvdec::InternalFailure;
using nmb::vvdec::SourcePlane;
using nmb::vvdec::TargetPlane;

// Checks copy_plane on source and target layouts that differ in stride, row count or length.
// PlaneCopy fills the source with a pattern and the target with 0xaa, copies, then compares the
// visible bytes row by row and expects 0xaa after the last one. PlaneCopyLimits passes sizes that
// cannot hold the rows and expects InternalFailure.
struct CopyCase {
  const char *name;
  size_t src_stride, src_rows, src_row_bytes;
  size_t dst_stride, dst_rows, dst_row_bytes;
  size_t dst_extra; /* bytes the target has beyond its last row */
};

// Widths and strides as the decoder meets them: libvvdec rows with margins, default rows rounded
// up to 4 bytes, pool buffers longer than the picture.
const CopyCase kCases[] = {
    {"same stride, padded pool buffer", 176, 144, 176, 176, 144, 176, 4096},
    {"odd width, output rows rounded up", 322, 242, 322, 324, 242, 322, 0},
    {"decoder margins wider than output rows", 464, 72, 322, 324, 72, 322, 0},
    {"two-byte samples, odd chroma width", 336, 61, 322, 324, 61, 322, 12},
    {"field into a frame-height plane", 200, 72, 176, 176, 144, 176, 0},
};

class PlaneCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P (PlaneCopy, CopiesEveryVisibleRowAndNothingBeyond)
{
  const CopyCase &c = GetParam ();
  std::vector<uint8_t> src (c.src_stride * c.src_rows);
  // Adding the row number shifts the pattern from row to row: at stride 176, byte 176 is 1232 + 1
  // = 1233, stored as 209.
  for (size_t i = 0; i < src.size (); i++)
    src[i] = (uint8_t)(i * 7 + i / c.src_stride);
  const size_t rows = std::min (c.src_rows, c.dst_rows);
  // The last row counts without its padding. In the two-byte case this is 60 * 324 + 322 = 19762
  // of 19776 bytes, leaving 14 that must keep 0xaa.
  const size_t used = (rows - 1) * c.dst_stride + c.dst_row_bytes;
  std::vector<uint8_t> dst (c.dst_stride * c.dst_rows + c.dst_extra, 0xaa);

  copy_plane (SourcePlane{src.data (), c.src_stride, c.src_rows, c.src_row_bytes},
              TargetPlane{dst.data (), c.dst_stride, c.dst_rows, c.dst_row_bytes, dst.size ()});

  for (size_t r = 0; r < rows; r++)
    for (size_t x = 0; x < c.dst_row_bytes; x++)
      ASSERT_EQ (dst[r * c.dst_stride + x], src[r * c.src_stride + x]) << "row " << r << " byte " << x;
  for (size_t i = used; i < dst.size (); i++)
    ASSERT_EQ (dst[i], 0xaa) << "byte " << i << " after the last row was written";
}

INSTANTIATE_TEST_SUITE_P (Layouts, PlaneCopy, ::testing::ValuesIn (kCases), [] (const auto &info) {
  std::string n = info.param.name;
  // isalnum is undefined for negative char values, hence the cast.
  for (char &ch : n)
    if (!isalnum ((unsigned char)ch))
      ch = '_';
  return n;
});

TEST (PlaneCopyLimits, TargetShorterThanThePictureIsAnInternalFailure)
{
  // One row short: 144 rows of 176 bytes need 25344 bytes and the target has 25168.
  std::vector<uint8_t> src (176 * 144), dst (176 * 143);
  EXPECT_THROW (
      copy_plane (SourcePlane{src.data (), 176, 144, 176}, TargetPlane{dst.data (), 176, 144, 176, dst.size ()}),
      InternalFailure);
}

TEST (PlaneCopyLimits, RowWiderThanItsStrideIsAnInternalFailure)
{
  // A 120-byte row at stride 100 runs into the next one, and the fourth would end at byte 420 of
  // 400.
  std::vector<uint8_t> src (100 * 4), dst (100 * 4);
  EXPECT_THROW (copy_plane (SourcePlane{src.data (), 100, 4, 120}, TargetPlane{dst.data (), 100, 4, 120, dst.size ()}),
                InternalFailure);
}

} // namespace
