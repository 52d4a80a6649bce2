/*
 * Takes credentials out of URLs, header blocks, request header structures and protocol logs. User
 * information is cut from a URL by its position, known command and header names give away their
 * arguments, and ProtocolLogFilter also searches for the secret texts it was given. The filter
 * must see incoming() and outgoing() in the order of the exchange, because challenge_pending_
 * links a server line to the client line that answers it. Log and header lines that no rule hides
 * still go through text_without_url_credentials.
 */
#include "curlredact.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace nmb::curl {

namespace {

constexpr std::string_view kHidden = "<hidden>";

/* The end of the authority that starts at `from`: the first "/", "?", "#", white space or quote. */
size_t authority_end (std::string_view text, size_t from)
{
  for (size_t i = from; i < text.size (); ++i) {
    char c = text[i];
    if (c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || c == '<' || c == '>' ||
        std::isspace (static_cast<unsigned char> (c)))
      return i;
  }
  return text.size ();
}

/* Appends text[from, end) with "***" for the user information of the authority at `from`. The
 * last "@" ends the user information: a password may hold one. */
void append_authority (std::string &out, std::string_view text, size_t from, size_t end)
{
  std::string_view authority = text.substr (from, end - from);
  // For "u:p@ss@host" the last "@" is at 6, which gives "***@host"; cutting at the first one would
  // leave "ss" of the password readable.
  size_t at = authority.rfind ('@');
  if (at != std::string_view::npos)
    out.append ("***");
  out.append (at == std::string_view::npos ? authority : authority.substr (at));
}

std::string lower (std::string_view s)
{
  std::string out (s);
  std::transform (out.begin (), out.end (), out.begin (), [] (unsigned char c) { return std::tolower (c); });
  return out;
}

/* Commands and headers whose arguments are credentials. */
bool carries_credentials (std::string_view line)
{
  // The first word runs up to a blank, so header names keep their colon here while commands have
  // none. A line without a blank has no argument to hide and is answered with false before this
  // list is used.
  static constexpr std::array<std::string_view, 6> keys = {
      "authorization:", "proxy-authorization:", "pass", "auth", "apop", "login"};
  size_t end = line.find_first_of (" \t");
  if (end == std::string_view::npos)
    return false;
  std::string word = lower (line.substr (0, end));
  // FTP's "AUTH TLS" only asks for encryption.
  std::string argument = lower (line.substr (end + 1));
  // The whole argument must match: "AUTH TLS" stays readable, while "AUTH PLAIN ..." is hidden.
  if (word == "auth" && (argument == "tls" || argument == "ssl"))
    return false;
  return std::find (keys.begin (), keys.end (), word) != keys.end ();
}

/* libcurl tells the value of every cookie it stores or sends. */
bool tells_cookie_value (std::string_view line)
{
  // Searching for "ookie" and testing the letter before it finds both "Cookie" and "cookie". A "="
  // must follow, so a note that names no value is kept.
  for (size_t at = 0; (at = line.find ("ookie", at)) != std::string_view::npos; ++at)
    if (at > 0 && (line[at - 1] == 'c' || line[at - 1] == 'C') && line.find ('=', at) != std::string_view::npos)
      return true;
  return false;
}

std::string hide_arguments (std::string_view line)
{
  size_t end = line.find_first_of (" \t");
  return std::string (line.substr (0, end)) + " " + std::string (kHidden);
}

/* Calls f (line, terminator) for each line of block; the terminator is "\n", "\r\n" or empty. */
template <typename F>
void for_each_line (std::string_view block, F f)
{
  while (!block.empty ()) {
    size_t nl = block.find ('\n');
    std::string_view line = block.substr (0, nl);
    std::string_view term = nl == std::string_view::npos ? std::string_view () : block.substr (nl, 1);
    // The CR moves from the line to the terminator, so callers compare bare lines and can still
    // restore the exact ending: "a\r\nb" gives ("a", "\r\n") and then ("b", ""). A last line that
    // ends in CR without LF gets "\r" as its terminator.
    if (!line.empty () && line.back () == '\r') {
      line.remove_suffix (1);
      term = nl == std::string_view::npos ? block.substr (line.size (), 1) : block.substr (nl - 1, 2);
    }
    f (line, term);
    if (nl == std::string_view::npos)
      break;
    block.remove_prefix (nl + 1);
  }
}

} // namespace

std::string url_without_credentials (std::string_view url)
{
  size_t scheme = url.find ("://");
  // Without a scheme the authority is taken to start at 0, so "u:p@host/x" becomes "***@host/x".
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = authority_end (url, from);
  std::string out (url.substr (0, from));
  append_authority (out, url, from, end);
  out.append (url.substr (end));
  return out;
}

std::string text_without_url_credentials (std::string_view text)
{
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t scheme = text.find ("://", pos);
    if (scheme == std::string_view::npos)
      break;
    size_t from = scheme + 3;
    size_t end = authority_end (text, from);
    out.append (text.substr (pos, from - pos));
    append_authority (out, text, from, end);
    pos = end;
  }
  out.append (text.substr (pos));
  return out;
}

bool header_carries_credentials (std::string_view name)
{
  static constexpr std::array<std::string_view, 4> names{"authorization", "proxy-authorization", "cookie",
                                                         "set-cookie"};
  // Blanks between the name and the colon must not hide a match: "Cookie : a=b" arrives here as
  // "Cookie ".
  while (!name.empty () && std::isspace (static_cast<unsigned char> (name.back ())))
    name.remove_suffix (1);
  return std::find (names.begin (), names.end (), lower (name)) != names.end ();
}

std::string redact_header_block (std::string_view block)
{
  std::string out;
  for_each_line (block, [&] (std::string_view line, std::string_view) {
    size_t colon = line.find (':');
    // The return ends the work on this line only; for_each_line goes on with the next.
    if (colon != std::string_view::npos && header_carries_credentials (line.substr (0, colon)))
      return;
    if (tells_cookie_value (line))
      return;
    if (!out.empty ())
      out += '\n';
    out += text_without_url_credentials (line);
  });
  return out;
}

NmbStructure *copy_request_headers_for_posting (const NmbStructure *headers)
{
  NmbStructure *copy = nmb_structure_copy (headers);
  // Counting down keeps the indices still to be visited valid, since a removal only shifts the
  // fields behind it.
  for (gint i = nmb_structure_n_fields (copy) - 1; i >= 0; --i) {
    std::string name = nmb_structure_nth_field_name (copy, (guint)i);
    if (header_carries_credentials (name))
      nmb_structure_remove_field (copy, name.c_str ());
  }
  return copy;
}

void ProtocolLogFilter::set_secrets (std::vector<std::string> secrets)
{
  // An empty text is found in every line, so a single unset password would otherwise hide the
  // whole log.
  secrets.erase (std::remove_if (secrets.begin (), secrets.end (), [] (const std::string &s) { return s.empty (); }),
                 secrets.end ());
  secrets_ = std::move (secrets);
}

bool ProtocolLogFilter::holds_secret (std::string_view line) const
{
  return std::any_of (secrets_.begin (), secrets_.end (),
                      [&] (const std::string &s) { return line.find (s) != std::string_view::npos; });
}

std::string ProtocolLogFilter::incoming (std::string_view block)
{
  std::string out;
  for_each_line (block, [&] (std::string_view line, std::string_view term) {
    // An SMTP "334" or a POP3/IMAP "+ " asks for the next piece of an authentication exchange.
    if (line.substr (0, 4) == "334 " || line == "334" || line.substr (0, 2) == "+ " || line == "+")
      challenge_pending_ = true;
    out.append (holds_secret (line) ? kHidden : text_without_url_credentials (line));
    out.append (term);
  });
  return out;
}

std::string ProtocolLogFilter::outgoing (std::string_view block)
{
  std::string out;
  for_each_line (block, [&] (std::string_view line, std::string_view term) {
    // This test comes first because an encoded answer matches neither a command name nor a secret
    // in plain form. The flag covers one line, and each further challenge sets it again; an empty
    // line leaves it set.
    if (challenge_pending_ && !line.empty ()) {
      challenge_pending_ = false;
      out.append (kHidden);
    } else if (carries_credentials (line)) {
      out.append (hide_arguments (line));
    } else if (holds_secret (line)) {
      out.append (kHidden);
    } else {
      out.append (text_without_url_credentials (line));
    }
    out.append (term);
  });
  return out;
}

std::string ProtocolLogFilter::text (std::string_view line) const
{
  return holds_secret (line) ? std::string (kHidden) : text_without_url_credentials (line);
}

} // namespace nmb::curl
