/* y4mdec between test pads: header errors, what headers mean, the three ways a picture goes out
 * (as it is, described by a video meta, or copied), header changes, short streams, seeks. */
#include "y4m-element-harness.h"

#include "y4mformat.h"

#include <nmb/video/video-frame.h>

#include <cstring>
#include <random>

namespace {

using y4mtest::ElementHarness;

constexpr const char *stream_caps = "application/x-yuv4mpeg, y4mversion=(int)2";

std::string picture_bytes (gsize size, guint8 seed)
{
  std::string bytes (size, '\0');
  for (gsize i = 0; i < size; i++)
    bytes[i] = (char)(guint8)(seed + 3 * i);
  return bytes;
}

/* Packed size of one picture of that header's format and size. */
gsize packed_size (NmbVideoFormat format, guint w, guint h)
{
  NmbVideoInfo info, packed;
  nmb_video_info_init (&info);
  EXPECT_TRUE (nmb_video_info_set_format (&info, format, w, h));
  EXPECT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
  return packed.size;
}

NmbVideoInfo caps_info (NmbCaps *caps)
{
  NmbVideoInfo info;
  nmb_video_info_init (&info);
  EXPECT_TRUE (nmb_video_info_from_caps (&info, caps));
  return info;
}

/* Runs the stream through a fresh y4mdec in one push and then EOS. */
struct DecodeRun {
  explicit DecodeRun (const std::string &stream, bool video_meta = false, gsize chunk = 0) : h ("y4mdec", video_meta)
  {
    EXPECT_TRUE (h.start (stream_caps, NMB_FORMAT_BYTES));
    if (chunk == 0)
      chunk = stream.size ();
    for (gsize pos = 0; pos < stream.size () && last == NMB_FLOW_OK; pos += chunk)
      last = h.push_bytes (stream.substr (pos, chunk));
    h.push_eos ();
  }
  ElementHarness h;
  NmbFlowReturn last = NMB_FLOW_OK;
};

struct MalformedCase {
  const char *name;
  std::string stream;
  const char *reason; /* the specific failure, carried as the error's debug text */
};

TEST (Y4mDec, MalformedStreamsEndInTheHeaderError)
{
  const std::string pic = picture_bytes (packed_size (NMB_VIDEO_FORMAT_I420, 4, 2), 1);
  const MalformedCase cases[] = {
      {"no line feed", "YUV4MPEG2 W4 H2 " + std::string (200, 'X'), "Y4M header is too large"},
      {"no magic", "YUV4MPEG W4 H2\nFRAME\n" + pic, "y4m start code not found"},
      {"zero width", "YUV4MPEG2 W0 H2\nFRAME\n" + pic, "Failed to parse width: W0"},
      {"width out of range", "YUV4MPEG2 W40000 H2\nFRAME\n" + pic, "Dimensions 40000x2 out of range"},
      {"missing height", "YUV4MPEG2 W4\nFRAME\n" + pic, "Missing picture size: 4x0"},
      {"bad interlace", "YUV4MPEG2 W4 H2 Ix\nFRAME\n" + pic, "Unknown interlaced char 'x'"},
      {"bare interlace", "YUV4MPEG2 W4 H2 I\nFRAME\n" + pic, "Expecting interlaced flag: I"},
      {"unknown colour space", "YUV4MPEG2 W4 H2 C420foo\nFRAME\n" + pic, "Failed to parse colorspace: C420foo"},
      {"bad frame rate", "YUV4MPEG2 W4 H2 F25\nFRAME\n" + pic, "Failed to parse framerate: F25"},
      {"bad aspect", "YUV4MPEG2 W4 H2 A1:\nFRAME\n" + pic, "Failed to parse PAR: A1:"},
      {"not ascii", "YUV4MPEG2 W4 H2 X\xc3\xa9\nFRAME\n" + pic, "Invalid non-ASCII y4m header: W4 H2 X\\303\\251"},
      {"garbage instead of frame", "YUV4MPEG2 W4 H2\nFRAME\n" + pic + "GARBAGE\n" + pic, "Frame header not found"},
      {"frame line too long", "YUV4MPEG2 W4 H2\nFRAME\n" + pic + "FRAME" + std::string (300, ' '),
       "Y4M header is too large"},
      {"control bytes", "YUV4MPEG2 W4 H2 F25:1\r\nFRAME\n" + pic, "Failed to parse framerate: F25:1\\r"},
      {"pictures shorter than a nanosecond", "YUV4MPEG2 W4 H2 F2000000000:1\nFRAME\n" + pic,
       "Frame rate 2000000000/1 is too high: a picture would last less than a nanosecond"},
      {"picture above the size limit", "YUV4MPEG2 W32768 H32768 C444p12\nFRAME\n",
       "Picture size limit hit: a 32768x32768 Y444_12LE picture takes 6442450944 bytes, the limit is 1073741824 "
       "bytes"},
  };
  for (const MalformedCase &c : cases) {
    SCOPED_TRACE (c.name);
    DecodeRun run (c.stream);
    const auto error = run.h.first_message (NMB_MESSAGE_ERROR);
    EXPECT_EQ (error.domain, NMB_STREAM_ERROR);
    EXPECT_EQ (error.code, NMB_STREAM_ERROR_DECODE);
    EXPECT_EQ (error.message, "Failed to parse YUV4MPEG header");
    // The framework puts where the error was raised in front of the debug text.
    EXPECT_TRUE (error.debug.ends_with (std::string ("\n") + c.reason)) << error.debug;
  }
}

struct HeaderCase {
  const char *header;
  NmbVideoFormat format;
  guint w, h;
  bool interlaced;
  gint fps_n, fps_d, par_n, par_d;
};

// Every stream here is shorter than the 128 bytes the header state waits for: the stream's end
// lets them through.
TEST (Y4mDec, HeaderTokensGiveOutputCaps)
{
  const HeaderCase cases[] = {
      {"YUV4MPEG2 W4 H2", NMB_VIDEO_FORMAT_I420, 4, 2, false, 1, 1, 1, 1},
      {"YUV4MPEG2 W4 H2 Ip F25:1 A1:1", NMB_VIDEO_FORMAT_I420, 4, 2, false, 25, 1, 1, 1},
      {"YUV4MPEG2 W4 H2 I? F0:0 A0:0", NMB_VIDEO_FORMAT_I420, 4, 2, false, 1, 1, 1, 1},
      {"YUV4MPEG2 W6 H4 It F30000:1001 A10:11 C422", NMB_VIDEO_FORMAT_Y42B, 6, 4, true, 30000, 1001, 10, 11},
      {"YUV4MPEG2 W3 H3 Ib Cmono", NMB_VIDEO_FORMAT_GRAY8, 3, 3, true, 1, 1, 1, 1},
      {"YUV4MPEG2 C444alpha W2 H2 XYSCSS=444 Zunknown  F50:1", NMB_VIDEO_FORMAT_A444, 2, 2, false, 50, 1, 1, 1},
      {"YUV4MPEG2 W5 H3 C420p10 XCOLORRANGE=FULL", NMB_VIDEO_FORMAT_I420_10LE, 5, 3, false, 1, 1, 1, 1},
  };
  for (const HeaderCase &c : cases) {
    SCOPED_TRACE (c.header);
    const std::string stream =
        std::string (c.header) + "\nFRAME\n" + picture_bytes (packed_size (c.format, c.w, c.h), 5);
    ASSERT_LT (stream.size (), 128u);
    DecodeRun run (stream);
    EXPECT_EQ (run.h.first_message (NMB_MESSAGE_ERROR).domain, 0u) << run.h.first_message (NMB_MESSAGE_ERROR).debug;
    ASSERT_EQ (run.h.caps ().size (), 1u);
    const NmbVideoInfo info = caps_info (run.h.caps ()[0]);
    EXPECT_EQ (NMB_VIDEO_INFO_FORMAT (&info), c.format);
    EXPECT_EQ ((guint)info.width, c.w);
    EXPECT_EQ ((guint)info.height, c.h);
    EXPECT_EQ (NMB_VIDEO_INFO_IS_INTERLACED (&info), c.interlaced);
    EXPECT_EQ (info.fps_n, c.fps_n);
    EXPECT_EQ (info.fps_d, c.fps_d);
    EXPECT_EQ (info.par_n, c.par_n);
    EXPECT_EQ (info.par_d, c.par_d);
    EXPECT_EQ (run.h.buffers ().size (), 1u);
  }
}

/* The picture of out (laid out per its video meta, or as info) in the packed layout. */
std::string packed_picture (NmbBuffer *out, const NmbVideoInfo &info, const NmbVideoInfo &packed)
{
  NmbVideoFrame frame;
  EXPECT_TRUE (nmb_video_frame_map (&frame, &info, out, NMB_MAP_READ));
  std::string bytes;
  for (guint p = 0; p < NMB_VIDEO_INFO_N_PLANES (&packed); p++) {
    const gsize plane_end = p + 1 < NMB_VIDEO_INFO_N_PLANES (&packed) ? packed.offset[p + 1] : packed.size;
    const guint rows = (guint)((plane_end - packed.offset[p]) / (gsize)packed.stride[p]);
    const auto *data = static_cast<const char *> (NMB_VIDEO_FRAME_PLANE_DATA (&frame, p));
    for (guint r = 0; r < rows; r++)
      bytes.append (data + (gsize)r * (gsize)NMB_VIDEO_FRAME_PLANE_STRIDE (&frame, p), (gsize)packed.stride[p]);
  }
  nmb_video_frame_unmap (&frame);
  return bytes;
}

/* A header line (line feed included) whose length is a multiple of 4, padded with an "X"
 * comment token. */
std::string aligned_header (const std::string &tokens)
{
  std::string line = "YUV4MPEG2 " + tokens + " X";
  while ((line.size () + 1) % 4 != 0)
    line += 'x';
  return line + "\n";
}

// Pictures already in the default layout go out as slices of the input; others carry a video
// meta when downstream takes one, and are copied into the default layout when it does not.
// Header and frame lines keep every picture 4-byte aligned (frame lines of 8 bytes, picture
// sizes multiple of 4), wherever the parser base starts its buffers, since a picture that is not
// aligned is always copied.
TEST (Y4mDec, OutputsPicturesSharedDescribedOrCopied)
{
  struct Case {
    const char *header;
    NmbVideoFormat format;
    guint w, h;
    bool video_meta;
    enum { SHARED, META, COPIED } expect;
  };
  const Case cases[] = {
      {"W8 H4", NMB_VIDEO_FORMAT_I420, 8, 4, false, Case::SHARED},
      {"W8 H3 Cmono", NMB_VIDEO_FORMAT_GRAY8, 8, 3, true, Case::SHARED},
      {"W6 H4", NMB_VIDEO_FORMAT_I420, 6, 4, true, Case::META},
      {"W6 H4", NMB_VIDEO_FORMAT_I420, 6, 4, false, Case::COPIED},
      {"W6 H3 C422p12", NMB_VIDEO_FORMAT_I422_12LE, 6, 3, true, Case::META},
      {"W5 H3 C411", NMB_VIDEO_FORMAT_Y41B, 5, 3, false, Case::COPIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (std::string (c.header) + (c.video_meta ? " with video meta" : ""));
    const gsize size = packed_size (c.format, c.w, c.h);
    const std::string pic1 = picture_bytes (size, 11), pic2 = picture_bytes (size, 200);
    const std::string header = aligned_header (std::string (c.header) + " F25:1");
    const std::string stream = header + "FRAME X\n" + pic1 + "FRAME X\n" + pic2;
    DecodeRun run (stream, c.video_meta);
    ASSERT_EQ (run.h.caps ().size (), 1u);
    ASSERT_EQ (run.h.buffers ().size (), 2u);
    const NmbVideoInfo info = caps_info (run.h.caps ()[0]);
    NmbVideoInfo packed;
    ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
    for (int i = 0; i < 2; i++) {
      NmbBuffer *out = run.h.buffers ()[i];
      const NmbVideoMeta *meta = nmb_buffer_get_video_meta (out);
      ASSERT_EQ (meta != nullptr, c.expect == Case::META);
      if (meta)
        for (guint p = 0; p < NMB_VIDEO_INFO_N_PLANES (&packed); p++) {
          EXPECT_EQ (meta->stride[p], packed.stride[p]);
          EXPECT_EQ (meta->offset[p], packed.offset[p]);
        }
      EXPECT_EQ (nmb_buffer_get_size (out), c.expect == Case::COPIED ? info.size : size);
      EXPECT_EQ (packed_picture (out, info, packed), i == 0 ? pic1 : pic2);
    }
    // Pictures are timed from the header's frame rate.
    EXPECT_EQ (NMB_BUFFER_PTS (run.h.buffers ()[1]) - NMB_BUFFER_PTS (run.h.buffers ()[0]), NMB_SECOND / 25);
  }
}

/* Output picture i of a run, packed again after the caps in force (the last caps). */
std::string packed_output (DecodeRun &run, size_t i)
{
  const NmbVideoInfo info = caps_info (run.h.caps ().back ());
  NmbVideoInfo packed;
  EXPECT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
  return packed_picture (run.h.buffers ().at (i), info, packed);
}

// Input cut at every size, even one byte at a time, gives the same pictures.
TEST (Y4mDec, InputChunkingDoesNotMatter)
{
  const gsize size = packed_size (NMB_VIDEO_FORMAT_I420, 6, 4);
  const std::string pics[] = {picture_bytes (size, 1), picture_bytes (size, 2), picture_bytes (size, 3)};
  const std::string stream =
      "YUV4MPEG2 W6 H4 F25:1 Ip\nFRAME\n" + pics[0] + "FRAME Ixyz\n" + pics[1] + "FRAME\n" + pics[2];
  for (const gsize chunk : {gsize (1), gsize (7), gsize (31), stream.size ()}) {
    SCOPED_TRACE (chunk);
    DecodeRun run (stream, true, chunk);
    EXPECT_EQ (run.h.first_message (NMB_MESSAGE_ERROR).domain, 0u);
    ASSERT_EQ (run.h.buffers ().size (), 3u);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ (packed_output (run, i), pics[i]);
  }
}

// A second stream header renegotiates; the pictures after it have the new size and format.
TEST (Y4mDec, MidStreamHeaderRenegotiates)
{
  const std::string a = picture_bytes (packed_size (NMB_VIDEO_FORMAT_I420, 8, 4), 9);
  const std::string b = picture_bytes (packed_size (NMB_VIDEO_FORMAT_GRAY8, 4, 2), 77);
  const std::string stream =
      "YUV4MPEG2 W8 H4 F25:1\nFRAME\n" + a + "YUV4MPEG2 W4 H2 Cmono F50:1\nFRAME\n" + b + "FRAME\n" + b;
  DecodeRun run (stream, true);
  EXPECT_EQ (run.h.first_message (NMB_MESSAGE_ERROR).domain, 0u);
  ASSERT_EQ (run.h.caps ().size (), 2u);
  const NmbVideoInfo second = caps_info (run.h.caps ()[1]);
  EXPECT_EQ (NMB_VIDEO_INFO_FORMAT (&second), NMB_VIDEO_FORMAT_GRAY8);
  EXPECT_EQ (second.width, 4);
  EXPECT_EQ (second.fps_n, 50);
  ASSERT_EQ (run.h.buffers ().size (), 3u);
  // Both sizes are laid out alike in the stream and by default, so the pictures are the stream's
  // own bytes.
  EXPECT_EQ (run.h.bytes (0), a);
  EXPECT_EQ (run.h.bytes (1), b);
  EXPECT_EQ (run.h.bytes (2), b);
}

// A header that changes the frame rate in the middle of the stream: the pictures after it go on
// from where the last one before it ended, at the new rate, and conversions follow both rates.
TEST (Y4mDec, FrameRateChangeGoesOnFromTheLastPicture)
{
  const std::string pic = picture_bytes (packed_size (NMB_VIDEO_FORMAT_I420, 8, 4), 3);
  std::string stream = "YUV4MPEG2 W8 H4 F25:1\n";
  for (int i = 0; i < 3; i++)
    stream += "FRAME\n" + pic;
  stream += "YUV4MPEG2 W8 H4 F50:1\n";
  for (int i = 0; i < 3; i++)
    stream += "FRAME\n" + pic;
  DecodeRun run (stream);
  EXPECT_EQ (run.h.first_message (NMB_MESSAGE_ERROR).domain, 0u);
  const std::vector<NmbBuffer *> out = run.h.buffers ();
  ASSERT_EQ (out.size (), 6u);
  const NmbClockTime ms = NMB_MSECOND;
  const NmbClockTime pts[] = {0, 40 * ms, 80 * ms, 120 * ms, 140 * ms, 160 * ms};
  const NmbClockTime durations[] = {40 * ms, 40 * ms, 40 * ms, 20 * ms, 20 * ms, 20 * ms};
  for (size_t i = 0; i < out.size (); i++) {
    SCOPED_TRACE (i);
    EXPECT_EQ (NMB_BUFFER_PTS (out[i]), pts[i]);
    EXPECT_EQ (NMB_BUFFER_DURATION (out[i]), durations[i]);
  }

  const struct {
    NmbFormat from;
    gint64 value;
    NmbFormat to;
    gint64 expected;
  } conversions[] = {
      {NMB_FORMAT_TIME, (gint64)(130 * ms), NMB_FORMAT_DEFAULT, 3},
      {NMB_FORMAT_TIME, (gint64)(150 * ms), NMB_FORMAT_DEFAULT, 4},
      {NMB_FORMAT_TIME, (gint64)(79 * ms), NMB_FORMAT_DEFAULT, 1},
      {NMB_FORMAT_DEFAULT, 5, NMB_FORMAT_TIME, (gint64)(160 * ms)},
      {NMB_FORMAT_DEFAULT, 2, NMB_FORMAT_TIME, (gint64)(80 * ms)},
  };
  NmbPad *src = nmb_element_get_static_pad (run.h.element (), "src");
  for (const auto &c : conversions) {
    SCOPED_TRACE (std::string (nmb_format_get_name (c.from)) + " " + std::to_string (c.value));
    NmbQuery *q = nmb_query_new_convert (c.from, c.value, c.to);
    ASSERT_TRUE (nmb_pad_query (src, q));
    gint64 got = -1;
    nmb_query_parse_convert (q, nullptr, nullptr, nullptr, &got);
    EXPECT_EQ (got, c.expected);
    nmb_query_unref (q);
  }
  nmb_object_unref (src);
}

// "It" and "Ib" streams go through y4mdec and back through y4menc with their field order: the
// caps declare it, pictures carry it in their flags, and the header written again is the same.
TEST (Y4mDec, FieldOrderSurvivesARoundTripThroughTheEncoder)
{
  const struct {
    char token;
    const char *caps_order;
    bool tff_flag;
  } cases[] = {{'t', "top-field-first", true}, {'b', "bottom-field-first", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE (c.token);
    const std::string header = std::string ("YUV4MPEG2 C420jpeg W8 H6 I") + c.token + " F25:1 A1:1\n";
    const gsize size = packed_size (NMB_VIDEO_FORMAT_I420, 8, 6);
    const std::string stream = header + "FRAME\n" + picture_bytes (size, 1) + "FRAME\n" + picture_bytes (size, 2);
    DecodeRun dec (stream);
    ASSERT_EQ (dec.h.caps ().size (), 1u);
    NmbStructure *s = nmb_caps_get_structure (dec.h.caps ()[0], 0);
    EXPECT_STREQ (nmb_structure_get_string (s, "interlace-mode"), "interleaved");
    EXPECT_STREQ (nmb_structure_get_string (s, "field-order"), c.caps_order);
    ASSERT_EQ (dec.h.buffers ().size (), 2u);

    ElementHarness enc ("y4menc");
    gchar *caps = nmb_caps_to_string (dec.h.caps ()[0]);
    ASSERT_TRUE (enc.start (caps, NMB_FORMAT_TIME));
    g_free (caps);
    for (NmbBuffer *picture : dec.h.buffers ()) {
      EXPECT_TRUE (nmb_buffer_has_flags (picture, NMB_VIDEO_BUFFER_FLAG_INTERLACED));
      EXPECT_EQ (nmb_buffer_has_flags (picture, NMB_VIDEO_BUFFER_FLAG_TFF), c.tff_flag);
      ASSERT_EQ (enc.push (nmb_buffer_ref (picture)), NMB_FLOW_OK);
    }
    ASSERT_EQ (enc.buffers ().size (), 2u);
    EXPECT_EQ (enc.bytes (0) + enc.bytes (1), stream);
  }
}

// A stream ending inside a picture loses only that picture.
TEST (Y4mDec, TruncatedLastPictureIsDropped)
{
  const std::string pic = picture_bytes (packed_size (NMB_VIDEO_FORMAT_I420, 8, 4), 4);
  DecodeRun run ("YUV4MPEG2 W8 H4\nFRAME\n" + pic + "FRAME\n" + pic.substr (0, pic.size () / 2));
  EXPECT_EQ (run.h.first_message (NMB_MESSAGE_ERROR).domain, 0u);
  ASSERT_EQ (run.h.buffers ().size (), 1u);
  EXPECT_EQ (packed_output (run, 0), pic);
}

// A header declaring a picture above the frame bound is refused before anything is allocated.
TEST (Y4mDec, HugePictureIsRefused)
{
  DecodeRun run ("YUV4MPEG2 W32768 H32768 C444p12\nFRAME\n");
  const auto error = run.h.first_message (NMB_MESSAGE_ERROR);
  EXPECT_EQ (error.message, "Failed to parse YUV4MPEG header");
  EXPECT_TRUE (run.h.caps ().empty ());
  EXPECT_TRUE (run.h.buffers ().empty ());
}

// Damaged streams (bytes changed, inserted or dropped, cut short) end in the header error or
// give pictures of the announced size; nothing reads or writes out of bounds.
TEST (Y4mDec, DamagedStreamsFailCleanly)
{
  const gsize size = packed_size (NMB_VIDEO_FORMAT_I420, 6, 4);
  std::string valid = "YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C420jpeg\n";
  for (int i = 0; i < 3; i++)
    valid += "FRAME\n" + picture_bytes (size, (guint8)i);
  std::mt19937 rng (20261217);
  const char alphabet[] = "YUV4MPEG2 FRAMEWHCIFAX0123456789:\n";
  for (int iteration = 0; iteration < 200; iteration++) {
    std::string stream = valid;
    const int edits = 1 + (int)(rng () % 3);
    for (int e = 0; e < edits; e++) {
      const gsize pos = rng () % stream.size ();
      const char c = rng () % 2 ? alphabet[rng () % (sizeof alphabet - 1)] : (char)(rng () & 0xff);
      switch (rng () % 4) {
        case 0:
          stream[pos] = c;
          break;
        case 1:
          stream.insert (pos, 1, c);
          break;
        case 2:
          stream.erase (pos, 1 + rng () % 8);
          break;
        default:
          stream.resize (pos);
          break;
      }
      if (stream.empty ())
        stream = "Y";
    }
    SCOPED_TRACE (iteration);
    DecodeRun run (stream, rng () % 2 == 0, 1 + rng () % 64);
    const auto error = run.h.first_message (NMB_MESSAGE_ERROR);
    if (error.domain != 0) {
      EXPECT_EQ (error.message, "Failed to parse YUV4MPEG header");
      EXPECT_FALSE (error.debug.empty ());
    }
    // Every picture matches the caps in force when it went out: checked against the last caps,
    // which is exact when there was only one.
    if (run.h.caps ().size () == 1) {
      const NmbVideoInfo info = caps_info (run.h.caps ()[0]);
      NmbVideoInfo packed;
      ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
      for (NmbBuffer *out : run.h.buffers ()) {
        const gsize got = nmb_buffer_get_size (out);
        EXPECT_TRUE (got == packed.size || got == info.size) << got;
      }
    }
  }
}

// The parser sits below the encoder in rank, both from the "y4m" plug-in, with their classes.
TEST (Y4mDec, PluginRegistersBothElementsAtTheirRanks)
{
  y4mtest::init_with_plugin ();
  const struct {
    const char *name;
    guint rank;
    const char *klass;
  } factories[] = {{"y4mdec", NMB_RANK_SECONDARY, "Codec/Demuxer"},
                   {"y4menc", NMB_RANK_PRIMARY, "Codec/Encoder/Video"}};
  for (const auto &f : factories) {
    SCOPED_TRACE (f.name);
    NmbElementFactory *factory = nmb_element_factory_find (f.name);
    ASSERT_NE (factory, nullptr);
    EXPECT_EQ (nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (factory)), f.rank);
    EXPECT_STREQ (nmb_plugin_feature_get_plugin_name (NMB_PLUGIN_FEATURE (factory)), "y4m");
    EXPECT_STREQ (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_KLASS), f.klass);
    nmb_object_unref (factory);
  }
}

TEST (Y4mDec, SourceTemplateTakesTagTableFormats)
{
  y4mtest::expect_template_takes_tag_table_formats ("y4mdec", "src");
}

TEST (Y4mDec, RefusesReverseSeeksAndAllocationQueries)
{
  ElementHarness h ("y4mdec");
  ASSERT_TRUE (h.start (stream_caps, NMB_FORMAT_BYTES));
  auto seeks = [&h] {
    size_t n = 0;
    for (NmbEventType t : h.upstream_events ())
      n += t == NMB_EVENT_SEEK;
    return n;
  };
  EXPECT_FALSE (h.send_upstream (nmb_event_new_seek (-1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0,
                                                     NMB_SEEK_TYPE_SET, (gint64)NMB_SECOND)));
  EXPECT_EQ (seeks (), 0u);
  // A forward seek is the base's to serve: it reaches upstream.
  h.send_upstream (
      nmb_event_new_seek (1.0, NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0, NMB_SEEK_TYPE_NONE, -1));
  EXPECT_EQ (seeks (), 1u);
  NmbCaps *caps = nmb_caps_from_string (stream_caps);
  NmbQuery *query = nmb_query_new_allocation (caps, TRUE);
  EXPECT_FALSE (h.query_element_sink (query));
  nmb_query_unref (query);
  nmb_caps_unref (caps);
}

} // namespace
