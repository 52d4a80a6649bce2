/*
 * Splits a Host header value into a name and an optional port, then accepts the name if it is an
 * IP literal, "localhost" or the configured address. The split comes first, so the comparisons
 * never see a port. A missing, malformed or empty name is refused. No state is kept between calls.
 */
#include "host-check.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace nmb::dots {
namespace {

bool equal_ignoring_case (std::string_view a, std::string_view b)
{
  if (a.size () != b.size ())
    return false;
  for (std::size_t i = 0; i < a.size (); ++i) {
    const auto lower = [] (char c) { return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c; };
    if (lower (a[i]) != lower (b[i]))
      return false;
  }
  return true;
}

// Tests the form only: one to five digits, never converted to a number. Empty text fails, so
// "name:" counts as malformed.
bool is_port (std::string_view text)
{
  if (text.empty () || text.size () > 5)
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

// The name part of "name", "name:port", "[v6]" or "[v6]:port"; nullopt when malformed. Brackets
// are kept so that a v6 literal stays recognisable.
std::optional<std::string_view> host_name (std::string_view authority)
{
  if (authority.starts_with ('[')) {
    const std::size_t close = authority.find (']');
    if (close == std::string_view::npos)
      return std::nullopt;
    const std::string_view rest = authority.substr (close + 1);
    if (!rest.empty () && !(rest.front () == ':' && is_port (rest.substr (1))))
      return std::nullopt;
    return authority.substr (0, close + 1);
  }
  const std::size_t colon = authority.find (':');
  if (colon == std::string_view::npos)
    return authority;
  // The first colon splits, so an unbracketed "::1" leaves ":1" as the port text and is malformed.
  if (!is_port (authority.substr (colon + 1)))
    return std::nullopt;
  return authority.substr (0, colon);
}

bool is_ip_literal (std::string_view name)
{
  boost::system::error_code ec;
  if (name.starts_with ('[') && name.ends_with (']')) {
    // The address parser takes no brackets, so "[::1]" is parsed as "::1".
    boost::asio::ip::make_address_v6 (std::string (name.substr (1, name.size () - 2)), ec);
    return !ec;
  }
  boost::asio::ip::make_address_v4 (std::string (name), ec);
  return !ec;
}

} // namespace

bool host_allowed (std::optional<std::string_view> host, std::string_view configured_address)
{
  if (!host)
    return false;
  const auto name = host_name (*host);
  if (!name || name->empty ())
    return false;
  if (is_ip_literal (*name) || equal_ignoring_case (*name, "localhost"))
    return true;
  // Host names compare without regard to case.
  return !configured_address.empty () && equal_ignoring_case (*name, configured_address);
}

} // namespace nmb::dots
