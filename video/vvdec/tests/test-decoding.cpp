// Every test stream through "vvdec", both output paths: the pictures must be vvdecapp's, byte for
// byte and in order, with the input's timestamps, one negotiation per output format, and every
// pending picture out at the end of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nmb/video/video-meta.h>

#include "accessunits.h"
#include "decoderharness.h"
#include "reference.h"

namespace vvdectest {
namespace {

struct StreamCase {
  const char *file;
  const char *format;  /* of the first pictures */
  int width, height;   /* of the first pictures */
  size_t negotiations; /* output formats the stream goes through */
  bool clean;          /* decodes without a warning */
  bool default_layout; /* libvvdec lays the planes out as the caps' default layout */
};

/* Where libvvdec meets broken data, which of its calls reports it depends on how far its worker
 * threads got; decoding in one thread (element and vvdecapp alike) makes that, and so the
 * pictures that survive, repeatable. */
int threads_for (const StreamCase &s)
{
  return s.clean ? -1 : 0;
}

const StreamCase kStreams[] = {
    {"i420-8bit-reorder.266", "I420", 176, 144, 1, true, true}, // B-pictures out of decode order
    {"i420-10bit.266", "I420_10LE", 176, 144, 1, true, false},  // 16-bit samples with margins
    {"gray-8bit.266", "GRAY8", 128, 96, 1, true, true},         // one plane
    {"gray-10bit.266", "GRAY10_LE16", 128, 96, 1, true, false}, // one plane, 16-bit samples
    {"odd-322x242.266", "I420", 322, 242, 1, true, false},      // rows not a multiple of 4
    {"size-change.266", "I420", 176, 144, 2, true, true},       // 176x144 then 128x96
    {"cut-short.266", "I420", 176, 144, 1, false, true},        // ends inside a unit
    {"damaged.266", "I420", 176, 144, 1, false, true},          // bytes overwritten
};

struct Param {
  StreamCase stream;
  bool video_meta;
};

std::string name_of (const ::testing::TestParamInfo<Param> &info)
{
  std::string n = info.param.stream.file;
  n = n.substr (0, n.find ('.'));
  std::replace (n.begin (), n.end (), '-', '_');
  return n + (info.param.video_meta ? "_zero_copy" : "_copy");
}

/* Index of the first picture whose bytes differ, for a readable failure. */
std::string first_difference (const Bytes &ours, const Bytes &reference, size_t picture_size)
{
  size_t n = std::min (ours.size (), reference.size ());
  for (size_t i = 0; i < n; i++)
    if (ours[i] != reference[i])
      return "first difference in picture " + std::to_string (i / picture_size) + " (byte " + std::to_string (i) + ")";
  return "sizes " + std::to_string (ours.size ()) + " and " + std::to_string (reference.size ());
}

class Streams : public ::testing::TestWithParam<Param> {};

TEST_P (Streams, PicturesAreVvdecappsWithTheInputTimestamps)
{
  const StreamCase &s = GetParam ().stream;
  const bool video_meta = GetParam ().video_meta;
  const std::string path = stream_path (s.file);
  const std::vector<AccessUnit> units = split_access_units (read_file (path));

  /* Unit i is shown at the place libvvdec gives its picture; -1 for units without one. */
  std::map<uint64_t, size_t> place;
  if (s.clean) {
    std::vector<uint64_t> order = output_order (units);
    for (size_t k = 0; k < order.size (); k++)
      place[order[k]] = k;
  }

  LogCapture log;
  DecoderHarness d (video_meta);
  g_object_set (d.element (), "n-threads", threads_for (s), nullptr);
  ASSERT_TRUE (d.start (s.width, s.height));
  for (size_t i = 0; i < units.size (); i++) {
    NmbClockTime pts = s.clean ? place.at (i) * kFrameDuration : i * kFrameDuration;
    NmbFlowReturn ret = d.push (units[i], pts, i * kFrameDuration);
    ASSERT_EQ (ret, NMB_FLOW_OK) << "unit " << i;
  }
  ASSERT_TRUE (d.eos ());
  std::vector<Picture> pictures = d.take_pictures ();
  ASSERT_FALSE (pictures.empty ());

  const Bytes reference = vvdecapp_output (path, threads_for (s));
  const Bytes ours = concatenated (pictures);
  const size_t picture_size = visible_bytes (pictures[0].buffer.get (), pictures[0].info).size ();
  EXPECT_TRUE (ours == reference) << first_difference (ours, reference, picture_size);

  const NmbVideoInfo &first = pictures[0].info;
  EXPECT_STREQ (nmb_video_format_to_string (NMB_VIDEO_INFO_FORMAT (&first)), s.format);
  EXPECT_EQ (first.width, s.width);
  EXPECT_EQ (first.height, s.height);
  EXPECT_EQ (d.caps_events (), s.negotiations);
  EXPECT_EQ (log.count ("Negotiating format "), s.negotiations);
  /* Pictures are copied only when downstream cannot read libvvdec's own layout. */
  EXPECT_EQ (log.count ("Copying decoded video frame to output"),
             video_meta || s.default_layout ? 0 : pictures.size ());

  for (size_t k = 0; k < pictures.size (); k++) {
    NmbBuffer *b = pictures[k].buffer.get ();
    if (s.clean) {
      EXPECT_EQ (NMB_BUFFER_PTS (b), k * kFrameDuration) << "picture " << k;
    }
    EXPECT_EQ (NMB_BUFFER_DURATION (b), kFrameDuration) << "picture " << k;
    /* With video meta downstream every plane is libvvdec's own memory, described by the meta. */
    EXPECT_EQ (nmb_buffer_get_video_meta (b) != nullptr, video_meta) << "picture " << k;
    if (video_meta) {
      EXPECT_EQ (nmb_buffer_n_memory (b), NMB_VIDEO_INFO_N_PLANES (&pictures[k].info));
    }
  }
  EXPECT_TRUE (d.messages (NMB_MESSAGE_ERROR).empty ());
  for (const BusMessage &w : d.messages (NMB_MESSAGE_WARNING)) {
    EXPECT_FALSE (s.clean) << w.debug;
    EXPECT_EQ (w.domain, NMB_STREAM_ERROR);
    EXPECT_EQ (w.code, NMB_STREAM_ERROR_DECODE);
  }
}

std::vector<Param> all_params ()
{
  std::vector<Param> params;
  for (const StreamCase &s : kStreams)
    for (bool meta : {true, false})
      params.push_back ({s, meta});
  return params;
}

INSTANTIATE_TEST_SUITE_P (Vvdecapp, Streams, ::testing::ValuesIn (all_params ()), name_of);

TEST (StreamSizeChange, SecondFormatIsNegotiatedBeforeItsFirstPicture)
{
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path ("size-change.266")));
  DecoderHarness d (false);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units), NMB_FLOW_OK);
  ASSERT_TRUE (d.eos ());
  std::vector<Picture> pictures = d.take_pictures ();
  ASSERT_EQ (pictures.size (), 16u);
  for (size_t k = 0; k < pictures.size (); k++) {
    EXPECT_EQ (pictures[k].info.width, k < 8 ? 176 : 128) << "picture " << k;
    EXPECT_EQ (pictures[k].info.height, k < 8 ? 144 : 96) << "picture " << k;
    EXPECT_EQ (nmb_buffer_get_size (pictures[k].buffer.get ()), pictures[k].info.size) << "picture " << k;
  }
}

TEST (StreamEnd, PendingPicturesComeOutOnlyWithTheDrainAtEos)
{
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path ("i420-8bit-reorder.266")));
  LogCapture log;
  DecoderHarness d (true);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units), NMB_FLOW_OK);
  const size_t before = d.take_pictures ().size ();
  EXPECT_LT (before, units.size ()) << "reordering keeps pictures in the decoder";
  ASSERT_TRUE (d.eos ());
  EXPECT_EQ (before + d.take_pictures ().size (), units.size ());
  EXPECT_TRUE (log.has ("Finishing"));
}

TEST (StreamDamage, UndecodableUnitsAreDecodeWarningsAndNeverAnError)
{
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path ("damaged.266")));
  for (int threads : {0, -1}) {
    SCOPED_TRACE (threads);
    DecoderHarness d (true);
    g_object_set (d.element (), "n-threads", threads, nullptr);
    ASSERT_TRUE (d.start ());
    ASSERT_EQ (d.push_all (units), NMB_FLOW_OK);
    ASSERT_TRUE (d.eos ());
    std::vector<BusMessage> warnings = d.messages (NMB_MESSAGE_WARNING);
    /* With worker threads libvvdec may report the damage from a call that has no unit. */
    if (threads == 0) {
      ASSERT_FALSE (warnings.empty ());
    }
    for (const BusMessage &w : warnings) {
      EXPECT_EQ (w.domain, NMB_STREAM_ERROR);
      EXPECT_EQ (w.code, NMB_STREAM_ERROR_DECODE);
      EXPECT_NE (w.debug.find ("because it's undecodable"), std::string::npos) << w.debug;
    }
    EXPECT_TRUE (d.messages (NMB_MESSAGE_ERROR).empty ());
    EXPECT_LE (d.take_pictures ().size (), units.size ());
  }
}

} // namespace
} // namespace vvdectest
