/*
 * Tests how video frames are mapped onto buffer memory, copied between memory layouts and
 * described by a video meta. The helpers derive each plane's visible rows and bytes from the video
 * info, write a position-dependent pattern through a mapped frame and check it the same way, so
 * padding is neither written nor compared. Buffers come either in the default layout, as one
 * block, or from strided_buffer, with one memory per plane and a meta that gives offsets and
 * strides. A successful map is undone before the same frame variable is mapped again.
 */
#include <gtest/gtest.h>

#include <nmb/buffer.h>
#include <nmb/video/video-frame.h>
#include <nmb/video/video-meta.h>

#include <cstring>
#include <vector>

namespace {

/* A distinct byte per (plane, row, column) so that misplaced planes or rows show. */
guint8 pattern (guint plane, guint row, guint col)
{
  // Plane 1, row 1, column 0 gives 97 + 13 + 1 = 111. Sums past 255 wrap in the cast: plane 2, row
  // 4, column 3 makes 268 and is stored as 12. The final 1 keeps a plane 0 that starts with zeros
  // from matching.
  return (guint8)(plane * 97 + row * 13 + col * 7 + 1);
}

// Takes the height of the first component stored in the plane; components that share a plane also
// share its rows. An I420 picture 3 rows high has 2 chroma rows, as halves round up.
guint plane_rows (const NmbVideoInfo *info, guint plane)
{
  gint comps[NMB_VIDEO_MAX_COMPONENTS];
  nmb_video_format_info_component (info->finfo, plane, comps);
  return (guint)NMB_VIDEO_INFO_COMP_HEIGHT (info, comps[0]);
}

// Counts visible bytes without padding. The pixel stride takes in interleaved components: NV12 at
// width 7 has 4 chroma samples per row at 2 bytes apart, so 8 bytes cover U and V.
guint plane_row_bytes (const NmbVideoInfo *info, guint plane)
{
  gint comps[NMB_VIDEO_MAX_COMPONENTS];
  nmb_video_format_info_component (info->finfo, plane, comps);
  return (guint)(NMB_VIDEO_INFO_COMP_WIDTH (info, comps[0]) * NMB_VIDEO_INFO_COMP_PSTRIDE (info, comps[0]));
}

// Steps from row to row by the frame's own stride, so the same code serves default and strided
// layouts. The frame must be mapped for writing.
void fill_frame (NmbVideoFrame *frame)
{
  for (guint p = 0; p < NMB_VIDEO_FRAME_N_PLANES (frame); p++) {
    auto *data = (guint8 *)NMB_VIDEO_FRAME_PLANE_DATA (frame, p);
    for (guint r = 0; r < plane_rows (&frame->info, p); r++)
      for (guint c = 0; c < plane_row_bytes (&frame->info, p); c++)
        data[r * NMB_VIDEO_FRAME_PLANE_STRIDE (frame, p) + c] = pattern (p, r, c);
  }
}

::testing::AssertionResult frame_has_pattern (const NmbVideoFrame *frame)
{
  // Stops at the first wrong byte and names its place, which tells a misplaced plane from a wrong
  // stride.
  for (guint p = 0; p < NMB_VIDEO_FRAME_N_PLANES (frame); p++) {
    auto *data = (const guint8 *)NMB_VIDEO_FRAME_PLANE_DATA (frame, p);
    for (guint r = 0; r < plane_rows (&frame->info, p); r++)
      for (guint c = 0; c < plane_row_bytes (&frame->info, p); c++)
        if (data[r * NMB_VIDEO_FRAME_PLANE_STRIDE (frame, p) + c] != pattern (p, r, c))
          return ::testing::AssertionFailure () << "plane " << p << " row " << r << " byte " << c;
  }
  return ::testing::AssertionSuccess ();
}

/* One memory per plane with strides wider than the default, as a decoder hands out. */
NmbBuffer *strided_buffer (const NmbVideoInfo *info, gint extra, NmbVideoFrameFlags flags = NMB_VIDEO_FRAME_FLAG_NONE)
{
  NmbBuffer *buffer = nmb_buffer_new ();
  gsize offsets[NMB_VIDEO_MAX_PLANES] = {};
  gint strides[NMB_VIDEO_MAX_PLANES] = {};
  gsize total = 0;
  for (guint p = 0; p < NMB_VIDEO_INFO_N_PLANES (info); p++) {
    // `extra` is padding in bytes at the end of each row: I420 at width 7 with 9 extra gives
    // strides of 16, 13 and 13.
    strides[p] = (gint)plane_row_bytes (info, p) + extra;
    // Offsets run on across the memories as if they were joined. For I420 at 7x5 with 9 extra,
    // luma takes 16 * 5 = 80 bytes and U takes 13 * 3 = 39, so the planes start at 0, 80 and 119.
    offsets[p] = total;
    gsize size = (gsize)strides[p] * plane_rows (info, p);
    nmb_buffer_append_memory (buffer, nmb_allocator_alloc (nullptr, size, nullptr));
    total += size;
  }
  // EXPECT instead of ASSERT, because gtest's fatal assertions only work in functions that return
  // void.
  EXPECT_NE (nmb_buffer_add_video_meta_full (buffer, flags, NMB_VIDEO_INFO_FORMAT (info), info->width, info->height,
                                             NMB_VIDEO_INFO_N_PLANES (info), offsets, strides),
             nullptr);
  return buffer;
}

TEST (VideoFrame, MapsDefaultLayoutPlanesAtTheirOffsets)
{
  NmbVideoInfo info;
  // Odd sizes make the chroma planes round up to 3x2, which the component checks below expect.
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 5, 3));
  nmb::BufferRef buffer (nmb_buffer_new_allocate (nullptr, info.size, nullptr));
  NmbVideoFrame frame;
  ASSERT_TRUE (nmb_video_frame_map (&frame, &info, buffer.get (), NMB_MAP_WRITE));
  EXPECT_EQ (frame.buffer, buffer.get ());
  EXPECT_EQ (frame.meta, nullptr);
  for (guint p = 0; p < 3; p++) {
    // Without a meta one map covers the whole buffer, so each plane pointer is that map's start
    // plus the info's offset.
    EXPECT_EQ ((guint8 *)NMB_VIDEO_FRAME_PLANE_DATA (&frame, p), frame.map[0].data + info.offset[p]);
    EXPECT_EQ (NMB_VIDEO_FRAME_PLANE_STRIDE (&frame, p), info.stride[p]);
  }
  EXPECT_EQ (NMB_VIDEO_FRAME_COMP_DATA (&frame, NMB_VIDEO_COMP_V), NMB_VIDEO_FRAME_PLANE_DATA (&frame, 2));
  EXPECT_EQ (NMB_VIDEO_FRAME_COMP_WIDTH (&frame, NMB_VIDEO_COMP_U), 3);
  EXPECT_EQ (NMB_VIDEO_FRAME_COMP_HEIGHT (&frame, NMB_VIDEO_COMP_U), 2);
  fill_frame (&frame);
  nmb_video_frame_unmap (&frame);
  EXPECT_EQ (frame.buffer, nullptr);
  /* The map's reference is gone again: the buffer is ours alone. */
  EXPECT_TRUE (nmb_buffer_is_writable (buffer.get ()));

  // A second, read-only map shows that the bytes written through the first one reached the buffer.
  ASSERT_TRUE (nmb_video_frame_map (&frame, &info, buffer.get (), NMB_MAP_READ));
  EXPECT_TRUE (frame_has_pattern (&frame));
  nmb_video_frame_unmap (&frame);
}

TEST (VideoFrame, RefusesBuffersTooSmallOrSharedForWriting)
{
  NmbVideoInfo info;
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_Y444, 4, 4));
  // One byte short of what the info needs, the closest size that has to be refused.
  nmb::BufferRef small (nmb_buffer_new_allocate (nullptr, info.size - 1, nullptr));
  NmbVideoFrame frame;
  EXPECT_FALSE (nmb_video_frame_map (&frame, &info, small.get (), NMB_MAP_READ));
  // A failed map leaves the buffer pointer null, so the frame does not look mapped.
  EXPECT_EQ (frame.buffer, nullptr);

  nmb::BufferRef buffer (nmb_buffer_new_allocate (nullptr, info.size, nullptr));
  // A second reference makes the buffer shared, which rules out mapping it for writing but not for
  // reading.
  nmb::BufferRef second = nmb::BufferRef::ref (buffer.get ());
  EXPECT_FALSE (nmb_video_frame_map (&frame, &info, buffer.get (), NMB_MAP_WRITE));
  ASSERT_TRUE (nmb_video_frame_map (&frame, &info, buffer.get (), NMB_MAP_READ));
  nmb_video_frame_unmap (&frame);
}

TEST (VideoFrame, NoRefMapLeavesTheBufferWritable)
{
  NmbVideoInfo info;
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_GRAY8, 4, 4));
  nmb::BufferRef buffer (nmb_buffer_new_allocate (nullptr, info.size, nullptr));
  NmbVideoFrame frame;
  // An ordinary map takes a reference of its own, which would make the buffer shared and so not
  // writable. With this flag the caller has to keep the buffer alive until the unmap.
  ASSERT_TRUE (
      nmb_video_frame_map (&frame, &info, buffer.get (), (guint)NMB_MAP_WRITE | NMB_VIDEO_FRAME_MAP_FLAG_NO_REF));
  EXPECT_TRUE (nmb_buffer_is_writable (buffer.get ()));
  nmb_video_frame_unmap (&frame);
  EXPECT_TRUE (nmb_buffer_is_writable (buffer.get ()));
}

TEST (VideoFrame, MapsPlanesThroughTheVideoMeta)
{
  NmbVideoInfo info;
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 7, 5));
  nmb::BufferRef buffer (strided_buffer (&info, 9));
  NmbVideoFrame frame;
  ASSERT_TRUE (nmb_video_frame_map (&frame, &info, buffer.get (), NMB_MAP_WRITE));
  ASSERT_NE (frame.meta, nullptr);
  for (guint p = 0; p < 3; p++) {
    NmbMemory *mem = nmb_buffer_peek_memory (buffer.get (), p);
    // With a meta each plane gets its own map of its own memory, instead of one map over the whole
    // buffer.
    EXPECT_EQ (frame.map[p].memory, mem) << "plane " << p;
    EXPECT_EQ (NMB_VIDEO_FRAME_PLANE_STRIDE (&frame, p), (gint)plane_row_bytes (&info, p) + 9);
  }
  fill_frame (&frame);
  nmb_video_frame_unmap (&frame);

  /* Chroma rows really are at the meta's stride in the second memory. */
  NmbMapInfo map;
  ASSERT_TRUE (nmb_memory_map (nmb_buffer_peek_memory (buffer.get (), 1), &map, NMB_MAP_READ));
  EXPECT_EQ (map.data[0], pattern (1, 0, 0));
  // A chroma row is 4 visible bytes plus 9 of padding, so the second row starts at byte 13.
  EXPECT_EQ (map.data[4 + 9], pattern (1, 1, 0));
  nmb_memory_unmap (nmb_buffer_peek_memory (buffer.get (), 1), &map);
}

TEST (VideoFrame, MetaFormatAndFlagsWinOverTheInfo)
{
  NmbVideoInfo info, meta_info;
  // The info claims 8x8 while the buffer only holds a 6x4 picture, so the map can succeed only if
  // sizes are taken from the meta.
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 8, 8));
  ASSERT_TRUE (nmb_video_info_set_format (&meta_info, NMB_VIDEO_FORMAT_I420, 6, 4));
  nmb::BufferRef buffer (strided_buffer (&meta_info, 0, NMB_VIDEO_FRAME_FLAG_TOP_FIELD));
  NmbVideoFrame frame;
  ASSERT_TRUE (nmb_video_frame_map (&frame, &info, buffer.get (), NMB_MAP_READ));
  EXPECT_EQ (NMB_VIDEO_FRAME_WIDTH (&frame), 6);
  EXPECT_EQ (NMB_VIDEO_FRAME_HEIGHT (&frame), 4);
  EXPECT_TRUE (NMB_VIDEO_FRAME_IS_TFF (&frame));
  EXPECT_TRUE (NMB_VIDEO_FRAME_IS_ONEFIELD (&frame));
  nmb_video_frame_unmap (&frame);
}

TEST (VideoFrame, InterlacingComesFromModeAndBufferFlags)
{
  NmbVideoInfo info;
  // In mixed mode each buffer tells through its flags whether it is interlaced, so the unflagged
  // buffer first maps as progressive.
  ASSERT_TRUE (
      nmb_video_info_set_interlaced_format (&info, NMB_VIDEO_FORMAT_GRAY8, NMB_VIDEO_INTERLACE_MODE_MIXED, 4, 4));
  nmb::BufferRef buffer (nmb_buffer_new_allocate (nullptr, info.size, nullptr));
  NmbVideoFrame frame;
  ASSERT_TRUE (nmb_video_frame_map (&frame, &info, buffer.get (), NMB_MAP_READ));
  EXPECT_FALSE (NMB_VIDEO_FRAME_IS_INTERLACED (&frame));
  nmb_video_frame_unmap (&frame);

  nmb_buffer_set_flags (buffer.get (), NMB_VIDEO_BUFFER_FLAG_INTERLACED | NMB_VIDEO_BUFFER_FLAG_TFF);
  ASSERT_TRUE (nmb_video_frame_map (&frame, &info, buffer.get (), NMB_MAP_READ));
  EXPECT_TRUE (NMB_VIDEO_FRAME_IS_INTERLACED (&frame));
  EXPECT_TRUE (NMB_VIDEO_FRAME_IS_TFF (&frame));
  nmb_video_frame_unmap (&frame);

  // The buffer keeps its interlaced flags here, but a progressive info overrules them.
  NmbVideoInfo progressive;
  ASSERT_TRUE (nmb_video_info_set_format (&progressive, NMB_VIDEO_FORMAT_GRAY8, 4, 4));
  ASSERT_TRUE (nmb_video_frame_map (&frame, &progressive, buffer.get (), NMB_MAP_READ));
  EXPECT_FALSE (NMB_VIDEO_FRAME_IS_INTERLACED (&frame));
  nmb_video_frame_unmap (&frame);
}

TEST (VideoFrame, BufferAndFrameFlagValuesAreTheWireValues)
{
  // The buffer flags are the frame flags moved up by 20 bits: 0xb00000 is 11 << 20 and 0x900000 is
  // 9 << 20. Top and bottom field differ only in the bit worth 2.
  EXPECT_EQ ((guint)NMB_VIDEO_BUFFER_FLAG_INTERLACED, 0x100000u);
  EXPECT_EQ ((guint)(NMB_VIDEO_BUFFER_FLAG_INTERLACED | NMB_VIDEO_BUFFER_FLAG_TOP_FIELD), 0xb00000u);
  EXPECT_EQ ((guint)(NMB_VIDEO_BUFFER_FLAG_INTERLACED | NMB_VIDEO_BUFFER_FLAG_BOTTOM_FIELD), 0x900000u);
  EXPECT_EQ ((guint)(NMB_VIDEO_FRAME_FLAG_INTERLACED | NMB_VIDEO_FRAME_FLAG_TOP_FIELD), 11u);
  EXPECT_EQ ((guint)(NMB_VIDEO_FRAME_FLAG_INTERLACED | NMB_VIDEO_FRAME_FLAG_BOTTOM_FIELD), 9u);
}

struct CopyCase {
  NmbVideoFormat format;
  guint width, height;
};

class FrameCopy : public ::testing::TestWithParam<CopyCase> {};

/* Strided meta frames to default frames and back: every visible byte arrives, in place. */
TEST_P (FrameCopy, CopiesBetweenStridedAndDefaultLayouts)
{
  const CopyCase &tc = GetParam ();
  NmbVideoInfo info;
  ASSERT_TRUE (nmb_video_info_set_format (&info, tc.format, tc.width, tc.height));
  // The three buffers use 5 extra bytes per row, the default strides and 3 extra bytes, so the
  // copies cannot rely on matching strides.
  nmb::BufferRef strided (strided_buffer (&info, 5));
  nmb::BufferRef plain (nmb_buffer_new_allocate (nullptr, info.size, nullptr));
  nmb::BufferRef back (strided_buffer (&info, 3));

  NmbVideoFrame src, dst;
  ASSERT_TRUE (nmb_video_frame_map (&src, &info, strided.get (), NMB_MAP_WRITE));
  fill_frame (&src);
  ASSERT_TRUE (nmb_video_frame_map (&dst, &info, plain.get (), NMB_MAP_WRITE));
  ASSERT_TRUE (nmb_video_frame_copy (&dst, &src));
  EXPECT_TRUE (frame_has_pattern (&dst));
  nmb_video_frame_unmap (&src);

  // The roles swap: dst, still mapped from the first copy, becomes the source, and src is mapped
  // onto the third buffer as the target.
  ASSERT_TRUE (nmb_video_frame_map (&src, &info, back.get (), NMB_MAP_WRITE));
  ASSERT_TRUE (nmb_video_frame_copy (&src, &dst));
  EXPECT_TRUE (frame_has_pattern (&src));
  nmb_video_frame_unmap (&src);
  nmb_video_frame_unmap (&dst);
}

// Mostly odd sizes, to reach the rounding of subsampled planes. The formats vary in plane count,
// in components per plane (NV12, YUY2) and in bytes per sample (the 10-bit ones).
INSTANTIATE_TEST_SUITE_P (
    Formats, FrameCopy,
    ::testing::Values (CopyCase{NMB_VIDEO_FORMAT_I420, 5, 3}, CopyCase{NMB_VIDEO_FORMAT_I420, 16, 8},
                       CopyCase{NMB_VIDEO_FORMAT_NV12, 7, 5}, CopyCase{NMB_VIDEO_FORMAT_YUY2, 5, 2},
                       CopyCase{NMB_VIDEO_FORMAT_Y41B, 9, 3}, CopyCase{NMB_VIDEO_FORMAT_A444, 3, 3},
                       CopyCase{NMB_VIDEO_FORMAT_I422_10LE, 5, 3}, CopyCase{NMB_VIDEO_FORMAT_GRAY10_LE16, 3, 7}));

TEST (VideoFrame, CopyRefusesADifferentPicture)
{
  NmbVideoInfo a, b;
  ASSERT_TRUE (nmb_video_info_set_format (&a, NMB_VIDEO_FORMAT_I420, 4, 4));
  // Same format and width as the other picture; the height alone has to be enough for a refusal.
  ASSERT_TRUE (nmb_video_info_set_format (&b, NMB_VIDEO_FORMAT_I420, 4, 2));
  nmb::BufferRef ba (nmb_buffer_new_allocate (nullptr, a.size, nullptr));
  nmb::BufferRef bb (nmb_buffer_new_allocate (nullptr, b.size, nullptr));
  NmbVideoFrame fa, fb;
  ASSERT_TRUE (nmb_video_frame_map (&fa, &a, ba.get (), NMB_MAP_WRITE));
  ASSERT_TRUE (nmb_video_frame_map (&fb, &b, bb.get (), NMB_MAP_WRITE));
  EXPECT_FALSE (nmb_video_frame_copy (&fa, &fb));
  // I420 has planes 0 to 2, so index 3 is also one past the last.
  EXPECT_FALSE (nmb_video_frame_copy_plane (&fa, &fb, 3));
  nmb_video_frame_unmap (&fa);
  nmb_video_frame_unmap (&fb);
}

TEST (VideoMeta, FullMetaRefusesAPlaneCountOtherThanTheFormats)
{
  nmb::BufferRef buffer (nmb_buffer_new_allocate (nullptr, 64, nullptr));
  // Two planes are described, while I420 needs three.
  gsize offsets[4] = {0, 16, 0, 0};
  gint strides[4] = {4, 4, 0, 0};
  EXPECT_EQ (nmb_buffer_add_video_meta_full (buffer.get (), NMB_VIDEO_FRAME_FLAG_NONE, NMB_VIDEO_FORMAT_I420, 4, 4, 2,
                                             offsets, strides),
             nullptr);
  EXPECT_EQ (nmb_buffer_add_video_meta (buffer.get (), NMB_VIDEO_FRAME_FLAG_NONE, NMB_VIDEO_FORMAT_ENCODED, 4, 4),
             nullptr);
  // Neither refused call may leave a meta behind on the buffer.
  EXPECT_EQ (nmb_buffer_get_video_meta (buffer.get ()), nullptr);
  NmbVideoMeta *meta =
      nmb_buffer_add_video_meta (buffer.get (), NMB_VIDEO_FRAME_FLAG_NONE, NMB_VIDEO_FORMAT_NV12, 4, 4);
  ASSERT_NE (meta, nullptr);
  EXPECT_EQ (meta->n_planes, 2u);
  // The 4x4 luma plane takes 16 bytes, and the interleaved chroma follows directly.
  EXPECT_EQ (meta->offset[1], 16u);
  EXPECT_EQ (meta->buffer, buffer.get ());
  EXPECT_EQ (nmb_buffer_get_video_meta_id (buffer.get (), 0), meta);
  EXPECT_EQ (nmb_buffer_get_video_meta_id (buffer.get (), 1), nullptr);
}

TEST (VideoMeta, BufferCopyCarriesTheLayoutToTheNewBuffer)
{
  NmbVideoInfo info;
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 6, 4));
  nmb::BufferRef buffer (strided_buffer (&info, 2));
  nmb::BufferRef copy (nmb_buffer_copy (buffer.get ()));
  NmbVideoMeta *orig = nmb_buffer_get_video_meta (buffer.get ());
  NmbVideoMeta *meta = nmb_buffer_get_video_meta (copy.get ());
  ASSERT_NE (meta, nullptr);
  // The copied meta has to name its new buffer, as planes are mapped through the meta and would
  // otherwise come from the old one.
  EXPECT_EQ (meta->buffer, copy.get ());
  // At width 6 with 2 extra bytes, the chroma stride is 3 + 2 = 5 and V starts at 8 * 4 + 5 * 2 =
  // 42. Comparing with the original shows that the layout was carried over rather than worked out
  // again.
  EXPECT_EQ (meta->stride[1], orig->stride[1]);
  EXPECT_EQ (meta->offset[2], orig->offset[2]);
  NmbVideoFrame frame;
  ASSERT_TRUE (nmb_video_frame_map (&frame, &info, copy.get (), NMB_MAP_READ));
  nmb_video_frame_unmap (&frame);
}

TEST (VideoMeta, AlignmentMustFitTheStrides)
{
  nmb::BufferRef buffer (nmb_buffer_new_allocate (nullptr, 256, nullptr));
  NmbVideoMeta *meta =
      nmb_buffer_add_video_meta (buffer.get (), NMB_VIDEO_FRAME_FLAG_NONE, NMB_VIDEO_FORMAT_GRAY8, 6, 4);
  ASSERT_NE (meta, nullptr);
  NmbVideoAlignment align;
  // Clears the local struct first, so that only the paddings set below differ from zero.
  nmb_video_alignment_reset (&align);
  align.padding_left = 2;
  EXPECT_TRUE (nmb_video_meta_set_alignment (meta, align));
  EXPECT_EQ (meta->alignment.padding_left, 2u);
  // Rows are 6 bytes wide at a stride of 8. Two bytes on the left just fit, since 2 + 6 = 8, but
  // four more on the right would need 12.
  align.padding_right = 4;
  EXPECT_FALSE (nmb_video_meta_set_alignment (meta, align));
  // A refused alignment leaves the meta as it was, so the right padding is still 0.
  EXPECT_EQ (meta->alignment.padding_right, 0u);
}

} // namespace
