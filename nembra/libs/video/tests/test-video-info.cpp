/*
 * Checks how picture descriptions are computed, parsed from caps, written back and compared. The
 * layout table feeds a parameterised test that computes a description from format, interlace mode
 * and size, then compares strides, offsets and total size with the listed numbers. The format
 * tests look at names, component-to-plane mappings and the enum type. The caps tests share a small
 * parsing helper and cover defaults, refusals, encoded streams, round trips and multiview flags,
 * and the last two change a finished description by hand or by alignment.
 */
#include <gtest/gtest.h>

#include <nmb/caps.h>
#include <nmb/value.h>
#include <nmb/video/video-info.h>

#include <string>
#include <vector>

namespace {

// One row of the table: the inputs for a layout call, followed by the numbers it must produce.
// Strides and offsets hold one entry per plane and must be equally long, because the test indexes
// both with the same counter.
struct Layout {
  NmbVideoFormat format;
  NmbVideoInterlaceMode mode;
  guint width, height;
  // The length of this list doubles as the expected plane count, so a packed format such as RGB
  // has a single entry.
  std::vector<gint> strides;
  std::vector<gsize> offsets;
  // Total bytes over all planes. For I420 at 5x3, luma takes 8 * 3 = 24 bytes and each chroma
  // plane 4 * 2 = 8, giving 40.
  gsize size;
};

/* Worked out by hand from the default layout rule: stride = row bytes rounded up to 4, chroma
 * sizes rounded up, planes back to back. */
const Layout layouts[] = {
    {NMB_VIDEO_FORMAT_I420, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 320, 240, {320, 160, 160}, {0, 76800, 96000}, 115200},
    {NMB_VIDEO_FORMAT_I420,
     NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE,
     1920,
     1080,
     {1920, 960, 960},
     {0, 2073600, 2592000},
     3110400},
    {NMB_VIDEO_FORMAT_I420, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 4, 2, {4, 4, 4}, {0, 8, 12}, 16},
    {NMB_VIDEO_FORMAT_I420, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {8, 4, 4}, {0, 24, 32}, 40},
    {NMB_VIDEO_FORMAT_I420, NMB_VIDEO_INTERLACE_MODE_INTERLEAVED, 5, 3, {8, 4, 4}, {0, 24, 32}, 40},
    /* One field per buffer: the layout of a 4x3 picture. */
    {NMB_VIDEO_FORMAT_I420, NMB_VIDEO_INTERLACE_MODE_ALTERNATE, 4, 6, {4, 4, 4}, {0, 12, 20}, 28},
    {NMB_VIDEO_FORMAT_YV12, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {8, 4, 4}, {0, 24, 32}, 40},
    {NMB_VIDEO_FORMAT_Y42B, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {8, 4, 4}, {0, 24, 36}, 48},
    {NMB_VIDEO_FORMAT_Y42B, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 8, 2, {8, 4, 4}, {0, 16, 24}, 32},
    {NMB_VIDEO_FORMAT_Y41B, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {8, 4, 4}, {0, 24, 36}, 48},
    {NMB_VIDEO_FORMAT_Y41B, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 16, 2, {16, 4, 4}, {0, 32, 40}, 48},
    {NMB_VIDEO_FORMAT_Y444, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {8, 8, 8}, {0, 24, 48}, 72},
    {NMB_VIDEO_FORMAT_A444, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {8, 8, 8, 8}, {0, 24, 48, 72}, 96},
    {NMB_VIDEO_FORMAT_NV12, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {8, 8}, {0, 24}, 40},
    {NMB_VIDEO_FORMAT_NV21, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 6, 4, {8, 8}, {0, 32}, 48},
    {NMB_VIDEO_FORMAT_YUY2, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {12}, {0}, 36},
    {NMB_VIDEO_FORMAT_UYVY, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 4, 3, {8}, {0}, 24},
    {NMB_VIDEO_FORMAT_RGB, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {16}, {0}, 48},
    {NMB_VIDEO_FORMAT_BGRx, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {20}, {0}, 60},
    {NMB_VIDEO_FORMAT_GRAY8, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {8}, {0}, 24},
    {NMB_VIDEO_FORMAT_GRAY8, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 4, 2, {4}, {0}, 8},
    {NMB_VIDEO_FORMAT_GRAY16_LE, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {12}, {0}, 36},
    {NMB_VIDEO_FORMAT_GRAY10_LE16, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {12}, {0}, 36},
    {NMB_VIDEO_FORMAT_I420_10LE, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {12, 8, 8}, {0, 36, 52}, 68},
    {NMB_VIDEO_FORMAT_I420_10LE, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 4, 2, {8, 4, 4}, {0, 16, 20}, 24},
    {NMB_VIDEO_FORMAT_I420_12LE, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {12, 8, 8}, {0, 36, 52}, 68},
    {NMB_VIDEO_FORMAT_I422_10LE, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {12, 8, 8}, {0, 36, 60}, 84},
    {NMB_VIDEO_FORMAT_I422_12LE, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 4, 2, {8, 4, 4}, {0, 16, 24}, 32},
    {NMB_VIDEO_FORMAT_Y444_10LE, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 5, 3, {12, 12, 12}, {0, 36, 72}, 108},
    {NMB_VIDEO_FORMAT_Y444_12LE, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 4, 2, {8, 8, 8}, {0, 16, 32}, 48},
};

// Empty fixture whose purpose is to hand one table row at a time to the test body through
// GetParam.
class DefaultLayout : public ::testing::TestWithParam<Layout> {};

// Semi-planar and 10-bit rows follow the same arithmetic as the 8-bit planar ones. NV12 at 5x3 has
// three chroma pairs, so 6 bytes rounded up to 8, times 2 rows, on top of 24 luma bytes, makes 40.
// I420_10LE at 5x3 has 10 luma bytes rounded up to 12 and 6 chroma bytes rounded up to 8, so its
// planes start at 0, 36 and 52 and end at 68.
TEST_P (DefaultLayout, MatchesHandComputedStridesOffsetsAndSize)
{
  const Layout &l = GetParam ();
  NmbVideoInfo info;
  // The info is uninitialised before this call, so a failure must end the test here rather than
  // let the checks below read leftover memory.
  ASSERT_TRUE (nmb_video_info_set_interlaced_format (&info, l.format, l.mode, l.width, l.height));
  // Fatal, because the loop below runs over the expected planes and would otherwise read planes
  // that the info does not have.
  ASSERT_EQ (NMB_VIDEO_INFO_N_PLANES (&info), l.strides.size ());
  for (guint p = 0; p < l.strides.size (); p++) {
    EXPECT_EQ (NMB_VIDEO_INFO_PLANE_STRIDE (&info, p), l.strides[p]) << "plane " << p;
    EXPECT_EQ (NMB_VIDEO_INFO_PLANE_OFFSET (&info, p), l.offsets[p]) << "plane " << p;
  }
  EXPECT_EQ (NMB_VIDEO_INFO_SIZE (&info), l.size);
}

// Builds the name of one test instance, for example I420_5x3_interleaved. GoogleTest requires
// these names to be unique and made of letters, digits and underscores. The mode has to be part of
// the name since I420 at 5x3 is listed both as progressive and as interleaved, and a new row that
// repeats format, size and mode would clash.
std::string layout_name (const ::testing::TestParamInfo<Layout> &p)
{
  std::string name = nmb_video_format_to_string (p.param.format);
  // The first literal is wrapped in std::string so that the braced list has a single element type,
  // which the range-based loop needs to deduce it.
  for (const std::string &part : {std::string ("_"), std::to_string (p.param.width), std::string ("x"),
                                  std::to_string (p.param.height), std::string ("_")})
    name += part;
  name += nmb_video_interlace_mode_to_string (p.param.mode);
  return name;
}

INSTANTIATE_TEST_SUITE_P (Formats, DefaultLayout, ::testing::ValuesIn (layouts), layout_name);

// Walks the library's own list of raw formats, so a format added there is covered without touching
// this test. The mapping is checked in both directions: a plane must have at least one component,
// and a component must name a plane that exists.
TEST (VideoFormat, EveryRawFormatNameRoundTripsAndEveryPlaneHoldsAComponent)
{
  guint n = 0;
  const NmbVideoFormat *formats = nmb_video_formats_raw (&n);
  // An empty list would make the loop below pass without checking a thing.
  ASSERT_GT (n, 0u);
  for (guint i = 0; i < n; i++) {
    const NmbVideoFormatInfo *finfo = nmb_video_format_get_info (formats[i]);
    // Fatal, since the following lines read through this pointer.
    ASSERT_NE (finfo, nullptr);
    EXPECT_EQ (nmb_video_format_from_string (finfo->name), formats[i]) << finfo->name;
    for (guint p = 0; p < finfo->n_planes; p++) {
      gint comps[NMB_VIDEO_MAX_COMPONENTS];
      // Fills the array with the indices of the components stored in plane p. Unused places hold
      // -1, so a first entry of 0 or more means that the plane is not empty.
      nmb_video_format_info_component (finfo, p, comps);
      EXPECT_GE (comps[0], 0) << finfo->name << " plane " << p;
    }
    for (guint c = 0; c < finfo->n_components; c++)
      EXPECT_LT (finfo->plane[c], finfo->n_planes) << finfo->name << " component " << c;
  }
  // Name lookup is case-sensitive, and ENCODED is not accepted as a name although an enum value
  // for it exists. A null name gives UNKNOWN too instead of crashing.
  EXPECT_EQ (nmb_video_format_from_string ("i420"), NMB_VIDEO_FORMAT_UNKNOWN);
  EXPECT_EQ (nmb_video_format_from_string ("ENCODED"), NMB_VIDEO_FORMAT_UNKNOWN);
  EXPECT_EQ (nmb_video_format_from_string (nullptr), NMB_VIDEO_FORMAT_UNKNOWN);
  // A number outside the enum must yield null, not a read past the end of a table.
  EXPECT_EQ (nmb_video_format_get_info ((NmbVideoFormat)1000), nullptr);
}

TEST (VideoFormat, ComponentMappingOfSwappedAndSemiPlanarFormats)
{
  // YV12 stores V before U. The component numbers stay the same and the plane numbers are swapped,
  // so code that wants U has to ask for its plane and not assume plane 1.
  const NmbVideoFormatInfo *yv12 = nmb_video_format_get_info (NMB_VIDEO_FORMAT_YV12);
  EXPECT_EQ (NMB_VIDEO_FORMAT_INFO_PLANE (yv12, NMB_VIDEO_COMP_U), 2u);
  EXPECT_EQ (NMB_VIDEO_FORMAT_INFO_PLANE (yv12, NMB_VIDEO_COMP_V), 1u);
  const NmbVideoFormatInfo *nv21 = nmb_video_format_get_info (NMB_VIDEO_FORMAT_NV21);
  gint comps[NMB_VIDEO_MAX_COMPONENTS];
  // The list comes in component order, not in byte order: U is listed first here, although in NV21
  // the V byte sits at offset 0 and the U byte at offset 1. The -1 after the two entries ends the
  // list.
  nmb_video_format_info_component (nv21, 1, comps);
  EXPECT_EQ (comps[0], NMB_VIDEO_COMP_U);
  EXPECT_EQ (comps[1], NMB_VIDEO_COMP_V);
  EXPECT_EQ (comps[2], -1);
  EXPECT_EQ (NMB_VIDEO_FORMAT_INFO_POFFSET (nv21, NMB_VIDEO_COMP_V), 0u);
  EXPECT_EQ (NMB_VIDEO_FORMAT_INFO_POFFSET (nv21, NMB_VIDEO_COMP_U), 1u);
  const NmbVideoFormatInfo *gray10 = nmb_video_format_get_info (NMB_VIDEO_FORMAT_GRAY10_LE16);
  // Depth counts the significant bits and pixel stride the bytes used, so 10-bit gray has depth 10
  // but moves on 2 bytes per pixel.
  EXPECT_EQ (NMB_VIDEO_FORMAT_INFO_DEPTH (gray10, 0), 10u);
  EXPECT_EQ (NMB_VIDEO_FORMAT_INFO_PSTRIDE (gray10, 0), 2);
  EXPECT_TRUE (NMB_VIDEO_FORMAT_INFO_IS_LE (gray10));
}

TEST (VideoFormat, EnumTypeUsesFormatNamesAsNicks)
{
  // The enum value found below lives in this class, so the reference is kept until the last use of
  // v.
  GEnumClass *klass = (GEnumClass *)g_type_class_ref (NMB_TYPE_VIDEO_FORMAT);
  GEnumValue *v = g_enum_get_value_by_nick (klass, "I420_10LE");
  ASSERT_NE (v, nullptr);
  EXPECT_EQ (v->value, NMB_VIDEO_FORMAT_I420_10LE);
  g_type_class_unref (klass);
}

TEST (VideoInfo, RefusesEncodedUnknownAndEmptyPictures)
{
  // Left uninitialised on purpose of the checks at the end: a refused call has to write a defined
  // state into it, namely format UNKNOWN and size 0.
  NmbVideoInfo info;
  EXPECT_FALSE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_UNKNOWN, 4, 4));
  EXPECT_FALSE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_ENCODED, 4, 4));
  EXPECT_FALSE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 0, 4));
  EXPECT_FALSE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 4, 0));
  // A row of 3 * 2147483647 = 6442450941 bytes does not fit a gint stride, so the call must refuse
  // instead of wrapping round to a small or negative number.
  EXPECT_FALSE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_RGB, G_MAXINT, G_MAXINT));
  // A refused set_format leaves the info blank. This differs from a refused
  // nmb_video_info_from_caps, which must leave the previous contents alone.
  EXPECT_EQ (NMB_VIDEO_INFO_FORMAT (&info), NMB_VIDEO_FORMAT_UNKNOWN);
  EXPECT_EQ (NMB_VIDEO_INFO_SIZE (&info), 0u);
}

// Parses caps text and returns an owning reference. A parse failure is reported with EXPECT,
// because ASSERT can be used only in functions that return void, so the returned reference may be
// empty and callers go on with it.
nmb::CapsRef caps (const char *text)
{
  nmb::CapsRef c (nmb_caps_from_string (text));
  EXPECT_TRUE (c) << text;
  return c;
}

TEST (VideoInfo, ReadsRawCapsWithDefaults)
{
  NmbVideoInfo info;
  auto c = caps ("video/x-raw, format=(string)I420, width=(int)4, height=(int)2");
  ASSERT_TRUE (nmb_video_info_from_caps (&info, c.get ()));
  EXPECT_EQ (NMB_VIDEO_INFO_FORMAT (&info), NMB_VIDEO_FORMAT_I420);
  EXPECT_EQ (info.width, 4);
  EXPECT_EQ (info.height, 2);
  // A missing framerate reads as 0/1 and a missing pixel aspect ratio as 1/1, so neither
  // denominator is ever 0 here.
  EXPECT_EQ (info.fps_n, 0);
  EXPECT_EQ (info.fps_d, 1);
  EXPECT_EQ (info.par_n, 1);
  EXPECT_EQ (info.par_d, 1);
  EXPECT_EQ (info.interlace_mode, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE);
  // The layout is computed while the caps are parsed: 4 * 2 luma bytes plus two chroma planes of 4
  // bytes each make 16.
  EXPECT_EQ (info.size, 16u);
}

/* Plain 4:2:0 caps must come out with the siting of the "420jpeg" YUV4MPEG2 tag, gray caps
 * with none at all (the "mono" tags), and an explicit siting must win. */
TEST (VideoInfo, ChromaSiteDefaultsFollowTheFormat)
{
  // NONE and UNKNOWN are two different results. YUV formats without a chroma-site field get NONE,
  // even 4:4:4, while gray and RGB get UNKNOWN. An explicit field is taken over even for gray, and
  // names joined by a plus sign become a combination of flags.
  struct Case {
    const char *caps;
    NmbVideoChromaSite site;
  } cases[] = {
      {"video/x-raw, format=I420, width=4, height=2", NMB_VIDEO_CHROMA_SITE_NONE},
      {"video/x-raw, format=Y444_10LE, width=4, height=2", NMB_VIDEO_CHROMA_SITE_NONE},
      {"video/x-raw, format=GRAY8, width=4, height=2", NMB_VIDEO_CHROMA_SITE_UNKNOWN},
      {"video/x-raw, format=GRAY10_LE16, width=4, height=2", NMB_VIDEO_CHROMA_SITE_UNKNOWN},
      {"video/x-raw, format=RGB, width=4, height=2", NMB_VIDEO_CHROMA_SITE_UNKNOWN},
      {"video/x-raw, format=I420, width=4, height=2, chroma-site=mpeg2", NMB_VIDEO_CHROMA_SITE_MPEG2},
      {"video/x-raw, format=I420, width=4, height=2, chroma-site=dv", NMB_VIDEO_CHROMA_SITE_DV},
      {"video/x-raw, format=I420, width=4, height=2, chroma-site=jpeg", NMB_VIDEO_CHROMA_SITE_JPEG},
      {"video/x-raw, format=GRAY8, width=4, height=2, chroma-site=jpeg", NMB_VIDEO_CHROMA_SITE_JPEG},
      {"video/x-raw, format=I420, width=4, height=2, chroma-site=v-cosited+alt-line",
       (NmbVideoChromaSite)(NMB_VIDEO_CHROMA_SITE_V_COSITED | NMB_VIDEO_CHROMA_SITE_ALT_LINE)},
  };
  for (const auto &tc : cases) {
    NmbVideoInfo info;
    auto c = caps (tc.caps);
    ASSERT_TRUE (nmb_video_info_from_caps (&info, c.get ())) << tc.caps;
    EXPECT_EQ (info.chroma_site, tc.site) << tc.caps;
  }
  // An unrecognised name maps to UNKNOWN and is not reported in any other way.
  EXPECT_EQ (nmb_video_chroma_site_from_string ("bogus"), NMB_VIDEO_CHROMA_SITE_UNKNOWN);
  // The returned string belongs to the caller and is released with g_free.
  gchar *text = nmb_video_chroma_site_to_string (NMB_VIDEO_CHROMA_SITE_DV);
  EXPECT_STREQ (text, "dv");
  g_free (text);
}

TEST (VideoInfo, RefusesCapsThatDoNotDescribeOneRawPicture)
{
  // Apart from the audio and EMPTY entries, these are raw video caps with one thing wrong: a
  // missing or unknown format, a missing, zero or negative size, a range or list where a single
  // value is needed, a field of the wrong type, or a fraction with a zero part. EMPTY does parse,
  // but has no structure to read.
  const char *bad[] = {
      "video/x-raw, width=4, height=2",
      "video/x-raw, format=NOPE, width=4, height=2",
      "video/x-raw, format=I420, height=2",
      "video/x-raw, format=I420, width=0, height=2",
      "video/x-raw, format=I420, width=-4, height=2",
      "video/x-raw, format=I420, width=[ 1, 10 ], height=2",
      "video/x-raw, format={ I420, Y42B }, width=4, height=2",
      "video/x-raw, format=I420, width=4, height=2, framerate=(string)fast",
      "video/x-raw, format=I420, width=4, height=2, framerate=25/0",
      "video/x-raw, format=I420, width=4, height=2, pixel-aspect-ratio=0/1",
      "video/x-raw, format=I420, width=4, height=2, interlace-mode=sideways",
      "audio/x-raw, format=S16LE, rate=44100, channels=2",
      "EMPTY",
  };
  for (const char *text : bad) {
    NmbVideoInfo info;
    // Starts from a valid RGB description, so that the check after the refusal can tell an
    // untouched info from one that was cleared or half filled.
    nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_RGB, 2, 2);
    auto c = caps (text);
    EXPECT_FALSE (nmb_video_info_from_caps (&info, c.get ())) << text;
    EXPECT_EQ (NMB_VIDEO_INFO_FORMAT (&info), NMB_VIDEO_FORMAT_RGB) << "info changed by " << text;
  }
  NmbVideoInfo info;
  EXPECT_FALSE (nmb_video_info_from_caps (&info, nullptr));
  EXPECT_EQ (nmb_video_info_new_from_caps (nullptr), nullptr);
}

// Caps of a compressed format are accepted, but no layout can be worked out for them, so the size
// in bytes stays 0 even when width and height are known.
TEST (VideoInfo, CompressedCapsGiveEncodedFormatWithOptionalSize)
{
  NmbVideoInfo info;
  auto c = caps ("video/x-h266, stream-format=byte-stream, alignment=au, width=64, height=32, framerate=30/1");
  ASSERT_TRUE (nmb_video_info_from_caps (&info, c.get ()));
  EXPECT_EQ (NMB_VIDEO_INFO_FORMAT (&info), NMB_VIDEO_FORMAT_ENCODED);
  EXPECT_EQ (info.width, 64);
  EXPECT_EQ (info.fps_n, 30);
  EXPECT_EQ (info.size, 0u);
  // The same info is used again, so the width of 0 also shows that the 64 from the first caps does
  // not survive the second parse.
  auto bare = caps ("video/x-h266");
  ASSERT_TRUE (nmb_video_info_from_caps (&info, bare.get ()));
  EXPECT_EQ (info.width, 0);
  // An encoded description cannot be turned back into caps: the result is empty, not caps with
  // fields left out.
  nmb::CapsRef none (nmb_video_info_to_caps (&info));
  EXPECT_FALSE (none);
}

TEST (VideoInfo, CapsRoundTripKeepsEveryField)
{
  // The output is compared as text, so these strings must use the field order and the explicit
  // types that the library prints. They also fix what is left out: the first has no interlace-mode
  // because progressive is implied, and no chroma-site because it has the default, yet a pixel
  // aspect ratio of 1/1 is written.
  const char *texts[] = {
      "video/x-raw, format=(string)I420, width=(int)320, height=(int)240, pixel-aspect-ratio=(fraction)1/1, "
      "framerate=(fraction)25/1",
      "video/x-raw, format=(string)I420, width=(int)720, height=(int)576, interlace-mode=(string)interleaved, "
      "field-order=(string)top-field-first, pixel-aspect-ratio=(fraction)16/15, chroma-site=(string)mpeg2, "
      "framerate=(fraction)25/1",
      "video/x-raw, format=(string)GRAY10_LE16, width=(int)7, height=(int)5, interlace-mode=(string)alternate, "
      "pixel-aspect-ratio=(fraction)1/1, framerate=(fraction)30000/1001",
  };
  for (const char *text : texts) {
    auto c = caps (text);
    NmbVideoInfo info;
    ASSERT_TRUE (nmb_video_info_from_caps (&info, c.get ())) << text;
    nmb::CapsRef out (nmb_video_info_to_caps (&info));
    ASSERT_TRUE (out);
    gchar *printed = nmb_caps_to_string (out.get ());
    EXPECT_STREQ (printed, text);
    g_free (printed);
    // The second parse covers what the text cannot show, such as strides and offsets, by comparing
    // the two descriptions as a whole.
    NmbVideoInfo again;
    ASSERT_TRUE (nmb_video_info_from_caps (&again, out.get ()));
    EXPECT_TRUE (nmb_video_info_is_equal (&info, &again)) << text;
  }
}

TEST (VideoInfo, MultiviewFlagsTravelAsTheirFlagSetType)
{
  // The type must keep its identity: a second call returns the same GType, not a newly registered
  // one.
  GType t = nmb_video_multiview_flagset_get_type ();
  EXPECT_TRUE (g_type_is_a (t, NMB_TYPE_FLAG_SET));
  EXPECT_STREQ (g_type_name (t), "NmbVideoMultiviewFlagsSet");
  EXPECT_EQ (nmb_video_multiview_flagset_get_type (), t);

  NmbVideoInfo info;
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 8, 4));
  // Set by hand, since set_format takes just format and size.
  info.multiview_mode = NMB_VIDEO_MULTIVIEW_MODE_SIDE_BY_SIDE;
  info.multiview_flags =
      (NmbVideoMultiviewFlags)(NMB_VIDEO_MULTIVIEW_FLAGS_HALF_ASPECT | NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_VIEW_FIRST);
  nmb::CapsRef out (nmb_video_info_to_caps (&info));
  ASSERT_TRUE (out);
  // The value is borrowed from the caps, so out must outlive its use. Its type has to be the
  // specific flag set type and not a plain integer or the general flag set.
  const GValue *flags = nmb_structure_get_value (nmb_caps_get_structure (out.get (), 0), "multiview-flags");
  ASSERT_NE (flags, nullptr);
  EXPECT_EQ (G_VALUE_TYPE (flags), t);
  gchar *text = nmb_caps_to_string (out.get ());
  // Going through text proves that the flags can be printed and parsed again, which handing over
  // the caps object itself would not.
  nmb::CapsRef reread (nmb_caps_from_string (text));
  ASSERT_TRUE (reread) << text;
  NmbVideoInfo again;
  ASSERT_TRUE (nmb_video_info_from_caps (&again, reread.get ())) << text;
  EXPECT_EQ (again.multiview_mode, NMB_VIDEO_MULTIVIEW_MODE_SIDE_BY_SIDE);
  EXPECT_EQ (again.multiview_flags, info.multiview_flags) << text;
  // Freed last because the failure messages above still print it.
  g_free (text);
}

TEST (VideoInfo, EqualityComparesDescriptionAndLayout)
{
  NmbVideoInfo a, b;
  ASSERT_TRUE (nmb_video_info_set_format (&a, NMB_VIDEO_FORMAT_I420, 6, 4));
  b = a;
  EXPECT_TRUE (nmb_video_info_is_equal (&a, &b));
  // At a width of 6 the chroma row is 3 bytes and the default stride 4. A stride of 3 would still
  // hold the row, so this shows that a difference in memory layout alone makes two descriptions
  // unequal.
  b.stride[1] = 3;
  EXPECT_FALSE (nmb_video_info_is_equal (&a, &b));
  // Copying a again undoes the previous change, so each inequality has a single cause.
  b = a;
  b.fps_n = 30;
  EXPECT_FALSE (nmb_video_info_is_equal (&a, &b));
  b = a;
  b.chroma_site = NMB_VIDEO_CHROMA_SITE_MPEG2;
  EXPECT_FALSE (nmb_video_info_is_equal (&a, &b));
  NmbVideoInfo *copy = nmb_video_info_copy (&a);
  EXPECT_TRUE (nmb_video_info_is_equal (&a, copy));
  nmb_video_info_free (copy);
}

// Traces an I420 picture of 6x4 that grows to 8x8 by padding 2 pixels on the left, 2 rows above
// and 2 below. Chroma gets half of each padding.
TEST (VideoInfo, AlignAddsPaddingAndAlignsStrides)
{
  NmbVideoInfo info;
  ASSERT_TRUE (nmb_video_info_set_format (&info, NMB_VIDEO_FORMAT_I420, 6, 4));
  NmbVideoAlignment align;
  // The struct starts out uninitialised, so it is reset before single fields are filled in.
  nmb_video_alignment_reset (&align);
  align.padding_top = 2;
  align.padding_left = 2;
  align.padding_right = 0;
  align.padding_bottom = 2;
  // The alignment is a mask, one less than the wanted multiple: 15 asks for multiples of 16, so
  // rows of 8 and 4 bytes both become 16.
  for (guint p = 0; p < NMB_VIDEO_MAX_PLANES; p++)
    align.stride_align[p] = 15;
  ASSERT_TRUE (nmb_video_info_align (&info, &align));
  /* Padded picture 8x8: luma rows of 16 bytes, chroma 4x4 in rows of 16 bytes. */
  EXPECT_EQ (info.stride[0], 16);
  EXPECT_EQ (info.stride[1], 16);
  // Offsets point at the first visible pixel and not at the start of the plane. The planes
  // themselves start at 0, 16 * 8 = 128 and 128 + 16 * 4 = 192, and the last ends at 256.
  EXPECT_EQ (info.offset[0], 2u * 16 + 2);
  EXPECT_EQ (info.offset[1], 128u + 1 * 16 + 1);
  EXPECT_EQ (info.offset[2], 192u + 1 * 16 + 1);
  EXPECT_EQ (info.size, 256u);
  // Padding changes where the pixels lie, not the size of the visible picture.
  EXPECT_EQ (info.width, 6);
  EXPECT_EQ (info.height, 4);
}

} // namespace
