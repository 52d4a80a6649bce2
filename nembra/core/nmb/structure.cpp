/*
 * Implements a named record of typed fields, keyed by quark and kept in insertion order with
 * unique names. Setters all end in take_field, and readers all end in find, a linear search. A
 * structure may be tied to an owner's reference count, and changes are then refused unless that
 * count is exactly 1. Above this sit text conversion, set operations (equality, subset,
 * intersection) and fixation, which narrows ranges and lists to single values. Field values are
 * passed around bitwise, so each step has to leave exactly one owner for what a GValue points at.
 */
#include <nmb/structure.h>
#include <nmb/caps.h>
#include <nmb/enums.h>

#include <nmb/parse.h>

#include <gobject/gvaluecollector.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// There is no destructor, so dropping a Field from the vector does not release its value. Code
// that erases, clears or overwrites a field must call g_value_unset first.
struct Field {
  GQuark name;
  GValue value;
};

/* The public struct is the head of this one. Field values are moved bitwise inside the vector:
 * a GValue is plain data that owns what it points at, so a move needs no copy hook. */
struct StructureImpl {
  // Must stay the first member, because impl() casts the public pointer straight to this struct.
  NmbStructure s;
  // Borrowed pointer to the owner's reference count, or null while the structure stands alone. It
  // is only read here, never freed.
  gint *parent_refcount = nullptr;
  std::vector<Field> fields;
};

// Valid only for structures allocated in this file as a StructureImpl. A bare NmbStructure, for
// instance one on the stack, has no fields behind its head.
StructureImpl *impl (NmbStructure *s)
{
  return reinterpret_cast<StructureImpl *> (s);
}
const StructureImpl *impl (const NmbStructure *s)
{
  return reinterpret_cast<const StructureImpl *> (s);
}

// A structure without an owner is always writable. With an owner it is writable only at a count of
// 1: at 2 somebody else shares the owner and would see the change.
bool writable (const NmbStructure *s)
{
  const gint *rc = impl (s)->parent_refcount;
  return !rc || g_atomic_int_get (rc) == 1;
}

// Needs an ASCII letter first, then letters, digits or one of / - _ . : +. So "video/x-raw"
// passes, while "0video", an empty name and a name with a space fail.
bool valid_name (const char *name)
{
  if (!name || !g_ascii_isalpha (*name))
    return false;
  for (const char *p = name + 1; *p; p++)
    if (!g_ascii_isalnum (*p) && !strchr ("/-_.:+", *p))
      return false;
  return true;
}

// The pointer goes into the vector and becomes stale as soon as a field is added or removed.
Field *find (NmbStructure *s, GQuark q)
{
  for (auto &f : impl (s)->fields)
    if (f.name == q)
      return &f;
  return nullptr;
}

const Field *find (const NmbStructure *s, GQuark q)
{
  for (auto &f : impl (s)->fields)
    if (f.name == q)
      return &f;
  return nullptr;
}

/* Takes over *value (left zero-filled). */
void take_field (NmbStructure *s, GQuark q, GValue *value)
{
  // Overwriting in place keeps the field's position and keeps names unique, which the equality
  // test and the removal code depend on.
  if (Field *f = find (s, q)) {
    g_value_unset (&f->value);
    f->value = *value;
  } else {
    impl (s)->fields.push_back (Field{q, *value});
  }
  // Ownership has moved to the field. Zeroing the source keeps the caller from releasing the same
  // contents a second time.
  memset (value, 0, sizeof (GValue));
}

/* Reads one value of the given type from varargs into an uninitialised GValue. */
bool collect_value (GValue *v, GType type, va_list *args)
{
  // Initialised before anything is read, so on failure the caller may find a live value in v and
  // has to unset it. The range and fraction types are read by hand, one plain argument per
  // component, and other types go through the GObject collector.
  g_value_init (v, type);
  if (type == NMB_TYPE_FRACTION) {
    gint n = va_arg (*args, gint), d = va_arg (*args, gint);
    if (d == 0)
      return false;
    nmb_value_set_fraction (v, n, d);
    return true;
  }
  if (type == NMB_TYPE_INT_RANGE) {
    gint a = va_arg (*args, gint), b = va_arg (*args, gint);
    // Equal bounds are accepted; only a reversed range is refused.
    if (a > b)
      return false;
    nmb_value_set_int_range (v, a, b);
    return true;
  }
  if (type == NMB_TYPE_DOUBLE_RANGE) {
    gdouble a = va_arg (*args, gdouble), b = va_arg (*args, gdouble);
    // Written as a negation so that a NaN bound, for which every comparison is false, is refused
    // too.
    if (!(a <= b))
      return false;
    nmb_value_set_double_range (v, a, b);
    return true;
  }
  if (type == NMB_TYPE_FRACTION_RANGE) {
    // The order is minimum numerator, minimum denominator, maximum numerator, maximum denominator.
    gint a = va_arg (*args, gint), b = va_arg (*args, gint), c = va_arg (*args, gint), d = va_arg (*args, gint);
    if (b == 0 || d == 0)
      return false;
    nmb_value_set_fraction_range_full (v, a, b, c, d);
    return true;
  }
  if (type == NMB_TYPE_BITMASK) {
    // Reads a full 64-bit argument, so callers must pass a guint64 and not a plain int literal.
    nmb_value_set_bitmask (v, va_arg (*args, guint64));
    return true;
  }
  gchar *err = nullptr;
  // Flags of 0 make the collector copy pointer contents such as strings, so the field does not
  // depend on the caller's memory.
  G_VALUE_COLLECT (v, *args, 0, &err);
  if (err) {
    g_free (err);
    return false;
  }
  return true;
}

// Reads groups of field, type and value until the terminator, which is a NULL name or quark 0
// depending on by_name. For "width", G_TYPE_INT, 320, NULL it stores one field and stops. ap is a
// pointer so that collect_value and this loop advance the same list.
void set_valist_quark (NmbStructure *s, GQuark first, const gchar *first_name, va_list *ap, bool by_name)
{
  const gchar *name = first_name;
  GQuark q = first;
  while (by_name ? name != nullptr : q != 0) {
    GQuark fq = by_name ? g_quark_from_string (name) : q;
    GType type = va_arg (*ap, GType);
    GValue v = G_VALUE_INIT;
    if (!collect_value (&v, type, ap)) {
      g_critical ("could not collect a %s value for field \"%s\"", g_type_name (type), g_quark_to_string (fq));
      if (G_IS_VALUE (&v))
        g_value_unset (&v);
      // Stops for good after a failure, because the position of the next group in the list is no
      // longer certain. Fields set before this one stay set.
      return;
    }
    take_field (s, fq, &v);
    if (by_name)
      name = va_arg (*ap, const gchar *);
    else
      q = va_arg (*ap, GQuark);
  }
}

} // namespace

extern "C" {

GType nmb_structure_get_type (void)
{
  static gsize id = 0;
  // Registers the type once even when several threads arrive together; the others wait until
  // g_once_init_leave publishes the id.
  if (g_once_init_enter (&id)) {
    GType t = g_boxed_type_register_static (g_intern_static_string ("NmbStructure"), (GBoxedCopyFunc)nmb_structure_copy,
                                            (GBoxedFreeFunc)nmb_structure_free);
    g_once_init_leave (&id, t);
  }
  return (GType)id;
}

// Returns the head embedded in a larger allocation, so it must be released with nmb_structure_free
// and not g_free. The quark's text is not checked against the naming rule here, unlike in
// nmb_structure_new_empty.
NmbStructure *nmb_structure_new_id_empty (GQuark quark)
{
  g_return_val_if_fail (quark != 0, NULL);
  auto *s = new StructureImpl;
  s->s.type = NMB_TYPE_STRUCTURE;
  s->s.name = quark;
  return &s->s;
}

NmbStructure *nmb_structure_new_empty (const gchar *name)
{
  g_return_val_if_fail (valid_name (name), NULL);
  return nmb_structure_new_id_empty (g_quark_from_string (name));
}

NmbStructure *nmb_structure_new_valist (const gchar *name, const gchar *firstfield, va_list varargs)
{
  NmbStructure *s = nmb_structure_new_empty (name);
  if (s) {
    va_list copy;
    // Works on a copy, so the caller's va_list is not advanced and stays the caller's to end.
    va_copy (copy, varargs);
    set_valist_quark (s, 0, firstfield, &copy, true);
    va_end (copy);
  }
  // A field that could not be collected does not fail the call; the structure comes back with the
  // fields read up to that point.
  return s;
}

NmbStructure *nmb_structure_new (const gchar *name, const gchar *firstfield, ...)
{
  va_list args;
  va_start (args, firstfield);
  NmbStructure *s = nmb_structure_new_valist (name, firstfield, args);
  va_end (args);
  return s;
}

NmbStructure *nmb_structure_from_string_full (const gchar *string, gchar **end, GError **error)
{
  g_return_val_if_fail (string != NULL, NULL);
  std::string_view in (string);
  nmb::text::Error err;
  // The reader advances the view past what it consumed, so afterwards the view starts at the first
  // unread character.
  NmbStructure *s = nmb::text::read_structure (in, nullptr, true, err);
  if (s && !end) {
    /* Without an end pointer the whole text must be this one structure. */
    std::string_view rest = in;
    while (!rest.empty () && g_ascii_isspace (rest.front ()))
      rest.remove_prefix (1);
    if (!rest.empty ()) {
      // Quotes at most 16 bytes of the leftover, to keep the message short for long input.
      err.fail (NMB_VALUE_ERROR_SYNTAX,
                "unexpected text after the structure: \"" + std::string (rest.substr (0, 16)) + "\"");
      nmb_structure_free (s);
      s = nullptr;
    }
  }
  if (!s) {
    // Both a parse failure and trailing text arrive here with err filled in. The end pointer then
    // goes back to the start of the input, showing that nothing was consumed.
    g_set_error (error, NMB_VALUE_ERROR, err.code, "%s", err.message.c_str ());
    if (end)
      *end = const_cast<gchar *> (string);
    return nullptr;
  }
  if (end)
    *end = const_cast<gchar *> (in.data ());
  return s;
}

NmbStructure *nmb_structure_from_string (const gchar *string, gchar **end)
{
  return nmb_structure_from_string_full (string, end, NULL);
}

NmbStructure *nmb_structure_new_from_string (const gchar *string)
{
  return nmb_structure_from_string_full (string, NULL, NULL);
}

// Makes a deep copy with no owner attached, so the copy is writable even when the source is
// shared. This is the way to get a changeable version of a read-only structure.
NmbStructure *nmb_structure_copy (const NmbStructure *structure)
{
  g_return_val_if_fail (structure != NULL, NULL);
  auto *s = new StructureImpl;
  s->s.type = NMB_TYPE_STRUCTURE;
  s->s.name = structure->name;
  s->fields.reserve (impl (structure)->fields.size ());
  for (auto &f : impl (structure)->fields) {
    Field nf{f.name, G_VALUE_INIT};
    g_value_init (&nf.value, G_VALUE_TYPE (&f.value));
    g_value_copy (&f.value, &nf.value);
    // The bitwise push hands the copied contents to the vector, so nf must not be unset
    // afterwards.
    s->fields.push_back (nf);
  }
  return &s->s;
}

void nmb_structure_free (NmbStructure *structure)
{
  g_return_if_fail (structure != NULL);
  // An owned structure is refused. The owner must first detach it with
  // nmb_structure_set_parent_refcount (structure, NULL).
  g_return_if_fail (impl (structure)->parent_refcount == NULL);
  for (auto &f : impl (structure)->fields)
    g_value_unset (&f.value);
  delete impl (structure);
}

void nmb_structure_take (NmbStructure **oldstr_ptr, NmbStructure *newstr)
{
  g_return_if_fail (oldstr_ptr != NULL);
  NmbStructure *old = *oldstr_ptr;
  // Without this test, storing the same pointer again would free the structure that was just kept.
  if (old == newstr)
    return;
  *oldstr_ptr = newstr;
  if (old)
    nmb_structure_free (old);
}

gboolean nmb_structure_set_parent_refcount (NmbStructure *structure, gint *refcount)
{
  g_return_val_if_fail (structure != NULL, FALSE);
  StructureImpl *s = impl (structure);
  // A structure can have one owner at a time, so attaching a second count fails until the first is
  // cleared. Passing NULL detaches and succeeds in any state.
  if (refcount && s->parent_refcount)
    return FALSE;
  s->parent_refcount = refcount;
  return TRUE;
}

gboolean nmb_structure_is_writable (const NmbStructure *structure)
{
  g_return_val_if_fail (structure != NULL, FALSE);
  return writable (structure);
}

const gchar *nmb_structure_get_name (const NmbStructure *structure)
{
  g_return_val_if_fail (structure != NULL, NULL);
  return g_quark_to_string (structure->name);
}

GQuark nmb_structure_get_name_id (const NmbStructure *structure)
{
  g_return_val_if_fail (structure != NULL, 0);
  return structure->name;
}

gboolean nmb_structure_has_name (const NmbStructure *structure, const gchar *name)
{
  g_return_val_if_fail (structure != NULL && name != NULL, FALSE);
  return strcmp (g_quark_to_string (structure->name), name) == 0;
}

void nmb_structure_set_name (NmbStructure *structure, const gchar *name)
{
  g_return_if_fail (structure != NULL);
  g_return_if_fail (valid_name (name));
  g_return_if_fail (writable (structure));
  structure->name = g_quark_from_string (name);
}

void nmb_structure_set_valist (NmbStructure *structure, const gchar *fieldname, va_list varargs)
{
  g_return_if_fail (structure != NULL);
  g_return_if_fail (writable (structure));
  va_list copy;
  va_copy (copy, varargs);
  // Fields already present are replaced in place and new ones are appended. The writable check
  // above is made once for the whole list.
  set_valist_quark (structure, 0, fieldname, &copy, true);
  va_end (copy);
}

void nmb_structure_set (NmbStructure *structure, const gchar *fieldname, ...)
{
  va_list args;
  va_start (args, fieldname);
  nmb_structure_set_valist (structure, fieldname, args);
  va_end (args);
}

// Takes quark, type and value groups and ends at quark 0, not at a NULL name.
void nmb_structure_id_set (NmbStructure *structure, GQuark fieldname, ...)
{
  g_return_if_fail (structure != NULL);
  g_return_if_fail (writable (structure));
  va_list args;
  va_start (args, fieldname);
  set_valist_quark (structure, fieldname, nullptr, &args, false);
  va_end (args);
}

void nmb_structure_id_set_value (NmbStructure *structure, GQuark field, const GValue *value)
{
  g_return_if_fail (structure != NULL && field != 0);
  g_return_if_fail (G_IS_VALUE (value));
  g_return_if_fail (writable (structure));
  // Copied before the old field is released, so value may even point at the very field being
  // replaced.
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_VALUE_TYPE (value));
  g_value_copy (value, &v);
  take_field (structure, field, &v);
}

void nmb_structure_set_value (NmbStructure *structure, const gchar *fieldname, const GValue *value)
{
  g_return_if_fail (fieldname != NULL && *fieldname);
  nmb_structure_id_set_value (structure, g_quark_from_string (fieldname), value);
}

// Moves the value in without copying and leaves *value zero-filled. If one of the checks fails
// nothing is taken, and the caller still owns the value.
void nmb_structure_id_take_value (NmbStructure *structure, GQuark field, GValue *value)
{
  g_return_if_fail (structure != NULL && field != 0);
  g_return_if_fail (G_IS_VALUE (value));
  g_return_if_fail (writable (structure));
  take_field (structure, field, value);
}

void nmb_structure_take_value (NmbStructure *structure, const gchar *fieldname, GValue *value)
{
  g_return_if_fail (fieldname != NULL && *fieldname);
  nmb_structure_id_take_value (structure, g_quark_from_string (fieldname), value);
}

// The result is borrowed and stays valid only until the structure's fields are next changed.
const GValue *nmb_structure_id_get_value (const NmbStructure *structure, GQuark field)
{
  g_return_val_if_fail (structure != NULL, NULL);
  const Field *f = find (structure, field);
  return f ? &f->value : nullptr;
}

const GValue *nmb_structure_get_value (const NmbStructure *structure, const gchar *fieldname)
{
  g_return_val_if_fail (structure != NULL && fieldname != NULL, NULL);
  // Looks the name up without registering it, so queries for unknown names do not grow the
  // process-wide quark table. A name without a quark cannot belong to a field.
  GQuark q = g_quark_try_string (fieldname);
  return q ? nmb_structure_id_get_value (structure, q) : nullptr;
}

// Reads groups of name, type and destination address up to a NULL name. The types must match
// exactly, with no conversion. It stops at the first missing or mismatched field, and destinations
// written before that keep their new values, so after FALSE the outputs may be partly filled.
gboolean nmb_structure_get (const NmbStructure *structure, const gchar *first_fieldname, ...)
{
  g_return_val_if_fail (structure != NULL, FALSE);
  va_list args;
  va_start (args, first_fieldname);
  gboolean ok = TRUE;
  for (const gchar *name = first_fieldname; name; name = va_arg (args, const gchar *)) {
    GType type = va_arg (args, GType);
    const GValue *v = nmb_structure_get_value (structure, name);
    if (!v || G_VALUE_TYPE (v) != type) {
      ok = FALSE;
      break;
    }
    // A fraction takes two destination pointers, numerator then denominator, matching the two
    // integers it takes when it is set.
    if (type == NMB_TYPE_FRACTION) {
      *va_arg (args, gint *) = nmb_value_get_fraction_numerator (v);
      *va_arg (args, gint *) = nmb_value_get_fraction_denominator (v);
      continue;
    }
    gchar *err = nullptr;
    // With flags of 0 the contents are copied out, so a string read this way belongs to the
    // caller, who frees it with g_free.
    G_VALUE_LCOPY (v, args, 0, &err);
    if (err) {
      g_free (err);
      ok = FALSE;
      break;
    }
  }
  va_end (args);
  return ok;
}

void nmb_structure_remove_field (NmbStructure *structure, const gchar *fieldname)
{
  g_return_if_fail (structure != NULL && fieldname != NULL);
  g_return_if_fail (writable (structure));
  // An unknown name gives quark 0, which no setter here stores, so the loop then finds nothing.
  GQuark q = g_quark_try_string (fieldname);
  auto &fields = impl (structure)->fields;
  for (auto it = fields.begin (); it != fields.end (); ++it)
    if (it->name == q) {
      g_value_unset (&it->value);
      fields.erase (it);
      // Returning at once is needed because erase invalidates the iterator, and enough because
      // names are unique.
      return;
    }
}

void nmb_structure_remove_fields (NmbStructure *structure, const gchar *fieldname, ...)
{
  va_list args;
  va_start (args, fieldname);
  // Ends at the first NULL name. Names that are not present are skipped silently.
  for (const gchar *name = fieldname; name; name = va_arg (args, const gchar *))
    nmb_structure_remove_field (structure, name);
  va_end (args);
}

void nmb_structure_remove_all_fields (NmbStructure *structure)
{
  g_return_if_fail (structure != NULL);
  g_return_if_fail (writable (structure));
  for (auto &f : impl (structure)->fields)
    g_value_unset (&f.value);
  impl (structure)->fields.clear ();
}

gboolean nmb_structure_id_has_field (const NmbStructure *structure, GQuark field)
{
  g_return_val_if_fail (structure != NULL, FALSE);
  return find (structure, field) != nullptr;
}

// Counts a field as present whatever its type or content.
gboolean nmb_structure_has_field (const NmbStructure *structure, const gchar *fieldname)
{
  return nmb_structure_get_value (structure, fieldname) != nullptr;
}

gboolean nmb_structure_has_field_typed (const NmbStructure *structure, const gchar *fieldname, GType type)
{
  const GValue *v = nmb_structure_get_value (structure, fieldname);
  return v && G_VALUE_TYPE (v) == type;
}

// G_TYPE_INVALID stands for a missing field.
GType nmb_structure_get_field_type (const NmbStructure *structure, const gchar *fieldname)
{
  const GValue *v = nmb_structure_get_value (structure, fieldname);
  return v ? G_VALUE_TYPE (v) : G_TYPE_INVALID;
}

gint nmb_structure_n_fields (const NmbStructure *structure)
{
  g_return_val_if_fail (structure != NULL, 0);
  return (gint)impl (structure)->fields.size ();
}

// Follows insertion order, so removing a field shifts the index of those after it. An index past
// the end is treated as a caller error and logged, so callers should bound it by
// nmb_structure_n_fields.
const gchar *nmb_structure_nth_field_name (const NmbStructure *structure, guint index)
{
  g_return_val_if_fail (structure != NULL, NULL);
  g_return_val_if_fail (index < impl (structure)->fields.size (), NULL);
  return g_quark_to_string (impl (structure)->fields[index].name);
}

// Each getter requires the exact type: an unsigned field is not readable through
// nmb_structure_get_int, even if its value would fit. On FALSE the destination keeps what it held,
// so callers can preset a default.
#define TYPED_GETTER(fn, ctype, gtype, getter)                                                                         \
  gboolean fn (const NmbStructure *structure, const gchar *fieldname, ctype *value)                                    \
  {                                                                                                                    \
    g_return_val_if_fail (value != NULL, FALSE);                                                                       \
    const GValue *v = nmb_structure_get_value (structure, fieldname);                                                  \
    if (!v || G_VALUE_TYPE (v) != gtype)                                                                               \
      return FALSE;                                                                                                    \
    *value = getter (v);                                                                                               \
    return TRUE;                                                                                                       \
  }

TYPED_GETTER (nmb_structure_get_boolean, gboolean, G_TYPE_BOOLEAN, g_value_get_boolean)
TYPED_GETTER (nmb_structure_get_int, gint, G_TYPE_INT, g_value_get_int)
TYPED_GETTER (nmb_structure_get_uint, guint, G_TYPE_UINT, g_value_get_uint)
TYPED_GETTER (nmb_structure_get_int64, gint64, G_TYPE_INT64, g_value_get_int64)
TYPED_GETTER (nmb_structure_get_uint64, guint64, G_TYPE_UINT64, g_value_get_uint64)
TYPED_GETTER (nmb_structure_get_double, gdouble, G_TYPE_DOUBLE, g_value_get_double)

gboolean nmb_structure_get_clock_time (const NmbStructure *structure, const gchar *fieldname, NmbClockTime *value)
{
  g_return_val_if_fail (value != NULL, FALSE);
  const GValue *v = nmb_structure_get_value (structure, fieldname);
  // Accepts both 64-bit integer types, since a time may have been stored as either. Narrower
  // integers are refused.
  if (!v)
    return FALSE;
  if (G_VALUE_TYPE (v) == G_TYPE_UINT64)
    *value = g_value_get_uint64 (v);
  else if (G_VALUE_TYPE (v) == G_TYPE_INT64)
    *value = (NmbClockTime)g_value_get_int64 (v);
  else
    return FALSE;
  return TRUE;
}

gboolean nmb_structure_get_fraction (const NmbStructure *structure, const gchar *fieldname, gint *value_numerator,
                                     gint *value_denominator)
{
  g_return_val_if_fail (value_numerator != NULL && value_denominator != NULL, FALSE);
  const GValue *v = nmb_structure_get_value (structure, fieldname);
  // Both outputs are written together or not at all.
  if (!v || G_VALUE_TYPE (v) != NMB_TYPE_FRACTION)
    return FALSE;
  *value_numerator = nmb_value_get_fraction_numerator (v);
  *value_denominator = nmb_value_get_fraction_denominator (v);
  return TRUE;
}

gboolean nmb_structure_get_enum (const NmbStructure *structure, const gchar *fieldname, GType enumtype, gint *value)
{
  g_return_val_if_fail (value != NULL, FALSE);
  const GValue *v = nmb_structure_get_value (structure, fieldname);
  if (!v)
    return FALSE;
  // A field of the requested enum type is read directly. The text route below also checks for a
  // null string, which a string field can hold.
  if (G_VALUE_TYPE (v) == enumtype) {
    *value = g_value_get_enum (v);
    return TRUE;
  }
  /* Untyped text such as "mode=accurate" is read by nick when asked for as an enum. */
  if (G_VALUE_HOLDS_STRING (v) && G_TYPE_IS_ENUM (enumtype) && g_value_get_string (v))
    return nmb_enum_from_string (enumtype, g_value_get_string (v), value);
  return FALSE;
}

gboolean nmb_structure_get_flags (const NmbStructure *structure, const gchar *fieldname, GType flags_type, guint *value)
{
  g_return_val_if_fail (value != NULL, FALSE);
  const GValue *v = nmb_structure_get_value (structure, fieldname);
  if (!v)
    return FALSE;
  if (G_VALUE_TYPE (v) == flags_type) {
    *value = g_value_get_flags (v);
    return TRUE;
  }
  // Text is parsed as flags only if the requested type really is a flags type, just as for enums
  // above.
  if (G_VALUE_HOLDS_STRING (v) && G_TYPE_IS_FLAGS (flags_type) && g_value_get_string (v))
    return nmb_flags_from_string (flags_type, g_value_get_string (v), value);
  return FALSE;
}

// The string is borrowed from the field. NULL may mean no such field, a field of another type, or
// a string field holding NULL.
const gchar *nmb_structure_get_string (const NmbStructure *structure, const gchar *fieldname)
{
  const GValue *v = nmb_structure_get_value (structure, fieldname);
  if (!v || !G_VALUE_HOLDS_STRING (v))
    return nullptr;
  return g_value_get_string (v);
}

/* Iteration works on a snapshot of the field names: the callback may add or remove fields, and
 * each field is looked up again before its turn. */
static std::vector<GQuark> field_names (const NmbStructure *s)
{
  std::vector<GQuark> names;
  names.reserve (impl (s)->fields.size ());
  for (auto &f : impl (s)->fields)
    names.push_back (f.name);
  return names;
}

gboolean nmb_structure_foreach (const NmbStructure *structure, NmbStructureForeachFunc func, gpointer user_data)
{
  g_return_val_if_fail (structure != NULL && func != NULL, FALSE);
  // With fields a, b and c, a callback that removes b while handling a is next called for c.
  // Fields added during the walk are not visited. Returning FALSE from the callback ends the walk
  // and becomes the result.
  for (GQuark q : field_names (structure)) {
    const Field *f = find (structure, q);
    if (f && !func (q, &f->value, user_data))
      return FALSE;
  }
  return TRUE;
}

gboolean nmb_structure_map_in_place (NmbStructure *structure, NmbStructureMapFunc func, gpointer user_data)
{
  g_return_val_if_fail (structure != NULL && func != NULL, FALSE);
  g_return_val_if_fail (writable (structure), FALSE);
  // Like nmb_structure_foreach, but the callback may alter the value it is given. If it returns
  // FALSE, changes already made to earlier fields remain.
  for (GQuark q : field_names (structure)) {
    Field *f = find (structure, q);
    if (f && !func (q, &f->value, user_data))
      return FALSE;
  }
  return TRUE;
}

void nmb_structure_filter_and_map_in_place (NmbStructure *structure, NmbStructureFilterMapFunc func, gpointer user_data)
{
  g_return_if_fail (structure != NULL && func != NULL);
  g_return_if_fail (writable (structure));
  // Here FALSE from the callback drops that field and the walk goes on, unlike in the two
  // functions above, where it stops.
  for (GQuark q : field_names (structure)) {
    Field *f = find (structure, q);
    if (f && !func (q, &f->value, user_data)) {
      /* Look it up again: the callback may have moved the fields. */
      auto &fields = impl (structure)->fields;
      for (auto it = fields.begin (); it != fields.end (); ++it)
        if (it->name == q) {
          g_value_unset (&it->value);
          fields.erase (it);
          break;
        }
    }
  }
}

gchar *nmb_structure_to_string (const NmbStructure *structure)
{
  g_return_val_if_fail (structure != NULL, NULL);
  std::string out;
  nmb::text::write_structure (out, structure);
  // Copied into GLib memory so that the caller can release it with g_free.
  return g_strdup (out.c_str ());
}

gboolean nmb_structure_is_equal (const NmbStructure *structure1, const NmbStructure *structure2)
{
  g_return_val_if_fail (structure1 != NULL && structure2 != NULL, FALSE);
  if (structure1 == structure2)
    return TRUE;
  if (structure1->name != structure2->name || impl (structure1)->fields.size () != impl (structure2)->fields.size ())
    return FALSE;
  // Field order does not matter. Since names are unique and the counts are equal, finding each
  // field of the first in the second proves that neither has an extra one, so {a=1, b=2} equals
  // {b=2, a=1}.
  for (auto &f : impl (structure1)->fields) {
    const Field *o = find (structure2, f.name);
    if (!o || nmb_value_compare (&f.value, &o->value) != NMB_VALUE_EQUAL)
      return FALSE;
  }
  return TRUE;
}

gboolean nmb_structure_is_subset (const NmbStructure *subset, const NmbStructure *superset)
{
  g_return_val_if_fail (subset != NULL && superset != NULL, FALSE);
  if (subset->name != superset->name)
    return FALSE;
  // Walks the superset, because a field it lacks places no limit on the other side. {width=50,
  // height=20} is a subset of {width=50}, but not the other way round, since height would then be
  // missing from the subset.
  for (auto &f : impl (superset)->fields) {
    const Field *o = find (subset, f.name);
    if (!o || !nmb_value_is_subset (&o->value, &f.value))
      return FALSE;
  }
  return TRUE;
}

gboolean nmb_structure_can_intersect (const NmbStructure *struct1, const NmbStructure *struct2)
{
  g_return_val_if_fail (struct1 != NULL && struct2 != NULL, FALSE);
  if (struct1->name != struct2->name)
    return FALSE;
  for (auto &f : impl (struct1)->fields) {
    const Field *o = find (struct2, f.name);
    // A field present on one side only never blocks the match. The null destination asks for the
    // yes-or-no answer without building a value.
    if (o && !nmb_value_intersect (nullptr, &f.value, &o->value))
      return FALSE;
  }
  return TRUE;
}

NmbStructure *nmb_structure_intersect (const NmbStructure *struct1, const NmbStructure *struct2)
{
  g_return_val_if_fail (struct1 != NULL && struct2 != NULL, NULL);
  if (struct1->name != struct2->name)
    return nullptr;
  // The result lists the fields of struct1 in their order, followed by those found only in
  // struct2: {a, b} with {b, c} gives {a, b, c}.
  NmbStructure *r = nmb_structure_new_id_empty (struct1->name);
  for (auto &f : impl (struct1)->fields) {
    GValue v = G_VALUE_INIT;
    if (const Field *o = find (struct2, f.name)) {
      if (!nmb_value_intersect (&v, &f.value, &o->value)) {
        // One shared field with no common value makes the whole intersection empty. Freeing the
        // partial result also releases the fields gathered so far.
        nmb_structure_free (r);
        return nullptr;
      }
    } else {
      g_value_init (&v, G_VALUE_TYPE (&f.value));
      g_value_copy (&f.value, &v);
    }
    // Pushed directly instead of through take_field, because unique names in struct1 and the skip
    // in the second loop rule out duplicates.
    impl (r)->fields.push_back (Field{f.name, v});
  }
  for (auto &f : impl (struct2)->fields) {
    if (find (struct1, f.name))
      continue;
    GValue v = G_VALUE_INIT;
    g_value_init (&v, G_VALUE_TYPE (&f.value));
    g_value_copy (&f.value, &v);
    impl (r)->fields.push_back (Field{f.name, v});
  }
  return r;
}

// A structure without fields counts as fixed.
gboolean nmb_structure_is_fixed (const NmbStructure *structure)
{
  g_return_val_if_fail (structure != NULL, FALSE);
  for (auto &f : impl (structure)->fields)
    if (!nmb_value_is_fixed (&f.value))
      return FALSE;
  return TRUE;
}

gboolean nmb_structure_fixate_field (NmbStructure *structure, const gchar *field_name)
{
  g_return_val_if_fail (structure != NULL && field_name != NULL, FALSE);
  g_return_val_if_fail (writable (structure), FALSE);
  GQuark q = g_quark_try_string (field_name);
  Field *f = q ? find (structure, q) : nullptr;
  if (!f)
    return FALSE;
  GValue v = G_VALUE_INIT;
  // When the value helper returns FALSE the field stays as it is and the result is still TRUE;
  // FALSE from this function means that the field is missing or a check failed.
  if (nmb_value_fixate (&v, &f->value)) {
    g_value_unset (&f->value);
    f->value = v;
  }
  return TRUE;
}

void nmb_structure_fixate (NmbStructure *structure)
{
  g_return_if_fail (structure != NULL);
  g_return_if_fail (writable (structure));
  for (auto &f : impl (structure)->fields) {
    GValue v = G_VALUE_INIT;
    if (nmb_value_fixate (&v, &f.value)) {
      // The old value is released before the new one is moved in. The vector does not change size,
      // so the loop reference stays valid.
      g_value_unset (&f.value);
      f.value = v;
    }
  }
}

// Common entry for the targeted fixate functions below. A failed check, an unknown name and a
// missing field all give null, which each of them reports as FALSE.
static Field *field_for_fixate (NmbStructure *s, const char *name)
{
  g_return_val_if_fail (s != NULL && name != NULL, nullptr);
  g_return_val_if_fail (writable (s), nullptr);
  GQuark q = g_quark_try_string (name);
  return q ? find (s, q) : nullptr;
}

// The old contents are released here, so anything borrowed from the old value must have been
// copied into *v beforehand.
static void replace_value (Field *f, GValue *v)
{
  g_value_unset (&f->value);
  f->value = *v;
  memset (v, 0, sizeof (GValue));
}

gboolean nmb_structure_fixate_field_nearest_int (NmbStructure *structure, const char *field_name, int target)
{
  Field *f = field_for_fixate (structure, field_name);
  if (!f)
    return FALSE;
  GValue *v = &f->value;
  // A value that is already a single integer is accepted as it stands, even if it is far from
  // target.
  if (G_VALUE_TYPE (v) == G_TYPE_INT)
    return TRUE;
  // Distances are computed in 64 bits, because the difference between two gints may not fit in a
  // gint.
  gint64 best = 0;
  bool found = false;
  auto consider = [&] (gint64 x) {
    // The strict comparison keeps the earlier candidate on a tie.
    if (!found || std::llabs (x - target) < std::llabs (best - target)) {
      best = x;
      found = true;
    }
  };
  auto from_range = [&] (const GValue *r) {
    gint64 lo = nmb_value_get_int_range_min (r), hi = nmb_value_get_int_range_max (r);
    gint64 step = nmb_value_get_int_range_step (r);
    // Range 16 to 64 with step 16 and target 40: t is 40, down is 32, and the next step up is 48.
    // Both are 8 away, so 32, considered first, wins. A target of 100 is clamped to 64 before the
    // steps are applied.
    gint64 t = std::clamp<gint64> (target, lo, hi);
    // The double modulo keeps the remainder non-negative, so negative values also round downwards.
    // With t = -5 and step 4 the remainder is 3 and down is -8.
    gint64 down = t - (((t % step) + step) % step);
    consider (std::clamp<gint64> (down, lo, hi));
    // Clamped again, since one step up can leave the range when t is near its upper end.
    consider (std::clamp<gint64> (down + step, lo, hi));
  };
  if (G_VALUE_TYPE (v) == NMB_TYPE_INT_RANGE) {
    from_range (v);
  } else if (G_VALUE_TYPE (v) == NMB_TYPE_LIST) {
    // A list may mix integers and ranges, and all its entries compete for the nearest value.
    // Entries of other types are ignored.
    for (guint i = 0; i < nmb_value_list_get_size (v); i++) {
      const GValue *e = nmb_value_list_get_value (v, i);
      if (G_VALUE_TYPE (e) == G_TYPE_INT)
        consider (g_value_get_int (e));
      else if (G_VALUE_TYPE (e) == NMB_TYPE_INT_RANGE)
        from_range (e);
    }
  }
  // Nothing usable was found, so the field is left untouched.
  if (!found)
    return FALSE;
  GValue nv = G_VALUE_INIT;
  g_value_init (&nv, G_TYPE_INT);
  g_value_set_int (&nv, (gint)best);
  replace_value (f, &nv);
  return TRUE;
}

gboolean nmb_structure_fixate_field_nearest_double (NmbStructure *structure, const char *field_name, double target)
{
  Field *f = field_for_fixate (structure, field_name);
  if (!f)
    return FALSE;
  GValue *v = &f->value;
  // As with integers, a value that is already single is kept, whatever the target is.
  if (G_VALUE_TYPE (v) == G_TYPE_DOUBLE)
    return TRUE;
  double best = 0;
  bool found = false;
  auto consider = [&] (double x) {
    if (!found || std::fabs (x - target) < std::fabs (best - target)) {
      best = x;
      found = true;
    }
  };
  // Lists and single values share this helper. A range offers the target itself when it lies
  // inside and the nearer bound otherwise: 1.0 to 2.0 with target 2.5 offers 2.0.
  auto from = [&] (const GValue *e) {
    if (G_VALUE_TYPE (e) == G_TYPE_DOUBLE)
      consider (g_value_get_double (e));
    else if (G_VALUE_TYPE (e) == NMB_TYPE_DOUBLE_RANGE)
      consider (std::clamp (target, nmb_value_get_double_range_min (e), nmb_value_get_double_range_max (e)));
  };
  if (G_VALUE_TYPE (v) == NMB_TYPE_LIST)
    for (guint i = 0; i < nmb_value_list_get_size (v); i++)
      from (nmb_value_list_get_value (v, i));
  else
    from (v);
  if (!found)
    return FALSE;
  GValue nv = G_VALUE_INIT;
  g_value_init (&nv, G_TYPE_DOUBLE);
  g_value_set_double (&nv, best);
  replace_value (f, &nv);
  return TRUE;
}

gboolean nmb_structure_fixate_field_nearest_fraction (NmbStructure *structure, const char *field_name,
                                                      const gint target_numerator, const gint target_denominator)
{
  g_return_val_if_fail (target_denominator != 0, FALSE);
  Field *f = field_for_fixate (structure, field_name);
  if (!f)
    return FALSE;
  GValue *v = &f->value;
  if (G_VALUE_TYPE (v) == NMB_TYPE_FRACTION)
    return TRUE;
  // Fractions are compared as doubles, but the numerator and denominator of the chosen candidate
  // are what gets stored.
  const double target = (double)target_numerator / target_denominator;
  auto as_double = [] (const GValue *fr) {
    return (double)nmb_value_get_fraction_numerator (fr) / nmb_value_get_fraction_denominator (fr);
  };
  // Stays uninitialised until the first candidate arrives, so G_IS_VALUE doubles as the "found"
  // test. It also means there is nothing to release on the failure path.
  GValue best = G_VALUE_INIT;
  double best_diff = 0;
  auto consider = [&] (gint n, gint d) {
    double diff = std::fabs ((double)n / d - target);
    if (!G_IS_VALUE (&best) || diff < best_diff) {
      if (!G_IS_VALUE (&best))
        g_value_init (&best, NMB_TYPE_FRACTION);
      nmb_value_set_fraction (&best, n, d);
      best_diff = diff;
    }
  };
  auto from = [&] (const GValue *e) {
    if (G_VALUE_TYPE (e) == NMB_TYPE_FRACTION) {
      consider (nmb_value_get_fraction_numerator (e), nmb_value_get_fraction_denominator (e));
    } else if (G_VALUE_TYPE (e) == NMB_TYPE_FRACTION_RANGE) {
      const GValue *lo = nmb_value_get_fraction_range_min (e), *hi = nmb_value_get_fraction_range_max (e);
      // For a range of 1/1 to 30/1, a target of 25/1 is taken as it is, while 60/1 gives the upper
      // bound 30/1.
      if (target < as_double (lo))
        consider (nmb_value_get_fraction_numerator (lo), nmb_value_get_fraction_denominator (lo));
      else if (target > as_double (hi))
        consider (nmb_value_get_fraction_numerator (hi), nmb_value_get_fraction_denominator (hi));
      else
        consider (target_numerator, target_denominator);
    }
  };
  if (G_VALUE_TYPE (v) == NMB_TYPE_LIST)
    for (guint i = 0; i < nmb_value_list_get_size (v); i++)
      from (nmb_value_list_get_value (v, i));
  else
    from (v);
  if (!G_IS_VALUE (&best))
    return FALSE;
  // Hands best over to the field, so it is not unset here.
  replace_value (f, &best);
  return TRUE;
}

gboolean nmb_structure_fixate_field_boolean (NmbStructure *structure, const char *field_name, gboolean target)
{
  Field *f = field_for_fixate (structure, field_name);
  if (!f)
    return FALSE;
  GValue *v = &f->value;
  if (G_VALUE_TYPE (v) == G_TYPE_BOOLEAN)
    return TRUE;
  // The only form that offers a choice of booleans is a list, so any other type fails.
  if (G_VALUE_TYPE (v) != NMB_TYPE_LIST)
    return FALSE;
  // -1 means no boolean seen yet. The first one is the fallback and a later match with target
  // replaces it: FALSE, TRUE with target TRUE ends at 1, while a list holding only FALSE gives 0.
  int chosen = -1;
  for (guint i = 0; i < nmb_value_list_get_size (v); i++) {
    const GValue *e = nmb_value_list_get_value (v, i);
    if (G_VALUE_TYPE (e) != G_TYPE_BOOLEAN)
      continue;
    // Both sides are negated because a gboolean may hold any non-zero number for true; comparing
    // them directly could miss a match.
    if (chosen < 0 || (!g_value_get_boolean (e)) == (!target))
      chosen = g_value_get_boolean (e) ? 1 : 0;
  }
  if (chosen < 0)
    return FALSE;
  GValue nv = G_VALUE_INIT;
  g_value_init (&nv, G_TYPE_BOOLEAN);
  g_value_set_boolean (&nv, chosen);
  replace_value (f, &nv);
  return TRUE;
}

gboolean nmb_structure_fixate_field_string (NmbStructure *structure, const char *field_name, const gchar *target)
{
  Field *f = field_for_fixate (structure, field_name);
  if (!f)
    return FALSE;
  GValue *v = &f->value;
  if (G_VALUE_TYPE (v) == G_TYPE_STRING)
    return TRUE;
  if (G_VALUE_TYPE (v) != NMB_TYPE_LIST)
    return FALSE;
  const gchar *chosen = nullptr;
  for (guint i = 0; i < nmb_value_list_get_size (v); i++) {
    const GValue *e = nmb_value_list_get_value (v, i);
    if (!G_VALUE_HOLDS_STRING (e))
      continue;
    // The first string is kept as the fallback and an exact match ends the search. For target "b",
    // the list a, b, c gives "b", and the list a, c gives "a".
    if (!chosen || g_strcmp0 (g_value_get_string (e), target) == 0) {
      chosen = g_value_get_string (e);
      if (g_strcmp0 (chosen, target) == 0)
        break;
    }
  }
  if (!chosen)
    return FALSE;
  GValue nv = G_VALUE_INIT;
  g_value_init (&nv, G_TYPE_STRING);
  // chosen still points into the list held by the field. It is copied here, before replace_value
  // releases that list.
  g_value_set_string (&nv, chosen);
  replace_value (f, &nv);
  return TRUE;
}

} // extern "C"

namespace nmb::text {

// Appends to out without clearing it, so callers can build longer text around a structure. The
// form is the name followed by ", field=value" for each field in stored order, and a structure
// without fields is just its name.
void write_structure (std::string &out, const NmbStructure *structure)
{
  out += g_quark_to_string (structure->name);
  for (auto &f : impl (structure)->fields) {
    out += ", ";
    out += g_quark_to_string (f.name);
    out += '=';
    write_typed_value (out, &f.value);
  }
}

} // namespace nmb::text
