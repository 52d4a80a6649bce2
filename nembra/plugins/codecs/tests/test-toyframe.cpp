/*
 * Checks the toy bitstream helpers on plain byte arrays, with no element or pad involved.
 */
#include <gtest/gtest.h>

#include "toyframe.h"

#include <array>
#include <vector>

using namespace nmb::codecs;

namespace {

// Filling with 0x5a first means the reserved bytes come out as zero only if the writer clears
// them; the reader refuses the header otherwise.
std::vector<uint8_t> frame_bytes (const ToyFrameHeader &h, size_t payload)
{
  std::vector<uint8_t> bytes (kToyHeaderSize + payload, 0x5a);
  toy_frame_write_header (std::span<uint8_t, kToyHeaderSize> (bytes.data (), kToyHeaderSize), h);
  return bytes;
}

} // namespace

TEST (ToyFrame, HeaderReadsBackWhatWasWritten)
{
  for (bool key : {true, false}) {
    // The four bytes of the frame number all differ, so a mix-up of their order would show.
    ToyFrameHeader h{key, 6, 0x01020304};
    auto bytes = frame_bytes (h, 6);
    auto read = toy_frame_read_header (bytes);
    ASSERT_TRUE (read.has_value ());
    EXPECT_EQ (read->key, key);
    EXPECT_EQ (read->payload_size, 6u);
    EXPECT_EQ (read->frame_number, 0x01020304u);
  }
}

TEST (ToyFrame, DamagedHeadersAreRefused)
{
  // 20 bytes: a 16-byte header and 4 of payload. Each case below changes one thing about it or
  // replaces it, so a refusal points at one check. The two length cases leave 3 and 5 bytes behind
  // a header that announces 4.
  auto good = frame_bytes ({true, 4, 7}, 4);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", std::vector<uint8_t> (good.begin (), good.begin () + 10)},
      {"wrong magic",
       [&] {
         auto b = good;
         b[0] = 'X';
         return b;
       }()},
      {"unknown flag bit",
       [&] {
         auto b = good;
         b[4] |= 0x80;
         return b;
       }()},
      {"reserved byte set",
       [&] {
         auto b = good;
         b[6] = 1;
         return b;
       }()},
      {"payload cut short", std::vector<uint8_t> (good.begin (), good.end () - 1)},
      {"payload longer than announced",
       [&] {
         auto b = good;
         b.push_back (0);
         return b;
       }()},
  };
  for (const auto &c : cases)
    EXPECT_FALSE (toy_frame_read_header (c.bytes).has_value ()) << c.what;
}

TEST (ToyFrame, XorTwiceRestoresThePicture)
{
  std::array<uint8_t, 5> picture{1, 2, 3, 250, 0}, previous{9, 8, 7, 6, 5}, delta{}, back{};
  // The delta is 8, 10, 4, 252, 5; for example 250 ^ 6 = 252, and 252 ^ 6 gives 250 again.
  toy_frame_xor (delta, picture, previous);
  EXPECT_NE (delta, picture);
  toy_frame_xor (back, delta, previous);
  EXPECT_EQ (back, picture);
}
