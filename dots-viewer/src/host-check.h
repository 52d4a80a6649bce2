#pragma once

#include <optional>
#include <string_view>

namespace nmb::dots {

// Whether a page may reach the server under the name in its Host header. A page served from a
// name the attacker controls, once that name resolves to this machine, is same-origin with the
// server, so the Origin check alone lets it in; only names that cannot be re-pointed that way are
// accepted: an IP literal, "localhost", or the address the server was told to listen on.
bool host_allowed (std::optional<std::string_view> host, std::string_view configured_address);

} // namespace nmb::dots
