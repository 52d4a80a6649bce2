// Pictures libvvdec describes in ways the test streams cannot: other bit depths and colour
// formats, field and interlaced frame formats. The wrapper around the real library changes the
// description of real decoded pictures.
#include <gtest/gtest.h>

#include <cstring>

#include "accessunits.h"
#include "decoderharness.h"
#include "faultylibrary.h"
#include "reference.h"

namespace vvdectest {
namespace {

// The expectations below depend on this stream being 8-bit 4:2:0 with 176x144 pictures: those
// values appear in the log lines and in the caps heights.
const char kStream[] = "i420-8bit-reorder.266";

/* libvvdec's enums cannot hold every code, so codes are written as plain numbers. */
template <typename Enum>
void set_code (Enum &field, int code)
{
  // The copy writes exactly the bytes of an int, so an enum of another size would be filled partly
  // or overrun. Copying avoids converting a number that the enum cannot represent.
  static_assert (sizeof (Enum) == sizeof (int));
  memcpy (&field, &code, sizeof code);
}

Faults describe_pictures (std::function<void (vvdecFrame &)> change)
{
  Faults f;
  // The change is applied to every picture and is captured by copy, since the closure is used long
  // after this function has returned. The second argument is left as it is.
  f.after_picture = [change] (vvdecFrame &picture, int &) { change (picture); };
  return f;
}

struct RefusedCase {
  const char *name;
  std::function<void (vvdecFrame &)> change;
  const char *log;
};

class RefusedPictures : public ::testing::TestWithParam<RefusedCase> {};

TEST_P (RefusedPictures, AreNotNegotiatedWithTheirDescription)
{
  const RefusedCase &c = GetParam ();
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path (kStream)));
  FaultyLibrary library (describe_pictures (c.change));
  LogCapture log;
  DecoderHarness d (true);
  /* Pictures come out while units go in. */
  g_object_set (d.element (), "n-parser-threads", 0, nullptr);
  ASSERT_TRUE (d.start ());
  // The refusal comes back as the flow of a push, which is why pictures must appear before the end
  // of the stream.
  EXPECT_EQ (d.push_all (units), NMB_FLOW_NOT_NEGOTIATED);
  EXPECT_TRUE (log.has (c.log));
  EXPECT_TRUE (d.take_pictures ().empty ());
  // No caps event may go out: the description is turned down before an output format is
  // negotiated, so downstream learns nothing of it.
  EXPECT_EQ (d.caps_events (), 0u);
}

// Each case alters one field and leaves the others as decoded. That is why the log line for twelve
// bits still names Yuv420Planar, and the ones for bad colour codes still end in the stream's depth
// of 8.
INSTANTIATE_TEST_SUITE_P (
    Descriptions, RefusedPictures,
    ::testing::Values (
        RefusedCase{"twelve_bits", [] (vvdecFrame &p) { p.bitDepth = 12; }, "Unsupported VVdeC format Yuv420Planar/12"},
        RefusedCase{"invalid_colour_format", [] (vvdecFrame &p) { set_code (p.colorFormat, -1); },
                    "Unsupported VVdeC format Invalid/8"},
        RefusedCase{"unknown_colour_format", [] (vvdecFrame &p) { set_code (p.colorFormat, 5); },
                    "Unsupported VVdeC format Unknown(5)/8"},
        RefusedCase{"frame_doubling", [] (vvdecFrame &p) { p.frameFormat = VVDEC_FF_FRAME_DOUB; },
                    "Unsupported VVdeC frame format FrameDouble"},
        RefusedCase{"field_paired_with_next", [] (vvdecFrame &p) { p.frameFormat = VVDEC_FF_BOT_PW_NEXT; },
                    "Unsupported VVdeC frame format BottomPairedWithNext"},
        RefusedCase{"invalid_frame_format", [] (vvdecFrame &p) { p.frameFormat = VVDEC_FF_INVALID; },
                    "Unsupported VVdeC frame format Invalid"}),
    [] (const auto &info) { return std::string (info.param.name); });

struct InterlaceCase {
  const char *name;
  vvdecFrameFormat frame_format;
  NmbVideoInterlaceMode mode;
  int height; /* of the caps */
  unsigned buffer_flags;
  unsigned meta_flags;
};

// The heights follow from the stream's 144 rows: a picture described as a single field is
// announced with 2 * 144 = 288, one holding both fields with 144.
const InterlaceCase kInterlaced[] = {
    {"top_field", VVDEC_FF_TOP_FIELD, NMB_VIDEO_INTERLACE_MODE_ALTERNATE, 288, 0xb00000, 11},
    {"bottom_field", VVDEC_FF_BOT_FIELD, NMB_VIDEO_INTERLACE_MODE_ALTERNATE, 288, 0x900000, 9},
    {"top_bottom", VVDEC_FF_TOP_BOT, NMB_VIDEO_INTERLACE_MODE_INTERLEAVED, 144, 0x300000, 3},
    {"bottom_top", VVDEC_FF_BOT_TOP, NMB_VIDEO_INTERLACE_MODE_INTERLEAVED, 144, 0x100000, 1},
};

struct InterlaceParam {
  InterlaceCase c;
  bool video_meta;
};

class Interlaced : public ::testing::TestWithParam<InterlaceParam> {};

// Fields go out one per buffer in alternate mode at twice their height, both-field frames as
// interleaved pictures; either way the pixels are the picture's.
TEST_P (Interlaced, PicturesCarryTheModeFlagsAndTheirPixels)
{
  const InterlaceCase &c = GetParam ().c;
  const bool video_meta = GetParam ().video_meta;
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path (kStream)));
  const vvdecFrameFormat format = c.frame_format;
  FaultyLibrary library (describe_pictures ([format] (vvdecFrame &p) { p.frameFormat = format; }));
  DecoderHarness d (video_meta);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units), NMB_FLOW_OK);
  ASSERT_TRUE (d.eos ());
  std::vector<Picture> pictures = d.take_pictures ();
  ASSERT_EQ (pictures.size (), units.size ());
  EXPECT_EQ (d.caps_events (), 1u);
  for (const Picture &p : pictures) {
    EXPECT_EQ (p.info.interlace_mode, c.mode);
    EXPECT_EQ (p.info.height, c.height);
    // The mask keeps bits 20 to 23, where the interlacing flags lie. Other buffer flags may differ
    // from picture to picture and must not affect the comparison.
    EXPECT_EQ (nmb_buffer_get_flags (p.buffer.get ()) & 0xf00000u, c.buffer_flags);
    NmbVideoMeta *meta = nmb_buffer_get_video_meta (p.buffer.get ());
    // The meta is expected exactly when downstream supports it. Without it the buffer flags alone
    // are checked.
    ASSERT_EQ (meta != nullptr, video_meta);
    if (meta) {
      EXPECT_EQ ((unsigned)meta->flags, c.meta_flags);
    }
  }
  // The wrapper alters descriptions in this process alone, so vvdecapp still shows the plain
  // pictures. Fields have to match them too: the caps say 288 rows, but the buffer holds the 144
  // that were decoded.
  EXPECT_TRUE (concatenated (pictures) == vvdecapp_output (stream_path (kStream)));
}

std::vector<InterlaceParam> interlace_params ()
{
  std::vector<InterlaceParam> params;
  for (const InterlaceCase &c : kInterlaced)
    for (bool meta : {true, false})
      params.push_back ({c, meta});
  return params;
}

// Both output paths run for each frame format, so the suffix keeps the names apart, as in
// top_field_zero_copy and top_field_copy.
INSTANTIATE_TEST_SUITE_P (FrameFormats, Interlaced, ::testing::ValuesIn (interlace_params ()), [] (const auto &info) {
  return std::string (info.param.c.name) + (info.param.video_meta ? "_zero_copy" : "_copy");
});

} // namespace
} // namespace vvdectest
