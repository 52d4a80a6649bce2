/*
 * Tests the adapter's byte queue by pushing buffers whose bytes encode their stream position, so
 * whatever comes out can be checked against where it should have come from. The take tests run
 * each case through three ways of getting a buffer, and the scan tests search one fixed 100-byte
 * stream cut up in different ways. The remaining tests follow timestamps, offsets and flags while
 * bytes are flushed or taken, and what happens to requests for more than is held.
 */
#include <gtest/gtest.h>

#include <nmb/base/adapter.h>
#include <nmb/init.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* Buffers whose bytes are their position in the whole stream (mod 256), so any range taken can
 * be checked against its expected position. */
NmbBuffer *counting_buffer (gsize start, gsize size, NmbClockTime pts = NMB_CLOCK_TIME_NONE)
{
  std::vector<guint8> bytes (size);
  for (gsize i = 0; i < size; i++)
    bytes[i] = (guint8)(start + i);
  NmbBuffer *b = nmb_buffer_new_memdup (bytes.data (), size);
  NMB_BUFFER_PTS (b) = pts;
  // The offset is the stream position in bytes; checks such as offset 200 for a third buffer of
  // 100 bytes rest on it.
  NMB_BUFFER_OFFSET (b) = start;
  return b;
}

// The cast wraps the expected value the same way counting_buffer wraps the stored one, so position
// 256 expects 0 again.
bool bytes_count_from (const guint8 *data, gsize start, gsize size)
{
  for (gsize i = 0; i < size; i++)
    if (data[i] != (guint8)(start + i))
      return false;
  return true;
}

bool buffer_counts_from (NmbBuffer *b, gsize start)
{
  NmbMapInfo info;
  if (!nmb_buffer_map (b, &info, NMB_MAP_READ))
    return false;
  // The comparison is done before the unmap, because info.data may only be read while the buffer
  // is mapped.
  bool ok = bytes_count_from (info.data, start, info.size);
  nmb_buffer_unmap (b, &info);
  return ok;
}

// Follows the parent links from the buffer's first memory to the one without a parent, so two
// shares cut from the same block give the same pointer. The buffer must hold at least one memory.
NmbMemory *root_memory (NmbBuffer *b)
{
  NmbMemory *m = nmb_buffer_peek_memory (b, 0);
  while (m->parent)
    m = m->parent;
  return m;
}

// Owns one adapter for the length of a test. The pushed count is a running total that flushing and
// taking do not lower, so tests work out what should be left as pushed minus what they removed.
struct Adapter {
  Adapter () : a (nmb_adapter_new ()) {}
  ~Adapter () { g_object_unref (a); }
  /* Pushes buffers of the given sizes, one after the other in the stream. */
  void push_sizes (const std::vector<gsize> &sizes)
  {
    for (gsize s : sizes) {
      // Starting each buffer at the running total makes the bytes continue across buffer
      // boundaries: sizes 3 and 5 give positions 0 to 2 and then 3 to 7.
      nmb_adapter_push (a, counting_buffer (pushed, s));
      pushed += s;
    }
  }
  NmbAdapter *a;
  gsize pushed = 0;
};

// The parameterized fixtures derive from this one and inherit the set-up, so the library is
// initialized before the first test of each suite rather than before each test.
class AdapterTest : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
};

struct TakeCase {
  const char *name;
  std::vector<gsize> sizes; /* pushed buffers */
  gsize flush;              /* dropped first */
  gsize take;
  bool shares;         /* the result's memory is the first buffer's */
  // Counts the pieces left unmerged: with four buffers of 10, a flush of 5 and a take of 30, the
  // pieces are 5, 10, 10 and 5 bytes, so 4 memories.
  guint fast_memories; /* memories in the result of the _fast forms */
};

class AdapterTakeTest : public AdapterTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P (AdapterTakeTest, TakesTheRightBytesAndSharesWhenOneBufferHoldsThem)
{
  const TakeCase &c = GetParam ();
  enum class Way { take, take_fast, get_fast };
  // Each way starts from a fresh adapter, since taking and flushing change what the next way would
  // see.
  for (Way way : {Way::take, Way::take_fast, Way::get_fast}) {
    SCOPED_TRACE (way == Way::take ? "take_buffer" : way == Way::take_fast ? "take_buffer_fast" : "get_buffer_fast");
    Adapter ad;
    ad.push_sizes (c.sizes);
    nmb_adapter_flush (ad.a, c.flush);
    /* The buffer the range starts in (a share of it when the flush cut into it). */
    NmbBuffer *head = nmb_adapter_get_buffer (ad.a, nmb_adapter_available_fast (ad.a));
    ASSERT_NE (head, nullptr);
    ASSERT_EQ (nmb_adapter_available (ad.a), ad.pushed - c.flush);
    NmbBuffer *out = way == Way::take        ? nmb_adapter_take_buffer (ad.a, c.take)
                     : way == Way::take_fast ? nmb_adapter_take_buffer_fast (ad.a, c.take)
                                             : nmb_adapter_get_buffer_fast (ad.a, c.take);
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (nmb_buffer_get_size (out), c.take);
    if (way == Way::get_fast) {
      /* Looking leaves the bytes where they were. */
      EXPECT_EQ (nmb_adapter_available (ad.a), ad.pushed - c.flush);
      // get_buffer_fast consumes nothing, so the range is dropped by hand and the checks below
      // hold for the three ways alike.
      nmb_adapter_flush (ad.a, c.take);
    }
    EXPECT_EQ (nmb_adapter_available (ad.a), ad.pushed - c.flush - c.take);
    // take_buffer must give one memory even for a range over several buffers, while the fast forms
    // may return the pieces as they lie.
    EXPECT_EQ (nmb_buffer_n_memory (out), way == Way::take ? 1u : c.fast_memories);
    if (way == Way::take) {
      EXPECT_EQ (root_memory (out) == root_memory (head), c.shares);
    }
    // Released only after the comparison above, because root_memory walks pointers that head keeps
    // alive.
    nmb_buffer_unref (head);
    EXPECT_TRUE (buffer_counts_from (out, c.flush));
    /* What is left still continues the stream. */
    gsize left = nmb_adapter_available (ad.a);
    // The "everything" case leaves nothing, and a take of zero bytes would return no data to
    // check.
    if (left > 0) {
      guint8 *rest = nmb_adapter_take (ad.a, left);
      EXPECT_TRUE (bytes_count_from (rest, c.flush + c.take, left));
      g_free (rest);
    }
    EXPECT_EQ (nmb_adapter_available (ad.a), 0u);
    nmb_buffer_unref (out);
  }
}

// A case shares when flush plus take stays within one buffer: flushing 20 and taking 30 ends at
// byte 50 of the first 100. Flushing 90 and taking 40 needs 10 bytes from the first buffer and 30
// from the second, so the bytes have to be gathered.
INSTANTIATE_TEST_SUITE_P (Cases, AdapterTakeTest,
                          ::testing::Values (TakeCase{"whole_first_buffer", {100, 50}, 0, 100, true, 1},
                                             TakeCase{"head_of_first_buffer", {100, 50}, 0, 30, true, 1},
                                             TakeCase{"middle_of_first_buffer", {100, 50}, 20, 30, true, 1},
                                             TakeCase{"spanning_two_buffers", {100, 50}, 90, 40, false, 2},
                                             TakeCase{"spanning_three_buffers", {10, 10, 10, 10}, 5, 30, false, 4},
                                             TakeCase{"everything", {7, 1, 300}, 0, 308, false, 3},
                                             TakeCase{"after_a_whole_buffer_was_flushed", {16, 16}, 16, 16, true, 1}),
                          [] (const ::testing::TestParamInfo<TakeCase> &info) {
                            return std::string (info.param.name);
                          });

TEST_F (AdapterTest, RefusesToTakeOrMapMoreThanAvailable)
{
  Adapter ad;
  ad.push_sizes ({10, 10});
  // One byte more than the 20 held. A refusal must leave the queue untouched, which the check for
  // 20 available bytes confirms after the whole series.
  EXPECT_EQ (nmb_adapter_take_buffer (ad.a, 21), nullptr);
  EXPECT_EQ (nmb_adapter_take_buffer_fast (ad.a, 21), nullptr);
  EXPECT_EQ (nmb_adapter_get_buffer_fast (ad.a, 21), nullptr);
  EXPECT_EQ (nmb_adapter_take (ad.a, 21), nullptr);
  EXPECT_EQ (nmb_adapter_map (ad.a, 21), nullptr);
  // Zero is refused too, instead of yielding an empty buffer.
  EXPECT_EQ (nmb_adapter_take_buffer (ad.a, 0), nullptr);
  EXPECT_EQ (nmb_adapter_available (ad.a), 20u);
  /* Flushing more than there is drops what there is. */
  nmb_adapter_flush (ad.a, 100);
  EXPECT_EQ (nmb_adapter_available (ad.a), 0u);
  EXPECT_EQ (nmb_adapter_available_fast (ad.a), 0u);
}

TEST_F (AdapterTest, MapsAcrossBuffersAndCopiesRanges)
{
  Adapter ad;
  ad.push_sizes ({3, 5, 2, 40});
  nmb_adapter_flush (ad.a, 1);
  // One of the first buffer's 3 bytes is gone, so 2 are contiguous, and 49 of the 50 pushed
  // remain, starting at position 1.
  EXPECT_EQ (nmb_adapter_available_fast (ad.a), 2u);
  // The lengths stay inside the first buffer (1 and 2), step into the second (3), end exactly with
  // the third (2 + 5 + 2 = 9) and cover the whole queue (49).
  for (gsize n : {1, 2, 3, 9, 49}) {
    auto *p = static_cast<const guint8 *> (nmb_adapter_map (ad.a, n));
    ASSERT_NE (p, nullptr) << n;
    EXPECT_TRUE (bytes_count_from (p, 1, n)) << n;
    nmb_adapter_unmap (ad.a);
  }
  guint8 dest[20];
  // The offset counts from the front of the queue, now at position 1, so skipping 5 bytes starts
  // the copy at position 6. Copying consumes nothing, hence still 49 available.
  nmb_adapter_copy (ad.a, dest, 5, sizeof dest);
  EXPECT_TRUE (bytes_count_from (dest, 6, sizeof dest));
  EXPECT_EQ (nmb_adapter_available (ad.a), 49u);
  /* A mapping is dropped by a flush without an explicit unmap. */
  ASSERT_NE (nmb_adapter_map (ad.a, 2), nullptr);
  nmb_adapter_flush (ad.a, 2);
  auto *p = static_cast<const guint8 *> (nmb_adapter_map (ad.a, 1));
  ASSERT_NE (p, nullptr);
  // The front was at position 1 and 2 more bytes were flushed, so a fresh mapping begins at 3;
  // data left over from the dropped mapping would show 1.
  EXPECT_EQ (p[0], 3);
  nmb_adapter_unmap (ad.a);
}

// The offset and the expected result both count from the front of the adapter, not from each
// other: a search from 37 that matches at once reports 37, not 0.
struct ScanCase {
  const char *name;
  std::vector<gsize> split; /* buffer sizes the stream is pushed in */
  guint32 mask, pattern;
  gsize offset, size;
  gssize expected; /* -1: not found */
};

class AdapterScanTest : public AdapterTest, public ::testing::WithParamInterface<ScanCase> {};

/* A stream of zeros with the word 0x000001b3 at byte 37 and 0xffd8ffe0 at byte 70. */
NmbBuffer *scan_stream_part (const std::vector<guint8> &all, gsize from, gsize size)
{
  return nmb_buffer_new_memdup (all.data () + from, size);
}

TEST_P (AdapterScanTest, FindsMaskedWordsAnywhereInTheRange)
{
  const ScanCase &c = GetParam ();
  std::vector<guint8> all (100, 0);
  const guint8 w1[] = {0x00, 0x00, 0x01, 0xb3};
  const guint8 w2[] = {0xff, 0xd8, 0xff, 0xe0};
  std::memcpy (&all[37], w1, 4);
  std::memcpy (&all[70], w2, 4);
  Adapter ad;
  gsize pos = 0;
  for (gsize s : c.split) {
    nmb_adapter_push (ad.a, scan_stream_part (all, pos, s));
    pos += s;
  }
  // Guards the case table: the split sizes must add up to the 100 bytes of the stream.
  ASSERT_EQ (pos, all.size ());
  guint32 value = 0;
  gssize found = nmb_adapter_masked_scan_uint32_peek (ad.a, c.mask, c.pattern, c.offset, c.size, &value);
  EXPECT_EQ (found, c.expected);
  // The form without the value output must agree with the peeking one, on a miss as well.
  EXPECT_EQ (nmb_adapter_masked_scan_uint32 (ad.a, c.mask, c.pattern, c.offset, c.size), c.expected);
  // A miss is -1, which as an unsigned copy offset would be enormous, so the value is checked only
  // on a match.
  if (found >= 0) {
    guint8 at[4];
    nmb_adapter_copy (ad.a, at, (gsize)found, 4);
    // The word is read with its first byte highest, whatever the byte order of the machine.
    EXPECT_EQ (value, (guint32)at[0] << 24 | (guint32)at[1] << 16 | (guint32)at[2] << 8 | at[3]);
    EXPECT_EQ (value & c.mask, c.pattern);
  }
}

// The whole word must lie inside the range: the one at byte 70 ends with byte 73, so 73 bytes from
// 0 miss it and 74 find it. The split 38, 1, 61 spreads the word at 37 over three buffers. The
// zero mask would match anything, so only the length of 3 can cause that -1.
INSTANTIATE_TEST_SUITE_P (
    Cases, AdapterScanTest,
    ::testing::Values (ScanCase{"start_code_in_one_buffer", {100}, 0xffffff00, 0x00000100, 0, 100, 37},
                       ScanCase{"start_code_split_over_buffers", {38, 1, 61}, 0xffffff00, 0x00000100, 0, 100, 37},
                       ScanCase{
                           "exact_word", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, 0xffffffff, 0xffd8ffe0, 0, 100, 70},
                       ScanCase{"masked_low_bits", {50, 50}, 0xfffff000, 0xffd8f000, 0, 100, 70},
                       ScanCase{"range_ends_one_byte_short", {100}, 0xffffffff, 0xffd8ffe0, 0, 73, -1},
                       ScanCase{"range_ends_on_the_word", {100}, 0xffffffff, 0xffd8ffe0, 0, 74, 70},
                       ScanCase{"range_starts_after_the_word", {100}, 0xffffffff, 0x000001b3, 38, 62, -1},
                       ScanCase{"range_starts_on_the_word", {60, 40}, 0xffffffff, 0x000001b3, 37, 10, 37},
                       ScanCase{"range_past_the_end", {100}, 0xffffffff, 0xffd8ffe0, 50, 51, -1},
                       ScanCase{"range_shorter_than_a_word", {100}, 0x00000000, 0x00000000, 0, 3, -1}),
    [] (const ::testing::TestParamInfo<ScanCase> &info) { return std::string (info.param.name); });

TEST_F (AdapterTest, PrevTimestampsCountTheDistanceSinceTheirBuffer)
{
  NmbAdapter *a = nmb_adapter_new ();
  // Starts at a value other than 0, so the check below shows that the call writes the distance
  // even when there is no timestamp.
  guint64 dist = 99;
  EXPECT_EQ (nmb_adapter_prev_pts (a, &dist), NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (dist, 0u);
  nmb_adapter_push (a, counting_buffer (0, 100, 1 * NMB_SECOND));
  nmb_adapter_push (a, counting_buffer (100, 100)); /* no timestamp */
  nmb_adapter_push (a, counting_buffer (200, 100, 3 * NMB_SECOND));
  EXPECT_EQ (nmb_adapter_prev_pts (a, &dist), 1 * NMB_SECOND);
  EXPECT_EQ (dist, 0u);
  nmb_adapter_flush (a, 40);
  EXPECT_EQ (nmb_adapter_prev_pts (a, &dist), 1 * NMB_SECOND);
  EXPECT_EQ (dist, 40u);
  /* Into the buffer without a timestamp: the earlier one still counts. */
  NmbBuffer *b = nmb_adapter_take_buffer (a, 100);
  nmb_buffer_unref (b);
  EXPECT_EQ (nmb_adapter_prev_pts (a, &dist), 1 * NMB_SECOND);
  EXPECT_EQ (dist, 140u);
  guint64 odist;
  // Offsets are tracked apart from timestamps: 140 bytes in, the second buffer's offset 100 is
  // current at distance 40, while the last timestamp is still the first buffer's, 140 bytes back.
  EXPECT_EQ (nmb_adapter_prev_offset (a, &odist), 100u);
  EXPECT_EQ (odist, 40u);
  /* Reaching the third buffer's first byte makes its timestamp current at distance 0. */
  nmb_adapter_flush (a, 60);
  EXPECT_EQ (nmb_adapter_prev_pts (a, &dist), 3 * NMB_SECOND);
  EXPECT_EQ (dist, 0u);
  b = nmb_adapter_take_buffer (a, 10);
  EXPECT_EQ (NMB_BUFFER_PTS (b), 3 * NMB_SECOND);
  EXPECT_EQ (NMB_BUFFER_OFFSET (b), 200u);
  nmb_buffer_unref (b);
  /* A range not starting at a buffer start has no timestamp of its own. */
  b = nmb_adapter_take_buffer (a, 10);
  EXPECT_EQ (NMB_BUFFER_PTS (b), NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (NMB_BUFFER_OFFSET (b), NMB_BUFFER_OFFSET_NONE);
  nmb_buffer_unref (b);
  nmb_adapter_clear (a);
  // Clearing forgets the remembered timestamp along with the bytes.
  EXPECT_EQ (nmb_adapter_prev_pts (a, &dist), NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (nmb_adapter_available (a), 0u);
  g_object_unref (a);
}

TEST_F (AdapterTest, RemembersTimestampsAtTheLastDiscont)
{
  NmbAdapter *a = nmb_adapter_new ();
  /* The first buffer after creation counts as a discontinuity. */
  nmb_adapter_push (a, counting_buffer (0, 50, 5 * NMB_SECOND));
  EXPECT_EQ (nmb_adapter_pts_at_discont (a), 5 * NMB_SECOND);
  nmb_adapter_push (a, counting_buffer (50, 50, 6 * NMB_SECOND));
  NmbBuffer *d = counting_buffer (100, 50, 9 * NMB_SECOND);
  NMB_BUFFER_FLAG_SET (d, NMB_BUFFER_FLAG_DISCONT);
  NMB_BUFFER_DTS (d) = 8 * NMB_SECOND;
  nmb_adapter_push (a, d);
  nmb_adapter_flush (a, 60);
  // 60 bytes in, the second buffer is current, but it carries no DISCONT, so its 6 seconds are
  // ignored and the distance keeps counting from the first.
  EXPECT_EQ (nmb_adapter_pts_at_discont (a), 5 * NMB_SECOND);
  EXPECT_EQ (nmb_adapter_distance_from_discont (a), 60u);
  nmb_adapter_flush (a, 45);
  // 60 + 45 = 105, which is 5 bytes into the flagged third buffer; its PTS and DTS differ so that
  // mixing them up would show.
  EXPECT_EQ (nmb_adapter_pts_at_discont (a), 9 * NMB_SECOND);
  EXPECT_EQ (nmb_adapter_dts_at_discont (a), 8 * NMB_SECOND);
  EXPECT_EQ (nmb_adapter_distance_from_discont (a), 5u);
  /* An empty DISCONT buffer marks the next one. */
  nmb_adapter_flush (a, 45);
  // The queue is empty here, 105 + 45 being the 150 bytes pushed, so the mark has to survive
  // without any bytes to sit on.
  NmbBuffer *empty = nmb_buffer_new ();
  NMB_BUFFER_FLAG_SET (empty, NMB_BUFFER_FLAG_DISCONT);
  nmb_adapter_push (a, empty);
  nmb_adapter_push (a, counting_buffer (0, 10, 20 * NMB_SECOND));
  EXPECT_EQ (nmb_adapter_pts_at_discont (a), 20 * NMB_SECOND);
  EXPECT_EQ (nmb_adapter_distance_from_discont (a), 0u);
  g_object_unref (a);
}

TEST_F (AdapterTest, TakeBufferKeepsTheFirstBuffersFlagsOnlyAtItsStart)
{
  NmbAdapter *a = nmb_adapter_new ();
  NmbBuffer *d = counting_buffer (0, 20, NMB_SECOND);
  NMB_BUFFER_FLAG_SET (d, NMB_BUFFER_FLAG_DISCONT);
  nmb_adapter_push (a, d);
  nmb_adapter_push (a, counting_buffer (20, 20));
  NmbBuffer *first = nmb_adapter_take_buffer (a, 10);
  EXPECT_TRUE (NMB_BUFFER_IS_DISCONT (first));
  NmbBuffer *second = nmb_adapter_take_buffer (a, 5);
  EXPECT_FALSE (NMB_BUFFER_IS_DISCONT (second));
  // The earlier takes end at 10 and 15, so this one covers positions 15 to 24 and crosses the
  // buffer boundary at 20.
  NmbBuffer *spanning = nmb_adapter_take_buffer (a, 10);
  EXPECT_FALSE (NMB_BUFFER_IS_DISCONT (spanning));
  EXPECT_TRUE (buffer_counts_from (spanning, 15));
  nmb_buffer_unref (first);
  nmb_buffer_unref (second);
  nmb_buffer_unref (spanning);
  g_object_unref (a);
}

} // namespace
