/* Caps plumbing the raw test sources share: fixation towards their defaults (size, rate,
 * format...) within what downstream accepts. */
#pragma once

#include <nmb/caps.h>

#include <initializer_list>

namespace nmb::elements {

struct CapsDefault {
  enum class Kind { Int, Fraction, String };
  const char *field;
  Kind kind;
  gint num = 0; // the int, or the fraction's numerator
  gint den = 1;
  const char *text = nullptr;

  static CapsDefault integer (const char *field, gint value) { return {field, Kind::Int, value, 1, nullptr}; }
  static CapsDefault fraction (const char *field, gint n, gint d) { return {field, Kind::Fraction, n, d, nullptr}; }
  static CapsDefault string (const char *field, const char *value) { return {field, Kind::String, 0, 1, value}; }
};

/* Takes `caps`; answers fixed caps: the first structure, each listed field as near its default
 * as the caps allow, every other field at its first possibility. */
NmbCaps *fixate_with_defaults (NmbCaps *caps, std::initializer_list<CapsDefault> defaults);

} // namespace nmb::elements
