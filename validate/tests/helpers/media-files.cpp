/*
 * Builds a toy container as one string in memory and writes it in a single call, so the order of
 * the put calls is the file layout; it also turns local paths into URIs.
 */
#include "helpers/media-files.h"

#include <glib.h>

#include <fstream>

namespace test {

namespace {

// Shifting from the low byte up gives the same order on any host: 0x01020304 is stored as 04 03 02
// 01.
void put_u32 (std::string &out, uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    out += static_cast<char> ((v >> (8 * i)) & 0xff);
}

void put_u64 (std::string &out, uint64_t v)
{
  // The low half goes first, which keeps all eight bytes little-endian.
  put_u32 (out, static_cast<uint32_t> (v));
  put_u32 (out, static_cast<uint32_t> (v >> 32));
}

bool write_all (const std::string &path, const std::string &bytes)
{
  std::ofstream out (path, std::ios::binary | std::ios::trunc);
  out.write (bytes.data (), static_cast<std::streamsize> (bytes.size ()));
  return static_cast<bool> (out);
}

} // namespace

bool write_toy_file (const std::string &path, uint64_t duration, const std::vector<std::string> &caps,
                     const std::vector<ToyPacket> &packets)
{
  std::string bytes = "NMBTOY01";
  put_u64 (bytes, duration);
  put_u32 (bytes, static_cast<uint32_t> (caps.size ()));
  for (const std::string &c : caps) {
    // The length counts bytes, and no terminator follows the text.
    put_u32 (bytes, static_cast<uint32_t> (c.size ()));
    bytes += c;
  }
  for (const ToyPacket &p : packets) {
    put_u32 (bytes, p.stream);
    put_u64 (bytes, p.pts);
    put_u64 (bytes, p.duration);
    put_u32 (bytes, p.delta ? 1u : 0u);
    put_u32 (bytes, static_cast<uint32_t> (p.data.size ()));
    bytes.append (p.data.begin (), p.data.end ());
  }
  return write_all (path, bytes);
}

std::string uri_of (const std::string &path)
{
  // GLib accepts only absolute paths here; for others it returns NULL, which becomes "".
  gchar *uri = g_filename_to_uri (path.c_str (), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free (uri);
  return out;
}

} // namespace test
