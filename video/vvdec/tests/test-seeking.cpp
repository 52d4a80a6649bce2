// Flushing seeks and drains in mid-stream: decoding starts again from the next random access
// point with nothing stale, and pictures downstream still holds stay intact meanwhile.
#include <gtest/gtest.h>

#include "accessunits.h"
#include "decoderharness.h"
#include "reference.h"

namespace vvdectest {
namespace {

/* The first random access point after unit 0. */
size_t second_random_access_point (const std::vector<AccessUnit> &units)
{
  for (size_t i = 1; i < units.size (); i++)
    if (units[i].random_access)
      return i;
  return units.size ();
}

TEST (FlushingSeek, DecodesAgainFromTheNextRandomAccessPointWithNothingStale)
{
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path ("i420-8bit-reorder.266")));
  const size_t rap = second_random_access_point (units);
  ASSERT_LT (rap + 2, units.size ());

  LogCapture log;
  DecoderHarness d (true);
  /* Without parsing ahead pictures come out while units still go in. */
  g_object_set (d.element (), "n-parser-threads", 0, nullptr);
  ASSERT_TRUE (d.start ());
  /* Past the random access point, so that the decoder holds pictures of both sides of it. */
  ASSERT_EQ (d.push_all (units, 0, rap + 2), NMB_FLOW_OK);
  const size_t before_flush = d.take_pictures ().size ();
  ASSERT_GT (before_flush, 0u);
  ASSERT_LT (before_flush, rap + 2) << "the decoder holds pictures when the flush comes";

  d.flush ();
  EXPECT_TRUE (log.has ("Flushing"));
  EXPECT_TRUE (d.take_pictures ().empty ()) << "a flush drops what the decoder holds";

  for (size_t i = rap; i < units.size (); i++)
    ASSERT_EQ (d.push (units[i], (100 + i) * kFrameDuration), NMB_FLOW_OK);
  ASSERT_TRUE (d.eos ());
  std::vector<Picture> after = d.take_pictures ();
  ASSERT_FALSE (after.empty ());
  for (const Picture &p : after)
    EXPECT_GE (NMB_BUFFER_PTS (p.buffer.get ()), (100 + rap) * kFrameDuration) << "a picture from before the seek";
  EXPECT_TRUE (concatenated (after) == vvdecapp_output (join (units, rap)));
}

// New caps in mid-stream start a new decoder; what the old one held comes out first, and the
// next picture negotiates again.
TEST (NewCaps, OldDecoderEmptiesBeforeTheNewOneTakesOver)
{
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path ("i420-8bit-reorder.266")));
  const size_t rap = second_random_access_point (units);
  ASSERT_LT (rap, units.size ());

  LogCapture log;
  DecoderHarness d (true);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units, 0, rap), NMB_FLOW_OK);
  ASSERT_TRUE (nmb_harness_set_src_caps_str (d.harness (), "video/x-h266, stream-format=(string)byte-stream, "
                                                           "alignment=(string)au, width=(int)176, height=(int)144, "
                                                           "framerate=(fraction)50/1"));
  const size_t before = d.take_pictures ().size ();
  EXPECT_EQ (before, rap) << "every picture of the old decoder is out before the new one starts";
  EXPECT_EQ (log.count ("Creating decoder with "), 2u);

  ASSERT_EQ (d.push_all (units, rap), NMB_FLOW_OK);
  ASSERT_TRUE (d.eos ());
  std::vector<Picture> after = d.take_pictures ();
  EXPECT_EQ (log.count ("Negotiating format "), 2u);
  ASSERT_FALSE (after.empty ());
  EXPECT_EQ (after[0].info.fps_n, 50);
  EXPECT_TRUE (concatenated (after) == vvdecapp_output (join (units, rap)));
}

// A flush leaves libvvdec ready to reset itself on its next decode call; the end of the stream
// coming straight after the flush must not be such a call, or the pictures downstream still holds
// would be taken back under it.
TEST (FlushingSeek, EndOfStreamRightAfterItLeavesHeldPicturesIntact)
{
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path ("i420-8bit-reorder.266")));
  DecoderHarness d (true);
  g_object_set (d.element (), "n-parser-threads", 0, nullptr);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units, 0, units.size () / 2), NMB_FLOW_OK);
  std::vector<Picture> held = d.take_pictures ();
  ASSERT_FALSE (held.empty ());
  d.flush ();
  ASSERT_TRUE (d.eos ());
  EXPECT_TRUE (d.take_pictures ().empty ()) << "the flush left nothing to drain";
  for (size_t k = 0; k < held.size (); k++)
    EXPECT_TRUE (visible_bytes (held[k].buffer.get (), held[k].info) == held[k].when_output) << "picture " << k;
}

struct HoldCase {
  const char *file;
  bool by_flush; /* a flushing seek; otherwise a discontinuity drains */
};

class HeldPictures : public ::testing::TestWithParam<HoldCase> {};

// libvvdec takes its pictures back when it decodes again after a flush call; pictures that
// downstream still holds must not change or go away when that happens.
TEST_P (HeldPictures, StayIntactWhenDecodingGoesOnAfterAFlushOrDrain)
{
  const HoldCase &c = GetParam ();
  const std::vector<AccessUnit> units = split_access_units (read_file (stream_path (c.file)));
  const size_t rap = second_random_access_point (units);
  ASSERT_LT (rap + 4, units.size ());

  DecoderHarness d (true);
  g_object_set (d.element (), "n-parser-threads", 0, nullptr);
  ASSERT_TRUE (d.start ());
  std::vector<Picture> held;
  if (c.by_flush) {
    ASSERT_EQ (d.push_all (units, 0, rap + 4), NMB_FLOW_OK);
    held = d.take_pictures ();
    d.flush ();
  } else {
    ASSERT_EQ (d.push_all (units, 0, rap), NMB_FLOW_OK);
  }
  for (size_t i = rap; i < units.size (); i++) {
    ASSERT_EQ (d.push (units[i], i * kFrameDuration, NMB_CLOCK_TIME_NONE, kFrameDuration, !c.by_flush && i == rap),
               NMB_FLOW_OK);
    /* A discontinuity drains the decoder before its unit goes in. */
    if (!c.by_flush && i == rap)
      held = d.take_pictures ();
  }
  ASSERT_FALSE (held.empty ()) << "no picture was out before decoding went on";
  ASSERT_TRUE (d.eos ());

  /* Every picture has been held since it came out. */
  for (Picture &p : d.take_pictures ())
    held.push_back (std::move (p));
  for (size_t k = 0; k < held.size (); k++)
    EXPECT_TRUE (visible_bytes (held[k].buffer.get (), held[k].info) == held[k].when_output) << "picture " << k;
}

INSTANTIATE_TEST_SUITE_P (Decoders, HeldPictures,
                          ::testing::Values (HoldCase{"i420-8bit-reorder.266", true},
                                             HoldCase{"i420-8bit-reorder.266", false}, HoldCase{"i420-10bit.266", true},
                                             HoldCase{"i420-10bit.266", false}),
                          [] (const auto &info) {
                            return std::string (info.param.file[5] == '8' ? "8bit" : "10bit") +
                                   (info.param.by_flush ? "_flush" : "_drain");
                          });

} // namespace
} // namespace vvdectest
