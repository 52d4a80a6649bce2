/*
 * Reads and writes the text form of typed values and structures. On the reading side, read_value
 * takes an optional cast in parentheses and hands over to read_value_typed, which picks a list,
 * array, range, nested structure, quoted string or bare word by the first character and recurses
 * for the inner values. Once a type is fixed, value_from_text converts plain text to it. The
 * writing side mirrors this, with write_typed_value putting a cast in front of what write_value
 * prints. Readers share one convention: the text view is passed by reference and shortened by
 * whatever was consumed. The C functions at the end wrap both directions.
 */
#include <nmb/parse.h>

#include <nmb/caps.h>
#include <nmb/enums.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

/* The structure text syntax, read and written in one place so that every file format, log line
 * and message agrees on it. */

namespace nmb::text {

namespace {

// The same test tells "[ name, ..." (a nested structure) from "[ 1, 5 ]" (a range) in
// read_value_typed, so letting names start with a digit would make ranges ambiguous.
bool is_name_start (char c)
{
  return g_ascii_isalpha (c);
}
// strchr also finds the terminating NUL of its string, so '\0' passes this test. take_while
// therefore checks for NUL itself before calling the predicate.
bool is_name_char (char c)
{
  return g_ascii_isalnum (c) || strchr ("/-_.:+", c) != nullptr;
}
// Reader and writer share this set: a bare word ends at the first character outside it, and
// needs_quotes quotes a string containing such a character. Commas, brackets, quotes, semicolons
// and white space have to stay out of it, because they delimit values.
bool is_word_char (char c)
{
  return g_ascii_isalnum (c) || strchr (":/.-+_", c) != nullptr;
}

void skip_ws (std::string_view &in)
{
  size_t i = 0;
  while (i < in.size () && g_ascii_isspace (in[i]))
    i++;
  in.remove_prefix (i);
}

// Cuts the longest matching prefix off the input and returns it. The result is a view into the
// caller's text, so it lives only as long as that text, and it is empty when the first character
// does not match.
std::string_view take_while (std::string_view &in, bool (*pred) (char))
{
  size_t i = 0;
  while (i < in.size () && in[i] != '\0' && pred (in[i]))
    i++;
  std::string_view r = in.substr (0, i);
  in.remove_prefix (i);
  return r;
}

// Shows at most 16 bytes of the remaining input in an error message, so that a long description
// does not end up in it whole.
std::string quote_snippet (std::string_view in)
{
  if (in.empty ())
    return "end of text";
  std::string s ("\"");
  s.append (in.substr (0, 16));
  if (in.size () > 16)
    s += "...";
  s += '"';
  return s;
}

// The length is compared first because a view has no terminating NUL; without that test the
// comparison could run past the end of a shorter view.
bool ieq (std::string_view a, const char *b)
{
  size_t n = strlen (b);
  return a.size () == n && g_ascii_strncasecmp (a.data (), b, n) == 0;
}

/* Integer text: optional sign, decimal or "0x" hexadecimal, nothing else. */
bool parse_integer (std::string_view s, bool *negative, guint64 *magnitude)
{
  if (s.empty ())
    return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix (1);
  }
  int base = 10;
  // The prefix counts only when something follows it. A bare "0x" stays decimal, where the
  // conversion stops at the 'x' and the text is refused. The sign comes before the prefix, so
  // "-0x10" gives magnitude 16 with the negative flag set.
  if (s.size () > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix (2);
  }
  if (s.empty ())
    return false;
  guint64 v = 0;
  // For an unsigned target from_chars accepts no sign, so a second one as in "--5" fails. A number
  // beyond 64 bits is reported through ec instead of wrapping.
  auto [p, ec] = std::from_chars (s.data (), s.data () + s.size (), v, base);
  // The conversion must reach the end of the text; otherwise "12abc" would read as 12.
  if (ec != std::errc () || p != s.data () + s.size ())
    return false;
  *negative = neg;
  *magnitude = v;
  return true;
}

// Negative input is checked against lo alone and the rest against hi alone, so callers must pass
// lo <= 0 <= hi. The output is written only on success.
bool parse_signed (std::string_view s, gint64 lo, gint64 hi, gint64 *out)
{
  bool neg;
  guint64 mag;
  if (!parse_integer (s, &neg, &mag))
    return false;
  if (neg) {
    if (mag > (guint64)G_MAXINT64 + 1)
      return false;
    // The magnitude of the smallest 64-bit integer, 9223372036854775808, does not fit a gint64. It
    // is mapped directly, since converting first and negating afterwards would overflow.
    gint64 v = mag == (guint64)G_MAXINT64 + 1 ? G_MININT64 : -(gint64)mag;
    if (v < lo)
      return false;
    *out = v;
    return true;
  }
  if (mag > (guint64)hi)
    return false;
  *out = (gint64)mag;
  return true;
}

// A minus sign is tolerated on zero only: "-0" reads as 0, while "-1" is refused rather than
// wrapped to a huge number.
bool parse_unsigned (std::string_view s, guint64 hi, guint64 *out)
{
  bool neg;
  guint64 mag;
  if (!parse_integer (s, &neg, &mag) || (neg && mag != 0) || mag > hi)
    return false;
  *out = mag;
  return true;
}

bool parse_double (std::string_view s, gdouble *out)
{
  if (s.empty () || s.size () > 64)
    return false;
  char c = s[0];
  // strtod by itself would skip leading white space and accept words such as "inf". Requiring a
  // digit, sign or point keeps words that start with a letter available as strings in infer_word.
  if (!(g_ascii_isdigit (c) || c == '-' || c == '+' || c == '.'))
    return false;
  // The view may be a slice of a longer text, while strtod needs a NUL-terminated string.
  std::string buf (s);
  char *end = nullptr;
  errno = 0;
  /* g_ascii_strtod ignores the locale: "0.5" reads the same under a comma locale. */
  gdouble d = g_ascii_strtod (buf.c_str (), &end);
  // Trailing characters and text without any number are both refused. This is what lets "30/1"
  // fall through to the fraction case in infer_word: the conversion stops at the slash.
  if (end != buf.c_str () + buf.size () || end == buf.c_str ())
    return false;
  // ERANGE is reported for underflow as well as overflow. Only overflow is an error here, so
  // "1e999" fails while a number too small to represent keeps the tiny or zero result.
  if (errno == ERANGE && std::isinf (d))
    return false;
  /* NaN equals nothing, not even itself: a value that can never compare equal has no place in
   * caps or structures. */
  if (std::isnan (d))
    return false;
  *out = d;
  return true;
}

// A whole number counts as a fraction over 1, so "30" gives 30/1. Both parts are limited to plus
// or minus G_MAXINT, which leaves out the one gint that cannot be negated, and a zero denominator
// is refused.
bool parse_fraction (std::string_view s, gint *n, gint *d)
{
  size_t slash = s.find ('/');
  gint64 num, den = 1;
  if (slash == std::string_view::npos) {
    if (!parse_signed (s, -G_MAXINT, G_MAXINT, &num))
      return false;
  } else if (!parse_signed (s.substr (0, slash), -G_MAXINT, G_MAXINT, &num) ||
             !parse_signed (s.substr (slash + 1), -G_MAXINT, G_MAXINT, &den) || den == 0) {
    return false;
  }
  *n = (gint)num;
  *d = (gint)den;
  return true;
}

/* Closest fraction of a double by continued fractions, bounded to the gint range. */
void double_to_fraction (gdouble src, gint *n, gint *d)
{
  // h1/k1 is the current approximation and h0/k0 the one before it. For 2.5 the first round takes
  // a = 2 and gives 2/1, leaving 0.5, so x becomes 2. The second round takes a = 2 again and gives
  // (2*2+1)/(2*1+0) = 5/2, with nothing left over.
  gint64 h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  gdouble x = std::fabs (src);
  for (int i = 0; i < 20; i++) {
    gdouble a = std::floor (x);
    if (a > G_MAXINT)
      break;
    gint64 h2 = (gint64)a * h1 + h0, k2 = (gint64)a * k1 + k0;
    // Stopping before the assignment keeps the last approximation that still fits. The factors are
    // at most G_MAXINT each, so the 64-bit products cannot overflow before this test.
    if (h2 > G_MAXINT || k2 > G_MAXINT)
      break;
    h0 = h1;
    h1 = h2;
    k0 = k1;
    k1 = k2;
    gdouble frac = x - a;
    // Ends once the remainder is practically zero or the approximation is close enough. Going on
    // would divide by a remainder that is mostly rounding noise and produce needlessly large
    // terms.
    if (frac < 1e-10 || std::fabs ((gdouble)h1 / k1 - std::fabs (src)) < 1e-12 * std::fabs (src))
      break;
    x = 1.0 / frac;
  }
  // The denominator is still 0 only when the first whole part already exceeded G_MAXINT. The
  // result is then clamped, so 1e12 becomes G_MAXINT/1.
  if (k1 == 0) {
    h1 = src < 0 ? -G_MAXINT : G_MAXINT;
    k1 = 1;
  }
  *n = (gint)(src < 0 ? -h1 : h1);
  *d = (gint)k1;
}

// Words are matched without regard to case. The short forms "t", "f", "1" and "0" count here,
// where a boolean is expected, but infer_word does not take them for booleans.
bool parse_boolean (std::string_view s, gboolean *out)
{
  if (ieq (s, "true") || ieq (s, "yes") || ieq (s, "t") || s == "1") {
    *out = TRUE;
    return true;
  }
  if (ieq (s, "false") || ieq (s, "no") || ieq (s, "f") || s == "0") {
    *out = FALSE;
    return true;
  }
  return false;
}

// Appends the unescaped contents to out and moves the input past the closing quote. On failure the
// input does not move, though out may already hold part of the text.
bool read_quoted (std::string_view &in, std::string &out, Error &err)
{
  /* in starts at the opening quote */
  size_t i = 1;
  while (i < in.size ()) {
    char c = in[i];
    if (c == '\\') {
      if (i + 1 >= in.size ()) {
        err.fail (NMB_VALUE_ERROR_SYNTAX, "unterminated quoted string (trailing backslash)");
        return false;
      }
      // A backslash makes the next character literal, whichever it is: an escaped 'n' is the
      // letter n, not a line break. write_string escapes just the quote and the backslash, which
      // matches this.
      out += in[i + 1];
      i += 2;
      continue;
    }
    if (c == '"') {
      in.remove_prefix (i + 1);
      return true;
    }
    // A NUL inside the view counts as the end of the text, so the string is unterminated.
    if (c == '\0')
      break;
    out += c;
    i++;
  }
  err.fail (NMB_VALUE_ERROR_SYNTAX, "unterminated quoted string");
  return false;
}

/* An untyped word: int, then double, then fraction, then boolean, then string. */
void infer_word (GValue *dest, std::string_view w)
{
  gint64 i;
  guint64 u;
  gdouble d;
  gint n, den;
  gboolean b;
  // The order decides the type, from narrow to wide: "5" is an int, "5000000000" an int64, "1e3" a
  // double, "30/1" a fraction and "yes" a boolean, while "t" stays a string. Moving the double
  // test up would turn every integer into a double.
  if (parse_signed (w, G_MININT32, G_MAXINT32, &i)) {
    g_value_init (dest, G_TYPE_INT);
    g_value_set_int (dest, (gint)i);
  } else if (parse_signed (w, G_MININT64, G_MAXINT64, &i)) {
    /* Beyond the int range an integer stays exact rather than becoming a double. */
    g_value_init (dest, G_TYPE_INT64);
    g_value_set_int64 (dest, i);
  } else if (parse_unsigned (w, G_MAXUINT64, &u)) {
    // Reached for integers above G_MAXINT64, up to 18446744073709551615. Anything larger falls
    // through to the double case.
    g_value_init (dest, G_TYPE_UINT64);
    g_value_set_uint64 (dest, u);
  } else if (parse_double (w, &d)) {
    g_value_init (dest, G_TYPE_DOUBLE);
    g_value_set_double (dest, d);
  } else if (w.find ('/') != std::string_view::npos && parse_fraction (w, &n, &den)) {
    g_value_init (dest, NMB_TYPE_FRACTION);
    nmb_value_set_fraction (dest, n, den);
  } else if ((ieq (w, "true") || ieq (w, "false") || ieq (w, "yes") || ieq (w, "no")) && parse_boolean (w, &b)) {
    g_value_init (dest, G_TYPE_BOOLEAN);
    g_value_set_boolean (dest, b);
  } else {
    g_value_init (dest, G_TYPE_STRING);
    g_value_set_string (dest, std::string (w).c_str ());
  }
}

bool is_range_type (GType t)
{
  return t == NMB_TYPE_INT_RANGE || t == NMB_TYPE_INT64_RANGE || t == NMB_TYPE_DOUBLE_RANGE ||
         t == NMB_TYPE_FRACTION_RANGE;
}

// These types contain other values. In the reader they go through read_composite; in the writer
// they stop a list from getting one cast for all its elements.
bool is_composite (GType t)
{
  return t == NMB_TYPE_LIST || t == NMB_TYPE_ARRAY || is_range_type (t);
}

// Declared early because lists, arrays, ranges and nested structures read their contents through
// it, and it in turn calls their readers.
bool read_value_typed (std::string_view &in, GValue *dest, GType cast, Error &err);

/* An element of a list, array or range: its own cast wins over the container's. */
bool read_element (std::string_view &in, GValue *dest, GType cast, Error &err)
{
  skip_ws (in);
  // With "(int){ 1, (string)a }" the first element takes the int cast of the list, while the
  // second starts with a parenthesis and is read with its own.
  if (!in.empty () && in[0] == '(')
    return read_value (in, dest, err);
  return read_value_typed (in, dest, cast, err);
}

// Reads from the opening bracket through the matching close, appending each element as it comes.
// An empty sequence is valid, and so is one comma before the closing bracket. On failure dest is
// unset again, which releases the elements read so far.
bool read_sequence (std::string_view &in, GValue *dest, GType cast, char close, GType type, Error &err)
{
  in.remove_prefix (1);
  g_value_init (dest, type);
  skip_ws (in);
  if (!in.empty () && in[0] == close) {
    in.remove_prefix (1);
    return true;
  }
  while (true) {
    GValue e = G_VALUE_INIT;
    // A failing reader leaves its target uninitialised, so e needs no cleanup here. After a
    // successful append the container owns its contents, and unsetting e would free them twice.
    if (!read_element (in, &e, cast, err)) {
      g_value_unset (dest);
      return false;
    }
    if (type == NMB_TYPE_LIST)
      nmb_value_list_append_and_take_value (dest, &e);
    else
      nmb_value_array_append_and_take_value (dest, &e);
    skip_ws (in);
    if (!in.empty () && in[0] == ',') {
      in.remove_prefix (1);
      /* Files list one element per line and may end the last line with a comma too. */
      skip_ws (in);
      if (!in.empty () && in[0] == close) {
        in.remove_prefix (1);
        return true;
      }
      continue;
    }
    if (!in.empty () && in[0] == close) {
      in.remove_prefix (1);
      return true;
    }
    err.fail (NMB_VALUE_ERROR_SYNTAX, std::string ("expected ',' or '") + close + "' in " +
                                          (type == NMB_TYPE_LIST ? "list" : "array") + ", got " + quote_snippet (in));
    g_value_unset (dest);
    return false;
  }
}

// Picks the range type from the types of the two bounds, with n telling whether a step was given.
// dest is initialised only after the checks have passed, so a failure leaves it untouched; the
// caller keeps ownership of the bounds.
bool make_range (GValue *dest, GValue *v, int n, Error &err)
{
  GType t0 = G_VALUE_TYPE (&v[0]), t1 = G_VALUE_TYPE (&v[1]);
  auto as_double = [] (const GValue *x, gdouble *d) {
    if (G_VALUE_TYPE (x) == G_TYPE_DOUBLE)
      *d = g_value_get_double (x);
    else if (G_VALUE_TYPE (x) == G_TYPE_INT)
      *d = g_value_get_int (x);
    else if (G_VALUE_TYPE (x) == G_TYPE_INT64)
      *d = (gdouble)g_value_get_int64 (x);
    else
      return false;
    return true;
  };
  auto as_fraction = [] (const GValue *x, gint *num, gint *den) {
    if (G_VALUE_TYPE (x) == NMB_TYPE_FRACTION) {
      *num = nmb_value_get_fraction_numerator (x);
      *den = nmb_value_get_fraction_denominator (x);
    } else if (G_VALUE_TYPE (x) == G_TYPE_INT) {
      *num = g_value_get_int (x);
      *den = 1;
    } else {
      return false;
    }
    return true;
  };
  // One int64 bound is enough to widen the whole range. In "[ 1, 5000000000 ]" the first bound is
  // inferred as int and the second as int64, and the result is an int64 range.
  if ((t0 == G_TYPE_INT && t1 == G_TYPE_INT) || (t0 == G_TYPE_INT64 || t1 == G_TYPE_INT64)) {
    bool wide = t0 == G_TYPE_INT64 || t1 == G_TYPE_INT64;
    gint64 a, b, step = 1;
    auto get = [] (const GValue *x, gint64 *o) {
      if (G_VALUE_TYPE (x) == G_TYPE_INT)
        *o = g_value_get_int (x);
      else if (G_VALUE_TYPE (x) == G_TYPE_INT64)
        *o = g_value_get_int64 (x);
      else
        return false;
      return true;
    };
    if (!get (&v[0], &a) || !get (&v[1], &b) || (n == 3 && !get (&v[2], &step))) {
      err.fail (NMB_VALUE_ERROR_TYPE, "range bounds and step must be integers of one type");
      return false;
    }
    // Both bounds must lie on the grid of the step: "[ 0, 100, 10 ]" passes, while "[ 1, 9, 2 ]"
    // fails because 1 is not a multiple of 2. Testing the step for a positive value first also
    // keeps the remainders from dividing by zero.
    if (a > b || step <= 0 || a % step != 0 || b % step != 0) {
      err.fail (NMB_VALUE_ERROR_TYPE,
                "invalid integer range: need min <= max, a positive step, bounds multiples of the step");
      return false;
    }
    g_value_init (dest, wide ? NMB_TYPE_INT64_RANGE : NMB_TYPE_INT_RANGE);
    if (wide)
      nmb_value_set_int64_range_step (dest, a, b, step);
    else
      nmb_value_set_int_range_step (dest, (gint)a, (gint)b, (gint)step);
    return true;
  }
  if (n == 3) {
    err.fail (NMB_VALUE_ERROR_TYPE, "only integer ranges have a step");
    return false;
  }
  // One fraction bound is enough, since an int on the other side becomes a fraction over 1: "[ 0,
  // 30/1 ]" runs from 0/1 to 30/1.
  if (t0 == NMB_TYPE_FRACTION || t1 == NMB_TYPE_FRACTION) {
    gint an, ad, bn, bd;
    // The bounds are compared by cross multiplication, which avoids rounding. The products are
    // taken in 64 bits because two gint factors can exceed 32.
    if (!as_fraction (&v[0], &an, &ad) || !as_fraction (&v[1], &bn, &bd) || (gint64)an * bd > (gint64)bn * ad) {
      err.fail (NMB_VALUE_ERROR_TYPE, "invalid fraction range");
      return false;
    }
    g_value_init (dest, NMB_TYPE_FRACTION_RANGE);
    nmb_value_set_fraction_range_full (dest, an, ad, bn, bd);
    return true;
  }
  gdouble a, b;
  // Integer bounds mix with doubles here, so "[ 0, 1.5 ]" becomes a double range from 0.0 to 1.5.
  // Two int bounds never get this far.
  if (as_double (&v[0], &a) && as_double (&v[1], &b)) {
    if (!(a <= b)) {
      err.fail (NMB_VALUE_ERROR_TYPE, "invalid double range: min > max");
      return false;
    }
    g_value_init (dest, NMB_TYPE_DOUBLE_RANGE);
    nmb_value_set_double_range (dest, a, b);
    return true;
  }
  err.fail (NMB_VALUE_ERROR_TYPE, std::string ("no range of ") + g_type_name (t0) + " and " + g_type_name (t1));
  return false;
}

// Collects two or three values and leaves the choice of range type to make_range. A single value,
// a fourth one or a missing bracket is a syntax error.
bool read_range (std::string_view &in, GValue *dest, GType cast, Error &err)
{
  in.remove_prefix (1);
  GValue v[3] = {G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT};
  int n = 0;
  bool ok = false;
  while (n < 3) {
    if (!read_element (in, &v[n], cast, err))
      break;
    n++;
    skip_ws (in);
    if (!in.empty () && in[0] == ']' && n >= 2) {
      in.remove_prefix (1);
      ok = true;
      break;
    }
    if (in.empty () || in[0] != ',' || n == 3) {
      err.fail (NMB_VALUE_ERROR_SYNTAX, "malformed range, got " + quote_snippet (in));
      break;
    }
    in.remove_prefix (1);
  }
  if (ok)
    ok = make_range (dest, v, n, err);
  // Runs on success and failure alike, as make_range only reads the values. Slots that were not
  // reached are still zeroed and are skipped by the type check.
  for (auto &x : v)
    if (G_IS_VALUE (&x))
      g_value_unset (&x);
  return ok;
}

// Starts at the bracket. read_structure stops in front of the closing ']' without consuming it, so
// it is checked and removed here. The boxed value then takes over the structure, which is why it
// is freed by hand only on the error path.
bool read_nested_structure (std::string_view &in, GValue *dest, Error &err)
{
  in.remove_prefix (1);
  NmbStructure *s = read_structure (in, nullptr, false, err);
  if (!s)
    return false;
  skip_ws (in);
  if (in.empty () || in[0] != ']') {
    nmb_structure_free (s);
    err.fail (NMB_VALUE_ERROR_SYNTAX, "expected ']' after nested structure, got " + quote_snippet (in));
    return false;
  }
  in.remove_prefix (1);
  g_value_init (dest, NMB_TYPE_STRUCTURE);
  g_value_take_boxed (dest, s);
  return true;
}

/* Nesting is recursive; hostile text must not be able to exhaust the stack. */
constexpr int kMaxDepth = 200;
// Counted per thread and across re-entry: a quoted text that is itself read as a list through
// value_from_text still adds to the depth of the value around it.
thread_local int depth = 0;

// Ties the counter to the scope, so that each early return in read_value_typed also counts down.
// Copying is disabled because a copy would count down twice.
struct DepthGuard {
  DepthGuard () { depth++; }
  ~DepthGuard () { depth--; }
  DepthGuard (const DepthGuard &) = delete;
  DepthGuard &operator= (const DepthGuard &) = delete;
};

// The centre of the reader: lists, arrays, ranges and nested structures come back here for their
// contents, so the one depth check covers them all. dest must come in zeroed. On success it is
// initialised, on failure it is left uninitialised, and callers rely on that. A cast of 0 means
// that the type is to be inferred.
bool read_value_typed (std::string_view &in, GValue *dest, GType cast, Error &err)
{
  DepthGuard guard;
  if (depth > kMaxDepth) {
    err.fail (NMB_VALUE_ERROR_SYNTAX, "values nested too deeply");
    return false;
  }
  skip_ws (in);
  if (in.empty () || in[0] == '\0') {
    err.fail (NMB_VALUE_ERROR_SYNTAX, "truncated input: a value is missing");
    return false;
  }
  char c = in[0];
  // The cast in front of a bracket applies to the elements, not to the container: "(int){ 1, 2 }"
  // is a list of ints.
  if (c == '{')
    return read_sequence (in, dest, cast, '}', NMB_TYPE_LIST, err);
  if (c == '<')
    return read_sequence (in, dest, cast, '>', NMB_TYPE_ARRAY, err);
  if (c == '[') {
    // Looks past the bracket on a copy, so that the chosen reader still starts at the bracket
    // itself.
    std::string_view peek = in.substr (1);
    skip_ws (peek);
    bool structure_cast = cast == 0 || cast == NMB_TYPE_STRUCTURE;
    // With a cast such as int the text cannot be a structure, so a name after the bracket is then
    // tried as a range bound.
    if (!peek.empty () && is_name_start (peek[0]) && structure_cast)
      return read_nested_structure (in, dest, err);
    if (cast == NMB_TYPE_STRUCTURE) {
      err.fail (NMB_VALUE_ERROR_SYNTAX, "nested structure must start with a name");
      return false;
    }
    return read_range (in, dest, cast, err);
  }
  if (c == '"') {
    std::string s;
    if (!read_quoted (in, s, err))
      return false;
    // A quoted value without a cast is a string, whatever it contains: "5" in quotes stays text.
    // With another cast the unescaped contents are converted, so (int)"5" gives the integer 5.
    if (!cast || cast == G_TYPE_STRING) {
      g_value_init (dest, G_TYPE_STRING);
      g_value_set_string (dest, s.c_str ());
      return true;
    }
    g_value_init (dest, cast);
    if (!value_from_text (dest, s, err)) {
      g_value_unset (dest);
      return false;
    }
    return true;
  }
  std::string_view w = take_while (in, is_word_char);
  if (w.empty ()) {
    err.fail (NMB_VALUE_ERROR_SYNTAX, "unexpected " + quote_snippet (in) + " where a value was expected");
    return false;
  }
  if (!cast) {
    infer_word (dest, w);
    return true;
  }
  g_value_init (dest, cast);
  if (cast == G_TYPE_STRING) {
    /* Unquoted NULL is the absent string; the text "NULL" is printed quoted. */
    g_value_set_string (dest, w == "NULL" ? nullptr : std::string (w).c_str ());
    return true;
  }
  if (!value_from_text (dest, w, err)) {
    g_value_unset (dest);
    return false;
  }
  return true;
}

// Starts at the opening parenthesis and takes everything up to the first ')'. The caller owns the
// resulting features; on failure neither the input nor the output is changed.
bool features_from_text (std::string_view &in, NmbCapsFeatures **features, Error &err)
{
  size_t close = in.find (')');
  if (close == std::string_view::npos) {
    err.fail (NMB_VALUE_ERROR_SYNTAX, "unterminated caps features");
    return false;
  }
  std::string text (in.substr (1, close - 1));
  NmbCapsFeatures *f = nmb_caps_features_from_string (text.c_str ());
  if (f && !nmb_caps_features_is_any (f) && nmb_caps_features_get_size (f) == 0) {
    /* "name()" names no feature: it would print as plain "name". */
    nmb_caps_features_free (f);
    f = nullptr;
  }
  if (!f) {
    err.fail (NMB_VALUE_ERROR_SYNTAX, "invalid caps features \"" + text + "\"");
    return false;
  }
  in.remove_prefix (close + 1);
  *features = f;
  return true;
}

} // namespace

// Reads "name, field=value, ...", with features in parentheses after the name when the caller
// passes a place for them. It stops at the end of the text, at ';' or at ']', and a ']' is left
// for the caller. The caller owns the returned structure and the features. Without a features
// argument a '(' after the name is a syntax error.
NmbStructure *read_structure (std::string_view &in, NmbCapsFeatures **features, bool eat_semicolon, Error &err)
{
  skip_ws (in);
  if (in.empty () || !is_name_start (in[0])) {
    err.fail (NMB_VALUE_ERROR_SYNTAX, "expected a structure name (starting with a letter), got " + quote_snippet (in));
    return nullptr;
  }
  std::string_view name = take_while (in, is_name_char);
  NmbCapsFeatures *feat = nullptr;
  if (features && !in.empty () && in[0] == '(') {
    if (!features_from_text (in, &feat, err))
      return nullptr;
  }
  NmbStructure *s = nmb_structure_new_empty (std::string (name).c_str ());
  // Releases what has been built so far. The features are handed to the caller only at the very
  // end, so until then they must be freed here.
  auto fail = [&] () -> NmbStructure * {
    nmb_structure_free (s);
    if (feat)
      nmb_caps_features_free (feat);
    return nullptr;
  };
  while (true) {
    skip_ws (in);
    if (in.empty () || in[0] == '\0')
      break;
    char c = in[0];
    if (c == ';') {
      // When the semicolon is not eaten it stays in the input, so that the caller sees it. Inside
      // brackets this makes a ';' before the ']' an error.
      if (eat_semicolon)
        in.remove_prefix (1);
      break;
    }
    if (c == ']')
      break;
    if (c != ',') {
      err.fail (NMB_VALUE_ERROR_SYNTAX, "expected ',' or ';' after a field, got " + quote_snippet (in));
      return fail ();
    }
    in.remove_prefix (1);
    skip_ws (in);
    std::string_view field = take_while (in, is_name_char);
    if (field.empty ()) {
      err.fail (NMB_VALUE_ERROR_SYNTAX, "expected a field name, got " + quote_snippet (in));
      return fail ();
    }
    skip_ws (in);
    if (in.empty () || in[0] != '=') {
      err.fail (NMB_VALUE_ERROR_SYNTAX,
                "expected '=' after field \"" + std::string (field) + "\", got " + quote_snippet (in));
      return fail ();
    }
    in.remove_prefix (1);
    GValue v = G_VALUE_INIT;
    if (!read_value (in, &v, err)) {
      // Each level puts its own field in front, so an error deep inside nested structures reads as
      // a path from the outermost field to the innermost.
      err.message = "field \"" + std::string (field) + "\": " + err.message;
      return fail ();
    }
    // The structure takes the contents of v over, so v must not be unset afterwards.
    nmb_structure_id_take_value (s, g_quark_from_string (std::string (field).c_str ()), &v);
  }
  // Set to NULL when the name had no features, so callers can test the result without initialising
  // it.
  if (features)
    *features = feat;
  return s;
}

// The entry for a value that may carry its own cast, such as "(int)5". White space inside the
// parentheses is ignored. Without a cast, 0 is passed on and the type is inferred.
bool read_value (std::string_view &in, GValue *dest, Error &err)
{
  skip_ws (in);
  GType cast = 0;
  if (!in.empty () && in[0] == '(') {
    size_t close = in.find (')');
    if (close == std::string_view::npos) {
      err.fail (NMB_VALUE_ERROR_SYNTAX, "unterminated type cast");
      return false;
    }
    std::string_view name = in.substr (1, close - 1);
    while (!name.empty () && g_ascii_isspace (name.front ()))
      name.remove_prefix (1);
    while (!name.empty () && g_ascii_isspace (name.back ()))
      name.remove_suffix (1);
    cast = type_from_cast_name (name);
    if (!cast) {
      err.fail (NMB_VALUE_ERROR_TYPE, "unknown type \"" + std::string (name) + "\" in cast");
      return false;
    }
    in.remove_prefix (close + 1);
  }
  return read_value_typed (in, dest, cast, err);
}

namespace {

/* How reading the text of a value of a known type went: read, not a valid text of that type (the
 * caller says so), or failed with the error already set. */
enum class Read { Ok, Invalid, Failed };

// Adapts a plain success flag to the three-way result; a failure becomes Invalid, which leaves the
// wording of the error to value_from_text.
Read read_if (bool ok)
{
  return ok ? Read::Ok : Read::Invalid;
}

/* The numbers, booleans, strings, enums and flags; nothing when @t is none of them. */
std::optional<Read> read_fundamental (GValue *dest, GType t, std::string_view text)
{
  gint64 i;
  guint64 u;
  gdouble d;
  // Switching on the fundamental type lets each enum and flags type share one case. The full type
  // t is still needed there to look up the names.
  switch (G_TYPE_FUNDAMENTAL (t)) {
    case G_TYPE_INT:
      if (!parse_signed (text, G_MININT32, G_MAXINT32, &i))
        return Read::Invalid;
      g_value_set_int (dest, (gint)i);
      return Read::Ok;
    case G_TYPE_UINT:
      if (!parse_unsigned (text, G_MAXUINT32, &u))
        return Read::Invalid;
      g_value_set_uint (dest, (guint)u);
      return Read::Ok;
    case G_TYPE_LONG:
      if (!parse_signed (text, G_MINLONG, G_MAXLONG, &i))
        return Read::Invalid;
      g_value_set_long (dest, (glong)i);
      return Read::Ok;
    case G_TYPE_ULONG:
      if (!parse_unsigned (text, G_MAXULONG, &u))
        return Read::Invalid;
      g_value_set_ulong (dest, (gulong)u);
      return Read::Ok;
    case G_TYPE_INT64:
      if (!parse_signed (text, G_MININT64, G_MAXINT64, &i))
        return Read::Invalid;
      g_value_set_int64 (dest, i);
      return Read::Ok;
    case G_TYPE_UINT64:
      if (!parse_unsigned (text, G_MAXUINT64, &u))
        return Read::Invalid;
      g_value_set_uint64 (dest, u);
      return Read::Ok;
    case G_TYPE_CHAR:
      if (!parse_signed (text, G_MININT8, G_MAXINT8, &i))
        return Read::Invalid;
      g_value_set_schar (dest, (gint8)i);
      return Read::Ok;
    case G_TYPE_UCHAR:
      if (!parse_unsigned (text, G_MAXUINT8, &u))
        return Read::Invalid;
      g_value_set_uchar (dest, (guchar)u);
      return Read::Ok;
    case G_TYPE_DOUBLE:
      if (!parse_double (text, &d))
        return Read::Invalid;
      g_value_set_double (dest, d);
      return Read::Ok;
    case G_TYPE_FLOAT:
      // A finite number beyond the float range, such as 1e39, is refused, because it has no finite
      // float to become.
      if (!parse_double (text, &d) || (std::isfinite (d) && std::fabs (d) > G_MAXFLOAT))
        return Read::Invalid;
      g_value_set_float (dest, (gfloat)d);
      return Read::Ok;
    case G_TYPE_BOOLEAN: {
      gboolean b;
      if (!parse_boolean (text, &b))
        return Read::Invalid;
      g_value_set_boolean (dest, b);
      return Read::Ok;
    }
    case G_TYPE_STRING:
      g_value_set_string (dest, std::string (text).c_str ());
      return Read::Ok;
    case G_TYPE_ENUM: {
      gint e;
      if (!nmb_enum_from_string (t, std::string (text).c_str (), &e))
        return Read::Invalid;
      g_value_set_enum (dest, e);
      return Read::Ok;
    }
    case G_TYPE_FLAGS: {
      guint f;
      if (!nmb_flags_from_string (t, std::string (text).c_str (), &f))
        return Read::Invalid;
      g_value_set_flags (dest, f);
      return Read::Ok;
    }
    default:
      // An empty result means "not my type" and makes read_typed try the other kinds. Returning
      // Invalid here would end the search with an error.
      return std::nullopt;
  }
}

/* "n/d", or a decimal number turned into the nearest fraction. */
Read read_fraction (GValue *dest, std::string_view text)
{
  gint n, den;
  gdouble d;
  // The exact form is tried first. "2.5" is no fraction text, so it is read as a double and comes
  // out as 5/2. Infinities are excluded because they have no fraction.
  if (parse_fraction (text, &n, &den)) {
    nmb_value_set_fraction (dest, n, den);
    return Read::Ok;
  }
  if (parse_double (text, &d) && std::isfinite (d)) {
    double_to_fraction (d, &n, &den);
    nmb_value_set_fraction (dest, n, den);
    return Read::Ok;
  }
  return Read::Invalid;
}

/* "flags" or "flags:mask", both in hexadecimal with an optional "0x". */
Read read_flagset (GValue *dest, std::string_view text)
{
  size_t colon = text.find (':');
  // Without a mask all 32 bits count, so "3" means the same as "3:ffffffff".
  guint64 f, m = G_MAXUINT;
  auto hex = [] (std::string_view s, guint64 *o) {
    if (s.size () > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
      s.remove_prefix (2);
    auto [p, ec] = std::from_chars (s.data (), s.data () + s.size (), *o, 16);
    // The range check comes last because *o holds a meaningful number only after a successful
    // conversion.
    return !s.empty () && ec == std::errc () && p == s.data () + s.size () && *o <= G_MAXUINT;
  };
  if (!hex (text.substr (0, colon), &f) || (colon != std::string_view::npos && !hex (text.substr (colon + 1), &m)))
    return Read::Invalid;
  nmb_value_set_flagset (dest, (guint)f, (guint)m);
  return Read::Ok;
}

/* A nested structure, bare or in brackets, or "NULL"; nothing may follow it. */
Read read_structure_value (GValue *dest, std::string_view text, Error &err)
{
  if (text == "NULL") {
    g_value_set_boxed (dest, nullptr);
    return Read::Ok;
  }
  std::string_view in = text;
  skip_ws (in);
  bool bracketed = !in.empty () && in[0] == '[';
  if (bracketed)
    in.remove_prefix (1);
  // A bare structure may end in a semicolon, which is consumed. In brackets it is left in place
  // and then fails the test for ']'.
  NmbStructure *s = read_structure (in, nullptr, !bracketed, err);
  if (!s)
    return Read::Failed;
  skip_ws (in);
  if (bracketed) {
    if (in.empty () || in[0] != ']') {
      nmb_structure_free (s);
      err.fail (NMB_VALUE_ERROR_SYNTAX, "expected ']' after nested structure");
      return Read::Failed;
    }
    in.remove_prefix (1);
    skip_ws (in);
  }
  // Exactly one structure is allowed: in "a; b" the rest after the semicolon is an error, not a
  // second structure.
  if (!in.empty ()) {
    nmb_structure_free (s);
    err.fail (NMB_VALUE_ERROR_SYNTAX, "unexpected text after structure: " + quote_snippet (in));
    return Read::Failed;
  }
  g_value_take_boxed (dest, s);
  return Read::Ok;
}

Read read_caps_value (GValue *dest, std::string_view text, Error &err)
{
  if (text == "NULL") {
    g_value_set_boxed (dest, nullptr);
    return Read::Ok;
  }
  GError *e = nullptr;
  // The copy gives the caps parser a NUL-terminated string. On failure its message is carried over
  // into err, and the GError is freed afterwards.
  NmbCaps *caps = nmb_caps_from_string_full (std::string (text).c_str (), &e);
  if (!caps) {
    err.fail (e ? e->code : NMB_VALUE_ERROR_SYNTAX, e ? e->message : "invalid caps");
    g_clear_error (&e);
    return Read::Failed;
  }
  g_value_take_boxed (dest, caps);
  return Read::Ok;
}

/* A list, array, range or the like of type @t; a single value of another type is a one-element
 * list or array. */
Read read_composite (GValue *dest, GType t, std::string_view text, Error &err)
{
  std::string_view in = text;
  GValue tmp = G_VALUE_INIT;
  // Reads into a temporary because the text decides its own type, which may differ from the type
  // of dest.
  if (!read_value (in, &tmp, err))
    return Read::Failed;
  skip_ws (in);
  if (!in.empty ()) {
    g_value_unset (&tmp);
    err.fail (NMB_VALUE_ERROR_SYNTAX, "unexpected text after value: " + quote_snippet (in));
    return Read::Failed;
  }
  // dest has already been initialised to t, so the contents are copied into it and the temporary
  // is released below.
  if (G_VALUE_TYPE (&tmp) == t) {
    g_value_copy (&tmp, dest);
  } else if (t == NMB_TYPE_LIST || t == NMB_TYPE_ARRAY) {
    // Wraps the value: "5" for a list gives a list holding 5, and "{ 1, 2 }" for an array gives an
    // array with one list inside. The append takes the temporary over, so this path returns
    // without unsetting it.
    if (t == NMB_TYPE_LIST)
      nmb_value_list_append_and_take_value (dest, &tmp);
    else
      nmb_value_array_append_and_take_value (dest, &tmp);
    return Read::Ok;
  } else {
    // A range cannot be made from another type. "[ 1, 5000000000 ]" is an int64 range, for
    // instance, and is refused where an int range is wanted.
    g_value_unset (&tmp);
    return Read::Invalid;
  }
  g_value_unset (&tmp);
  return Read::Ok;
}

Read read_typed (GValue *dest, GType t, std::string_view text, Error &err)
{
  // The fundamental types go first; an empty result moves on to the framework's own types and then
  // to a registered deserialize function.
  if (std::optional<Read> r = read_fundamental (dest, t, text))
    return *r;
  if (t == NMB_TYPE_FRACTION)
    return read_fraction (dest, text);
  if (t == NMB_TYPE_BITMASK) {
    guint64 u;
    if (!parse_unsigned (text, G_MAXUINT64, &u))
      return Read::Invalid;
    nmb_value_set_bitmask (dest, u);
    return Read::Ok;
  }
  if (G_TYPE_FUNDAMENTAL (t) == NMB_TYPE_FLAG_SET)
    return read_flagset (dest, text);
  if (t == NMB_TYPE_STRUCTURE)
    return read_structure_value (dest, text, err);
  if (t == NMB_TYPE_CAPS)
    return read_caps_value (dest, text, err);
  if (t == NMB_TYPE_CAPS_FEATURES) {
    NmbCapsFeatures *f = nmb_caps_features_from_string (std::string (text).c_str ());
    if (!f)
      return Read::Invalid;
    g_value_take_boxed (dest, f);
    return Read::Ok;
  }
  if (t == G_TYPE_GTYPE) {
    GType named = g_type_from_name (std::string (text).c_str ());
    if (!named)
      return Read::Invalid;
    g_value_set_gtype (dest, named);
    return Read::Ok;
  }
  if (is_composite (t))
    return read_composite (dest, t, text, err);
  // The last resort, for types that come with their own text functions. A type without one is an
  // error with its own message, since the fault lies with the type and not with the text.
  NmbValueTable table;
  if (nmb::value::lookup_table (t, &table) && table.deserialize)
    return read_if (table.deserialize (dest, std::string (text).c_str ()));
  err.fail (NMB_VALUE_ERROR_TYPE, std::string ("values of type ") + g_type_name (t) + " have no text form");
  return Read::Failed;
}

} // namespace

// dest must already be initialised, as its type decides how the text is read. Invalid gets its
// message here, quoting at most 64 bytes of the text; Failed means that err was filled in where
// the problem was found.
bool value_from_text (GValue *dest, std::string_view text, Error &err)
{
  GType t = G_VALUE_TYPE (dest);
  const Read r = read_typed (dest, t, text, err);
  if (r == Read::Invalid) {
    std::string msg ("\"");
    msg.append (text.substr (0, 64));
    msg.append ("\" is not a valid ");
    msg.append (g_type_name (t));
    err.fail (NMB_VALUE_ERROR_TYPE, std::move (msg));
  }
  return r == Read::Ok;
}

/* ---- writer ---- */

namespace {

// The empty string needs quotes because a reader would find no word at all, and the text "NULL"
// needs them to stay distinct from the absent string.
bool needs_quotes (const char *s)
{
  if (!*s || strcmp (s, "NULL") == 0)
    return true;
  for (const char *p = s; *p; p++)
    if (!is_word_char (*p))
      return true;
  return false;
}

// NULL is accepted and printed as the bare word, so callers can pass on the result of a name
// lookup directly. Quoted output is what read_quoted undoes.
void write_string (std::string &out, const char *s)
{
  if (!s) {
    out += "NULL";
    return;
  }
  if (!needs_quotes (s)) {
    out += s;
    return;
  }
  out += '"';
  for (const char *p = s; *p; p++) {
    if (*p == '"' || *p == '\\')
      out += '\\';
    out += *p;
  }
  out += '"';
}

void write_double (std::string &out, gdouble d)
{
  char buf[64];
  /* Shortest text that reads back to the same double, independent of the locale. */
  auto [p, ec] = std::to_chars (buf, buf + sizeof buf, d);
  std::string_view s (buf, ec == std::errc () ? p - buf : 0);
  out += s;
  // A whole number gets ".0" so that it reads back as a double: 30 is written "30.0", as "30"
  // would be inferred as an int. An exponent already marks a double, and the 'n' keeps "inf" and
  // "nan" unchanged.
  if (s.find_first_of (".eEn") == std::string_view::npos)
    out += ".0";
}

template <typename T>
void write_int (std::string &out, T v)
{
  // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run out
  // of room.
  char buf[32];
  auto [p, ec] = std::to_chars (buf, buf + sizeof buf, v);
  out.append (buf, p - buf);
}

void write_fraction (std::string &out, const GValue *v)
{
  write_int (out, nmb_value_get_fraction_numerator (v));
  out += '/';
  write_int (out, nmb_value_get_fraction_denominator (v));
}

// Returns the type to be written once in front of the whole sequence, or 0 when each element needs
// its own cast. That is the case for an empty sequence, for mixed types and for elements that are
// containers or structures.
GType common_element_type (const GValue *seq, bool list)
{
  guint n = list ? nmb_value_list_get_size (seq) : nmb_value_array_get_size (seq);
  if (n == 0)
    return 0;
  GType t = 0;
  for (guint i = 0; i < n; i++) {
    const GValue *e = list ? nmb_value_list_get_value (seq, i) : nmb_value_array_get_value (seq, i);
    GType et = G_VALUE_TYPE (e);
    if (is_composite (et) || et == NMB_TYPE_STRUCTURE)
      return 0;
    if (t && et != t)
      return 0;
    t = et;
  }
  return t;
}

// With elements_typed each element carries a cast, as in "{ (int)1, (string)a }"; without it the
// caller has already written one for all. An empty list is printed as "{ }".
void write_sequence (std::string &out, const GValue *seq, bool list, bool elements_typed)
{
  guint n = list ? nmb_value_list_get_size (seq) : nmb_value_array_get_size (seq);
  out += list ? "{ " : "< ";
  for (guint i = 0; i < n; i++) {
    const GValue *e = list ? nmb_value_list_get_value (seq, i) : nmb_value_array_get_value (seq, i);
    if (i)
      out += ", ";
    if (elements_typed)
      write_typed_value (out, e);
    else
      write_value (out, e);
  }
  out += list ? (n ? " }" : "}") : (n ? " >" : ">");
}

} // namespace

// The inverse of type_from_cast_name for the types listed. Other types are written under their
// registered name, which the reader looks up in the type system.
const char *type_cast_name (GType t)
{
  if (t == G_TYPE_INT)
    return "int";
  if (t == G_TYPE_UINT)
    return "uint";
  if (t == G_TYPE_INT64)
    return "int64";
  if (t == G_TYPE_UINT64)
    return "uint64";
  if (t == G_TYPE_DOUBLE)
    return "double";
  if (t == G_TYPE_FLOAT)
    return "float";
  if (t == G_TYPE_BOOLEAN)
    return "boolean";
  if (t == G_TYPE_STRING)
    return "string";
  if (t == NMB_TYPE_FRACTION)
    return "fraction";
  if (t == NMB_TYPE_BITMASK)
    return "bitmask";
  if (t == NMB_TYPE_FLAG_SET)
    return "flagset";
  if (t == NMB_TYPE_STRUCTURE)
    return "structure";
  return g_type_name (t);
}

GType type_from_cast_name (std::string_view name)
{
  /* Casts may name the framework's own types before anything else has used them. */
  static gsize registered = 0;
  // Looking up a type by name finds only registered types. Calling each get_type function once,
  // guarded for concurrent first use, makes sure that names such as that of the caps type resolve.
  if (g_once_init_enter (&registered)) {
    for (GType (*f) () :
         {nmb_fraction_get_type, nmb_int_range_get_type, nmb_int64_range_get_type, nmb_double_range_get_type,
          nmb_fraction_range_get_type, nmb_value_list_get_type, nmb_value_array_get_type, nmb_bitmask_get_type,
          nmb_flagset_get_type, nmb_structure_get_type, nmb_caps_get_type, nmb_caps_features_get_type})
      (void)f ();
    g_once_init_leave (&registered, 1);
  }
  // Holds functions rather than type numbers because the framework's types get theirs at run time.
  // Names are compared with regard to case, and several short forms map to one type. The two clock
  // names stand for plain 64-bit integers, so they are written back as "uint64" and "int64".
  static const struct {
    const char *name;
    GType (*type) ();
  } table[] = {
      {"int", [] { return G_TYPE_INT; }},
      {"i", [] { return G_TYPE_INT; }},
      {"uint", [] { return G_TYPE_UINT; }},
      {"u", [] { return G_TYPE_UINT; }},
      {"int64", [] { return G_TYPE_INT64; }},
      {"uint64", [] { return G_TYPE_UINT64; }},
      {"double", [] { return G_TYPE_DOUBLE; }},
      {"d", [] { return G_TYPE_DOUBLE; }},
      {"float", [] { return G_TYPE_FLOAT; }},
      {"f", [] { return G_TYPE_FLOAT; }},
      {"boolean", [] { return G_TYPE_BOOLEAN; }},
      {"bool", [] { return G_TYPE_BOOLEAN; }},
      {"b", [] { return G_TYPE_BOOLEAN; }},
      {"string", [] { return G_TYPE_STRING; }},
      {"str", [] { return G_TYPE_STRING; }},
      {"s", [] { return G_TYPE_STRING; }},
      {"fraction", nmb_fraction_get_type},
      {"bitmask", nmb_bitmask_get_type},
      {"flagset", nmb_flagset_get_type},
      {"structure", nmb_structure_get_type},
      {"caps", nmb_caps_get_type},
      {"NmbClockTime", [] { return G_TYPE_UINT64; }},
      {"NmbClockTimeDiff", [] { return G_TYPE_INT64; }},
  };
  for (auto &e : table)
    if (name == e.name)
      return e.type ();
  std::string n (name);
  GType t = g_type_from_name (n.c_str ());
  /* Only types with a text form qualify as casts. */
  if (t && (G_TYPE_IS_VALUE_TYPE (t)))
    return t;
  return 0;
}

// Writes the value without its own cast, so the top-level type is not recorded: an int 5 and a
// uint 5 both give "5". Elements of lists and arrays do get casts, as they go through
// write_sequence.
void write_value (std::string &out, const GValue *v)
{
  GType t = G_VALUE_TYPE (v);
  switch (G_TYPE_FUNDAMENTAL (t)) {
    case G_TYPE_INT:
      write_int (out, g_value_get_int (v));
      return;
    case G_TYPE_UINT:
      write_int (out, g_value_get_uint (v));
      return;
    case G_TYPE_LONG:
      write_int (out, g_value_get_long (v));
      return;
    case G_TYPE_ULONG:
      write_int (out, g_value_get_ulong (v));
      return;
    case G_TYPE_INT64:
      write_int (out, g_value_get_int64 (v));
      return;
    case G_TYPE_UINT64:
      write_int (out, g_value_get_uint64 (v));
      return;
    case G_TYPE_CHAR:
      write_int (out, (int)g_value_get_schar (v));
      return;
    case G_TYPE_UCHAR:
      write_int (out, (unsigned)g_value_get_uchar (v));
      return;
    case G_TYPE_DOUBLE:
      write_double (out, g_value_get_double (v));
      return;
    case G_TYPE_FLOAT:
      // The float is widened first, so the digits are the shortest for the double: a float 0.1
      // prints as 0.10000000149011612, which narrows back to the same float.
      write_double (out, g_value_get_float (v));
      return;
    case G_TYPE_BOOLEAN:
      out += g_value_get_boolean (v) ? "true" : "false";
      return;
    case G_TYPE_STRING:
      write_string (out, g_value_get_string (v));
      return;
    case G_TYPE_ENUM: {
      gchar *s = nmb_enum_to_string (t, g_value_get_enum (v));
      write_string (out, s);
      g_free (s);
      return;
    }
    case G_TYPE_FLAGS: {
      gchar *s = nmb_flags_to_string (t, g_value_get_flags (v));
      write_string (out, s);
      g_free (s);
      return;
    }
    default:
      break;
  }
  if (t == NMB_TYPE_FRACTION) {
    write_fraction (out, v);
  } else if (t == NMB_TYPE_INT_RANGE || t == NMB_TYPE_INT64_RANGE) {
    bool wide = t == NMB_TYPE_INT64_RANGE;
    gint64 lo = wide ? nmb_value_get_int64_range_min (v) : nmb_value_get_int_range_min (v);
    gint64 hi = wide ? nmb_value_get_int64_range_max (v) : nmb_value_get_int_range_max (v);
    gint64 step = wide ? nmb_value_get_int64_range_step (v) : nmb_value_get_int_range_step (v);
    out += "[ ";
    write_int (out, lo);
    out += ", ";
    write_int (out, hi);
    // A step of 1 is left out, matching the default that make_range uses when only two numbers are
    // given.
    if (step != 1) {
      out += ", ";
      write_int (out, step);
    }
    out += " ]";
  } else if (t == NMB_TYPE_DOUBLE_RANGE) {
    out += "[ ";
    write_double (out, nmb_value_get_double_range_min (v));
    out += ", ";
    write_double (out, nmb_value_get_double_range_max (v));
    out += " ]";
  } else if (t == NMB_TYPE_FRACTION_RANGE) {
    out += "[ ";
    write_fraction (out, nmb_value_get_fraction_range_min (v));
    out += ", ";
    write_fraction (out, nmb_value_get_fraction_range_max (v));
    out += " ]";
  } else if (t == NMB_TYPE_LIST || t == NMB_TYPE_ARRAY) {
    write_sequence (out, v, t == NMB_TYPE_LIST, true);
  } else if (t == NMB_TYPE_BITMASK) {
    char buf[24];
    g_snprintf (buf, sizeof buf, "0x%016" G_GINT64_MODIFIER "x", nmb_value_get_bitmask (v));
    out += buf;
  } else if (G_TYPE_FUNDAMENTAL (t) == NMB_TYPE_FLAG_SET) {
    char buf[24];
    // Both halves are hexadecimal without a prefix, as read_flagset expects: flags 16 with mask
    // 255 give "10:ff".
    g_snprintf (buf, sizeof buf, "%x:%x", nmb_value_get_flagset_flags (v), nmb_value_get_flagset_mask (v));
    out += buf;
  } else if (t == NMB_TYPE_STRUCTURE) {
    auto *s = static_cast<const NmbStructure *> (g_value_get_boxed (v));
    if (!s) {
      out += "NULL";
      return;
    }
    out += '[';
    write_structure (out, s);
    out += ']';
  } else if (t == NMB_TYPE_CAPS) {
    auto *c = static_cast<const NmbCaps *> (g_value_get_boxed (v));
    if (!c) {
      out += "NULL";
      return;
    }
    gchar *s = nmb_caps_to_string (c);
    // Text with commas or spaces is put in quotes here. Otherwise the fields of the caps would
    // look like further fields of the structure around them.
    write_string (out, s);
    g_free (s);
  } else if (t == NMB_TYPE_CAPS_FEATURES) {
    auto *f = static_cast<const NmbCapsFeatures *> (g_value_get_boxed (v));
    gchar *s = f ? nmb_caps_features_to_string (f) : nullptr;
    write_string (out, s);
    g_free (s);
  } else if (t == G_TYPE_GTYPE) {
    out += g_type_name (g_value_get_gtype (v)) ? g_type_name (g_value_get_gtype (v)) : "NULL";
  } else {
    NmbValueTable table;
    if (nmb::value::lookup_table (t, &table) && table.serialize) {
      gchar *s = table.serialize (v);
      write_string (out, s);
      g_free (s);
      return;
    }
    /* Objects and pointers have no text form; say what it is without pretending it reads back. */
    if (!v->data[0].v_pointer) {
      out += "NULL";
    } else {
      gchar *s = g_strdup_printf ("<%s at %p>", g_type_name (t), v->data[0].v_pointer);
      write_string (out, s);
      g_free (s);
    }
  }
}

// Writes the form from which read_value can recover the type, for example "(int)5" or
// "(fraction)30/1".
void write_typed_value (std::string &out, const GValue *v)
{
  GType t = G_VALUE_TYPE (v);
  // The brackets and the name already identify a structure, so it needs no cast. A NULL structure
  // has neither and is written below as "(structure)NULL".
  if (t == NMB_TYPE_STRUCTURE && g_value_get_boxed (v)) {
    write_value (out, v);
    return;
  }
  if (t == NMB_TYPE_LIST || t == NMB_TYPE_ARRAY) {
    bool list = t == NMB_TYPE_LIST;
    GType et = common_element_type (v, list);
    // One shared type is written once, as in "(int){ 1, 2 }", since read_sequence applies the cast
    // to each element.
    if (et) {
      out += '(';
      out += type_cast_name (et);
      out += ')';
      write_sequence (out, v, list, false);
    } else {
      write_sequence (out, v, list, true);
    }
    return;
  }
  const char *cast;
  // A range is marked with the type of its bounds, because the reader applies the cast to each
  // bound: "(int64)[ 1, 5 ]". Without it small bounds would come back as an int range, and with
  // the range type's own name the bounds themselves would be read as ranges.
  if (t == NMB_TYPE_INT_RANGE)
    cast = "int";
  else if (t == NMB_TYPE_INT64_RANGE)
    cast = "int64";
  else if (t == NMB_TYPE_DOUBLE_RANGE)
    cast = "double";
  else if (t == NMB_TYPE_FRACTION_RANGE)
    cast = "fraction";
  else
    cast = type_cast_name (t);
  out += '(';
  out += cast;
  out += ')';
  write_value (out, v);
}

} // namespace nmb::text

/* ---- public entry points of the value text form ---- */

extern "C" {

// Gives the text without a cast, so a reader must know the type or accept the inferred one. The
// caller frees the result with g_free.
gchar *nmb_value_serialize (const GValue *value)
{
  g_return_val_if_fail (G_IS_VALUE (value), NULL);
  std::string out;
  nmb::text::write_value (out, value);
  return g_strdup (out.c_str ());
}

// Works in two modes. A zeroed dest gets the type that the text names or implies; an initialised
// dest keeps its type and the text is converted to it. In both modes the value is built in a
// temporary, so dest is unchanged on failure.
gboolean nmb_value_deserialize_full (GValue *dest, const gchar *src, GError **error)
{
  g_return_val_if_fail (dest != NULL, FALSE);
  g_return_val_if_fail (src != NULL, FALSE);
  nmb::text::Error err;
  std::string_view in (src);
  GValue tmp = G_VALUE_INIT;
  bool ok;
  if (!G_IS_VALUE (dest)) {
    ok = nmb::text::read_value (in, &tmp, err);
    if (ok) {
      while (!in.empty () && g_ascii_isspace (in.front ()))
        in.remove_prefix (1);
      if (!in.empty ()) {
        err.fail (NMB_VALUE_ERROR_SYNTAX, "unexpected text after the value");
        g_value_unset (&tmp);
        ok = false;
      }
    }
    // The struct assignment moves the contents, and dest owns them from here on. For that reason
    // tmp is not unset in this branch, unlike in the other one.
    if (ok)
      *dest = tmp;
  } else {
    GType t = G_VALUE_TYPE (dest);
    g_value_init (&tmp, t);
    std::string_view trimmed = in;
    while (!trimmed.empty () && g_ascii_isspace (trimmed.front ()))
      trimmed.remove_prefix (1);
    while (!trimmed.empty () && g_ascii_isspace (trimmed.back ()))
      trimmed.remove_suffix (1);
    // Lists and arrays are left out because the quote belongs to their first element. Removing it
    // from "a b" would leave two loose words, where read_composite otherwise makes a one-element
    // list of the string.
    if (!trimmed.empty () && trimmed.front () == '"' && t != NMB_TYPE_LIST && t != NMB_TYPE_ARRAY) {
      /* Quoted text: the unescaped contents are the value's text. */
      std::string unq;
      std::string_view q = trimmed;
      // Nothing may follow the closing quote, so a quoted word with more text behind it is an
      // error even for a string.
      ok = nmb::text::read_quoted (q, unq, err) && q.empty ();
      if (!ok)
        err.fail (NMB_VALUE_ERROR_SYNTAX, "malformed quoted text");
      else
        ok = nmb::text::value_from_text (&tmp, unq, err);
    } else if (t == G_TYPE_STRING) {
      /* Unquoted text for a string is taken verbatim. */
      g_value_set_string (&tmp, src);
      ok = true;
    } else {
      ok = nmb::text::value_from_text (&tmp, trimmed, err);
    }
    if (ok)
      g_value_copy (&tmp, dest);
    g_value_unset (&tmp);
  }
  if (!ok)
    g_set_error (error, NMB_VALUE_ERROR, err.code, "%s", err.message.c_str ());
  return ok;
}

// The same two modes without a reason for failure; g_set_error accepts the NULL passed here.
gboolean nmb_value_deserialize (GValue *dest, const gchar *src)
{
  return nmb_value_deserialize_full (dest, src, NULL);
}

// dest must come in uninitialised and is returned that way on failure. Only the value type of the
// property is used; its minimum and maximum are not applied here.
gboolean nmb_value_deserialize_with_pspec (GValue *dest, const gchar *src, GParamSpec *pspec)
{
  g_return_val_if_fail (dest != NULL && !G_IS_VALUE (dest), FALSE);
  g_return_val_if_fail (G_IS_PARAM_SPEC (pspec), FALSE);
  g_value_init (dest, G_PARAM_SPEC_VALUE_TYPE (pspec));
  if (!nmb_value_deserialize (dest, src)) {
    g_value_unset (dest);
    return FALSE;
  }
  return TRUE;
}

} // extern "C"
