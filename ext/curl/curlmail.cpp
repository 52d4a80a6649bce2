#include "curlmail.h"

#include <algorithm>
#include <cstring>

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

void mail_append_crlf (GByteArray *array, const char *text, size_t len)
{
  // One resize, then the lines are copied in place: this runs for every byte of every attachment.
  if (len == 0)
    return;
  const size_t breaks = std::count (text, text + len, '\n');
  const guint at = array->len;
  g_byte_array_set_size (array, (guint)(at + len + breaks));
  guint8 *out = array->data + at;
  const char *from = text;
  for (const char *nl; (nl = static_cast<const char *> (memchr (from, '\n', text + len - from)));) {
    memcpy (out, from, nl - from);
    out += nl - from;
    *out++ = '\r';
    *out++ = '\n';
    from = nl + 1;
  }
  memcpy (out, from, text + len - from);
}

} // namespace nmb::curl
