/*
 * Decides which properties and structure fields hold secrets, and produces text in which their
 * values are replaced by a fixed mark. Structures and launch descriptions share one name test on
 * the part after the last "::", so a property is treated alike whether named plainly or through a
 * path.
 */
#include "nmb/validate/base/secrets.h"

#include <nmb/paramspecs.h>

#include <vector>

namespace {

// The property a field or path names: the part after its last "::".
std::string last_property (std::string_view path)
{
  // "a::b::key" gives "key". A path ending in "::" gives an empty name, which name_is_secret()
  // treats as not secret.
  const std::size_t sep = path.rfind ("::");
  return std::string (sep == std::string_view::npos ? path : path.substr (sep + 2));
}

bool name_is_secret (std::string_view path)
{
  const std::string name = last_property (path);
  return !name.empty () && nmb_param_name_is_secret (name.c_str ());
}

} // namespace

namespace nmb::validate {

// The object's own param spec decides if it has the property; the name is a fallback for a NULL
// object or an unknown property.
bool property_is_secret (GObject *object, const char *name)
{
  if (!name)
    return false;
  if (object) {
    if (GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), name))
      return nmb_param_spec_is_secret (pspec);
  }
  return nmb_param_name_is_secret (name);
}

bool field_is_secret (const NmbStructure *structure, const char *field)
{
  if (!structure || !field)
    return false;
  if (name_is_secret (field))
    return true;
  if (g_strcmp0 (field, "property-value") != 0)
    return false;
  // The field's own name reveals nothing here, so the property named beside it decides.
  const char *property = nmb_structure_get_string (structure, "property-name");
  return property && name_is_secret (property);
}

std::string structure_text_without_secrets (const NmbStructure *structure)
{
  if (!structure)
    return "(NULL)";
  NmbStructure *shown = nmb_structure_copy (structure);
  // All fields are judged before any is overwritten, because the verdict on "property-value" reads
  // "property-name" from the same structure.
  std::vector<std::string> secret_fields;
  for (gint i = 0, n = nmb_structure_n_fields (shown); i < n; ++i) {
    const char *field = nmb_structure_nth_field_name (shown, i);
    if (field_is_secret (shown, field))
      secret_fields.emplace_back (field);
  }
  for (const std::string &field : secret_fields)
    nmb_structure_set (shown, field.c_str (), G_TYPE_STRING, kHiddenSecret, nullptr);
  gchar *text = nmb_structure_to_string (shown);
  std::string out = text ? text : "";
  g_free (text);
  nmb_structure_free (shown);
  return out;
}

std::string launch_line_without_secrets (std::string_view description)
{
  // Walks the description as its parser does: blanks separate the words, quotes and backslashes
  // keep blanks inside a value. A word "name=value" whose name is a secret keeps only its name.
  std::string out;
  std::size_t pos = 0;
  const std::size_t size = description.size ();
  while (pos < size) {
    if (g_ascii_isspace (description[pos])) {
      out += description[pos++];
      continue;
    }
    const std::size_t start = pos;
    std::size_t equals = std::string_view::npos;
    char quote = '\0';
    for (; pos < size; ++pos) {
      const char c = description[pos];
      // Skips the escaped character, so an escaped quote or blank ends nothing.
      if (c == '\\' && pos + 1 < size) {
        ++pos;
      } else if (quote) {
        if (c == quote)
          quote = '\0';
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (g_ascii_isspace (c)) {
        break;
      } else if (c == '=' && equals == std::string_view::npos) {
        equals = pos;
      }
    }
    const std::string_view word = description.substr (start, pos - start);
    // For q::key='a b', with key a secret name, the quoted blank does not end the word, and the
    // output is q::key= followed by the mark.
    if (equals != std::string_view::npos && name_is_secret (word.substr (0, equals - start))) {
      out.append (word.substr (0, equals - start + 1));
      out += kHiddenSecret;
    } else {
      out.append (word);
    }
  }
  return out;
}

} // namespace nmb::validate
