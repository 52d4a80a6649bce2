#include "curlmail.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace nmb::curl {

namespace {

/* 45 bytes make 60 base64 characters: with "=?utf-8?B?" and "?=" an encoded word of 72. */
constexpr size_t kWordBytes = 45;

std::string base64 (std::string_view data)
{
  gchar *b64 = g_base64_encode (reinterpret_cast<const guchar *> (data.data ()), data.size ());
  std::string out (b64);
  g_free (b64);
  return out;
}

} // namespace

std::string mail_encoded_word (std::string_view text, bool *utf8)
{
  *utf8 = g_utf8_validate (text.data (), (gssize)text.size (), nullptr);
  if (!*utf8)
    return std::string (text);
  std::string out;
  do {
    size_t n = std::min (kWordBytes, text.size ());
    // Never split a character between two words.
    while (n < text.size () && n > 0 && (static_cast<unsigned char> (text[n]) & 0xC0) == 0x80)
      --n;
    if (!out.empty ())
      out += "\r\n ";
    out += "=?utf-8?B?" + base64 (text.substr (0, n)) + "?=";
    text.remove_prefix (n);
  } while (!text.empty ());
  return out;
}

std::string mail_base64_lines (std::string_view data)
{
  std::string b64 = base64 (data);
  std::string out;
  for (size_t i = 0; i < b64.size (); i += 76) {
    if (i > 0)
      out += "\r\n";
    out.append (b64, i, 76);
  }
  return out;
}

std::string mail_header (std::string_view to, std::string_view from, std::string_view subject, std::string_view date,
                         std::string_view message_body)
{
  std::string out;
  out.append ("To: ").append (to).append ("\r\n");
  out.append ("From: ").append (from).append ("\r\n");
  out.append ("Subject: ").append (subject).append ("\r\n");
  out.append ("Date: ").append (date).append ("\r\n");
  out.append ("MIME-version: 1.0\r\n");
  out.append ("Content-Type: multipart/mixed; boundary=").append (kMailBoundary).append ("\r\n\r\n");
  out.append ("--").append (kMailBoundary).append ("\r\n");
  out.append ("Content-Type: text/plain; charset=utf-8\r\n");
  out.append ("Content-Transfer-Encoding: BASE64\r\n\r\n");
  out.append (mail_base64_lines (message_body)).append ("\r\n");
  return out;
}

std::string mail_part_header (std::string_view file_name)
{
  std::string out;
  out.append ("\r\n\r\n--").append (kMailBoundary).append ("\r\n");
  out.append ("Content-Type: application/octet-stream; name=\"").append (file_name).append ("\"\r\n");
  out.append ("Content-Transfer-Encoding: BASE64\r\n");
  out.append ("Content-Disposition: attachment; filename=\"").append (file_name).append ("\"\r\n\r\n\r\n");
  return out;
}

std::string mail_closing_boundary ()
{
  return "\r\n--" + std::string (kMailBoundary) + "--\r\n";
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
/* 19 groups of 4 characters: lines of 76. */
constexpr size_t kGroupsPerLine = 19;

/* Every pair of characters for twelve bits of input, so a group of three bytes takes two lookups. */
struct CharPairs {
  char pairs[4096][2];
  constexpr CharPairs () : pairs{}
  {
    for (int i = 0; i < 4096; i++) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 0x3f];
    }
  }
};
constexpr CharPairs kPairs;

inline void put_group (const guint8 *g, guint8 *o)
{
  const guint32 v = (guint32 (g[0]) << 16) | (guint32 (g[1]) << 8) | g[2];
  memcpy (o, kPairs.pairs[v >> 12], 2);
  memcpy (o + 2, kPairs.pairs[v & 0xfff], 2);
}

/* Encodes `groups` groups from g into o; `readable` bytes may be read from g (at least the groups'
 * own). */
void put_groups_plain (const guint8 *g, size_t groups, size_t /* readable */, guint8 *o)
{
  for (size_t k = 0; k < groups; k++, g += 3, o += 4)
    put_group (g, o);
}

#if defined(__x86_64__) || defined(__i386__)
/* Four groups at a time with byte shuffles: twelve bytes are spread over four 32-bit lanes, each
 * lane's four 6-bit indices moved into bytes of their own, and the indices turned into characters
 * with one table lookup of the range each falls into. A load reads 16 bytes for the 12 it uses,
 * so the last groups, near the end of what may be read, go the plain way. */
__attribute__ ((target ("ssse3"))) void put_groups_ssse3 (const guint8 *g, size_t groups, size_t readable, guint8 *o)
{
  const __m128i spread = _mm_set_epi8 (10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i shift_by_range = _mm_setr_epi8 ('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                                '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t k = 0;
  for (; k + 4 <= groups && readable >= 16; k += 4, g += 12, o += 16, readable -= 12) {
    __m128i in = _mm_shuffle_epi8 (_mm_loadu_si128 (reinterpret_cast<const __m128i *> (g)), spread);
    /* Per lane (bytes b1 b0 b2 b1, little-endian): the first and third index by a high multiply,
     * the second and fourth by a low one. */
    const __m128i hi = _mm_mulhi_epu16 (_mm_and_si128 (in, _mm_set1_epi32 (0x0fc0fc00)), _mm_set1_epi32 (0x04000040));
    const __m128i lo = _mm_mullo_epi16 (_mm_and_si128 (in, _mm_set1_epi32 (0x003f03f0)), _mm_set1_epi32 (0x01000010));
    const __m128i indices = _mm_or_si128 (hi, lo);
    /* 0..25 -> 13 ('A'), 26..51 -> 0 ('a'), 52..61 -> 1..10 ('0'), 62 -> 11 ('+'), 63 -> 12 ('/'). */
    __m128i range = _mm_subs_epu8 (indices, _mm_set1_epi8 (51));
    range = _mm_or_si128 (range, _mm_and_si128 (_mm_cmpgt_epi8 (_mm_set1_epi8 (26), indices), _mm_set1_epi8 (13)));
    const __m128i chars = _mm_add_epi8 (_mm_shuffle_epi8 (shift_by_range, range), indices);
    _mm_storeu_si128 (reinterpret_cast<__m128i *> (o), chars);
  }
  put_groups_plain (g, groups - k, readable, o);
}
#endif

using PutGroups = void (*) (const guint8 *, size_t, size_t, guint8 *);

PutGroups choose_put_groups ()
{
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports ("ssse3"))
    return put_groups_ssse3;
#endif
  return put_groups_plain;
}

const PutGroups put_groups = choose_put_groups ();

} // namespace

size_t MailBase64::encode (const guint8 *in, size_t len, size_t *used, guint8 *out, size_t room)
{
  size_t taken = 0, written = 0;
  auto end_line_if_full = [&] () {
    if (groups_on_line_ == kGroupsPerLine) {
      out[written++] = '\r';
      out[written++] = '\n';
      groups_on_line_ = 0;
    }
  };
  // A group begun by an earlier call is finished first.
  if (carry_len_ > 0 && room >= kGroupRoom) {
    while (carry_len_ < 3 && taken < len)
      carry_[carry_len_++] = in[taken++];
    if (carry_len_ == 3) {
      put_group (carry_, out);
      written = 4;
      carry_len_ = 0;
      groups_on_line_++;
      end_line_if_full ();
    }
  }
  // Then whole groups straight from the input, up to a line at a time.
  while (carry_len_ == 0 && len - taken >= 3 && room - written >= kGroupRoom) {
    // Room for the groups and the line end they may complete.
    size_t groups = std::min ({kGroupsPerLine - groups_on_line_, (len - taken) / 3, (room - written - 2) / 4});
    put_groups (in + taken, groups, len - taken, out + written);
    taken += groups * 3;
    written += groups * 4;
    groups_on_line_ += groups;
    end_line_if_full ();
  }
  // The last one or two bytes wait for more.
  if (carry_len_ == 0 && len - taken < 3 && room - written >= kGroupRoom)
    while (taken < len)
      carry_[carry_len_++] = in[taken++];
  *used = taken;
  return written;
}

size_t MailBase64::close (guint8 *out)
{
  size_t written = 0;
  if (carry_len_ > 0) {
    const guint8 a = carry_[0], b = carry_len_ > 1 ? carry_[1] : 0;
    out[0] = kAlphabet[a >> 2];
    out[1] = kAlphabet[((a & 0x03) << 4) | (b >> 4)];
    out[2] = carry_len_ > 1 ? kAlphabet[(b & 0x0f) << 2] : '=';
    out[3] = '=';
    written = 4;
  }
  out[written++] = '\r';
  out[written++] = '\n';
  reset ();
  return written;
}

} // namespace nmb::curl
