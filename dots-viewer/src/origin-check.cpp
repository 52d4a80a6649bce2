#include "origin-check.h"

#include <string>

namespace nmb::dots {
namespace {

std::string lower (std::string_view text)
{
  std::string out (text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char> (c - 'A' + 'a');
  }
  return out;
}

// "host:port" with an explicit port; the default port of the scheme when none is written.
std::optional<std::string> normalise_authority (std::string_view authority, std::string_view default_port)
{
  if (authority.empty ())
    return std::nullopt;
  for (char c : authority) {
    if (c == '/' || c == '@' || c == '?' || c == '#' || c == ' ')
      return std::nullopt;
  }
  std::string out = lower (authority);
  const std::size_t bracket = out.rfind (']');
  const std::size_t colon = out.rfind (':');
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!has_port)
    return out + ":" + std::string (default_port);
  if (colon + 1 == out.size ())
    return out + std::string (default_port);
  return out;
}

} // namespace

bool origin_allowed (std::optional<std::string_view> origin, std::optional<std::string_view> host)
{
  if (!origin)
    return true;
  if (!host)
    return false;
  // Schemes and host names compare without regard to case.
  const std::string origin_text = lower (*origin);
  std::string_view rest = origin_text;
  std::string_view default_port;
  if (rest.starts_with ("http://")) {
    rest.remove_prefix (7);
    default_port = "80";
  } else if (rest.starts_with ("https://")) {
    rest.remove_prefix (8);
    default_port = "443";
  } else {
    return false; // "null" (sandboxed or file pages) and other schemes
  }
  const auto origin_authority = normalise_authority (rest, default_port);
  // The Host header carries no scheme; a page and its WebSocket share one, so the same default
  // port applies.
  const auto host_authority = normalise_authority (*host, default_port);
  return origin_authority && host_authority && *origin_authority == *host_authority;
}

} // namespace nmb::dots
