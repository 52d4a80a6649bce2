/* y4menc between test pads: the stream header once, a "FRAME" line per picture, packed
 * pictures shared and padded ones packed. */
#include "y4m-element-harness.h"

#include "y4mformat.h"

#include <nmb/video/video-frame.h>

#include <cstring>
#include <numeric>

namespace {

using y4mtest::ElementHarness;

NmbVideoInfo make_info (NmbVideoFormat format, guint w, guint h)
{
  NmbVideoInfo info;
  nmb_video_info_init (&info);
  EXPECT_TRUE (nmb_video_info_set_format (&info, format, w, h));
  info.fps_n = 25;
  info.fps_d = 1;
  return info;
}

std::string caps_text (const NmbVideoInfo &info)
{
  NmbCaps *caps = nmb_video_info_to_caps (&info);
  gchar *text = nmb_caps_to_string (caps);
  std::string s (text);
  g_free (text);
  nmb_caps_unref (caps);
  return s;
}

/* A buffer of size bytes counting up from seed, so that every byte tells where it came from. */
NmbBuffer *counting_buffer (gsize size, guint8 seed)
{
  std::string bytes (size, '\0');
  for (gsize i = 0; i < size; i++)
    bytes[i] = (char)(guint8)(seed + i);
  return nmb_buffer_new_memdup (bytes.data (), bytes.size ());
}

/* The picture of buf (laid out as in) in the packed layout out, row by row. */
std::string packed_rows (NmbBuffer *buf, const NmbVideoInfo &in, const NmbVideoInfo &out)
{
  std::string src (nmb_buffer_get_size (buf), '\0');
  nmb_buffer_extract (buf, 0, src.data (), src.size ());
  std::string packed;
  for (guint p = 0; p < NMB_VIDEO_INFO_N_PLANES (&out); p++) {
    const gsize rows = (p + 1 < NMB_VIDEO_INFO_N_PLANES (&out) ? out.offset[p + 1] : out.size) - out.offset[p];
    const guint n = (guint)(rows / (gsize)out.stride[p]);
    for (guint r = 0; r < n; r++)
      packed += src.substr (in.offset[p] + (gsize)r * (gsize)in.stride[p], (gsize)out.stride[p]);
  }
  return packed;
}

const guint8 *memory_data (NmbMemory *mem)
{
  NmbMapInfo map = NMB_MAP_INFO_INIT;
  if (!nmb_memory_map (mem, &map, NMB_MAP_READ))
    return nullptr;
  const guint8 *data = map.data;
  nmb_memory_unmap (mem, &map);
  return data;
}

const guint8 *buffer_data (NmbBuffer *buf)
{
  return memory_data (nmb_buffer_peek_memory (buf, 0));
}

TEST (Y4mEncode, WritesHeaderOnceThenFrameLinePerPicture)
{
  ElementHarness h ("y4menc");
  NmbVideoInfo info = make_info (NMB_VIDEO_FORMAT_I420, 4, 2);
  NmbVideoInfo packed;
  ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
  ASSERT_TRUE (h.start (caps_text (info).c_str (), NMB_FORMAT_TIME));

  NmbBuffer *first = counting_buffer (info.size, 0);
  NmbBuffer *second = counting_buffer (info.size, 100);
  const std::string first_picture = packed_rows (first, info, packed);
  const std::string second_picture = packed_rows (second, info, packed);
  ASSERT_EQ (h.push (first), NMB_FLOW_OK);
  ASSERT_EQ (h.push (second), NMB_FLOW_OK);
  ASSERT_EQ (h.buffers ().size (), 2u);

  EXPECT_EQ (h.bytes (0), "YUV4MPEG2 C420jpeg W4 H2 Ip F25:1 A1:1\nFRAME\n" + first_picture);
  EXPECT_EQ (h.bytes (1), "FRAME\n" + second_picture);
  EXPECT_EQ (first_picture.size (), 12u);
  ASSERT_FALSE (h.caps ().empty ());
  NmbStructure *s = nmb_caps_get_structure (h.caps ().back (), 0);
  EXPECT_STREQ (nmb_structure_get_name (s), "application/x-yuv4mpeg");
  gint version = 0;
  EXPECT_TRUE (nmb_structure_get_int (s, "y4mversion", &version));
  EXPECT_EQ (version, 2);
}

// An input already in the stream's layout is passed on as the same memory; a padded one is
// packed row by row.
TEST (Y4mEncode, SharesPackedInputAndPacksPaddedInput)
{
  struct Case {
    NmbVideoFormat format;
    guint w, h;
    bool shared;
  };
  const Case cases[] = {
      {NMB_VIDEO_FORMAT_I420, 16, 4, true},      {NMB_VIDEO_FORMAT_GRAY8, 8, 3, true},
      {NMB_VIDEO_FORMAT_Y444, 4, 2, true},       {NMB_VIDEO_FORMAT_I420, 6, 3, false},
      {NMB_VIDEO_FORMAT_Y41B, 8, 2, false},      {NMB_VIDEO_FORMAT_I420_10LE, 5, 3, false},
      {NMB_VIDEO_FORMAT_GRAY16_LE, 3, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (std::string (nmb_video_format_to_string (c.format)) + " " + std::to_string (c.w) + "x" +
                  std::to_string (c.h));
    ElementHarness h ("y4menc");
    NmbVideoInfo info = make_info (c.format, c.w, c.h);
    NmbVideoInfo packed;
    ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
    ASSERT_TRUE (h.start (caps_text (info).c_str (), NMB_FORMAT_TIME));
    NmbBuffer *in = counting_buffer (info.size, 7);
    const guint8 *in_data = buffer_data (in);
    const std::string expected = packed_rows (in, info, packed);
    ASSERT_EQ (h.push (in), NMB_FLOW_OK);
    ASSERT_EQ (h.buffers ().size (), 1u);
    NmbBuffer *out = h.buffers ()[0];
    const std::string bytes = h.bytes (0);
    ASSERT_GE (bytes.size (), packed.size);
    EXPECT_EQ (bytes.substr (bytes.size () - packed.size), expected);
    const guint8 *last = memory_data (nmb_buffer_peek_memory (out, nmb_buffer_n_memory (out) - 1));
    EXPECT_EQ (last == in_data, c.shared);
  }
}

// The layout of the input comes from its video meta when it has one: strides wider than the
// stream's are packed, the stream's own are shared.
TEST (Y4mEncode, FollowsTheVideoMetaOfTheInput)
{
  NmbVideoInfo info = make_info (NMB_VIDEO_FORMAT_I420, 16, 4);
  NmbVideoInfo packed;
  ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
  for (const bool padded : {true, false}) {
    SCOPED_TRACE (padded ? "padded meta" : "packed meta");
    ElementHarness h ("y4menc");
    ASSERT_TRUE (h.start (caps_text (info).c_str (), NMB_FORMAT_TIME));
    NmbVideoInfo layout = packed;
    if (padded) {
      // 32 bytes for every plane row, planes after one another.
      gsize offset = 0;
      for (guint p = 0; p < 3; p++) {
        layout.stride[p] = 32;
        layout.offset[p] = offset;
        offset += 32 * (p == 0 ? 4 : 2);
      }
      layout.size = offset;
    }
    NmbBuffer *in = counting_buffer (layout.size, 3);
    ASSERT_NE (nmb_buffer_add_video_meta_full (in, NMB_VIDEO_FRAME_FLAG_NONE, NMB_VIDEO_FORMAT_I420, 16, 4, 3,
                                               layout.offset, layout.stride),
               nullptr);
    const guint8 *in_data = buffer_data (in);
    const std::string expected = packed_rows (in, layout, packed);
    ASSERT_EQ (h.push (in), NMB_FLOW_OK);
    ASSERT_EQ (h.buffers ().size (), 1u);
    const std::string bytes = h.bytes (0);
    ASSERT_GE (bytes.size (), packed.size);
    EXPECT_EQ (bytes.substr (bytes.size () - packed.size), expected);
    NmbBuffer *out = h.buffers ()[0];
    const guint8 *last = memory_data (nmb_buffer_peek_memory (out, nmb_buffer_n_memory (out) - 1));
    EXPECT_EQ (last == in_data, !padded);
  }
}

// The interlace character is the field order the caps declare, else the first picture's; it
// stays for the stream.
TEST (Y4mEncode, InterlaceCharacterFromCapsElseFirstPicture)
{
  const struct {
    NmbVideoFieldOrder caps_order;
    bool first_tff; /* the first picture carries the top-field-first flag, the second not */
    char expected;
  } cases[] = {
      {NMB_VIDEO_FIELD_ORDER_UNKNOWN, true, 't'},
      {NMB_VIDEO_FIELD_ORDER_UNKNOWN, false, 'b'},
      {NMB_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST, false, 't'},
      {NMB_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST, true, 'b'},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (std::string (nmb_video_field_order_to_string (c.caps_order)) + (c.first_tff ? ", tff" : ""));
    ElementHarness h ("y4menc");
    NmbVideoInfo info;
    nmb_video_info_init (&info);
    ASSERT_TRUE (nmb_video_info_set_interlaced_format (&info, NMB_VIDEO_FORMAT_I420,
                                                       NMB_VIDEO_INTERLACE_MODE_INTERLEAVED, 8, 6));
    info.field_order = c.caps_order;
    info.fps_n = 30000;
    info.fps_d = 1001;
    info.par_n = 16;
    info.par_d = 15;
    ASSERT_TRUE (h.start (caps_text (info).c_str (), NMB_FORMAT_TIME));
    NmbBuffer *first = counting_buffer (info.size, 0);
    NmbBuffer *second = counting_buffer (info.size, 0);
    nmb_buffer_set_flags (c.first_tff ? first : second, NMB_VIDEO_BUFFER_FLAG_INTERLACED | NMB_VIDEO_BUFFER_FLAG_TFF);
    ASSERT_EQ (h.push (first), NMB_FLOW_OK);
    ASSERT_EQ (h.push (second), NMB_FLOW_OK);
    ASSERT_EQ (h.buffers ().size (), 2u);
    const std::string expected =
        std::string ("YUV4MPEG2 C420jpeg W8 H6 I") + c.expected + " F30000:1001 A16:15\nFRAME\n";
    EXPECT_EQ (h.bytes (0).substr (0, expected.size ()), expected);
    EXPECT_EQ (h.bytes (1).substr (0, 6), "FRAME\n");
  }
}

// A stream picture holds both fields: input of one field per buffer is refused when its caps
// arrive, with an error that says why, and nothing is written (a picture made of one field
// would be half uninitialised memory).
TEST (Y4mEncode, RefusesOneFieldPerBuffer)
{
  ElementHarness h ("y4menc");
  NmbVideoInfo info;
  nmb_video_info_init (&info);
  ASSERT_TRUE (
      nmb_video_info_set_interlaced_format (&info, NMB_VIDEO_FORMAT_I420, NMB_VIDEO_INTERLACE_MODE_ALTERNATE, 8, 4));
  info.fps_n = 50;
  info.fps_d = 1;
  EXPECT_FALSE (h.start (caps_text (info).c_str (), NMB_FORMAT_TIME));
  NmbBuffer *field = counting_buffer (info.size, 0);
  nmb_buffer_set_flags (field, NMB_VIDEO_BUFFER_FLAG_TOP_FIELD);
  EXPECT_LT (h.push (field), NMB_FLOW_OK);
  EXPECT_TRUE (h.buffers ().empty ());
  const auto error = h.first_message (NMB_MESSAGE_ERROR);
  EXPECT_EQ (error.domain, NMB_CORE_ERROR);
  EXPECT_EQ (error.code, NMB_CORE_ERROR_NEGOTIATION);
  EXPECT_NE (error.message.find ("interlace-mode alternate"), std::string::npos) << error.message;
}

// Formats and sitings without a tag are refused when the caps arrive, and nothing is written.
TEST (Y4mEncode, RefusesInputWithoutColourSpaceTag)
{
  const char *refused[] = {
      "video/x-raw, format=(string)GRAY8, width=(int)4, height=(int)2, framerate=(fraction)25/1, "
      "chroma-site=(string)jpeg",
      "video/x-raw, format=(string)I420, width=(int)4, height=(int)2, framerate=(fraction)25/1, "
      "chroma-site=(string)cosited",
      "video/x-raw, format=(string)NV12, width=(int)4, height=(int)2, framerate=(fraction)25/1",
  };
  for (const char *caps : refused) {
    SCOPED_TRACE (caps);
    ElementHarness h ("y4menc");
    EXPECT_FALSE (h.start (caps, NMB_FORMAT_TIME));
    EXPECT_LT (h.push (counting_buffer (16, 0)), NMB_FLOW_OK);
    EXPECT_TRUE (h.buffers ().empty ());
  }
}

// The sitings of the tag table pick their own tags.
TEST (Y4mEncode, SitingChoosesTag)
{
  const std::pair<const char *, const char *> cases[] = {
      {"mpeg2", "C420mpeg2 "}, {"dv", "C420paldv "}, {"jpeg", "C420jpeg "}};
  for (const auto &[site, tag] : cases) {
    SCOPED_TRACE (site);
    ElementHarness h ("y4menc");
    const std::string caps = std::string ("video/x-raw, format=(string)I420, width=(int)4, height=(int)2, "
                                          "framerate=(fraction)25/1, chroma-site=(string)") +
                             site;
    ASSERT_TRUE (h.start (caps.c_str (), NMB_FORMAT_TIME));
    ASSERT_EQ (h.push (counting_buffer (16, 0)), NMB_FLOW_OK);
    ASSERT_EQ (h.buffers ().size (), 1u);
    EXPECT_NE (h.bytes (0).find (tag), std::string::npos) << h.bytes (0).substr (0, 40);
  }
}

TEST (Y4mEncode, SinkTemplateTakesTagTableFormats)
{
  y4mtest::expect_template_takes_tag_table_formats ("y4menc", "sink");
}

// A buffer too short for the negotiated picture is refused with a warning, not read past.
TEST (Y4mEncode, ShortBufferIsRefusedWithWarning)
{
  ElementHarness h ("y4menc");
  NmbVideoInfo info = make_info (NMB_VIDEO_FORMAT_I420, 6, 4);
  ASSERT_TRUE (h.start (caps_text (info).c_str (), NMB_FORMAT_TIME));
  EXPECT_EQ (h.push (counting_buffer (info.size / 2, 0)), NMB_FLOW_ERROR);
  EXPECT_TRUE (h.buffers ().empty ());
  const auto warning = h.first_message (NMB_MESSAGE_WARNING);
  EXPECT_EQ (warning.domain, NMB_STREAM_ERROR);
  EXPECT_EQ (warning.code, NMB_STREAM_ERROR_FORMAT);
  EXPECT_TRUE (warning.debug.ends_with ("\ninvalid video buffer")) << warning.debug;
}

} // namespace
