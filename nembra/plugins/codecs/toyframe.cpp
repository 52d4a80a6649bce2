/*
 * Writes, checks and reads the toy header, and does the XOR that both makes and undoes a delta
 * payload.
 */
#include "toyframe.h"

#include <algorithm>
#include <cstring>

namespace nmb::codecs {

namespace {

constexpr uint8_t kMagic[4] = {'N', 'T', 'O', 'Y'};
constexpr uint8_t kKeyFlag = 0x1;

// Lowest byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put_u32 (uint8_t *p, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get_u32 (const uint8_t *p)
{
  uint32_t v = 0;
  for (int i = 0; i < 4; i++)
    v |= (uint32_t)p[i] << (8 * i);
  return v;
}

} // namespace

void toy_frame_write_header (std::span<uint8_t, kToyHeaderSize> out, const ToyFrameHeader &header)
{
  // Clears the three reserved bytes, which the reader insists are zero.
  std::fill (out.begin (), out.end (), 0);
  std::memcpy (out.data (), kMagic, sizeof kMagic);
  out[4] = header.key ? kKeyFlag : 0;
  put_u32 (out.data () + 8, header.payload_size);
  put_u32 (out.data () + 12, header.frame_number);
}

std::optional<ToyFrameHeader> toy_frame_read_header (std::span<const uint8_t> data)
{
  // The length test comes first, so the reads below stay within the data.
  if (data.size () < kToyHeaderSize || std::memcmp (data.data (), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  if ((data[4] & ~kKeyFlag) != 0 || data[5] != 0 || data[6] != 0 || data[7] != 0)
    return std::nullopt;
  ToyFrameHeader header;
  header.key = (data[4] & kKeyFlag) != 0;
  header.payload_size = get_u32 (data.data () + 8);
  header.frame_number = get_u32 (data.data () + 12);
  // The subtraction cannot wrap, since shorter data was refused above.
  if (header.payload_size != data.size () - kToyHeaderSize)
    return std::nullopt;
  return header;
}

void toy_frame_xor (std::span<uint8_t> dst, std::span<const uint8_t> a, std::span<const uint8_t> b)
{
  // Bytes of dst beyond the shortest input keep their old value, so callers match the sizes
  // beforehand.
  size_t n = std::min ({dst.size (), a.size (), b.size ()});
  for (size_t i = 0; i < n; i++)
    dst[i] = a[i] ^ b[i];
}

} // namespace nmb::codecs
