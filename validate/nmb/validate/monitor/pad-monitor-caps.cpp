/*
 * Checks caps structures and appends what is wrong to the caller's list of findings. Raw audio and
 * video are held against tables of field names and accepted types. Fields collected from the caps
 * on one side of an element can later be compared with the caps set on the other side. A caps
 * answer is searched for structures that keep what the peer offered, by asking field by field
 * whether the peer's value holds the answer's value, with lists, arrays and ranges looked into. A
 * finding does not stop the checks, so one call can add several.
 */
#include "nmb/validate/monitor/pad-monitor-caps.h"

#include <nmb/value.h>

#include <initializer_list>
#include <memory>
#include <string_view>

#include "nmb/validate/base/private.h"

namespace nmb::validate::pad {

namespace {

std::string structure_text (const NmbStructure *s)
{
  // The library allocates this text; the smart pointer frees it once the returned string has taken
  // its copy.
  GCharPtr text{nmb_structure_to_string (s)};
  return text.get ();
}

bool name_starts_with (const NmbStructure *s, std::string_view prefix)
{
  return std::string_view{nmb_structure_get_name (s)}.starts_with (prefix);
}

/* A field and the value types it may hold. */
struct FieldRule {
  const char *name;
  // The list only refers to its elements, so a rule must not outlive the scope it was written in.
  // The rules here are local arrays, or a temporary used up within one call; a stored copy would
  // point at dead types.
  std::initializer_list<GType> types;
  bool mandatory;
};

void check_field_type (const NmbStructure *s, const FieldRule &rule, Findings &out)
{
  const GValue *value = nmb_structure_get_value (s, rule.name);
  if (!value) {
    if (rule.mandatory) {
      out.push_back ({"caps::is-missing-field",
                      format ("Field '%s' is missing from structure: %s", rule.name, structure_text (s).c_str ())});
    } else {
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Field %s is missing but is not mandatory", rule.name);
    }
    return;
  }
  // Only the type counts, and one match is enough. A width given as a list matches neither integer
  // nor integer range and is reported, even if its entries are integers.
  for (GType type : rule.types)
    if (G_VALUE_HOLDS (value, type))
      return;
  std::string expected;
  for (GType type : rule.types) {
    if (!expected.empty ())
      expected += " / ";
    expected += g_type_name (type);
  }
  out.push_back (
      {"caps::field-has-bad-type", format ("Field '%s' has wrong type %s in structure '%s'. Expected: %s", rule.name,
                                           G_VALUE_TYPE_NAME (value), structure_text (s).c_str (), expected.c_str ())});
}

void check_raw_video (const NmbStructure *s, Findings &out)
{
  // A missing pixel-aspect-ratio passes, but when the field is present its type is checked like
  // the others.
  const FieldRule rules[] = {
      {"width", {G_TYPE_INT, NMB_TYPE_INT_RANGE}, true},
      {"height", {G_TYPE_INT, NMB_TYPE_INT_RANGE}, true},
      {"framerate", {NMB_TYPE_FRACTION, NMB_TYPE_FRACTION_RANGE}, true},
      {"pixel-aspect-ratio", {NMB_TYPE_FRACTION, NMB_TYPE_FRACTION_RANGE}, false},
      {"format", {G_TYPE_STRING, NMB_TYPE_LIST}, true},
  };
  for (const FieldRule &rule : rules)
    check_field_type (s, rule, out);
}

void check_raw_audio (const NmbStructure *s, Findings &out)
{
  const FieldRule rules[] = {
      {"format", {G_TYPE_STRING, NMB_TYPE_LIST}, true},
      {"layout", {G_TYPE_STRING, NMB_TYPE_LIST}, true},
      {"rate", {G_TYPE_INT, NMB_TYPE_LIST, NMB_TYPE_INT_RANGE}, true},
      {"channels", {G_TYPE_INT, NMB_TYPE_LIST, NMB_TYPE_INT_RANGE}, true},
  };
  for (const FieldRule &rule : rules)
    check_field_type (s, rule, out);
  /* Beyond stereo the channel positions cannot be guessed, so the mask becomes mandatory. */
  gint channels = 0;
  // Only a single integer leads to the mask check: 6 channels need the mask, 2 do not, and for a
  // list or range of counts the integer read fails, so no mask is asked for.
  if (nmb_structure_get_int (s, "channels", &channels) && channels > 2)
    check_field_type (s, {"channel-mask", {NMB_TYPE_BITMASK, NMB_TYPE_LIST}, true}, out);
}

bool values_equal (const GValue *a, const GValue *b)
{
  // Values that cannot be ordered count as different, just like smaller or larger ones.
  return nmb_value_compare (a, b) == NMB_VALUE_EQUAL;
}

/* Whether the other side's value holds @p_value as one of its possibilities. */
bool value_holds (const GValue *s_value, const GValue *p_value)
{
  // Entries are matched by equality, not by calling this function again, so a range nested in a
  // list is not searched. An empty list holds nothing.
  if (NMB_VALUE_HOLDS_LIST (s_value)) {
    for (guint i = 0; i < nmb_value_list_get_size (s_value); i++)
      if (values_equal (nmb_value_list_get_value (s_value, i), p_value))
        return true;
    return false;
  }
  if (NMB_VALUE_HOLDS_ARRAY (s_value)) {
    for (guint i = 0; i < nmb_value_array_get_size (s_value); i++)
      if (values_equal (nmb_value_array_get_value (s_value, i), p_value))
        return true;
    return false;
  }
  // Both ends belong to the range: with 16 to 4096, the values 16 and 4096 are held and 4097 is
  // not.
  if (NMB_VALUE_HOLDS_INT_RANGE (s_value) && G_VALUE_HOLDS_INT (p_value)) {
    const gint v = g_value_get_int (p_value);
    return v >= nmb_value_get_int_range_min (s_value) && v <= nmb_value_get_int_range_max (s_value);
  }
  // With 0/1 to 30/1, the value 25/1 compares as less both times and is held, while 60/1 compares
  // as greater than the maximum and is not. Naming the accepted results makes an unordered
  // comparison give false too.
  if (NMB_VALUE_HOLDS_FRACTION_RANGE (s_value) && NMB_VALUE_HOLDS_FRACTION (p_value)) {
    const GValue *min = nmb_value_get_fraction_range_min (s_value);
    const GValue *max = nmb_value_get_fraction_range_max (s_value);
    const gint lower = nmb_value_compare (min, p_value);
    const gint upper = nmb_value_compare (p_value, max);
    return (lower == NMB_VALUE_LESS_THAN || lower == NMB_VALUE_EQUAL) &&
           (upper == NMB_VALUE_LESS_THAN || upper == NMB_VALUE_EQUAL);
  }
  // A plain value ends up here. The caller has already tried equality, so 1280 against a plain 640
  // is a real difference.
  return false;
}

struct ProxiedField {
  const char *name;
  bool mandatory;
};

// The flag decides what a gap in the answer means: a structure without width fails, one without
// pixel-aspect-ratio still passes.
constexpr ProxiedField kVideoFields[] = {
    {"width", true}, {"height", true}, {"framerate", true}, {"pixel-aspect-ratio", false}};
constexpr ProxiedField kAudioFields[] = {{"rate", true}, {"channels", true}};

// A field that is present replaces the target's value, so a template's wide range gives way to the
// filter's narrower one.
void copy_fields (const NmbStructure *from, NmbStructure *to, std::initializer_list<const char *> fields)
{
  for (const char *field : fields)
    if (const GValue *v = nmb_structure_get_value (from, field))
      nmb_structure_set_value (to, field, v);
}

} // namespace

bool structure_is_video (const NmbStructure *s)
{
  return name_starts_with (s, "video/") && !nmb_structure_has_name (s, "video/quicktime");
}

bool structure_is_audio (const NmbStructure *s)
{
  return name_starts_with (s, "audio/");
}

bool structure_is_raw_video (const NmbStructure *s)
{
  return nmb_structure_has_name (s, "video/x-raw");
}

bool structure_is_raw_audio (const NmbStructure *s)
{
  return nmb_structure_has_name (s, "audio/x-raw");
}

void check_caps_complete (const NmbCaps *caps, Findings &out)
{
  if (!caps)
    return;
  for (guint i = 0; i < nmb_caps_get_size (caps); i++) {
    const NmbStructure *s = nmb_caps_get_structure (caps, i);
    // Encoded formats such as audio/mpeg match neither branch and add no finding.
    if (structure_is_raw_video (s))
      check_raw_video (s, out);
    else if (structure_is_raw_audio (s))
      check_raw_audio (s, out);
  }
}

void check_pending_fields (const NmbStructure *pending, const NmbCaps *caps, Findings &out)
{
  if (!pending || !caps || nmb_caps_get_size (caps) == 0)
    return;
  // Only the pending fields are looked up, so extra fields in the caps do not matter. A pending
  // width of 1920 needs an equal value here; a range that contains 1920 is reported.
  const NmbStructure *s = nmb_caps_get_structure (caps, 0);
  const gint n = nmb_structure_n_fields (pending);
  for (gint i = 0; i < n; i++) {
    const char *field = nmb_structure_nth_field_name (pending, i);
    const GValue *expected = nmb_structure_get_value (pending, field);
    const GValue *got = nmb_structure_get_value (s, field);
    if (!got) {
      out.push_back ({"caps::expected-field-not-found",
                      format ("Field %s is missing from setcaps caps '%s'", field, caps_text (caps).c_str ())});
    } else if (!values_equal (got, expected)) {
      out.push_back ({"caps::field-unexpected-value",
                      format ("Field %s from setcaps caps '%s' is different from expected value in caps '%s'", field,
                              caps_text (caps).c_str (), structure_text (pending).c_str ())});
    }
  }
}

void collect_pending_fields (const NmbStructure *first, NmbStructure *pending)
{
  if (structure_is_video (first))
    copy_fields (first, pending, {"width", "height", "framerate", "pixel-aspect-ratio"});
  else if (structure_is_audio (first))
    copy_fields (first, pending, {"rate", "channels"});
}

// The order of the tests matters: a field that the other side leaves open passes first, then a gap
// in the answer is judged by the flag. A field missing on both sides therefore passes even when it
// is mandatory.
bool structures_field_is_contained (const NmbStructure *p, const NmbStructure *s, const char *field, bool mandatory)
{
  const GValue *s_value = nmb_structure_get_value (s, field);
  if (!s_value)
    return true;
  const GValue *p_value = nmb_structure_get_value (p, field);
  if (!p_value)
    return !mandatory;
  // An answer that is still open, such as a range, is accepted without a comparison, so
  // value_holds is only asked about fixed values.
  if (!nmb_value_is_fixed (p_value) || values_equal (p_value, s_value))
    return true;
  return value_holds (s_value, p_value);
}

void append_filter_for_template (NmbCaps *result, const NmbCaps *templ, const NmbCaps *filter)
{
  // Two template structures and three filter structures give six copies, grouped by template
  // structure; an empty filter adds none.
  for (guint i = 0; i < nmb_caps_get_size (templ); i++) {
    const NmbStructure *t = nmb_caps_get_structure (templ, i);
    for (guint j = 0; j < nmb_caps_get_size (filter); j++) {
      const NmbStructure *f = nmb_caps_get_structure (filter, j);
      NmbStructure *copy = nmb_structure_copy (t);
      if (structure_is_video (f))
        copy_fields (f, copy, {"width", "height", "framerate", "pixel-aspect-ratio"});
      else if (structure_is_audio (t))
        copy_fields (f, copy, {"rate", "channels"});
      // The caps own the copy from here on, so it must not be freed in this function.
      nmb_caps_append_structure (result, copy);
    }
  }
}

void check_caps_proxied (const NmbCaps *result, const NmbCaps *other, Findings &out)
{
  if (!result || !other)
    return;
  for (guint i = 0; i < nmb_caps_get_size (other); i++) {
    const NmbStructure *s = nmb_caps_get_structure (other, i);
    bool (*kind) (const NmbStructure *) = nullptr;
    const ProxiedField *fields = nullptr;
    size_t n_fields = 0;
    if (structure_is_video (s)) {
      kind = structure_is_video;
      fields = kVideoFields;
      n_fields = G_N_ELEMENTS (kVideoFields);
    } else if (structure_is_audio (s)) {
      kind = structure_is_audio;
      fields = kAudioFields;
      n_fields = G_N_ELEMENTS (kAudioFields);
    } else {
      continue;
    }
    // Two flags keep two outcomes apart. If the peer offers video 1280 wide and the answer has
    // only audio, same_kind stays false and nothing is reported. If the answer's only video is
    // fixed at 640, same_kind is set but found is not, and a finding is added.
    bool same_kind = false;
    bool found = false;
    for (guint j = 0; j < nmb_caps_get_size (result) && !found; j++) {
      const NmbStructure *p = nmb_caps_get_structure (result, j);
      if (!kind (p))
        continue;
      same_kind = true;
      // Assumed true until a field disproves it. One answer structure must keep all the fields:
      // width kept by one and height by another is not a match. The first full match ends the
      // outer loop.
      found = true;
      for (size_t k = 0; k < n_fields && found; k++)
        found = structures_field_is_contained (p, s, fields[k].name, fields[k].mandatory);
    }
    if (same_kind && !found)
      out.push_back (
          {"caps::not-proxying-fields", format ("Peer pad structure '%s' has no similar version on pad's caps '%s'",
                                                structure_text (s).c_str (), caps_text (result).c_str ())});
  }
}

} // namespace nmb::validate::pad
