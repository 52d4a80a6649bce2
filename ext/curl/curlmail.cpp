#include "curlmail.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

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

} // namespace

void MailBase64::put_group (const guint8 *g, guint8 *o)
{
  const guint32 v = (guint32 (g[0]) << 16) | (guint32 (g[1]) << 8) | g[2];
  o[0] = kAlphabet[v >> 18];
  o[1] = kAlphabet[(v >> 12) & 0x3f];
  o[2] = kAlphabet[(v >> 6) & 0x3f];
  o[3] = kAlphabet[v & 0x3f];
}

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
    const guint8 *g = in + taken;
    guint8 *o = out + written;
    for (size_t k = 0; k < groups; k++, g += 3, o += 4)
      put_group (g, o);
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
