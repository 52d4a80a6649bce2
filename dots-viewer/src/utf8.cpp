#include "utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nmb::dots {
namespace {

// Length of the well-formed sequence starting at bytes[i], or 0 when it is ill-formed.
// On failure `bad` receives how many bytes make up the maximal ill-formed prefix, so that a
// lossy conversion replaces it by a single U+FFFD the way Unicode recommends.
std::size_t sequence_length (std::string_view bytes, std::size_t i, std::size_t &bad)
{
  const auto byte = [&] (std::size_t k) { return static_cast<unsigned char> (bytes[k]); };
  const unsigned char lead = byte (i);
  bad = 1;
  if (lead < 0x80)
    return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0)
      lo = 0xA0;
    if (lead == 0xED)
      hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0)
      lo = 0x90;
    if (lead == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size ())
      return 0;
    const unsigned char c = byte (i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max)
      return 0;
    bad = k + 1;
  }
  return need + 1;
}

} // namespace

bool is_valid_utf8 (std::string_view bytes)
{
  std::size_t i = 0;
  while (i < bytes.size ()) {
    // Eight ASCII bytes at a time: graph text is nearly all ASCII.
    if (i + 8 <= bytes.size ()) {
      std::uint64_t word;
      std::memcpy (&word, bytes.data () + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    // Plain ASCII runs are the common case for graph text.
    if (static_cast<unsigned char> (bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = sequence_length (bytes, i, bad);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy (std::string_view bytes)
{
  std::string out;
  out.reserve (bytes.size ());
  std::size_t i = 0;
  while (i < bytes.size ()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length (bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append (bytes.substr (i, n));
      i += n;
    }
  }
  return out;
}

} // namespace nmb::dots
