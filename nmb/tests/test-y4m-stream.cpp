/*
 * Checks the y4m helpers by calling them directly on small inputs, with no pipeline running. The
 * header and picture tests start from a video info built by make_info, while the line test needs
 * only byte strings. Each test holds its own data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "y4mformat.h"
#include "y4mstream.h"

#include <string>

namespace {

// A refused format or size is recorded as a test failure, but the info is still returned and the
// caller runs on.
NmbVideoInfo make_info (NmbVideoFormat format, guint w, guint h, bool interlaced)
{
  NmbVideoInfo info;
  nmb_video_info_init (&info);
  EXPECT_TRUE (nmb_video_info_set_interlaced_format (
      &info, format, interlaced ? NMB_VIDEO_INTERLACE_MODE_INTERLEAVED : NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, w, h));
  return info;
}

// The returned text is owned here and freed after the copy; null becomes an empty string, so it
// shows up as a mismatch.
std::string header_of (const NmbVideoInfo &info, const char *tag, gboolean tff)
{
  gchar *text = nmb_y4m_stream_header (&info, tag, tff);
  std::string s (text ? text : "");
  g_free (text);
  return s;
}

TEST (Y4mStreamHeader, CarriesTagSizeInterlaceRateAndAspect)
{
  NmbVideoInfo info = make_info (NMB_VIDEO_FORMAT_I420, 4, 2, false);
  info.fps_n = 25;
  info.fps_d = 1;
  EXPECT_EQ (header_of (info, "420jpeg", TRUE), "YUV4MPEG2 C420jpeg W4 H2 Ip F25:1 A1:1\n");

  // Only the field order differs between the two calls: It for top field first, Ib for bottom. The
  // progressive header above says Ip although it also passes TRUE.
  NmbVideoInfo interlaced = make_info (NMB_VIDEO_FORMAT_Y42B, 720, 576, true);
  interlaced.fps_n = 25;
  interlaced.fps_d = 1;
  interlaced.par_n = 16;
  interlaced.par_d = 15;
  EXPECT_EQ (header_of (interlaced, "422", TRUE), "YUV4MPEG2 C422 W720 H576 It F25:1 A16:15\n");
  EXPECT_EQ (header_of (interlaced, "422", FALSE), "YUV4MPEG2 C422 W720 H576 Ib F25:1 A16:15\n");
}

TEST (Y4mStreamLine, FrameHeaderStreamHeaderAndDamage)
{
  // The length includes the newline but nothing behind it: "FRAME\n" gives 6 with four more bytes
  // waiting. Without a newline the result is NONE and 0, however long the data.
  const struct {
    std::string data;
    NmbY4mLine kind;
    gsize length;
  } cases[] = {
      {"FRAME\nxxxx", NMB_Y4M_LINE_FRAME, 6},
      {"FRAME Ixyz Xa=b\nxx", NMB_Y4M_LINE_FRAME, 16},
      {"YUV4MPEG2 W2 H2\n", NMB_Y4M_LINE_STREAM_HEADER, 16},
      {"FRAMX\n", NMB_Y4M_LINE_OTHER, 6},
      {"\n", NMB_Y4M_LINE_OTHER, 1},
      {"FRAME", NMB_Y4M_LINE_NONE, 0},
      {std::string (200, 'F'), NMB_Y4M_LINE_NONE, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.data.substr (0, 20));
    gsize length = 0;
    EXPECT_EQ (nmb_y4m_classify_line (reinterpret_cast<const guint8 *> (c.data.data ()), c.data.size (), &length),
               c.kind);
    EXPECT_EQ (length, c.length);
  }
}

TEST (Y4mStreamPicture, SharedOnlyWhenThePlanesAlreadyHaveTheStreamLayout)
{
  // Width 6 gives chroma rows of 3 bytes, which is not a multiple of 4, so packed and padded
  // strides differ.
  const NmbVideoInfo info = make_info (NMB_VIDEO_FORMAT_I420, 6, 4, false);
  NmbVideoInfo packed;
  ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));

  EXPECT_TRUE (nmb_y4m_picture_is_packed (&packed, nullptr, FALSE));
  EXPECT_FALSE (nmb_y4m_picture_is_packed (&packed, nullptr, TRUE));

  NmbVideoMeta meta{};
  for (guint p = 0; p < 3; p++) {
    meta.offset[p] = packed.offset[p];
    meta.stride[p] = packed.stride[p];
  }
  // The meta decides, whatever the negotiated layout said.
  EXPECT_TRUE (nmb_y4m_picture_is_packed (&packed, &meta, TRUE));

  // A chroma stride of 4 leaves one spare byte after each 3-byte row.
  NmbVideoMeta strided = meta;
  strided.stride[1] = 4;
  EXPECT_FALSE (nmb_y4m_picture_is_packed (&packed, &strided, FALSE));
  NmbVideoMeta moved = meta;
  moved.offset[2] += 1;
  EXPECT_FALSE (nmb_y4m_picture_is_packed (&packed, &moved, FALSE));
  // Offsets and strides still match here; the padding alone rules out sharing.
  NmbVideoMeta margin = meta;
  margin.alignment.padding_right = 2;
  EXPECT_FALSE (nmb_y4m_picture_is_packed (&packed, &margin, FALSE));
}

} // namespace
