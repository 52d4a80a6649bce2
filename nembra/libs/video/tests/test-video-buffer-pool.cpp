/*
 * Exercises the video buffer pool through its public calls alone. A test takes the pool's config
 * structure, edits it and hands it back; the pool then refuses it or works out buffer size and
 * plane layout from the caps and options. Accepted configs are tried further by activating the
 * pool and looking at the buffers it gives out. Buffers go back to the pool before it is
 * deactivated.
 */
#include <gtest/gtest.h>

#include <nmb/video/video-buffer-pool.h>
#include <nmb/video/video-frame.h>
#include <nmb/video/video-meta.h>

namespace {

// Fixed I420 caps without a framerate; width and height are enough for the pool to compute a
// layout. The returned reference belongs to the caller.
nmb::CapsRef i420 (int w, int h)
{
  gchar *text = g_strdup_printf ("video/x-raw, format=I420, width=%d, height=%d", w, h);
  nmb::CapsRef caps (nmb_caps_from_string (text));
  g_free (text);
  return caps;
}

TEST (VideoBufferPool, RaisesTheSizeToThePicture)
{
  nmb::BufferPoolPtr pool (nmb_video_buffer_pool_new ());
  EXPECT_TRUE (nmb_buffer_pool_has_option (pool.get (), NMB_BUFFER_POOL_OPTION_VIDEO_META));
  auto caps = i420 (320, 240);
  NmbStructure *config = nmb_buffer_pool_get_config (pool.get ());
  // The 100 bytes asked for are too few. I420 at 320x240 needs 320 * 240 luma bytes plus two 160 *
  // 120 chroma planes, 76800 + 38400 = 115200, and the pool has to raise the size to that.
  nmb_buffer_pool_config_set_params (config, caps.get (), 100, 1, 2);
  ASSERT_TRUE (nmb_buffer_pool_set_config (pool.get (), config));
  nmb::StructurePtr got (nmb_buffer_pool_get_config (pool.get ()));
  guint size = 0;
  ASSERT_TRUE (nmb_buffer_pool_config_get_params (got.get (), nullptr, &size, nullptr, nullptr));
  EXPECT_EQ (size, 115200u);

  ASSERT_TRUE (nmb_buffer_pool_set_active (pool.get (), TRUE));
  NmbBuffer *buffer = nullptr;
  ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &buffer, nullptr), NMB_FLOW_OK);
  EXPECT_EQ (nmb_buffer_get_size (buffer), 115200u);
  // The pool offers the video meta option, but this config did not ask for it, so the buffer must
  // come without the meta.
  EXPECT_EQ (nmb_buffer_get_video_meta (buffer), nullptr);
  nmb_buffer_unref (buffer);
  ASSERT_TRUE (nmb_buffer_pool_set_active (pool.get (), FALSE));
}

TEST (VideoBufferPool, RefusesCapsWithoutARawPicture)
{
  // One example for each kind of refusal: not video, video that is not raw, and raw video whose
  // width is still a range, so that no size can be computed.
  const char *bad[] = {"audio/x-raw, format=S16LE, rate=8000, channels=1", "video/x-h266",
                       "video/x-raw, format=I420, width=[ 1, 10 ], height=4"};
  for (const char *text : bad) {
    nmb::BufferPoolPtr pool (nmb_video_buffer_pool_new ());
    nmb::CapsRef caps (nmb_caps_from_string (text));
    NmbStructure *config = nmb_buffer_pool_get_config (pool.get ());
    nmb_buffer_pool_config_set_params (config, caps.get (), 0, 0, 0);
    EXPECT_FALSE (nmb_buffer_pool_set_config (pool.get (), config)) << text;
  }
  nmb::BufferPoolPtr pool (nmb_video_buffer_pool_new ());
  // Here the config goes back untouched, which checks that missing caps are refused as well.
  NmbStructure *config = nmb_buffer_pool_get_config (pool.get ());
  EXPECT_FALSE (nmb_buffer_pool_set_config (pool.get (), config));
}

TEST (VideoBufferPool, MetaAndAlignmentOptionsDescribeThePaddedLayout)
{
  nmb::BufferPoolPtr pool (nmb_video_buffer_pool_new ());
  auto caps = i420 (6, 4);
  NmbStructure *config = nmb_buffer_pool_get_config (pool.get ());
  nmb_buffer_pool_config_set_params (config, caps.get (), 0, 0, 0);
  nmb_buffer_pool_config_add_option (config, NMB_BUFFER_POOL_OPTION_VIDEO_META);
  nmb_buffer_pool_config_add_option (config, NMB_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
  NmbVideoAlignment align;
  nmb_video_alignment_reset (&align);
  align.padding_top = 2;
  align.padding_left = 2;
  align.padding_bottom = 2;
  // A stride_align entry is a mask, not a size: 15 asks for strides that are multiples of 16.
  for (auto &s : align.stride_align)
    s = 15;
  nmb_buffer_pool_config_set_video_alignment (config, &align);
  ASSERT_TRUE (nmb_buffer_pool_set_config (pool.get (), config));
  ASSERT_TRUE (nmb_buffer_pool_set_active (pool.get (), TRUE));

  NmbBuffer *buffer = nullptr;
  ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &buffer, nullptr), NMB_FLOW_OK);
  NmbVideoMeta *meta = nmb_buffer_get_video_meta (buffer);
  ASSERT_NE (meta, nullptr);
  // With 2 pixels of left padding a luma row is 8 bytes, rounded up to 16. The first visible pixel
  // lies below 2 padding rows and right of 2 padding pixels: 2 * 16 + 2 = 34.
  EXPECT_EQ (meta->stride[0], 16);
  EXPECT_EQ (meta->offset[0], 34u);
  EXPECT_EQ (meta->alignment.padding_top, 2u);
  // Luma has 2 + 4 + 2 = 8 rows of 16 bytes, 128 in all. Each chroma plane has half the rows at
  // the same stride, 4 * 16 = 64, so the total is 128 + 64 + 64 = 256.
  EXPECT_EQ (nmb_buffer_get_size (buffer), 256u);

  NmbVideoInfo info;
  ASSERT_TRUE (nmb_video_info_from_caps (&info, caps.get ()));
  NmbVideoFrame frame;
  ASSERT_TRUE (nmb_video_frame_map (&frame, &info, buffer, NMB_MAP_WRITE));
  // The info made from the caps knows nothing of the padding, so a chroma stride of 16 shows that
  // mapping took the layout from the buffer's meta.
  EXPECT_EQ (NMB_VIDEO_FRAME_PLANE_STRIDE (&frame, 1), 16);
  nmb_video_frame_unmap (&frame);

  /* The meta is part of the pooled buffer: it is still there after a round trip. */
  NmbBuffer *first = buffer;
  nmb_buffer_unref (buffer);
  ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &buffer, nullptr), NMB_FLOW_OK);
  EXPECT_EQ (buffer, first);
  EXPECT_EQ (nmb_buffer_get_video_meta (buffer), meta);
  nmb_buffer_unref (buffer);
  ASSERT_TRUE (nmb_buffer_pool_set_active (pool.get (), FALSE));
}

} // namespace
