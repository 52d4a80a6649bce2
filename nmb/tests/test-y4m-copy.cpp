/*
 * Tests nmb_y4m_copy_picture between the framework's default layout and the packed Y4M layout, in
 * both directions. Each format case fills a source buffer with a known pattern, packs it, compares
 * the result with rows cut out by hand, then unpacks and packs again. Further tests expect the
 * copy to refuse buffers that are too short and layouts that describe a single field.
 */
#include <gtest/gtest.h>

#include "y4mcopy.h"
#include "y4mformat.h"

#include <nmb/memory.h>

#include <string>
#include <vector>

namespace {

struct BufferDeleter {
  void operator() (NmbBuffer *b) const { nmb_buffer_unref (b); }
};
using BufferPtr = std::unique_ptr<NmbBuffer, BufferDeleter>;

std::vector<guint8> contents (NmbBuffer *buf)
{
  std::vector<guint8> bytes (nmb_buffer_get_size (buf));
  nmb_buffer_extract (buf, 0, bytes.data (), bytes.size ());
  return bytes;
}

struct CopyCase {
  NmbVideoFormat format;
  guint w, h;
};

// Odd widths and heights matter here: they make subsampled planes round up and leave padding at
// the row ends. The 10- and 12-bit formats cover samples of two bytes.
const CopyCase copies[] = {
    {NMB_VIDEO_FORMAT_I420, 5, 3},      {NMB_VIDEO_FORMAT_I420, 7, 6},      {NMB_VIDEO_FORMAT_Y41B, 9, 2},
    {NMB_VIDEO_FORMAT_Y42B, 5, 3},      {NMB_VIDEO_FORMAT_A444, 3, 3},      {NMB_VIDEO_FORMAT_GRAY8, 5, 2},
    {NMB_VIDEO_FORMAT_I420_10LE, 5, 3}, {NMB_VIDEO_FORMAT_I422_12LE, 3, 3}, {NMB_VIDEO_FORMAT_GRAY10_LE16, 3, 2},
};

class Y4mCopy : public ::testing::TestWithParam<CopyCase> {};

// The framework's default layout pads rows, so packing must drop exactly the padding and keep
// every sample, and unpacking must restore the picture.
TEST_P (Y4mCopy, PackingKeepsEverySampleAndUnpackingRestoresThePicture)
{
  const CopyCase &c = GetParam ();
  NmbVideoInfo info, packed;
  nmb_video_info_init (&info);
  ASSERT_TRUE (nmb_video_info_set_format (&info, c.format, c.w, c.h));
  ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));

  BufferPtr src (nmb_buffer_new_allocate (nullptr, info.size, nullptr));
  std::vector<guint8> pattern (info.size);
  // The pattern runs 3, 10, 17 and so on, and repeats only after 256 bytes, so a row read from a
  // slightly wrong offset shows up. It also fills the padding, which would be noticed if it
  // reached the packed picture.
  for (gsize i = 0; i < pattern.size (); i++)
    pattern[i] = (guint8)(i * 7 + 3);
  nmb_buffer_fill (src.get (), 0, pattern.data (), pattern.size ());

  BufferPtr out (nmb_buffer_new_allocate (nullptr, packed.size, nullptr));
  ASSERT_TRUE (nmb_y4m_copy_picture (out.get (), &packed, src.get (), &info));

  // Expected: each packed row is the head of the matching source row.
  std::vector<guint8> expected;
  const guint n = NMB_VIDEO_INFO_N_PLANES (&info);
  for (guint p = 0; p < n; p++) {
    // A plane ends where the next one starts, and the last one ends at the total size. This works
    // because the packed layout has no gaps.
    const gsize end = p + 1 < n ? packed.offset[p + 1] : packed.size;
    // For the luma plane of a 5x3 I420 picture, 15 bytes at a stride of 5 give 3 rows.
    const gsize rows = (end - packed.offset[p]) / (gsize)packed.stride[p];
    for (gsize r = 0; r < rows; r++) {
      // Steps by the source stride but takes only the packed stride's bytes, which skips the
      // padding.
      const guint8 *row = pattern.data () + info.offset[p] + r * (gsize)info.stride[p];
      expected.insert (expected.end (), row, row + packed.stride[p]);
    }
  }
  EXPECT_EQ (contents (out.get ()), expected);

  BufferPtr back (nmb_buffer_new_allocate (nullptr, info.size, nullptr));
  ASSERT_TRUE (nmb_y4m_copy_picture (back.get (), &info, out.get (), &packed));
  // The unpacked buffer is not compared directly, because its padding bytes have no defined
  // content. Packing it again leaves only the samples to compare.
  BufferPtr repacked (nmb_buffer_new_allocate (nullptr, packed.size, nullptr));
  ASSERT_TRUE (nmb_y4m_copy_picture (repacked.get (), &packed, back.get (), &info));
  EXPECT_EQ (contents (repacked.get ()), expected);
}

// The size is part of the name because I420 appears twice: I420_5x3 and I420_7x6.
INSTANTIATE_TEST_SUITE_P (Formats, Y4mCopy, ::testing::ValuesIn (copies), [] (const auto &info) {
  return std::string (nmb_video_format_to_string (info.param.format)) + "_" + std::to_string (info.param.w) + "x" +
         std::to_string (info.param.h);
});

TEST (Y4mCopyErrors, ShortBuffersAreRefused)
{
  NmbVideoInfo info, packed;
  nmb_video_info_init (&info);
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 5, 3));
  ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
  // One byte short is the tightest failing size. The buffer serves first as the source, then as
  // the destination, so both size checks are covered.
  BufferPtr small (nmb_buffer_new_allocate (nullptr, packed.size - 1, nullptr));
  BufferPtr full (nmb_buffer_new_allocate (nullptr, info.size, nullptr));
  EXPECT_FALSE (nmb_y4m_copy_picture (full.get (), &info, small.get (), &packed));
  EXPECT_FALSE (nmb_y4m_copy_picture (small.get (), &packed, full.get (), &info));
}

// A buffer of one field holds half the rows of the picture: copying it would leave the other
// half of a whole picture unwritten.
TEST (Y4mCopyErrors, OneFieldIsNoPicture)
{
  NmbVideoInfo field, packed;
  nmb_video_info_init (&field);
  ASSERT_TRUE (
      nmb_video_info_set_interlaced_format (&field, NMB_VIDEO_FORMAT_I420, NMB_VIDEO_INTERLACE_MODE_ALTERNATE, 8, 4));
  ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &field));
  // Makes sure the field layout really is the smaller one; otherwise the refusals below would
  // prove nothing.
  ASSERT_LT (field.size, packed.size);
  // Both buffers have the larger size, so a refusal cannot come from a short buffer and must come
  // from the layouts.
  BufferPtr in (nmb_buffer_new_allocate (nullptr, packed.size, nullptr));
  BufferPtr out (nmb_buffer_new_allocate (nullptr, packed.size, nullptr));
  EXPECT_FALSE (nmb_y4m_copy_picture (out.get (), &packed, in.get (), &field));
  EXPECT_FALSE (nmb_y4m_copy_picture (out.get (), &field, in.get (), &packed));
}

} // namespace
