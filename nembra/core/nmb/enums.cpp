/*
 * Turns enum and flags values into text and back, using the value tables that GObject keeps in a
 * type's class. The four exported functions first pin that class with a small scoped holder, then
 * search it by number, nick or name. Text that matches no registered entry falls through to
 * parse_number. The reading functions store a result only on success, so a failed call leaves the
 * caller's variable as it was.
 */
#include <nmb/enums.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string_view trim (std::string_view s)
{
  while (!s.empty () && g_ascii_isspace (s.front ()))
    s.remove_prefix (1);
  while (!s.empty () && g_ascii_isspace (s.back ()))
    s.remove_suffix (1);
  return s;
}

/* Decimal (with sign) or "0x" hexadecimal; the whole text must be the number. */
bool parse_number (std::string_view s, gint64 *out)
{
  // The length cap keeps the copy below small; a number in the accepted range needs far fewer
  // characters unless it is padded with zeros.
  if (s.empty () || s.size () > 40)
    return false;
  // A string_view need not end in a NUL, which the converters below rely on.
  std::string buf (s);
  const char *p = buf.c_str ();
  char *end = nullptr;
  // The converters report overflow through errno and do not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  bool neg = *p == '-';
  const char *digits = (neg || *p == '+') ? p + 1 : p;
  // Requiring a digit straight after the optional sign rejects "-", "+-5" and " 5" before any
  // conversion.
  if (!g_ascii_isdigit (*digits))
    return false;
  gint64 v;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    // g_ascii_strtoull would itself accept a space or a sign after the prefix, so "0x-5" has to be
    // stopped here.
    if (!g_ascii_isxdigit (digits[2]))
      return false;
    guint64 u = g_ascii_strtoull (digits + 2, &end, 16);
    // The magnitude is limited to 32 bits before the sign is applied: "-0x10" gives -16, while
    // "0x1ffffffff" is refused.
    if (errno || u > (guint64)G_MAXUINT32 + 0u)
      return false;
    v = neg ? -(gint64)u : (gint64)u;
  } else {
    v = g_ascii_strtoll (p, &end, 10);
    if (errno)
      return false;
  }
  // Trailing characters make the whole text invalid, so "12abc" is not read as 12.
  if (*end != '\0')
    return false;
  *out = v;
  return true;
}

// Holds one class reference for a scope; klass stays null for a type that is not an enum, and
// callers must test it. Nicks belong to the class, so results are duplicated while the holder
// still lives. Copying is disabled because two holders would release the same reference twice.
struct EnumClassRef {
  GEnumClass *klass;
  explicit EnumClassRef (GType t) : klass (G_TYPE_IS_ENUM (t) ? (GEnumClass *)g_type_class_ref (t) : nullptr) {}
  ~EnumClassRef ()
  {
    if (klass)
      g_type_class_unref (klass);
  }
  EnumClassRef (const EnumClassRef &) = delete;
  EnumClassRef &operator= (const EnumClassRef &) = delete;
};

struct FlagsClassRef {
  GFlagsClass *klass;
  explicit FlagsClassRef (GType t) : klass (G_TYPE_IS_FLAGS (t) ? (GFlagsClass *)g_type_class_ref (t) : nullptr) {}
  ~FlagsClassRef ()
  {
    if (klass)
      g_type_class_unref (klass);
  }
  FlagsClassRef (const FlagsClassRef &) = delete;
  FlagsClassRef &operator= (const FlagsClassRef &) = delete;
};

// Tries nick, then name, then number, so a registered nick made of digits wins over its numeric
// reading.
bool flags_word (GFlagsClass *klass, std::string_view word, guint *out)
{
  std::string w (word);
  if (const GFlagsValue *fv = g_flags_get_value_by_nick (klass, w.c_str ())) {
    *out = fv->value;
    return true;
  }
  if (const GFlagsValue *fv = g_flags_get_value_by_name (klass, w.c_str ())) {
    *out = fv->value;
    return true;
  }
  gint64 n;
  // Negative numbers wrap to their bit pattern, so "-1" sets all 32 bits.
  if (parse_number (word, &n) && n >= G_MININT32 && n <= (gint64)G_MAXUINT32) {
    *out = (guint)n;
    return true;
  }
  return false;
}

} // namespace

extern "C" {

gchar *nmb_enum_to_string (GType enum_type, gint value)
{
  EnumClassRef ref (enum_type);
  g_return_val_if_fail (ref.klass != NULL, NULL);
  /* g_enum_get_value returns the first registered value of that number, so aliases resolve to
   * the first name. */
  if (const GEnumValue *ev = g_enum_get_value (ref.klass, value))
    return g_strdup (ev->value_nick);
  return g_strdup_printf ("%d", value);
}

gboolean nmb_enum_from_string (GType enum_type, const gchar *text, gint *value)
{
  g_return_val_if_fail (text != NULL, FALSE);
  EnumClassRef ref (enum_type);
  g_return_val_if_fail (ref.klass != NULL, FALSE);
  std::string w (trim (text));
  const GEnumValue *ev = g_enum_get_value_by_nick (ref.klass, w.c_str ());
  if (!ev)
    ev = g_enum_get_value_by_name (ref.klass, w.c_str ());
  if (ev) {
    if (value)
      *value = ev->value;
    return TRUE;
  }
  gint64 n;
  // The range is signed here: "0xffffffff" parses as 4294967295 and is refused, although
  // flags_word accepts it.
  if (parse_number (w, &n) && n >= G_MININT32 && n <= G_MAXINT32) {
    if (value)
      *value = (gint)n;
    return TRUE;
  }
  return FALSE;
}

gchar *nmb_flags_to_string (GType flags_type, guint value)
{
  FlagsClassRef ref (flags_type);
  g_return_val_if_fail (ref.klass != NULL, NULL);
  GFlagsClass *klass = ref.klass;
  // Zero needs its own branch because the loop below skips zero entries and would produce an empty
  // string.
  if (value == 0) {
    for (guint i = 0; i < klass->n_values; i++)
      if (klass->values[i].value == 0)
        return g_strdup (klass->values[i].value_nick);
    return g_strdup ("0");
  }
  std::string out;
  guint remaining = value;
  // Each pass clears at least one bit, so the loop ends. With 1 "a", 2 "b" and 3 "ab" registered,
  // 7 takes "ab", leaves 4 uncovered and prints "ab+0x4".
  while (remaining) {
    const GFlagsValue *best = nullptr;
    for (guint i = 0; i < klass->n_values; i++) {
      const GFlagsValue *fv = &klass->values[i];
      if (fv->value == 0 || (fv->value & remaining) != fv->value)
        continue;
      /* Strictly larger wins, so equal values keep the first registered. */
      if (!best || fv->value > best->value)
        best = fv;
    }
    if (!best)
      break;
    if (!out.empty ())
      out += '+';
    out += best->value_nick;
    remaining &= ~best->value;
  }
  if (remaining) {
    if (!out.empty ())
      out += '+';
    gchar buf[16];
    g_snprintf (buf, sizeof buf, "0x%x", remaining);
    out += buf;
  }
  return g_strdup (out.c_str ());
}

gboolean nmb_flags_from_string (GType flags_type, const gchar *text, guint *value)
{
  g_return_val_if_fail (text != NULL, FALSE);
  FlagsClassRef ref (flags_type);
  g_return_val_if_fail (ref.klass != NULL, FALSE);
  std::string_view s = trim (text);
  if (s.empty ())
    return FALSE;
  guint result = 0;
  while (true) {
    size_t sep = s.find_first_of ("+|");
    std::string_view word = trim (s.substr (0, sep));
    guint v;
    // An empty word fails the whole text, which covers "a++b", a trailing "a+" and a leading
    // separator.
    if (word.empty () || !flags_word (ref.klass, word, &v))
      return FALSE;
    result |= v;
    if (sep == std::string_view::npos)
      break;
    s.remove_prefix (sep + 1);
  }
  if (value)
    *value = result;
  return TRUE;
}

} // extern "C"
