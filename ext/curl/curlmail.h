/* The pieces of the mail the SMTP sink sends: header and text part, attachment part headers and
 * the closing boundary, with lines that stay within the mail line length limit. */
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace nmb::curl {

inline constexpr std::string_view kMailBoundary = "curlsink-boundary";

/* A header text as "=?utf-8?B?...?=" when it is valid UTF-8; a long text becomes several encoded
 * words on folded lines so that none grows past 76 characters. Any other text is returned as it
 * is, with *utf8 FALSE. */
std::string mail_encoded_word (std::string_view text, bool *utf8);

/* The base64 of data in lines of 76 characters joined by CR LF (no line end after the last). */
std::string mail_base64_lines (std::string_view data);

/* The mail header and its text part, up to where the first attachment's part header starts. */
std::string mail_header (std::string_view to, std::string_view from, std::string_view subject, std::string_view date,
                         std::string_view message_body);

/* The header of one attachment part, preceded by the line breaks that end the part before. */
std::string mail_part_header (std::string_view file_name);

/* CR LF, the closing boundary, CR LF. */
std::string mail_closing_boundary ();

/* The base64 of an attachment as it streams by: lines of 76 characters, each ended by CR LF,
 * written straight into the caller's buffer. The bytes that do not yet make a group of three wait
 * for the next call, or for close(). */
class MailBase64 {
public:
  /* The most one group takes: four characters and a line end. */
  static constexpr size_t kGroupRoom = 6;

  /* Encodes from `in` (len bytes) into `out`, which has room for `room` bytes; stops when the
   * input is used up or less than kGroupRoom bytes of room are left. Returns the bytes written
   * and sets *used to the input bytes taken. */
  size_t encode (const guint8 *in, size_t len, size_t *used, guint8 *out, size_t room);
  /* The last characters, padded, and the line end that ends the text (at most 8 bytes); the
   * encoder is then ready for a new attachment. */
  size_t close (guint8 *out);
  void reset () { *this = MailBase64 (); }

private:
  guint8 carry_[3] = {0, 0, 0};
  size_t carry_len_ = 0;
  size_t groups_on_line_ = 0;
};

} // namespace nmb::curl
