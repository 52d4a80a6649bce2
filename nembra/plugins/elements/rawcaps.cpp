/*
 * Narrows caps to one structure and settles the listed fields on it, in the order given, before
 * the general fixation picks the rest.
 */
#include "rawcaps.h"

#include <nmb/structure.h>

namespace nmb::elements {

NmbCaps *fixate_with_defaults (NmbCaps *caps, std::initializer_list<CapsDefault> defaults)
{
  // Empty and ANY caps hold no structure to work on, so they go back as they came, unfixed.
  if (nmb_caps_is_empty (caps) || nmb_caps_is_any (caps))
    return caps;
  caps = nmb_caps_truncate (caps);
  caps = nmb_caps_make_writable (caps);
  NmbStructure *s = nmb_caps_get_structure (caps, 0);
  for (const auto &d : defaults) {
    switch (d.kind) {
      case CapsDefault::Kind::Int:
        nmb_structure_fixate_field_nearest_int (s, d.field, d.num);
        break;
      case CapsDefault::Kind::Fraction:
        nmb_structure_fixate_field_nearest_fraction (s, d.field, d.num, d.den);
        break;
      case CapsDefault::Kind::String:
        nmb_structure_fixate_field_string (s, d.field, d.text);
        break;
    }
  }
  return nmb_caps_fixate (caps);
}

} // namespace nmb::elements
