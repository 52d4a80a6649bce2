#pragma once

#include <string_view>

namespace nmb::dots {

// Ends the process at once with `status`, after flushing the log. No destructor runs: other
// threads may still be using the objects they would tear down.
[[noreturn]] void exit_now (int status);

// A start-up condition the program cannot go on from: prints "Error: {what}: {cause}" to
// standard error and ends the process with kFatalStatus.
[[noreturn]] void fatal (std::string_view what, std::string_view cause);

inline constexpr int kFatalStatus = 1;

} // namespace nmb::dots
