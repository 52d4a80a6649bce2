#include "curlhttpsrcredact.h"

#include <glib.h>

#include <array>

namespace nmb::curl {

namespace {

bool iequals (std::string_view a, std::string_view b)
{
  return a.size () == b.size () && g_ascii_strncasecmp (a.data (), b.data (), a.size ()) == 0;
}

/* libcurl tells the value of every cookie it stores or sends. */
bool tells_cookie_value (std::string_view line)
{
  for (std::size_t at = 0; (at = line.find ("ookie", at)) != std::string_view::npos; ++at)
    if (at > 0 && (line[at - 1] == 'c' || line[at - 1] == 'C') && line.find ('=', at) != std::string_view::npos)
      return true;
  return false;
}

/* The end of a URI authority: where a path, query, fragment, quote or white space begins. */
bool ends_authority (char c)
{
  return c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || c == '<' || c == '>' || g_ascii_isspace (c);
}

} // namespace

std::string redact_uris (std::string_view text)
{
  std::string out;
  out.reserve (text.size ());
  std::size_t pos = 0;
  while (pos < text.size ()) {
    std::size_t scheme_end = text.find ("://", pos);
    if (scheme_end == std::string_view::npos)
      break;
    std::size_t authority = scheme_end + 3;
    std::size_t end = authority;
    while (end < text.size () && !ends_authority (text[end]))
      ++end;
    /* The last "@" of the authority ends the user information: a password may hold one. */
    std::size_t at = text.substr (authority, end - authority).rfind ('@');
    out.append (text.substr (pos, authority - pos));
    if (at != std::string_view::npos) {
      out.append ("***");
      out.append (text.substr (authority + at, end - authority - at));
    } else {
      out.append (text.substr (authority, end - authority));
    }
    pos = end;
  }
  out.append (text.substr (pos));
  return out;
}

bool header_carries_credentials (std::string_view name)
{
  static constexpr std::array<std::string_view, 4> names{"authorization", "proxy-authorization", "cookie",
                                                         "set-cookie"};
  while (!name.empty () && g_ascii_isspace (name.back ()))
    name.remove_suffix (1);
  for (auto n : names)
    if (iequals (name, n))
      return true;
  return false;
}

std::string redact_header_block (std::string_view block)
{
  std::string out;
  while (!block.empty ()) {
    std::size_t nl = block.find ('\n');
    std::string_view line = block.substr (0, nl);
    block = nl == std::string_view::npos ? std::string_view{} : block.substr (nl + 1);
    if (!line.empty () && line.back () == '\r')
      line.remove_suffix (1);
    std::size_t colon = line.find (':');
    if (colon != std::string_view::npos && header_carries_credentials (line.substr (0, colon)))
      continue;
    if (tells_cookie_value (line))
      continue;
    if (!out.empty ())
      out += '\n';
    out += redact_uris (line);
  }
  return out;
}

NmbStructure *copy_request_headers_for_posting (const NmbStructure *headers)
{
  NmbStructure *copy = nmb_structure_copy (headers);
  for (gint i = nmb_structure_n_fields (copy) - 1; i >= 0; --i) {
    std::string name = nmb_structure_nth_field_name (copy, (guint)i);
    if (header_carries_credentials (name))
      nmb_structure_remove_field (copy, name.c_str ());
  }
  return copy;
}

} // namespace nmb::curl
