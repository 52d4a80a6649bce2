#pragma once

#include <filesystem>

namespace nmb::dots {

// Folder under which the default watched folder lives: $XDG_CACHE_HOME when set, valid UTF-8
// and not empty, else ".cache" in the home folder.
std::filesystem::path default_cache_dir ();

// The watched folder when none is given: "nembra-dots" in default_cache_dir().
std::filesystem::path default_dot_dir ();

} // namespace nmb::dots
