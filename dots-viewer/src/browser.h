#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace nmb::dots {

// The program that opens an address in the user's default browser; looked up on PATH.
inline constexpr const char *kBrowserOpener = "xdg-open";

// Percent-encodes every byte outside the characters that may stand unescaped in a URL component
// (letters, digits, "-", ".", "_", "~") and those listed in `keep`.
std::string percent_encode (std::string_view text, std::string_view keep = {});

// Starts the opener on `url`, as an argument vector (no shell), with no descriptor of this
// process but the standard three. Returns the child's id, or -1 with `error` filled.
pid_t spawn_browser (const std::string &url, std::string &error);

} // namespace nmb::dots
