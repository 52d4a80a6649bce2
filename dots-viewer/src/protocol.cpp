/*
 * Builds the JSON texts sent to clients by hand and checks the texts they send with
 * nlohmann::json. Outgoing strings go through append_json_string, which tests eight bytes at a
 * time and copies runs that need no escape in bulk. Incoming text yields either a message type or
 * an error value, so malformed JSON reaches the caller as a result and not as an exception.
 */
#include "protocol.h"

#include "utf8.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>

namespace nmb::dots {
namespace {

// Multiplying kOnes by a byte value repeats it in all eight bytes: kOnes * 0x20 is
// 0x2020202020202020.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of the word is a control character, a quote or a backslash.
constexpr bool needs_escape (std::uint64_t word)
{
  // Subtracting one sets the top bit of a zero byte, and & ~x ignores bytes whose top bit was
  // already set, so non-ASCII text passes. XOR with a repeated character turns its matches into
  // zeros: 0x22 ^ 0x22 is 0, and 0 - 1 gives 0xFF, a hit. A borrow can mark the byte above a real
  // hit too, which is harmless as only "any hit" is asked.
  const auto has_zero = [] (std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | has_zero (word ^ (kOnes * '"')) | has_zero (word ^ (kOnes * '\\'))) != 0;
}

constexpr bool needs_escape (unsigned char c)
{
  return c < 0x20 || c == '"' || c == '\\';
}

// Appends `text` as a JSON string: quote, backslash and control characters escaped, everything
// else (non-ASCII included) as it is.
void append_json_string (std::string &out, std::string_view text, bool known_valid = false)
{
  static constexpr char hex[] = "0123456789abcdef";
  // Declared outside the if because text may view it until the function ends.
  std::string lossy;
  if (!known_valid && !is_valid_utf8 (text)) {
    lossy = to_utf8_lossy (text);
    text = lossy;
  }
  out.reserve (out.size () + text.size () + text.size () / 8 + 2);
  out += '"';
  const char *p = text.data ();
  const char *const end = p + text.size ();
  while (p < end) {
    // Skip plain bytes eight at a time: graph text is long and has few characters to escape.
    const char *run = p;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy (&word, p, 8);
      if (needs_escape (word))
        break;
      p += 8;
    }
    // Finds the exact byte to escape inside the word that stopped the loop above, and covers a
    // tail shorter than eight bytes.
    while (p < end && !needs_escape (static_cast<unsigned char> (*p)))
      ++p;
    out.append (run, static_cast<std::size_t> (p - run));
    if (p == end)
      break;
    const auto c = static_cast<unsigned char> (*p++);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append (escaped, sizeof escaped);
      }
    }
  }
  out += '"';
}

} // namespace

// Members are written in byte order of their names, which is the order on the wire.

std::string new_dot_message (std::string_view name, std::string_view content, std::uint64_t creation_time)
{
  std::string out;
  // The fixed parts take 53 bytes, the four quotes 4 and the largest 64-bit number 20, so 80 is
  // enough unless characters need escapes.
  out.reserve (content.size () + name.size () + 80);
  out += "{\"content\":";
  append_json_string (out, content, true);
  out += ",\"creation_time\":";
  out += std::to_string (creation_time);
  out += ",\"name\":";
  append_json_string (out, name);
  out += ",\"type\":\"NewDot\"}";
  return out;
}

std::string dot_removed_message (std::string_view name, std::uint64_t creation_time)
{
  std::string out = "{\"creation_time\":" + std::to_string (creation_time) + ",\"name\":";
  append_json_string (out, name);
  out += ",\"type\":\"DotRemoved\"}";
  return out;
}

std::string snapshot_message ()
{
  return "{\"type\":\"Snapshot\"}";
}

std::variant<IncomingMessageType, IncomingParseError> parse_incoming_message (std::string_view text)
{
  int type_members = 0;
  // The parser keeps only the last of duplicate members, so they are counted while parsing.
  const nlohmann::json::parser_callback_t count_type = [&type_members] (int depth, nlohmann::json::parse_event_t event,
                                                                        nlohmann::json &parsed) {
    // Depth 1 limits the count to the outermost object: {"type":"Hello","data":{"type":1}} counts
    // one.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "type")
      ++type_members;
    return true;
  };
  nlohmann::json object;
  try {
    object = nlohmann::json::parse (text, count_type);
  } catch (const nlohmann::json::exception &e) {
    return IncomingParseError{e.what ()};
  }
  if (!object.is_object ())
    return IncomingParseError{"expected a JSON object, got " + std::string (object.type_name ())};
  // With a count of exactly one in an object, at("type") below cannot throw.
  if (type_members == 0)
    return IncomingParseError{"the object has no \"type\" member"};
  if (type_members > 1)
    return IncomingParseError{"the object has more than one \"type\" member"};
  const nlohmann::json &type = object.at ("type");
  if (!type.is_string ())
    return IncomingParseError{"\"type\" is a " + std::string (type.type_name ()) + ", not a string"};
  const auto &value = type.get_ref<const std::string &> ();
  if (value == "Hello")
    return IncomingMessageType::Hello;
  if (value == "Snapshot")
    return IncomingMessageType::Snapshot;
  return IncomingParseError{"unknown message type \"" + value + "\" (expected Hello or Snapshot)"};
}

} // namespace nmb::dots
