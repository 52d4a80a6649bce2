// Buffers compared with the frames a media descriptor expects.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/monitor/pad-monitor-expected.h>

#include <cstring>
#include <string>
#include <vector>

using namespace nmb::validate::pad;

namespace {

// Hand-built buffers go through compare_with_expected and expected_cursor_for_segment, and the
// returned messages or list position are checked. An expected frame carries the MD5 text of its
// bytes as payload, while a received one carries the bytes themselves, so one short string can
// describe both sides. Expected frames are appended to a list owned by the fixture and released in
// TearDown; a received buffer belongs to the test that made it.
constexpr NmbClockTime S = NMB_SECOND;

class PadMonitorExpected : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
  void TearDown () override
  {
    // The list owns one reference for each buffer given to add(), so a test must not unref those
    // itself.
    g_list_free_full (buffers, [] (gpointer b) { nmb_buffer_unref (static_cast<NmbBuffer *> (b)); });
  }

  static NmbBuffer *buffer (NmbClockTime pts, NmbClockTime dts, NmbClockTime duration, bool delta,
                            const std::string &bytes)
  {
    // The buffer takes over the memory and frees it later, so it needs a heap copy; the string's
    // own storage could not be handed over.
    NmbBuffer *b = nmb_buffer_new_wrapped (g_memdup2 (bytes.data (), bytes.size ()), bytes.size ());
    NMB_BUFFER_PTS (b) = pts;
    NMB_BUFFER_DTS (b) = dts;
    NMB_BUFFER_DURATION (b) = duration;
    if (delta)
      NMB_BUFFER_FLAG_SET (b, NMB_BUFFER_FLAG_DELTA_UNIT);
    return b;
  }
  // An expected frame: its content is the checksum of the frame's bytes.
  static NmbBuffer *expected (NmbClockTime pts, NmbClockTime dts, NmbClockTime duration, bool delta,
                              const std::string &bytes)
  {
    gchar *sum = g_compute_checksum_for_string (G_CHECKSUM_MD5, bytes.data (), bytes.size ());
    // Converting the sum to std::string drops its terminator, so the payload is exactly the 32 hex
    // digits.
    NmbBuffer *b = buffer (pts, dts, duration, delta, sum);
    g_free (sum);
    return b;
  }
  GList *add (NmbBuffer *b)
  {
    buffers = g_list_append (buffers, b);
    // The node just appended is the last one. Tests need the node rather than the buffer because
    // cursors are compared as list positions.
    return g_list_last (buffers);
  }
  GList *buffers = nullptr;
};

TEST_F (PadMonitorExpected, IdenticalFrameHasNoDifference)
{
  NmbBuffer *want = static_cast<NmbBuffer *> (add (expected (1 * S, 1 * S, S / 25, false, "frame"))->data);
  NmbBuffer *got = buffer (1 * S, 1 * S, S / 25, false, "frame");
  EXPECT_TRUE (compare_with_expected (got, want).empty ());
  nmb_buffer_unref (got);
}

TEST_F (PadMonitorExpected, EachDifferenceIsOneMessage)
{
  NmbBuffer *want = static_cast<NmbBuffer *> (add (expected (1 * S, 1 * S, S / 25, false, "frame"))->data);
  struct Case {
    NmbClockTime pts, dts, duration;
    bool delta;
    const char *bytes;
    // One substring for each expected message, in order; an empty list means no message. Every row
    // changes one value of the wanted frame, which is 1 s, 1 s, 40 ms (S / 25), key unit, "frame".
    std::vector<std::string> parts;
  } cases[] = {
      {2 * S, 1 * S, S / 25, false, "frame", {" PTS 0:00:02.000000000 different than expected: 0:00:01.000000000"}},
      {NMB_CLOCK_TIME_NONE, 1 * S, S / 25, false, "frame", {}}, // an unknown PTS is not compared
      {1 * S,
       NMB_CLOCK_TIME_NONE,
       S / 25,
       false,
       "frame",
       {" DTS 99:99:99.999999999 different than expected: 0:00:01.000000000"}},
      {1 * S,
       1 * S,
       S / 50,
       false,
       "frame",
       {" DURATION 0:00:00.020000000 different than expected: 0:00:00.040000000"}},
      {1 * S, 1 * S, S / 25, true, "frame", {"  Delta unit is set to True but expected False"}},
      {1 * S, 1 * S, S / 25, false, "other", {" checksum "}},
  };
  for (const auto &c : cases) {
    NmbBuffer *got = buffer (c.pts, c.dts, c.duration, c.delta, c.bytes);
    auto messages = compare_with_expected (got, want);
    // Fatal on a mismatch, because the loop below uses the message index to read c.parts.
    ASSERT_EQ (messages.size (), c.parts.size ()) << c.bytes;
    for (size_t i = 0; i < messages.size (); i++) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ (messages[i].rfind ("buffer ", 0), 0u) << messages[i];
      EXPECT_NE (messages[i].find (c.parts[i]), std::string::npos) << messages[i];
    }
    nmb_buffer_unref (got);
  }
}

TEST_F (PadMonitorExpected, ChecksumMessageNamesBothSums)
{
  // The two contents have the same length and differ in their last byte, so the checksum is the
  // one thing left to report.
  NmbBuffer *want = static_cast<NmbBuffer *> (add (expected (0, 0, 1, false, "abc"))->data);
  NmbBuffer *got = buffer (0, 0, 1, false, "abd");
  auto messages = compare_with_expected (got, want);
  ASSERT_EQ (messages.size (), 1u);
  gchar *got_sum = g_compute_checksum_for_string (G_CHECKSUM_MD5, "abd", 3);
  gchar *want_sum = g_compute_checksum_for_string (G_CHECKSUM_MD5, "abc", 3);
  EXPECT_NE (messages[0].find (std::string ("checksum ") + got_sum + " different from expected: " + want_sum),
             std::string::npos)
      << messages[0];
  g_free (got_sum);
  g_free (want_sum);
  nmb_buffer_unref (got);
}

TEST_F (PadMonitorExpected, CursorAfterSegmentGoesToTheKeyUnitBeforeTheStart)
{
  // key 0s, delta 1s, delta 2s, key 3s, delta 4s
  GList *k0 = add (expected (0, 0, S, false, "0"));
  add (expected (1 * S, 1 * S, S, true, "1"));
  add (expected (2 * S, 2 * S, S, true, "2"));
  GList *k3 = add (expected (3 * S, 3 * S, S, false, "3"));
  add (expected (4 * S, 4 * S, S, true, "4"));
  struct Case {
    guint64 start;
    // The wanted node is the last key unit at or before the start: 2 s falls on a delta unit that
    // depends on key 0 s, and 4.5 s follows delta 4 s, which depends on key 3 s.
    GList *cursor;
  } cases[] = {
      {0, k0}, {2 * S, k0}, {3 * S, k3}, {4 * S + S / 2, k3}, {100 * S, k3},
  };
  for (const auto &c : cases)
    EXPECT_EQ (expected_cursor_for_segment (buffers, c.start), c.cursor) << c.start;
}

TEST_F (PadMonitorExpected, CursorFallsBackToFirstBufferOrSkipsUntimedOnes)
{
  GList *first = add (expected (NMB_CLOCK_TIME_NONE, NMB_CLOCK_TIME_NONE, S, false, "x"));
  add (expected (5 * S, NMB_CLOCK_TIME_NONE, S, true, "y")); // PTS used when there is no DTS
  add (expected (6 * S, NMB_CLOCK_TIME_NONE, S, false, "z"));
  // Start before every timed buffer: nothing at or before it, first buffer.
  EXPECT_EQ (expected_cursor_for_segment (buffers, 1 * S), first);
  // Only a delta unit at or before the start and no key unit before it: first buffer.
  EXPECT_EQ (expected_cursor_for_segment (buffers, 5 * S), first);
}

TEST_F (PadMonitorExpected, CursorTakesAKeyUnitOutOfOrderAfterAWantedOne)
{
  // Presentation order differs from storage order: the key unit stored first shows after the start.
  add (expected (NMB_CLOCK_TIME_NONE, NMB_CLOCK_TIME_NONE, S, false, "u"));
  // At a start of 6 s the delta unit at 5 s is the one wanted, and the key unit stored ahead of it
  // is taken although its own time, 8 s, lies after the start.
  GList *key = add (expected (8 * S, NMB_CLOCK_TIME_NONE, S, false, "k"));
  add (expected (5 * S, NMB_CLOCK_TIME_NONE, S, true, "d"));
  EXPECT_EQ (expected_cursor_for_segment (buffers, 6 * S), key);
}

} // namespace
