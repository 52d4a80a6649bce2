/*
 * Turns loosely typed settings into typed values and applies them. Clock times come from text,
 * integers or seconds held in a structure field, and two parsers, one for text and one for
 * doubles, do the range checks for the C entry points. Enum, flag and string-array helpers convert
 * in a similar way, with bad enum or flag text going to the abort call. The property setter
 * converts a value to the property's own type, sets it and reads it back to see whether it took.
 * The rest matches elements against a target description and publishes the sink descriptions as
 * global variables.
 */
#include "nmb/validate/utils.h"

#include <nmb/element.h>
#include <nmb/elementfactory.h>
#include <nmb/pluginfeature.h>
#include <nmb/value.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "nmb/validate/output.h"
#include "nmb/validate/config/clock-time.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/base/secrets.h"
#include "nmb/validate/variables.h"

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::StrvPtr;

// The largest value that is still a time. The next one up is the "no time" marker, so range checks
// compare with this limit and a computed time cannot turn into the marker.
constexpr NmbClockTime kMaxClockTime = NMB_CLOCK_TIME_NONE - 1;

// Reads up to @max_digits decimal digits; false when there is none.
bool read_digits (std::string_view text, std::size_t &pos, std::size_t max_digits, guint64 *value,
                  std::size_t *count = nullptr)
{
  std::size_t n = 0;
  guint64 v = 0;
  // Stopping at max_digits leaves pos on the next character, so a third minute digit in
  // "0:123:00.0" makes the caller's ':' test fail.
  while (pos < text.size () && n < max_digits && g_ascii_isdigit (text[pos])) {
    // A long run of digits can wrap around here. Any 19 digits fit in 64 bits, so a caller that
    // reads more must look at count before it uses the value.
    v = v * 10 + static_cast<guint64> (text[pos] - '0');
    ++pos;
    ++n;
  }
  *value = v;
  if (count)
    *count = n;
  return n > 0;
}

} // namespace

namespace nmb::validate {

// Reads hours:minutes:seconds.fraction after optional white space and a sign. kNotATime means the
// shape is different, and why stays untouched; kRefused means the shape fits but the value is out
// of range, and why says so. Except on kTime, *out is left as "no time". Minutes and seconds are
// limited to two digits, not to 59, so "0:90:00.0" is 5400 seconds.
ClockTextResult parse_clock_text (std::string_view text, NmbClockTime *out, std::string *why)
{
  *out = NMB_CLOCK_TIME_NONE;
  std::size_t pos = 0;
  while (pos < text.size () && g_ascii_isspace (text[pos]))
    ++pos;
  const bool negative = pos < text.size () && text[pos] == '-';
  if (negative || (pos < text.size () && text[pos] == '+'))
    ++pos;

  // More hour digits than any time has are still read, so that the text is refused rather than
  // taken for something else.
  guint64 hours = 0, minutes = 0, seconds = 0, fraction = 0;
  std::size_t hour_digits = 0, fraction_digits = 0;
  // Each separator test checks the length first, then reads the character and steps past it, so
  // the order of the conditions matters.
  if (!read_digits (text, pos, 40, &hours, &hour_digits) || pos >= text.size () || text[pos++] != ':' ||
      !read_digits (text, pos, 2, &minutes) || pos >= text.size () || text[pos++] != ':' ||
      !read_digits (text, pos, 2, &seconds) || pos >= text.size () || text[pos++] != '.' ||
      !read_digits (text, pos, 9, &fraction, &fraction_digits))
    return ClockTextResult::kNotATime;
  // The sign is judged only after the whole shape has matched: "-5" is not a time at all, while
  // "-0:00:01.0" is a refused one.
  if (negative) {
    *why = "a clock time cannot be negative";
    return ClockTextResult::kRefused;
  }
  // Scales the fraction to nine digits. In "0:00:01.5" the fraction is 5 with one digit, and eight
  // multiplications make it 500000000 ns.
  for (std::size_t i = fraction_digits; i < 9; ++i)
    fraction *= 10;

  constexpr guint64 kMaxHours = kMaxClockTime / (3600 * NMB_SECOND);
  // This may wrap for huge hours, which does no harm because the next test rejects such hours
  // before it looks at the sum.
  const guint64 whole_seconds = hours * 3600 + minutes * 60 + seconds;
  // Taking the fraction off the limit before dividing proves that the final multiplication and
  // addition stay within the limit, without having to compute a sum that could overflow. The digit
  // count catches hours that wrapped around to a small number.
  if (hour_digits > 19 || hours > kMaxHours || whole_seconds > (kMaxClockTime - fraction) / NMB_SECOND) {
    *why = "it is past the largest clock time";
    return ClockTextResult::kRefused;
  }
  *out = whole_seconds * NMB_SECOND + fraction;
  return ClockTextResult::kTime;
}

// Converts seconds to nanoseconds. On false, *out is "no time" and why holds the reason; true with
// "no time" is also possible, for exactly -1.
bool seconds_to_clock_time (double seconds, NmbClockTime *out, std::string *why)
{
  *out = NMB_CLOCK_TIME_NONE;
  if (seconds == -1.0)
    return true;
  // NaN needs its own test: it compares false with everything, so it would pass both range checks
  // and reach an integer cast that is undefined for it.
  if (std::isnan (seconds) || seconds < 0) {
    *why = "a clock time cannot be negative (-1 alone means no time)";
    return false;
  }
  const double nanoseconds = seconds * NMB_SECOND;
  // 2^64 is exact as a double; anything at or above it has no unsigned 64-bit value.
  if (nanoseconds >= 18446744073709551616.0) {
    *why = "it is past the largest clock time";
    return false;
  }
  // The product may land just below the intended value (0.3 s): round up to a multiple of 4 ns.
  NmbClockTime t = static_cast<NmbClockTime> (nanoseconds);
  // 10 ns becomes 10 + 4 - 2 = 12, and a multiple of 4 stays as it is. Close to the limit the
  // addition could wrap to 0, so the result is capped there.
  if (t % 4)
    t = t > kMaxClockTime - 4 ? kMaxClockTime : t + 4 - t % 4;
  *out = t;
  return true;
}

// The field's type decides the unit: integers are taken as nanoseconds and doubles as seconds, so
// an integer 5 is 5 ns while 5.0 is 5 s. A missing field gives FALSE with *retval set to "no
// time". Errors are raised against source, which may be another object than the structure.
gboolean clock_time_field (gpointer source, NmbStructure *structure, const gchar *name, NmbClockTime *retval)
{
  *retval = NMB_CLOCK_TIME_NONE;
  const GValue *value = nmb_structure_get_value (structure, name);
  if (!value)
    return FALSE;
  GType type = G_VALUE_TYPE (value);
  if (type == G_TYPE_UINT64) {
    *retval = g_value_get_uint64 (value);
    return TRUE;
  }
  if (type == G_TYPE_UINT) {
    *retval = g_value_get_uint (value);
    return TRUE;
  }
  // Signed integers are sign-extended so that -1 stays "no time".
  if (type == G_TYPE_INT) {
    *retval = static_cast<NmbClockTime> (static_cast<gint64> (g_value_get_int (value)));
    return TRUE;
  }
  if (type == G_TYPE_INT64) {
    *retval = static_cast<NmbClockTime> (g_value_get_int64 (value));
    return TRUE;
  }

  std::string why;
  if (type == G_TYPE_STRING) {
    const char *text = g_value_get_string (value);
    switch (parse_clock_text (text ? text : "", retval, &why)) {
      case ClockTextResult::kTime:
        return TRUE;
      case ClockTextResult::kNotATime:
        NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Can not sscanf %s", text ? text : "(null)");
        return FALSE;
      case ClockTextResult::kRefused:
        nmb_validate_error_structure (source, "Invalid clock time \"%s\" in field `%s`: %s", text, name, why.c_str ());
    }
  }

  gdouble seconds;
  // Types not handled above must be readable as a double, or the field counts as having no time.
  if (!nmb_structure_get_double (structure, name, &seconds))
    return FALSE;
  if (!seconds_to_clock_time (seconds, retval, &why))
    nmb_validate_error_structure (source, "Invalid clock time %g in field `%s`: %s", seconds, name, why.c_str ());
  return TRUE;
}

} // namespace nmb::validate

extern "C" {

gboolean nmb_validate_convert_string_to_clocktime (const gchar *strtime, NmbClockTime *retval)
{
  *retval = NMB_CLOCK_TIME_NONE;
  // A string_view cannot be built from a null pointer, so null has to be turned away before the
  // parser is called.
  if (!strtime)
    return FALSE;
  std::string why;
  NmbClockTime time = NMB_CLOCK_TIME_NONE;
  // Malformed and out-of-range text both end in FALSE here, and the reason in why is dropped.
  // Callers that need to tell them apart use parse_clock_text.
  if (nmb::validate::parse_clock_text (strtime, &time, &why) != nmb::validate::ClockTextResult::kTime) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Can not sscanf %s", strtime);
    return FALSE;
  }
  *retval = time;
  return TRUE;
}

gboolean nmb_validate_utils_get_clocktime (NmbStructure *structure, const gchar *name, NmbClockTime *retval)
{
  // The structure is passed twice because it is also the object that errors are raised against.
  return nmb::validate::clock_time_field (structure, structure, name, retval);
}

gboolean nmb_validate_utils_enum_from_str (GType type, const gchar *str_enum, guint *enum_value)
{
  GValue value = G_VALUE_INIT;
  g_value_init (&value, type);
  // Null is tested first so that it never reaches the deserializer. Bad text goes to the abort
  // call and not to a FALSE return, so TRUE is the only result a caller can get.
  if (!str_enum || !nmb_value_deserialize (&value, str_enum))
    nmb_validate_abort ("Invalid enum: %s", str_enum ? str_enum : "(null)");
  *enum_value = g_value_get_enum (&value);
  g_value_unset (&value);
  return TRUE;
}

// Works like the enum conversion but returns the flag word itself, so 0 means that no flag is set
// and is not a sign of failure.
guint nmb_validate_utils_flags_from_str (GType type, const gchar *str_flags)
{
  GValue value = G_VALUE_INIT;
  g_value_init (&value, type);
  if (!str_flags || !nmb_value_deserialize (&value, str_flags))
    nmb_validate_abort ("Invalid flags: %s", str_flags ? str_flags : "(null)");
  guint flags = g_value_get_flags (&value);
  g_value_unset (&value);
  return flags;
}

// Returns a new null-terminated array that the caller frees with g_strfreev, or null when the
// field is missing. A single string becomes an array of one, and an empty list an empty array.
gchar **nmb_validate_utils_get_strv (NmbStructure *str, const gchar *fieldname)
{
  const GValue *value = nmb_structure_get_value (str, fieldname);
  if (!value)
    return nullptr;
  if (G_VALUE_HOLDS_STRING (value)) {
    gchar **result = g_new0 (gchar *, 2);
    result[0] = g_value_dup_string (value);
    return result;
  }
  if (NMB_VALUE_HOLDS_LIST (value)) {
    guint size = nmb_value_list_get_size (value);
    // The zeroed extra slot keeps the array terminated at each step, so g_strfreev can release a
    // half-filled one when an item turns out not to be a string.
    gchar **result = g_new0 (gchar *, size + 1);
    bool all_strings = true;
    for (guint i = 0; i < size; ++i) {
      const GValue *item = nmb_value_list_get_value (value, i);
      if (!G_VALUE_HOLDS_STRING (item)) {
        all_strings = false;
        break;
      }
      result[i] = g_value_dup_string (item);
    }
    if (all_strings)
      return result;
    g_strfreev (result);
  }
  GCharPtr serialized (nmb_value_serialize (value));
  GCharPtr text (nmb_structure_to_string (str));
  // g_error ends the process, so a field of the wrong type does not come back to the caller as
  // null.
  g_error ("%s must have type list of string (or a string), e.g. %s={ val1, val2 }, got: \"%s\" in %s", fieldname,
           fieldname, serialized.get (), text.get ());
  return nullptr;
}

NmbValidateActionReturn nmb_validate_object_set_property_full (NmbValidateReporter *reporter, GObject *object,
                                                               const gchar *property, const GValue *value,
                                                               NmbValidateObjectSetPropertyFlags flags)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), property);
  if (!pspec) {
    // With the optional flag a missing property counts as success. Without it the result is plain
    // ERROR and not ERROR_REPORTED, because this path only logs and sends nothing to the reporter.
    if (flags & NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL)
      return NMB_VALIDATE_EXECUTE_ACTION_OK;
    NMB_CAT_ERROR (nmb_validate_debug, "Target doesn't have property %s", property);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
  }
  const NmbValidateIssueId execution_error = NMB_VALIDATE_ISSUE_ID ("scenario::execution-error");
  const bool secret = nmb::validate::property_is_secret (object, property);

  GValue wanted = G_VALUE_INIT;
  // A string meant for a string property is copied as it stands. Only a string meant for another
  // type is parsed, with the property's specification as the guide.
  if (G_VALUE_TYPE (value) == pspec->value_type || !G_VALUE_HOLDS_STRING (value)) {
    g_value_init (&wanted, pspec->value_type);
    if (!g_value_transform (value, &wanted)) {
      nmb_validate_report (reporter, execution_error, "Could not set %p\aA property %s to type %s (wanted type %s)",
                           object, property, G_VALUE_TYPE_NAME (value), g_type_name (G_PARAM_SPEC_TYPE (pspec)));
      g_value_unset (&wanted);
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
  } else if (!nmb_value_deserialize_with_pspec (&wanted, g_value_get_string (value), pspec)) {
    nmb_validate_report (reporter, execution_error,
                         "Could not set %p\aA::%s as value %s could not be deserialize to %s", object, property,
                         secret ? nmb::validate::kHiddenSecret : g_value_get_string (value),
                         g_type_name (G_PARAM_SPEC_TYPE (pspec)));
    // A failed parse may leave the value uninitialized, and g_value_unset accepts only an
    // initialized one.
    if (G_IS_VALUE (&wanted))
      g_value_unset (&wanted);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  g_object_set_property (object, property, &wanted);
  NmbValidateActionReturn result = NMB_VALIDATE_EXECUTE_ACTION_OK;
  // g_object_set_property returns nothing, so reading the property back is how a clamped or
  // ignored value is noticed. If 20 is asked for and the object keeps 10, the result is
  // ERROR_REPORTED.
  if (!(flags & NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK)) {
    GValue read_back = G_VALUE_INIT;
    g_value_init (&read_back, pspec->value_type);
    g_object_get_property (object, property, &read_back);
    if (nmb_value_compare (&wanted, &read_back) != NMB_VALUE_EQUAL) {
      GCharPtr expected (nmb_value_serialize (&wanted));
      GCharPtr got (nmb_value_serialize (&read_back));
      nmb_validate_report (reporter, execution_error,
                           "Setting value %p\aA::%s failed, expected value: %s value after setting %s", object,
                           property, secret ? nmb::validate::kHiddenSecret : expected.get (),
                           secret ? nmb::validate::kHiddenSecret : got.get ());
      result = NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    g_value_unset (&read_back);
  }
  g_value_unset (&wanted);
  return result;
}

NmbValidateActionReturn nmb_validate_object_set_property (NmbValidateReporter *reporter, GObject *object,
                                                          const gchar *property, const GValue *value, gboolean optional)
{
  return nmb_validate_object_set_property_full (reporter, object, property, value,
                                                optional ? NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL
                                                         : static_cast<NmbValidateObjectSetPropertyFlags> (0));
}

// Each non-empty part of klass must equal a whole part of the element's klass, in any order:
// "Video/Sink" matches "Sink/Video/Device", but "Vid" does not. A null or empty klass matches any
// element.
gboolean nmb_validate_element_has_klass (NmbElement *element, const gchar *klass)
{
  const char *element_klass = nmb_element_get_metadata (element, NMB_ELEMENT_METADATA_KLASS);
  StrvPtr wanted (g_strsplit (klass ? klass : "", "/", -1));
  StrvPtr have (g_strsplit (element_klass ? element_klass : "", "/", -1));
  for (gchar **w = wanted.get (); *w; ++w) {
    if (!**w)
      continue;
    if (!g_strv_contains (have.get (), *w))
      return FALSE;
  }
  return TRUE;
}

// One matching field is enough: a name that differs only moves on to the klass and then to the
// factory name. A structure with none of the three fields matches nothing.
gboolean nmb_validate_element_matches_target (NmbElement *element, NmbStructure *s)
{
  if (const char *name = nmb_structure_get_string (s, "target-element-name"))
    if (g_strcmp0 (name, NMB_OBJECT_NAME (element)) == 0)
      return TRUE;
  if (const char *klass = nmb_structure_get_string (s, "target-element-klass"))
    if (nmb_validate_element_has_klass (element, klass))
      return TRUE;
  if (const char *factory_name = nmb_structure_get_string (s, "target-element-factory-name")) {
    NmbElementFactory *factory = nmb_element_get_factory (element);
    if (factory && g_strcmp0 (nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (factory)), factory_name) == 0)
      return TRUE;
  }
  return FALSE;
}

gboolean nmb_validate_has_colored_output (void)
{
  return g_log_writer_supports_color (fileno (stdout));
}

void nmb_validate_spin_on_fault_signals (void) {}

void nmb_validate_set_sink_globals (NmbStructure *meta, const gchar *, gboolean use_fakesinks)
{
  const char *videosink = "autovideosink";
  const char *audiosink = "autoaudiosink";
  if (use_fakesinks) {
    gboolean sync = FALSE;
    // A missing field leaves sync FALSE, so the unsynchronized fake sinks are the default.
    if (meta && nmb_structure_get_boolean (meta, "need-clock-sync", &sync) && sync) {
      videosink = "fakevideosink qos=true max-lateness=20000000";
      audiosink = "fakesink sync=true";
    } else {
      videosink = "fakevideosink sync=false";
      audiosink = "fakesink";
    }
  }
  NmbStructure *sinks =
      nmb_structure_new ("vars", "videosink", G_TYPE_STRING, videosink, "audiosink", G_TYPE_STRING, audiosink, NULL);
  // The globals receive the two fields one by one and do not take over the structure, so it is
  // freed here. Earlier values of the two variables are replaced.
  nmb_validate_set_globals (sinks);
  nmb_structure_free (sinks);
}

} // extern "C"
