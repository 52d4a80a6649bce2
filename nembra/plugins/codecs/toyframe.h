/* The toy video codec's bitstream ("video/x-nmb-toy"): each buffer is one picture, a 16-byte
 * header followed by the raw picture bytes of the caps' format and size. A key unit carries the
 * picture itself; a delta unit carries it XOR-ed with the previous picture, so it cannot be
 * decoded without the pictures before it, as in a real codec.
 *
 * Header (little-endian): "NTOY", flags (bit 0: key unit), three zero bytes, payload size (32
 * bits), frame number (32 bits, informative). */
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nmb::codecs {

inline constexpr const char *kToyCapsName = "video/x-nmb-toy";
inline constexpr size_t kToyHeaderSize = 16;

struct ToyFrameHeader {
  bool key = false;
  uint32_t payload_size = 0;
  uint32_t frame_number = 0;
};

void toy_frame_write_header (std::span<uint8_t, kToyHeaderSize> out, const ToyFrameHeader &header);
/* Empty when the bytes do not start with a valid header or the payload size does not match what
 * follows the header. */
std::optional<ToyFrameHeader> toy_frame_read_header (std::span<const uint8_t> data);
/* dst[i] = a[i] ^ b[i] over the shortest of the three. */
void toy_frame_xor (std::span<uint8_t> dst, std::span<const uint8_t> a, std::span<const uint8_t> b);

} // namespace nmb::codecs
