#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace nmb::dots {

// Texts sent to clients: compact JSON objects with their members in byte order of the names.
// `content` must be valid UTF-8 (files are checked when read); names are made valid here.
std::string new_dot_message (std::string_view name, std::string_view content, std::uint64_t creation_time);
std::string dot_removed_message (std::string_view name, std::uint64_t creation_time);
std::string snapshot_message ();

// The one kind of message clients send: {"type":"Hello"} or {"type":"Snapshot"}, other members
// ignored.
enum class IncomingMessageType { Hello, Snapshot };

struct IncomingParseError {
  std::string message;
};

std::variant<IncomingMessageType, IncomingParseError> parse_incoming_message (std::string_view text);

} // namespace nmb::dots
