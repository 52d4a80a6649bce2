/* Secret values (passwords, keys) never leave the library in the clear: what it prints, logs or
 * sends to a report server shows kHiddenSecret in their place. Whether a value is a secret is the
 * framework's decision (its secret flag, or a name that reads like one). */
#pragma once

#include <glib-object.h>
#include <nmb/structure.h>

#include <string>
#include <string_view>

namespace nmb::validate {

inline constexpr char kHiddenSecret[] = "***";

/* Whether the property @name of @object holds a secret; an object without a property of that name
 * is judged by the name alone. */
bool property_is_secret (GObject *object, const char *name);

/* Whether the field @field of @structure holds a secret: a field named like a secret property, a
 * property path ("element::user-pw") whose last property is one, or the "property-value" of a
 * structure whose "property-name" is one. */
bool field_is_secret (const NmbStructure *structure, const char *field);

/* The text form of @structure with its secret fields shown as kHiddenSecret. */
std::string structure_text_without_secrets (const NmbStructure *structure);

/* A pipeline description with the values of its secret properties ("user-pw=...") shown as
 * kHiddenSecret. */
std::string launch_line_without_secrets (std::string_view description);

} // namespace nmb::validate
