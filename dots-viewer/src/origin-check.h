#pragma once

#include <optional>
#include <string_view>

namespace nmb::dots {

// Whether a WebSocket upgrade may proceed: any page open in the user's browser can try to reach
// the server, so an upgrade that carries an Origin must come from the host and port it was sent
// to (the Host header). Clients that send no Origin (programs, not pages) are let in.
bool origin_allowed (std::optional<std::string_view> origin, std::optional<std::string_view> host);

} // namespace nmb::dots
