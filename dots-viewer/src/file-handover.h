#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace nmb::dots {

class NmbDots;

// A page was asked for; `browser` is the opener's process, for the caller to reap or leave.
struct Opened {
  bool opened = false;
  pid_t browser = -1;
};

// Copies `source` to `destination` through a temporary file in the destination folder that is
// renamed into place, so watchers and readers only ever see a whole file. Copying a file onto
// itself leaves it untouched. Returns the error text on failure.
std::optional<std::string> copy_into_place (const std::filesystem::path &source,
                                            const std::filesystem::path &destination);

// The address of the page, with the graph to show when a file is given; the file name is
// percent-encoded.
std::string page_address (const NmbDots &state, const std::optional<std::string> &pipeline);

// When a graph file or --open was given: copies the graph into the watched folder and asks the
// default browser to open the page. A failed copy ends the program; a browser that cannot be
// started is returned as an error.
std::variant<Opened, std::string> open_dot_file (const NmbDots &state);

// When another instance serves the same address and port, hands the graph over to it.
std::variant<Opened, std::string> open_in_running_instance (const NmbDots &state);

} // namespace nmb::dots
