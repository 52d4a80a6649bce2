/*
 * Checks the reading of a Y4M stream header in its three steps: finding the end of the line,
 * parsing its tokens, and turning the result into a video description with its packed layout.
 * Parsing refuses malformed tokens and dimensions out of range. A missing size, too high a frame
 * rate or too large a picture is refused only in the description step, so those tests first
 * require parsing to succeed. Tables of header lines drive most cases, and error texts are
 * compared by their beginning.
 */
#include <gtest/gtest.h>

#include "y4mheader.h"

#include <string>

namespace {

struct ParseResult {
  bool ok;
  NmbY4mHeader header;
  std::string error;
};

// Parses one line, given without its newline, and moves the error text into a string so that
// callers have nothing to free.
ParseResult parse (const std::string &line)
{
  // The empty braces zero the header, so its fields have defined values even when parsing is
  // refused.
  ParseResult r{};
  gchar *error = nullptr;
  r.ok = nmb_y4m_parse_header (line.data (), line.size (), &r.header, &error);
  if (error) {
    r.error = error;
    g_free (error);
  }
  return r;
}

struct ErrorCase {
  const char *line;
  const char *message;
};

// A number must fill its whole token, so "W4x" fails, and it must fit its type, so "W99999999999"
// fails as a width rather than as a dimension out of range. "W40000" is a valid number and gets as
// far as the range check, where 32768 is still allowed and 32769 is not.
const ErrorCase errors[] = {
    {"YUV4MPEG W4 H2", "y4m start code not found"},
    {"yuv4mpeg2 W4 H2", "y4m start code not found"},
    {"YUV4MPEG2", "y4m start code not found"},
    {"YUV4MPEG2 W0 H2", "Failed to parse width: W0"},
    {"YUV4MPEG2 W H2", "Failed to parse width: W"},
    {"YUV4MPEG2 W4x H2", "Failed to parse width: W4x"},
    {"YUV4MPEG2 W-4 H2", "Failed to parse width: W-4"},
    {"YUV4MPEG2 W99999999999 H2", "Failed to parse width: W99999999999"},
    {"YUV4MPEG2 W4 H0", "Failed to parse height: H0"},
    {"YUV4MPEG2 W40000 H2", "Dimensions 40000x2 out of range"},
    {"YUV4MPEG2 W4 H32769", "Dimensions 4x32769 out of range"},
    {"YUV4MPEG2 W4 H2 Cfoo", "Failed to parse colorspace: Cfoo"},
    {"YUV4MPEG2 W4 H2 C", "Failed to parse colorspace: C"},
    {"YUV4MPEG2 W4 H2 Ix", "Unknown interlaced char 'x'"},
    {"YUV4MPEG2 W4 H2 Im", "Unknown interlaced char 'm'"},
    {"YUV4MPEG2 W4 H2 I", "Expecting interlaced flag: I"},
    {"YUV4MPEG2 W4 H2 F25", "Failed to parse framerate: F25"},
    {"YUV4MPEG2 W4 H2 F25:", "Failed to parse framerate: F25:"},
    {"YUV4MPEG2 W4 H2 F:1", "Failed to parse framerate: F:1"},
    {"YUV4MPEG2 W4 H2 A1", "Failed to parse PAR: A1"},
    {"YUV4MPEG2 W4 H2 A1:x", "Failed to parse PAR: A1:x"},
    {"YUV4MPEG2 W4 H2 X\xc3\xa9", "Invalid non-ASCII y4m header: "},
    // Control bytes reach the message escaped, never as they are.
    {"YUV4MPEG2 W4\x1b[2J H2", "Failed to parse width: W4\\033[2J"},
    {"YUV4MPEG2 W4 H2 A1:1\r", "Failed to parse PAR: A1:1\\r"},
    {"YUV4MPEG2 W4 H2 I\x07", "Unknown interlaced char '\\007'"},
    {"YUV4MPEG2 W4 H2 C420\x7f", "Failed to parse colorspace: C420\\177"},
};

TEST (Y4mHeader, MalformedHeadersGiveTheirMessage)
{
  for (const auto &c : errors) {
    SCOPED_TRACE (c.line);
    const ParseResult r = parse (c.line);
    EXPECT_FALSE (r.ok);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Messages in the table may therefore stop early.
    EXPECT_EQ (r.error.rfind (c.message, 0), 0u) << r.error;
  }
}

TEST (Y4mHeader, FullHeaderIsRead)
{
  // The X token at the end must be passed over without disturbing the format read from C420p10.
  const ParseResult r = parse ("YUV4MPEG2 W1920 H1080 F30000:1001 It A16:15 C420p10 XYSCSS=420P10");
  ASSERT_TRUE (r.ok) << r.error;
  EXPECT_EQ (r.header.width, 1920u);
  EXPECT_EQ (r.header.height, 1080u);
  EXPECT_EQ (r.header.fps_n, 30000);
  EXPECT_EQ (r.header.fps_d, 1001);
  EXPECT_EQ (r.header.par_n, 16);
  EXPECT_EQ (r.header.par_d, 15);
  EXPECT_TRUE (r.header.interlaced);
  EXPECT_EQ (r.header.format, NMB_VIDEO_FORMAT_I420_10LE);
}

TEST (Y4mHeader, DefaultsApplyToMissingOrZeroParts)
{
  // No C: I420; no F or A, or zero parts: 1/1; empty tokens from double blanks are ignored.
  for (const char *line : {"YUV4MPEG2 W4 H2", "YUV4MPEG2 W4  H2 F0:0 A0:1 ", "YUV4MPEG2 W4 H2 F1:0 A0:0 Xfoo=bar"}) {
    SCOPED_TRACE (line);
    const ParseResult r = parse (line);
    ASSERT_TRUE (r.ok) << r.error;
    EXPECT_EQ (r.header.format, NMB_VIDEO_FORMAT_I420);
    // F0:0, F1:0, A0:1 and A0:0 put the zero in either part or in both, and all must come out as
    // 1/1. Later steps can then rely on positive values.
    EXPECT_EQ (r.header.fps_n, 1);
    EXPECT_EQ (r.header.fps_d, 1);
    EXPECT_EQ (r.header.par_n, 1);
    EXPECT_EQ (r.header.par_d, 1);
    EXPECT_FALSE (r.header.interlaced);
  }
}

TEST (Y4mHeader, InterlaceCharacters)
{
  // In "It Ip" the later token wins, and it must also clear the field order that the first one
  // set.
  const struct {
    const char *token;
    bool interlaced;
    NmbVideoFieldOrder order;
  } cases[] = {{"Ip", false, NMB_VIDEO_FIELD_ORDER_UNKNOWN},
               {"I?", false, NMB_VIDEO_FIELD_ORDER_UNKNOWN},
               {"It", true, NMB_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST},
               {"Ib", true, NMB_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST},
               {"It Ip", false, NMB_VIDEO_FIELD_ORDER_UNKNOWN}};
  for (const auto &c : cases) {
    SCOPED_TRACE (c.token);
    const ParseResult r = parse (std::string ("YUV4MPEG2 W4 H2 ") + c.token);
    ASSERT_TRUE (r.ok) << r.error;
    // The double negation turns any nonzero value into true before the comparison.
    EXPECT_EQ (!!r.header.interlaced, c.interlaced);
    EXPECT_EQ (r.header.field_order, c.order);
    NmbVideoInfo out, packed;
    ASSERT_TRUE (nmb_y4m_header_to_info (&r.header, &out, &packed, nullptr));
    EXPECT_EQ (out.field_order, c.order);
  }
}

// Headers that parse but describe pictures that cannot be timed apart or are too large to hold.
TEST (Y4mHeader, DescriptionsBeyondTheLimitsAreRefused)
{
  // The rate limit applies to the quotient: 2000000000/2 is exactly one picture per nanosecond and
  // passes, while 2147483647/2 is about 1.07 per nanosecond and fails. For 32768x21845, luma takes
  // 715816960 bytes and the two chroma planes, 10923 rows each, take 357924864, together exactly
  // 1073741824. One more luma row adds 32768 bytes and no chroma row, as 21846 / 2 is also 10923.
  const struct {
    const char *line;
    const char *message; /* empty: accepted */
  } cases[] = {
      {"YUV4MPEG2 W4 H2 F1000000001:1", "Frame rate 1000000001/1 is too high: a picture would last less than a "
                                        "nanosecond"},
      {"YUV4MPEG2 W4 H2 F2147483647:2", "Frame rate 2147483647/2 is too high"},
      {"YUV4MPEG2 W4 H2 F1000000000:1", ""},
      {"YUV4MPEG2 W4 H2 F2000000000:2", ""},
      {"YUV4MPEG2 W32768 H32768 C444p12", "Picture size limit hit: a 32768x32768 Y444_12LE picture takes "
                                          "6442450944 bytes, the limit is 1073741824 bytes"},
      // Exactly the limit, and one row more.
      {"YUV4MPEG2 W32768 H21845 C420", ""},
      {"YUV4MPEG2 W32768 H21846 C420", "Picture size limit hit: a 32768x21846 I420 picture takes 1073774592 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.line);
    const ParseResult r = parse (c.line);
    ASSERT_TRUE (r.ok) << r.error;
    NmbVideoInfo out, packed;
    gchar *error = nullptr;
    const bool ok = nmb_y4m_header_to_info (&r.header, &out, &packed, &error);
    const std::string text = error ? error : "";
    g_free (error);
    // An empty message marks a case that must be accepted. The prefix check below matches any text
    // for such a case, so this line is the one that decides it.
    EXPECT_EQ (ok, *c.message == '\0') << text;
    EXPECT_EQ (text.rfind (c.message, 0), 0u) << text;
  }
}

TEST (Y4mHeader, MissingSizeIsRefusedWhenDescribingThePicture)
{
  const ParseResult r = parse ("YUV4MPEG2 H2 C420jpeg");
  ASSERT_TRUE (r.ok) << r.error;
  EXPECT_EQ (r.header.width, 0u);
  NmbVideoInfo out, packed;
  gchar *error = nullptr;
  EXPECT_FALSE (nmb_y4m_header_to_info (&r.header, &out, &packed, &error));
  ASSERT_NE (error, nullptr);
  // The message must show the size as read, with 0 for the missing width and 2 for the height.
  EXPECT_NE (std::string (error).find ("0x2"), std::string::npos) << error;
  g_free (error);
}

TEST (Y4mHeader, DescriptionCarriesTheHeader)
{
  const ParseResult r = parse ("YUV4MPEG2 W5 H3 F25:2 Ib A4:3 C422");
  ASSERT_TRUE (r.ok) << r.error;
  NmbVideoInfo out, packed;
  ASSERT_TRUE (nmb_y4m_header_to_info (&r.header, &out, &packed, nullptr));
  EXPECT_EQ (NMB_VIDEO_INFO_FORMAT (&out), NMB_VIDEO_FORMAT_Y42B);
  EXPECT_EQ (out.interlace_mode, NMB_VIDEO_INTERLACE_MODE_INTERLEAVED);
  EXPECT_EQ (out.field_order, NMB_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST);
  EXPECT_EQ (out.fps_n, 25);
  EXPECT_EQ (out.fps_d, 2);
  EXPECT_EQ (out.par_n, 4);
  EXPECT_EQ (out.par_d, 3);
  // Luma is 5 x 3 = 15 bytes. Chroma is halved across only, so each of its two planes is 3 x 3,
  // giving 33 in all.
  EXPECT_EQ (packed.size, 5u * 3 + 2 * 3 * 3);
}

TEST (Y4mHeader, LineMustEndWithinTheLimit)
{
  // A full window without a newline gives -1. The newline counts towards the limit, so the last
  // index it may have is the limit less one.
  std::string data (NMB_Y4M_MAX_STREAM_HEADER_LENGTH, 'x');
  EXPECT_EQ (nmb_y4m_find_line (reinterpret_cast<const guint8 *> (data.data ()), data.size ()), -1);
  data[NMB_Y4M_MAX_STREAM_HEADER_LENGTH - 1] = '\n';
  EXPECT_EQ (nmb_y4m_find_line (reinterpret_cast<const guint8 *> (data.data ()), data.size ()),
             NMB_Y4M_MAX_STREAM_HEADER_LENGTH - 1);
  // A short stream is read as far as it goes.
  const std::string shortline = "YUV4MPEG2 W1 H1\nFRAME\n";
  // "YUV4MPEG2 W1 H1" has 15 characters, so its newline is at index 15, and the one after FRAME
  // must not be reported.
  EXPECT_EQ (nmb_y4m_find_line (reinterpret_cast<const guint8 *> (shortline.data ()), shortline.size ()), 15);
  // Only 10 bytes are offered here, so the newline at index 15 lies outside them and must not be
  // found, although it is there in memory.
  EXPECT_EQ (nmb_y4m_find_line (reinterpret_cast<const guint8 *> (shortline.data ()), 10), -1);
}

} // namespace
