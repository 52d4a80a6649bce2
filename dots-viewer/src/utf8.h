#pragma once

#include <string>
#include <string_view>

namespace nmb::dots {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8 (std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy (std::string_view bytes);

} // namespace nmb::dots
