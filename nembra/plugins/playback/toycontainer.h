/* The toy container: a tiny multi-track file format the tests write and "toydemux" reads.
 *
 * Layout, all integers little-endian:
 *   magic       8 bytes  "NMBTOY01"
 *   duration    u64      total duration in ns (all bits set: unknown)
 *   n_streams   u32
 *   per stream: u32 caps length, then the caps text (no terminating NUL)
 *   packets until the end of the file, each:
 *     u32 stream index, u64 pts, u64 duration, u32 flags (bit 0: delta unit), u32 size,
 *     then `size` payload bytes.
 * Packets of all streams are interleaved in pts order. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nmb::toy {

inline constexpr std::string_view kMagic = "NMBTOY01";
inline constexpr std::string_view kCaps = "application/x-nmb-toy";
inline constexpr size_t kPacketHeaderSize = 4 + 8 + 8 + 4 + 4;
inline constexpr uint32_t kFlagDelta = 1;
/* Caps texts and payloads larger than this are refused as corrupt. */
inline constexpr uint32_t kMaxCapsLength = 4096;
inline constexpr uint32_t kMaxStreams = 64;
inline constexpr uint32_t kMaxPacketSize = 64u << 20;

struct Header {
  uint64_t duration = UINT64_MAX;
  std::vector<std::string> caps; /* one per stream */
};

struct Packet {
  uint32_t stream = 0;
  uint64_t pts = 0;
  uint64_t duration = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> data;
};

struct PacketHeader {
  uint32_t stream = 0;
  uint64_t pts = 0;
  uint64_t duration = 0;
  uint32_t flags = 0;
  uint32_t size = 0;
};

enum class ParseResult { kOk, kNeedMore, kInvalid };

/* True when the bytes start with the container's magic. */
bool has_magic (const uint8_t *data, size_t size);

/* Reads the header from the start of `data`; on kOk `*consumed` is its size in bytes. */
ParseResult parse_header (const uint8_t *data, size_t size, Header *header, size_t *consumed, std::string *why);

/* Reads one packet header (kPacketHeaderSize bytes), checking it against the stream count. */
ParseResult parse_packet_header (const uint8_t *data, size_t size, uint32_t n_streams, PacketHeader *out,
                                 std::string *why);

/* The bytes of a whole file. */
std::vector<uint8_t> serialize (const Header &header, const std::vector<Packet> &packets);

/* Writes a whole file; false with `*why` set when it cannot be written. */
bool write_file (const std::string &path, const Header &header, const std::vector<Packet> &packets, std::string *why);

} // namespace nmb::toy
