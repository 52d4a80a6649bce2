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

/* Appends len bytes of base64 encoder output to array with every LF turned into CR LF. */
void mail_append_crlf (GByteArray *array, const char *text, size_t len);

} // namespace nmb::curl
