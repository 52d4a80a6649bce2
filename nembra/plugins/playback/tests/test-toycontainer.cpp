#include <gtest/gtest.h>

#include "toycontainer.h"
#include "toydemuxindex.h"

#include <string>
#include <vector>

using namespace nmb::toy;

namespace {

Header two_streams ()
{
  Header h;
  h.duration = 2000;
  h.caps = {"video/x-raw, format=(string)GRAY8, width=(int)2, height=(int)2, framerate=(fraction)1/1",
            "audio/x-raw, format=(string)S16LE, rate=(int)8000, channels=(int)1, layout=(string)interleaved"};
  return h;
}

std::vector<Packet> some_packets ()
{
  return {{0, 0, 1000, 0, {1, 2, 3, 4}},
          {1, 0, 500, 0, {9, 9}},
          {1, 500, 500, kFlagDelta, {}},
          {0, 1000, 1000, kFlagDelta, {5, 6, 7, 8}}};
}

} // namespace

/* What the writer lays out reads back as the same header and packets, in order. */
TEST (ToyContainer, SerializedFileReadsBackHeaderAndPackets)
{
  Header in = two_streams ();
  std::vector<Packet> packets = some_packets ();
  std::vector<uint8_t> bytes = serialize (in, packets);

  Header out;
  size_t used = 0;
  std::string why;
  ASSERT_EQ (parse_header (bytes.data (), bytes.size (), &out, &used, &why), ParseResult::kOk) << why;
  EXPECT_EQ (out.duration, in.duration);
  EXPECT_EQ (out.caps, in.caps);

  size_t pos = used;
  for (const Packet &p : packets) {
    PacketHeader h;
    ASSERT_EQ (parse_packet_header (bytes.data () + pos, bytes.size () - pos, (uint32_t)out.caps.size (), &h, &why),
               ParseResult::kOk)
        << why;
    EXPECT_EQ (h.stream, p.stream);
    EXPECT_EQ (h.pts, p.pts);
    EXPECT_EQ (h.duration, p.duration);
    EXPECT_EQ (h.flags, p.flags);
    ASSERT_EQ (h.size, p.data.size ());
    pos += kPacketHeaderSize;
    EXPECT_EQ (std::vector<uint8_t> (bytes.begin () + (long)pos, bytes.begin () + (long)(pos + h.size)), p.data);
    pos += h.size;
  }
  EXPECT_EQ (pos, bytes.size ());
}

/* Every cut inside the header asks for more bytes instead of failing or reading past the end. */
TEST (ToyContainer, TruncatedHeaderNeedsMoreAtEveryLength)
{
  std::vector<uint8_t> bytes = serialize (two_streams (), {});
  for (size_t len = 0; len < bytes.size (); len++) {
    Header out;
    size_t used = 0;
    std::string why;
    EXPECT_EQ (parse_header (bytes.data (), len, &out, &used, &why), ParseResult::kNeedMore) << "length " << len;
  }
}

/* Damaged headers and packets are refused with a reason. */
TEST (ToyContainer, CorruptFieldsAreRefusedWithAReason)
{
  struct Case {
    const char *what;
    size_t offset; /* byte to overwrite in a serialized file, from its start */
    uint8_t value;
    bool in_packet;
  };
  const std::vector<uint8_t> good = serialize (two_streams (), some_packets ());
  Header h0;
  size_t header_size = 0;
  std::string why0;
  ASSERT_EQ (parse_header (good.data (), good.size (), &h0, &header_size, &why0), ParseResult::kOk);
  const Case cases[] = {
      {"bad magic", 0, 'X', false},
      {"no streams", kMagic.size () + 8, 0, false},
      {"too many streams", kMagic.size () + 8 + 1, 1, false},
      {"empty caps text", kMagic.size () + 12, 0, false},
      {"unknown stream", header_size, 7, true},
      {"huge packet", header_size + 27, 0x7f, true},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = good;
    bytes[c.offset] = c.value;
    std::string why;
    if (!c.in_packet) {
      Header out;
      size_t used = 0;
      EXPECT_EQ (parse_header (bytes.data (), bytes.size (), &out, &used, &why), ParseResult::kInvalid) << c.what;
    } else {
      PacketHeader h;
      EXPECT_EQ (parse_packet_header (bytes.data () + header_size, bytes.size () - header_size, 2, &h, &why),
                 ParseResult::kInvalid)
          << c.what;
    }
    EXPECT_FALSE (why.empty ()) << c.what;
  }
}

namespace {

/* Video (stream 0) with a key unit every third packet, audio (stream 1) all key units; one
 * packet of each per 100 time units, 10 bytes each (a header and no payload is 28: offsets are
 * laid out by hand). */
PacketIndex sample_index (int packets)
{
  PacketIndex index;
  index.reset (100);
  uint64_t offset = 100;
  for (int i = 0; i < packets; i++) {
    for (uint32_t stream = 0; stream < 2; stream++) {
      PacketHeader h{stream, (uint64_t)i * 100, 100, (stream == 0 && i % 3) ? kFlagDelta : 0u, 10};
      index.add (offset, h);
      offset += kPacketHeaderSize + 10;
    }
  }
  return index;
}

constexpr uint64_t kPacket = kPacketHeaderSize + 10;

uint64_t offset_of (int packet, uint32_t stream)
{
  return 100 + (2 * (uint64_t)packet + stream) * kPacket;
}

} // namespace

/* A stream with delta units starts on its key unit at or before the time, a stream of key units
 * on the packet holding it; KEY_UNIT snapping follows the stream with delta units. */
TEST (ToyDemuxIndex, StartsEachStreamOnItsKeyUnitAndSnapsToTheVideoKeyUnits)
{
  PacketIndex index = sample_index (10);
  struct Case {
    uint64_t t;
    uint64_t video, audio; /* packet numbers */
    uint64_t before, after, nearest;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},         {250, 0, 2, 0, 300, 300},   {300, 3, 3, 300, 300, 300},
      {420, 3, 4, 300, 600, 300}, {550, 3, 5, 300, 600, 600}, {950, 9, 9, 900, 900, 900},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.t);
    EXPECT_EQ (index.start_offsets (2, c.t), std::vector<uint64_t> ({offset_of (c.video, 0), offset_of (c.audio, 1)}));
    EXPECT_EQ (index.start_offset (2, c.t), std::min (offset_of (c.video, 0), offset_of (c.audio, 1)));
    EXPECT_EQ (index.snap (c.t, Snap::kBefore), c.before);
    EXPECT_EQ (index.snap (c.t, Snap::kAfter), c.after);
    EXPECT_EQ (index.snap (c.t, Snap::kNearest), c.nearest);
  }
}

/* The index knows a time once a later packet is known or the file is complete; packets read
 * again after a seek, or out of order, change nothing. */
TEST (ToyDemuxIndex, CoversOnlyWhatItHasSeenAndIgnoresRepeats)
{
  PacketIndex index = sample_index (3);
  EXPECT_TRUE (index.covers (150));
  EXPECT_FALSE (index.covers (200)) << "the last packets start at 200: one of 200 may follow";
  uint64_t end = index.end ();
  EXPECT_EQ (end, offset_of (3, 0));
  index.add (offset_of (1, 0), PacketHeader{0, 100, 100, kFlagDelta, 10});
  index.add (end + 1, PacketHeader{0, 300, 100, 0, 10});
  EXPECT_EQ (index.entries ().size (), 6u);
  EXPECT_EQ (index.end (), end);
  index.set_complete ();
  EXPECT_TRUE (index.covers (5000));
  // Past the last key unit, snapping after falls back to the one before.
  EXPECT_EQ (index.snap (5000, Snap::kAfter), 0u);
}
