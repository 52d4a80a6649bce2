// The mail text the SMTP sink sends: encoded header words, base64 in lines a mail may carry, and
// the exact part layout.
#include "curlmail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Keeps empty pieces and returns at least one: an empty text gives one empty string, and a text
// ending in the separator gives a last empty piece. The separator must not be empty, or the search
// would never move on.
std::vector<std::string> split (const std::string &text, const std::string &sep)
{
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = text.find (sep, from)) != std::string::npos; from = at + sep.size ())
    out.push_back (text.substr (from, at - from));
  out.push_back (text.substr (from));
  return out;
}

// Takes the length from GLib rather than from a terminator, so zero bytes in the data survive.
std::string unbase64 (const std::string &b64)
{
  gsize len = 0;
  guchar *data = g_base64_decode (b64.c_str (), &len);
  std::string out (reinterpret_cast<char *> (data), len);
  g_free (data);
  return out;
}

/* The text an encoded (possibly folded) header value stands for. */
std::string decode_words (const std::string &value)
{
  std::string out;
  for (const auto &word : split (value, "\r\n ")) {
    EXPECT_EQ (word.rfind ("=?utf-8?B?", 0), 0u) << word;
    EXPECT_EQ (word.substr (word.size () - 2), "?=") << word;
    // The prefix is 10 characters and the closing mark 2. For =?utf-8?B?SGVsbG8=?= with 20
    // characters that leaves 8, SGVsbG8=.
    out += unbase64 (word.substr (10, word.size () - 12));
  }
  return out;
}

TEST (MailEncodedWord, ShortTextsAreOneWord)
{
  bool utf8 = false;
  EXPECT_EQ (nmb::curl::mail_encoded_word ("Hello", &utf8), "=?utf-8?B?SGVsbG8=?=");
  EXPECT_TRUE (utf8);
  EXPECT_EQ (nmb::curl::mail_encoded_word ("", &utf8), "=?utf-8?B?"
                                                       "?=");
}

TEST (MailEncodedWord, TextThatIsNotUtf8StaysAsItIs)
{
  // Starts with the opposite of the expected result, so the check below proves that the function
  // sets it.
  bool utf8 = true;
  // A lone E9 byte opens a three-byte sequence in UTF-8 that never follows here, so the text is
  // invalid.
  EXPECT_EQ (nmb::curl::mail_encoded_word ("caf\xe9", &utf8), "caf\xe9");
  EXPECT_FALSE (utf8);
}

TEST (MailEncodedWord, LongTextsFoldIntoWordsThatKeepCharactersWhole)
{
  // Each repeat is 10 bytes made of characters one, two and three bytes long, 2000 bytes in all.
  // Cutting at a fixed byte count would soon split one of them.
  std::string subject;
  for (int i = 0; i < 200; ++i)
    subject += "\xc3\xa9t\xc3\xa9 \xe2\x82\xac "; // "été € " repeated
  bool utf8 = false;
  const std::string value = nmb::curl::mail_encoded_word (subject, &utf8);
  ASSERT_TRUE (utf8);
  for (const auto &line : split (value, "\r\n")) {
    // 76 is the limit RFC 2047 sets for such a line, and the space of a folded line counts. A
    // folded line thus has room for 60 base64 characters, or 45 bytes of text.
    EXPECT_LE (line.size (), 76u);
    // Each word decodes on its own to valid UTF-8: no character was cut.
    std::string word = line[0] == ' ' ? line.substr (1) : line;
    std::string part = unbase64 (word.substr (10, word.size () - 12));
    EXPECT_TRUE (g_utf8_validate (part.data (), (gssize)part.size (), nullptr));
  }
  EXPECT_EQ (decode_words (value), subject);
}

TEST (MailBase64Lines, LinesOf76CharactersThatDecodeToTheData)
{
  // A full line of 76 characters carries 57 bytes. 56 fills the same line with padding, and 58
  // starts a second one of four characters.
  for (size_t size : {0u, 1u, 56u, 57u, 58u, 1000u}) {
    std::string data (size, '\0');
    for (size_t i = 0; i < size; ++i)
      data[i] = static_cast<char> (i * 7);
    const std::string text = nmb::curl::mail_base64_lines (data);
    std::string joined;
    const auto lines = split (text, "\r\n");
    for (size_t i = 0; i < lines.size (); ++i) {
      // Only the last line may be shorter. A line end after the last one would fail here, since a
      // short line would no longer be the last.
      if (i + 1 < lines.size ())
        EXPECT_EQ (lines[i].size (), 76u);
      else
        EXPECT_LE (lines[i].size (), 76u);
      joined += lines[i];
    }
    EXPECT_EQ (unbase64 (joined), data) << size;
  }
}

TEST (MailLayout, HeaderPartHeaderAndClosingBoundary)
{
  // The text hi becomes aGk=. The boundary named in the header must return in each part and in the
  // closing line, there with two more dashes.
  EXPECT_EQ (nmb::curl::mail_header ("T", "F", "S", "D", "hi"),
             "To: T\r\nFrom: F\r\nSubject: S\r\nDate: D\r\nMIME-version: 1.0\r\n"
             "Content-Type: multipart/mixed; boundary=curlsink-boundary\r\n\r\n"
             "--curlsink-boundary\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: BASE64\r\n\r\naGk=\r\n");
  EXPECT_EQ (nmb::curl::mail_part_header ("a.jpg"),
             "\r\n\r\n--curlsink-boundary\r\nContent-Type: application/octet-stream; name=\"a.jpg\"\r\n"
             "Content-Transfer-Encoding: BASE64\r\nContent-Disposition: attachment; filename=\"a.jpg\"\r\n\r\n\r\n");
  EXPECT_EQ (nmb::curl::mail_closing_boundary (), "\r\n--curlsink-boundary--\r\n");
}

// The attachment encoder, fed in pieces of every size and with little or much room per call,
// writes what GLib's line-breaking encoder writes, with CR LF line ends.
TEST (MailBase64, StreamedTextIsGlibsLineBrokenBase64WithCrLf)
{
  for (size_t size : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 114u, 1000u, 5003u}) {
    std::string data (size, '\0');
    // The first 1000 bytes follow a pattern that repeats every 256. Beyond them the top byte of a
    // number generator is used, so misplaced blocks show in the largest size.
    guint32 noise = 5;
    for (size_t i = 0; i < size; ++i, noise = noise * 1103515245u + 12345u)
      data[i] = static_cast<char> (i < 1000 ? i * 13 + 5 : noise >> 24);
    std::vector<gchar> glib (size * 2 + 16);
    gint state = 0, save = 0;
    // GLib keeps unfinished groups in state and save, and the close call writes them out with the
    // final line end.
    gsize len =
        g_base64_encode_step (reinterpret_cast<const guchar *> (data.data ()), size, TRUE, glib.data (), &state, &save);
    len += g_base64_encode_close (TRUE, glib.data () + len, &state, &save);
    std::string expected;
    for (gsize i = 0; i < len; ++i)
      expected += glib[i] == '\n' ? std::string ("\r\n") : std::string (1, glib[i]);

    for (size_t piece : {1u, 2u, 7u, 16u, 4096u}) {
      for (size_t room : {nmb::curl::MailBase64::kGroupRoom, size_t{7}, size_t{64}, size_t{65536}}) {
        nmb::curl::MailBase64 encoder;
        std::string text;
        std::vector<guint8> out (room);
        for (size_t at = 0; at < size;) {
          const size_t n = std::min (piece, size - at);
          size_t taken = 0;
          // With little room one call may take only part of the piece, so the rest is offered
          // again.
          while (taken < n) {
            size_t used = 0;
            const size_t w = encoder.encode (reinterpret_cast<const guint8 *> (data.data ()) + at + taken, n - taken,
                                             &used, out.data (), room);
            // A call may take a byte without writing, while a group is incomplete, or write
            // without taking. Doing neither would keep this loop running forever.
            ASSERT_TRUE (w > 0 || used > 0) << "no progress";
            text.append (reinterpret_cast<const char *> (out.data ()), w);
            taken += used;
          }
          at += n;
        }
        guint8 tail[8];
        // The last padded group and CR LF need six of the eight bytes. Both arguments are
        // evaluated before append runs, so tail is filled by then.
        text.append (reinterpret_cast<const char *> (tail), encoder.close (tail));
        EXPECT_EQ (text, expected) << "size " << size << ", pieces of " << piece << ", room " << room;
      }
    }
  }
}

} // namespace
