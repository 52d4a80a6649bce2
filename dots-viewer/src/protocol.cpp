#include "protocol.hpp"

#include <nlohmann/json.hpp>

namespace nmb::dots {
namespace {

// nlohmann::json keeps object members in a std::map, so they come out in byte order of their
// names whatever order they were set in. Invalid UTF-8 is replaced rather than thrown on: names
// are already made valid, so this only guards against a caller's mistake.
std::string dump(const nlohmann::json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string new_dot_message(std::string_view name, std::string_view content, std::uint64_t creation_time) {
  nlohmann::json object;
  object["type"] = "NewDot";
  object["name"] = name;
  object["creation_time"] = creation_time;
  object["content"] = content;
  return dump(object);
}

std::string dot_removed_message(std::string_view name, std::uint64_t creation_time) {
  nlohmann::json object;
  object["type"] = "DotRemoved";
  object["name"] = name;
  object["creation_time"] = creation_time;
  return dump(object);
}

std::string snapshot_message() {
  nlohmann::json object;
  object["type"] = "Snapshot";
  return dump(object);
}

std::variant<IncomingMessageType, IncomingParseError> parse_incoming_message(std::string_view text) {
  int type_members = 0;
  // The parser keeps only the last of duplicate members, so they are counted while parsing.
  const nlohmann::json::parser_callback_t count_type =
      [&type_members](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "type") ++type_members;
        return true;
      };
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(text, count_type);
  } catch (const nlohmann::json::exception& e) {
    return IncomingParseError{e.what()};
  }
  if (!object.is_object()) return IncomingParseError{"expected a JSON object, got " + std::string(object.type_name())};
  if (type_members == 0) return IncomingParseError{"the object has no \"type\" member"};
  if (type_members > 1) return IncomingParseError{"the object has more than one \"type\" member"};
  const nlohmann::json& type = object.at("type");
  if (!type.is_string()) return IncomingParseError{"\"type\" is a " + std::string(type.type_name()) + ", not a string"};
  const auto& value = type.get_ref<const std::string&>();
  if (value == "Hello") return IncomingMessageType::Hello;
  if (value == "Snapshot") return IncomingMessageType::Snapshot;
  return IncomingParseError{"unknown message type \"" + value + "\" (expected Hello or Snapshot)"};
}

}  // namespace nmb::dots
