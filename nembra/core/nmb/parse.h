/* Internal to nembra-1.0: the one reader and writer of the structure/caps/value text syntax. */
#pragma once

#ifndef __cplusplus
#error "parse.h is internal C++"
#endif

#include <glib-object.h>
#include <nmb/value.h>
#include <nmb/structure.h>
#include <nmb/capsfeatures.h>

#include <string>
#include <string_view>

namespace nmb::text {

struct Error {
  int code = NMB_VALUE_ERROR_SYNTAX;
  std::string message;
  bool set = false;
  void fail (int c, std::string m)
  {
    if (set)
      return;
    code = c;
    message = std::move (m);
    set = true;
  }
};

/* Reads one structure from the front of `in` and advances past it (and past one ';' when
 * `eat_semicolon`). When `features` is given, "name(feature, ...)" is accepted. Returns NULL
 * with `err` set on malformed text. */
NmbStructure *read_structure (std::string_view &in, NmbCapsFeatures **features, bool eat_semicolon, Error &err);

/* Reads one value (with an optional "(type)" cast) from the front of `in`. `dest` is zero-filled. */
bool read_value (std::string_view &in, GValue *dest, Error &err);

/* Converts a whole text to `dest`, already initialised to the target type. */
bool value_from_text (GValue *dest, std::string_view text, Error &err);

/* The text of a value without a type prefix, and with one ("(int)5", "[name, ...]"). */
void write_value (std::string &out, const GValue *value);
void write_typed_value (std::string &out, const GValue *value);
void write_structure (std::string &out, const NmbStructure *structure);

/* Type names as they appear in casts. */
const char *type_cast_name (GType type);
GType type_from_cast_name (std::string_view name);

} // namespace nmb::text

namespace nmb::value {
bool lookup_table (GType type, NmbValueTable *out);
}
