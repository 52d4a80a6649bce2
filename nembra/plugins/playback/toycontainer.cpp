/*
 * Converts the toy container between bytes in memory and structs. The parsers keep no state
 * between calls: on kNeedMore the caller tries again from the same start with more bytes.
 * parse_header has to succeed first, because its stream count is what parse_packet_header checks
 * stream indexes against. In the other direction, serialize builds the whole file in memory and
 * write_file puts those bytes on disk.
 */
#include "toycontainer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace nmb::toy {

namespace {

uint32_t read_u32 (const uint8_t *p)
{
  // The casts come before the shifts because a uint8_t promotes to int, where a top byte of 0x80
  // or more shifted by 24 would not fit. Bytes 01 02 00 00 give 513.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t read_u64 (const uint8_t *p)
{
  return (uint64_t)read_u32 (p) | (uint64_t)read_u32 (p + 4) << 32;
}

void put_u32 (std::vector<uint8_t> &out, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    out.push_back ((uint8_t)(v >> (8 * i)));
}

void put_u64 (std::vector<uint8_t> &out, uint64_t v)
{
  put_u32 (out, (uint32_t)v);
  put_u32 (out, (uint32_t)(v >> 32));
}

} // namespace

bool has_magic (const uint8_t *data, size_t size)
{
  return size >= kMagic.size () && std::memcmp (data, kMagic.data (), kMagic.size ()) == 0;
}

ParseResult parse_header (const uint8_t *data, size_t size, Header *header, size_t *consumed, std::string *why)
{
  const size_t fixed = kMagic.size () + 8 + 4;
  if (size < kMagic.size ())
    return ParseResult::kNeedMore;
  // Tested as soon as 8 bytes are there, so foreign data is refused without waiting for all 20
  // fixed bytes.
  if (!has_magic (data, size)) {
    *why = "not a toy container (bad magic)";
    return ParseResult::kInvalid;
  }
  if (size < fixed)
    return ParseResult::kNeedMore;
  // Filled locally, so the caller's header and consumed stay untouched unless the result is kOk.
  Header h;
  h.duration = read_u64 (data + kMagic.size ());
  uint32_t n = read_u32 (data + kMagic.size () + 8);
  if (n == 0 || n > kMaxStreams) {
    *why = "stream count " + std::to_string (n) + " out of range";
    return ParseResult::kInvalid;
  }
  size_t pos = fixed;
  for (uint32_t i = 0; i < n; i++) {
    // pos never exceeds size, so the subtraction cannot wrap. One stream with 10 bytes of caps
    // moves pos from 20 to 24 to 34.
    if (size - pos < 4)
      return ParseResult::kNeedMore;
    uint32_t len = read_u32 (data + pos);
    // Checked before waiting for the text, or a corrupt length would keep asking for more data.
    if (len == 0 || len > kMaxCapsLength) {
      *why = "caps length " + std::to_string (len) + " of stream " + std::to_string (i) + " out of range";
      return ParseResult::kInvalid;
    }
    pos += 4;
    if (size - pos < len)
      return ParseResult::kNeedMore;
    h.caps.emplace_back (reinterpret_cast<const char *> (data + pos), len);
    pos += len;
  }
  *header = std::move (h);
  *consumed = pos;
  return ParseResult::kOk;
}

ParseResult parse_packet_header (const uint8_t *data, size_t size, uint32_t n_streams, PacketHeader *out,
                                 std::string *why)
{
  // Only the 28 header bytes are needed here; the caller must check that the payload has arrived
  // too.
  if (size < kPacketHeaderSize)
    return ParseResult::kNeedMore;
  PacketHeader h;
  h.stream = read_u32 (data);
  h.pts = read_u64 (data + 4);
  h.duration = read_u64 (data + 12);
  h.flags = read_u32 (data + 20);
  h.size = read_u32 (data + 24);
  if (h.stream >= n_streams) {
    *why = "packet of unknown stream " + std::to_string (h.stream);
    return ParseResult::kInvalid;
  }
  if (h.size > kMaxPacketSize) {
    *why = "packet size " + std::to_string (h.size) + " too large";
    return ParseResult::kInvalid;
  }
  *out = h;
  return ParseResult::kOk;
}

std::vector<uint8_t> serialize (const Header &header, const std::vector<Packet> &packets)
{
  std::vector<uint8_t> out (kMagic.begin (), kMagic.end ());
  put_u64 (out, header.duration);
  // Limits are not checked here: parse_header accepts only 1 to 64 streams.
  put_u32 (out, (uint32_t)header.caps.size ());
  for (const std::string &c : header.caps) {
    put_u32 (out, (uint32_t)c.size ());
    out.insert (out.end (), c.begin (), c.end ());
  }
  for (const Packet &p : packets) {
    put_u32 (out, p.stream);
    put_u64 (out, p.pts);
    put_u64 (out, p.duration);
    put_u32 (out, p.flags);
    put_u32 (out, (uint32_t)p.data.size ());
    out.insert (out.end (), p.data.begin (), p.data.end ());
  }
  return out;
}

bool write_file (const std::string &path, const Header &header, const std::vector<Packet> &packets, std::string *why)
{
  std::vector<uint8_t> bytes = serialize (header, packets);
  std::unique_ptr<FILE, int (*) (FILE *)> f (std::fopen (path.c_str (), "wb"), std::fclose);
  if (!f) {
    *why = "cannot open " + path + ": " + std::strerror (errno);
    return false;
  }
  if (std::fwrite (bytes.data (), 1, bytes.size (), f.get ()) != bytes.size ()) {
    *why = "cannot write " + path + ": " + std::strerror (errno);
    return false;
  }
  return true;
}

} // namespace nmb::toy
