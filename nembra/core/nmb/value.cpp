/*
 * Implements value types that can stand for several possibilities (ranges, lists, partly decided
 * flag sets) and the set arithmetic on them. Value tables tell GObject how to store and copy each
 * type, and each type registers itself on first use. The setters keep ranges checked and fractions
 * reduced, which comparison and arithmetic then rely on. Intersection, subset, union and
 * subtraction call one another and recurse through lists; intersection and subtraction reduce a
 * one-element result list to its element. Other types join in through a table of functions shared
 * between threads under table_lock.
 */
#include <nmb/value.h>
#include <nmb/caps.h>
#include <nmb/structure.h>

#include <nmb/parse.h>

#include <gobject/gvaluecollector.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <vector>

/* The framework's own value types are fundamental GTypes with their own value tables: fractions
 * and bitmasks live inline in the GValue, ranges and lists on the heap. */

namespace {

// Backs both the int and the int64 range, so the two share their arithmetic, and an int range can
// step one past G_MAXINT without overflow. The public setters keep min <= max, step > 0, and both
// ends multiples of step.
struct Range64 {
  gint64 min, max, step;
};

// Holding two real GValues lets the range getters hand out a pointer to either end.
struct FractionPair {
  GValue min = G_VALUE_INIT, max = G_VALUE_INIT;
};

/* ---- value tables ---- */

void fraction_init (GValue *v)
{
  // Starts as 0/1, because the cross-multiplying comparison needs a positive denominator.
  v->data[0].v_int = 0;
  v->data[1].v_int = 1;
}
// Serves the types whose whole state fits in the two data slots. A type with heap data needs its
// own copy function, or two GValues would free the same block.
void plain_copy (const GValue *src, GValue *dest)
{
  dest->data[0] = src->data[0];
  dest->data[1] = src->data[1];
}
// By the GObject convention nullptr means success and a newly allocated string is the error
// message. Storing through the setter normalises varargs input as well: 2, -4 is kept as -1/2.
gchar *fraction_collect (GValue *v, guint n, GTypeCValue *cv, guint)
{
  if (n != 2)
    return g_strdup ("fraction needs a numerator and a denominator");
  if (cv[1].v_int == 0)
    return g_strdup ("fraction with a zero denominator");
  nmb_value_set_fraction (v, cv[0].v_int, cv[1].v_int);
  return nullptr;
}
gchar *fraction_lcopy (const GValue *v, guint n, GTypeCValue *cv, guint)
{
  // Both pointers are checked before either is written, so a refused call changes nothing.
  if (n != 2 || !cv[0].v_pointer || !cv[1].v_pointer)
    return g_strdup ("fraction needs two pointers");
  *(gint *)cv[0].v_pointer = v->data[0].v_int;
  *(gint *)cv[1].v_pointer = v->data[1].v_int;
  return nullptr;
}

void range64_init (GValue *v)
{
  // The range [0, 0] with step 1 already meets the range rules, so a fresh value can be copied or
  // compared before a setter has run.
  v->data[0].v_pointer = new Range64{0, 0, 1};
}
void range64_free (GValue *v)
{
  delete static_cast<Range64 *> (v->data[0].v_pointer);
}
void range64_copy (const GValue *src, GValue *dest)
{
  dest->data[0].v_pointer = new Range64 (*static_cast<const Range64 *> (src->data[0].v_pointer));
}

void double_range_init (GValue *v)
{
  v->data[0].v_double = 0;
  v->data[1].v_double = 0;
}

void fraction_range_init (GValue *v)
{
  auto *p = new FractionPair;
  g_value_init (&p->min, NMB_TYPE_FRACTION);
  g_value_init (&p->max, NMB_TYPE_FRACTION);
  v->data[0].v_pointer = p;
}
void fraction_range_free (GValue *v)
{
  auto *p = static_cast<FractionPair *> (v->data[0].v_pointer);
  // Deleting the pair does not release what its GValues hold, so each end is unset first.
  g_value_unset (&p->min);
  g_value_unset (&p->max);
  delete p;
}
void fraction_range_copy (const GValue *src, GValue *dest)
{
  auto *s = static_cast<const FractionPair *> (src->data[0].v_pointer);
  // dest arrives without a payload, so the pair is allocated and both ends get their type before
  // g_value_copy, which needs an initialised destination.
  auto *p = new FractionPair;
  g_value_init (&p->min, NMB_TYPE_FRACTION);
  g_value_init (&p->max, NMB_TYPE_FRACTION);
  g_value_copy (&s->min, &p->min);
  g_value_copy (&s->max, &p->max);
  dest->data[0].v_pointer = p;
}

void clear_value (gpointer p)
{
  g_value_unset (static_cast<GValue *> (p));
}
GArray *new_value_array (guint reserve)
{
  // TRUE asks for zero-filled elements, which g_value_init requires in list_copy. With the clear
  // function set, dropping the last reference to the array also unsets each element, so list_free
  // needs a single unref.
  GArray *a = g_array_sized_new (FALSE, TRUE, sizeof (GValue), reserve);
  g_array_set_clear_func (a, clear_value);
  return a;
}
void list_init (GValue *v)
{
  v->data[0].v_pointer = new_value_array (0);
}
void list_free (GValue *v)
{
  if (v->data[0].v_pointer)
    g_array_unref (static_cast<GArray *> (v->data[0].v_pointer));
}
void list_copy (const GValue *src, GValue *dest)
{
  auto *s = static_cast<GArray *> (src->data[0].v_pointer);
  // A deep copy: each element is initialised with its own type and copied, so changing one list
  // never shows in the other. Setting the size first creates the zeroed slots that are filled
  // here.
  GArray *a = new_value_array (s->len);
  g_array_set_size (a, s->len);
  for (guint i = 0; i < s->len; i++) {
    GValue *d = &g_array_index (a, GValue, i);
    const GValue *e = &g_array_index (s, GValue, i);
    g_value_init (d, G_VALUE_TYPE (e));
    g_value_copy (e, d);
  }
  dest->data[0].v_pointer = a;
}
gpointer peek_pointer (const GValue *v)
{
  return v->data[0].v_pointer;
}

void bitmask_init (GValue *v)
{
  v->data[0].v_uint64 = 0;
}
gchar *bitmask_collect (GValue *v, guint, GTypeCValue *cv, guint)
{
  // The "q" format delivers the 64 bits in the signed slot; the assignment keeps the bit pattern.
  v->data[0].v_uint64 = cv[0].v_int64;
  return nullptr;
}
gchar *bitmask_lcopy (const GValue *v, guint, GTypeCValue *cv, guint)
{
  if (!cv[0].v_pointer)
    return g_strdup ("bitmask needs a pointer");
  *(guint64 *)cv[0].v_pointer = v->data[0].v_uint64;
  return nullptr;
}

void flagset_init (GValue *v)
{
  // Slot 0 holds the flags and slot 1 the mask of decided bits. A mask of 0 leaves every flag
  // open.
  v->data[0].v_uint = 0;
  v->data[1].v_uint = 0;
}
gchar *flagset_collect (GValue *v, guint n, GTypeCValue *cv, guint)
{
  if (n != 2)
    return g_strdup ("flag set needs flags and a mask");
  v->data[0].v_uint = cv[0].v_int;
  v->data[1].v_uint = cv[1].v_int;
  return nullptr;
}
gchar *flagset_lcopy (const GValue *v, guint n, GTypeCValue *cv, guint)
{
  if (n != 2 || !cv[0].v_pointer || !cv[1].v_pointer)
    return g_strdup ("flag set needs two pointers");
  *(guint *)cv[0].v_pointer = v->data[0].v_uint;
  *(guint *)cv[1].v_pointer = v->data[1].v_uint;
  return nullptr;
}

void to_string_transform (const GValue *src, GValue *dest)
{
  // The destination takes over the serialised string, so nothing is freed here.
  g_value_take_string (dest, nmb_value_serialize (src));
}

// Registers one value type and makes it transformable to a string. The name is interned without a
// copy and must therefore live as long as the process, as the literals passed in do.
GType register_fundamental (const char *name, const GTypeValueTable *table, bool derivable = false)
{
  /* Picking the next free fundamental id and taking it must not interleave with another type's
   * first use on another thread. */
  static std::mutex lock;
  std::lock_guard<std::mutex> guard (lock);
  GTypeInfo info = {};
  info.value_table = table;
  GTypeFundamentalInfo finfo = {};
  finfo.type_flags = derivable ? (GTypeFundamentalFlags)(G_TYPE_FLAG_DERIVABLE | G_TYPE_FLAG_DEEP_DERIVABLE)
                               : (GTypeFundamentalFlags)0;
  GType t = g_type_register_fundamental (g_type_fundamental_next (), g_intern_static_string (name), &info, &finfo,
                                         (GTypeFlags)0);
  g_value_register_transform_func (t, G_TYPE_STRING, to_string_transform);
  return t;
}

// Defines a type getter that registers the type on its first call. g_once_init_enter lets one
// thread do the work while others wait, and later calls only read id. The variable arguments fill
// GTypeValueTable in order: init, free, copy, peek pointer, collect format and function, then
// lcopy format and function.
#define DEFINE_VALUE_TYPE(func, Name, ...)                                                                             \
  extern "C" GType func (void)                                                                                         \
  {                                                                                                                    \
    static gsize id = 0;                                                                                               \
    if (g_once_init_enter (&id)) {                                                                                     \
      static const GTypeValueTable table = {__VA_ARGS__};                                                              \
      g_once_init_leave (&id, register_fundamental (Name, &table));                                                    \
    }                                                                                                                  \
    return (GType)id;                                                                                                  \
  }

} // namespace

// In the formats "i" is an int, "q" a 64-bit integer and "p" a pointer. Types with null formats
// have no varargs form, so they are filled through their setters. The int and int64 ranges share
// one set of functions, as do list and array; only the type id tells them apart.
DEFINE_VALUE_TYPE (nmb_fraction_get_type, "NmbFraction", fraction_init, nullptr, plain_copy, nullptr, "ii",
                   fraction_collect, "pp", fraction_lcopy)
DEFINE_VALUE_TYPE (nmb_int_range_get_type, "NmbIntRange", range64_init, range64_free, range64_copy, peek_pointer,
                   nullptr, nullptr, nullptr, nullptr)
DEFINE_VALUE_TYPE (nmb_int64_range_get_type, "NmbInt64Range", range64_init, range64_free, range64_copy, peek_pointer,
                   nullptr, nullptr, nullptr, nullptr)
DEFINE_VALUE_TYPE (nmb_double_range_get_type, "NmbDoubleRange", double_range_init, nullptr, plain_copy, nullptr,
                   nullptr, nullptr, nullptr, nullptr)
DEFINE_VALUE_TYPE (nmb_fraction_range_get_type, "NmbFractionRange", fraction_range_init, fraction_range_free,
                   fraction_range_copy, peek_pointer, nullptr, nullptr, nullptr, nullptr)
DEFINE_VALUE_TYPE (nmb_value_list_get_type, "NmbValueList", list_init, list_free, list_copy, peek_pointer, nullptr,
                   nullptr, nullptr, nullptr)
DEFINE_VALUE_TYPE (nmb_value_array_get_type, "NmbValueArray", list_init, list_free, list_copy, peek_pointer, nullptr,
                   nullptr, nullptr, nullptr)
DEFINE_VALUE_TYPE (nmb_bitmask_get_type, "NmbBitmask", bitmask_init, nullptr, plain_copy, nullptr, "q", bitmask_collect,
                   "p", bitmask_lcopy)

extern "C" GType nmb_flagset_get_type (void)
{
  // Written out rather than made by the macro because it must pass derivable as true:
  // nmb_flagset_register creates subtypes of this type.
  static gsize id = 0;
  if (g_once_init_enter (&id)) {
    static const GTypeValueTable table = {flagset_init, nullptr,         plain_copy, nullptr,
                                          "ii",         flagset_collect, "pp",       flagset_lcopy};
    g_once_init_leave (&id, register_fundamental ("NmbFlagSet", &table, true));
  }
  return (GType)id;
}

namespace {

/* ---- helpers ---- */

Range64 *range_of (const GValue *v)
{
  return static_cast<Range64 *> (v->data[0].v_pointer);
}
FractionPair *fpair_of (const GValue *v)
{
  return static_cast<FractionPair *> (v->data[0].v_pointer);
}
GArray *array_of (const GValue *v)
{
  return static_cast<GArray *> (v->data[0].v_pointer);
}

bool is_list (const GValue *v)
{
  return G_VALUE_TYPE (v) == NMB_TYPE_LIST;
}
bool is_flagset (const GValue *v)
{
  // Comparing the fundamental type accepts the plain set and each typed set derived from it,
  // whereas is_list matches one exact type.
  return G_TYPE_FUNDAMENTAL (G_VALUE_TYPE (v)) == NMB_TYPE_FLAG_SET;
}

gint64 gcd64 (gint64 a, gint64 b)
{
  a = a < 0 ? -a : a;
  b = b < 0 ? -b : b;
  while (b) {
    gint64 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

/* Exact comparison of a/b and c/d (denominators positive). */
int fraction_cmp (gint a, gint b, gint c, gint d)
{
  // The product of two ints fits in 64 bits, so the comparison is exact: 1/3 against 2/5 compares
  // 5 with 6. A negative denominator would reverse the answer.
  gint64 l = (gint64)a * d, r = (gint64)c * b;
  return l < r ? -1 : l > r ? 1 : 0;
}
int fraction_cmp_v (const GValue *x, const GValue *y)
{
  return fraction_cmp (x->data[0].v_int, x->data[1].v_int, y->data[0].v_int, y->data[1].v_int);
}

void copy_into (GValue *dest, const GValue *src)
{
  // A null dest is allowed and does nothing, which lets intersect and subtract run as plain tests.
  // A real dest must be a zeroed GValue, as g_value_init demands.
  if (!dest)
    return;
  g_value_init (dest, G_VALUE_TYPE (src));
  g_value_copy (src, dest);
}

int to_order (int c)
{
  // Takes any sign-carrying result, such as that of strcmp, whose magnitude means nothing.
  return c < 0 ? NMB_VALUE_LESS_THAN : c > 0 ? NMB_VALUE_GREATER_THAN : NMB_VALUE_EQUAL;
}

/* ---- registry of other types' functions ---- */

std::shared_mutex table_lock;
// Created on first use. Readers hold table_lock shared and the one writer, nmb_value_register,
// holds it exclusively, since push_back may move the entries.
std::vector<NmbValueTable> &tables ()
{
  static std::vector<NmbValueTable> t;
  return t;
}

// Hands back a copy, so the caller invokes the functions after the lock is released. A comparison
// callback can then compare nested values or register a type without blocking on table_lock.
bool find_table (GType type, NmbValueTable *out)
{
  std::shared_lock<std::shared_mutex> g (table_lock);
  // The exact match is tried over the whole table first, so a type's own entry wins over one of an
  // ancestor registered earlier. Among several ancestors the earliest registered is taken.
  for (auto &t : tables ())
    if (t.type == type) {
      *out = t;
      return true;
    }
  /* Subtypes inherit their parent's functions. */
  for (auto &t : tables ())
    if (g_type_is_a (type, t.type)) {
      *out = t;
      return true;
    }
  return false;
}

bool strv_equal (const gchar *const *a, const gchar *const *b)
{
  // g_strv_equal does not accept null, so null is settled here: it equals only another null.
  if (!a || !b)
    return a == b;
  return g_strv_equal (a, b);
}

} // namespace

namespace nmb::value {

bool lookup_table (GType type, NmbValueTable *out)
{
  // Gives other sources access to the table while the lock and the vector stay private to this
  // one.
  return find_table (type, out);
}

} // namespace nmb::value

extern "C" {

GQuark nmb_value_error_quark (void)
{
  return g_quark_from_static_string ("nmb-value-error-quark");
}

void nmb_value_register (const NmbValueTable *table)
{
  g_return_if_fail (table != NULL && table->type != G_TYPE_INVALID);
  std::unique_lock<std::shared_mutex> g (table_lock);
  // Registering a type again replaces its entry, so a type never appears twice and the exact
  // lookup has one answer.
  for (auto &t : tables ())
    if (t.type == table->type) {
      t = *table;
      return;
    }
  tables ().push_back (*table);
}

/* ---- fraction ---- */

void nmb_value_set_fraction (GValue *value, gint numerator, gint denominator)
{
  g_return_if_fail (NMB_VALUE_HOLDS_FRACTION (value));
  g_return_if_fail (denominator != 0);
  // G_MININT is refused because its negation, needed just below, does not fit in a gint.
  g_return_if_fail (denominator >= -G_MAXINT && numerator >= -G_MAXINT);
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  // Dividing by the common divisor gives each fraction one stored form with a positive
  // denominator. 30/-4 becomes -30/4, the divisor is 2, and -15/2 is stored. Zero is divided by
  // its own denominator and becomes 0/1.
  gint64 g = gcd64 (numerator, denominator);
  if (numerator == 0)
    g = denominator;
  value->data[0].v_int = (gint)(numerator / g);
  value->data[1].v_int = (gint)(denominator / g);
}

gint nmb_value_get_fraction_numerator (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_FRACTION (value), 0);
  return value->data[0].v_int;
}

gint nmb_value_get_fraction_denominator (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_FRACTION (value), 1);
  return value->data[1].v_int;
}

/* ---- ranges ---- */

void nmb_value_set_int_range (GValue *value, gint start, gint end)
{
  nmb_value_set_int_range_step (value, start, end, 1);
}

void nmb_value_set_int_range_step (GValue *value, gint start, gint end, gint step)
{
  g_return_if_fail (NMB_VALUE_HOLDS_INT_RANGE (value));
  g_return_if_fail (start <= end && step > 0);
  // Both ends must be multiples of step: 0 to 20 by 5 is accepted, 1 to 21 by 5 is not. Because of
  // this, membership can be tested with v % step alone, and two ranges can be intersected through
  // a common multiple of their steps.
  g_return_if_fail (start % step == 0 && end % step == 0);
  *range_of (value) = Range64{start, end, step};
}

gint nmb_value_get_int_range_min (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_INT_RANGE (value), 0);
  // The cast loses nothing, because an int range is only filled with ends that fit in a gint.
  return (gint)range_of (value)->min;
}
gint nmb_value_get_int_range_max (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_INT_RANGE (value), 0);
  return (gint)range_of (value)->max;
}
gint nmb_value_get_int_range_step (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_INT_RANGE (value), 1);
  return (gint)range_of (value)->step;
}

void nmb_value_set_int64_range (GValue *value, gint64 start, gint64 end)
{
  nmb_value_set_int64_range_step (value, start, end, 1);
}

void nmb_value_set_int64_range_step (GValue *value, gint64 start, gint64 end, gint64 step)
{
  g_return_if_fail (NMB_VALUE_HOLDS_INT64_RANGE (value));
  g_return_if_fail (start <= end && step > 0);
  g_return_if_fail (start % step == 0 && end % step == 0);
  *range_of (value) = Range64{start, end, step};
}

gint64 nmb_value_get_int64_range_min (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_INT64_RANGE (value), 0);
  return range_of (value)->min;
}
gint64 nmb_value_get_int64_range_max (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_INT64_RANGE (value), 0);
  return range_of (value)->max;
}
gint64 nmb_value_get_int64_range_step (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_INT64_RANGE (value), 1);
  return range_of (value)->step;
}

void nmb_value_set_double_range (GValue *value, gdouble start, gdouble end)
{
  g_return_if_fail (NMB_VALUE_HOLDS_DOUBLE_RANGE (value));
  g_return_if_fail (start <= end);
  value->data[0].v_double = start;
  value->data[1].v_double = end;
}
gdouble nmb_value_get_double_range_min (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_DOUBLE_RANGE (value), 0);
  return value->data[0].v_double;
}
gdouble nmb_value_get_double_range_max (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_DOUBLE_RANGE (value), 0);
  return value->data[1].v_double;
}

void nmb_value_set_fraction_range (GValue *value, const GValue *start, const GValue *end)
{
  g_return_if_fail (NMB_VALUE_HOLDS_FRACTION_RANGE (value));
  g_return_if_fail (NMB_VALUE_HOLDS_FRACTION (start) && NMB_VALUE_HOLDS_FRACTION (end));
  // Equal ends are accepted, so a range may hold a single fraction. A reversed pair is refused and
  // leaves the old range in place.
  g_return_if_fail (fraction_cmp_v (start, end) <= 0);
  auto *p = fpair_of (value);
  g_value_copy (start, &p->min);
  g_value_copy (end, &p->max);
}

void nmb_value_set_fraction_range_full (GValue *value, gint numerator_start, gint denominator_start, gint numerator_end,
                                        gint denominator_end)
{
  nmb::AutoValue s (NMB_TYPE_FRACTION), e (NMB_TYPE_FRACTION);
  // The setters reduce both ends before the range setter checks their order and copies them; the
  // temporaries stay owned by this function.
  nmb_value_set_fraction (s.get (), numerator_start, denominator_start);
  nmb_value_set_fraction (e.get (), numerator_end, denominator_end);
  nmb_value_set_fraction_range (value, s.get (), e.get ());
}

const GValue *nmb_value_get_fraction_range_min (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_FRACTION_RANGE (value), NULL);
  // Points into the range itself: the caller must not unset it, and it is valid only while value
  // keeps its payload.
  return &fpair_of (value)->min;
}
const GValue *nmb_value_get_fraction_range_max (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_FRACTION_RANGE (value), NULL);
  return &fpair_of (value)->max;
}

/* ---- lists and arrays ---- */

static void seq_insert (GValue *value, const GValue *v, bool take, bool prepend)
{
  // Common to lists and arrays. The new element is complete in tmp before the array grows, so v
  // may even be an element of the same array, whose memory the growth can move.
  GArray *a = array_of (value);
  GValue tmp = G_VALUE_INIT;
  if (take) {
    // Moves the contents by copying the bits and zeroing the source. Without the zeroing, the
    // caller's value and the element would both free the same data.
    tmp = *v;
    memset ((void *)v, 0, sizeof (GValue));
  } else {
    g_value_init (&tmp, G_VALUE_TYPE (v));
    g_value_copy (v, &tmp);
  }
  if (prepend)
    g_array_prepend_val (a, tmp);
  else
    g_array_append_val (a, tmp);
}

void nmb_value_list_append_value (GValue *value, const GValue *append_value)
{
  g_return_if_fail (NMB_VALUE_HOLDS_LIST (value) && G_IS_VALUE (append_value));
  seq_insert (value, append_value, false, false);
}
void nmb_value_list_append_and_take_value (GValue *value, GValue *append_value)
{
  g_return_if_fail (NMB_VALUE_HOLDS_LIST (value) && G_IS_VALUE (append_value));
  // Afterwards append_value is zeroed, so the caller may initialise it again and does not have to
  // unset it.
  seq_insert (value, append_value, true, false);
}
void nmb_value_list_prepend_value (GValue *value, const GValue *prepend_value)
{
  g_return_if_fail (NMB_VALUE_HOLDS_LIST (value) && G_IS_VALUE (prepend_value));
  seq_insert (value, prepend_value, false, true);
}
guint nmb_value_list_get_size (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_LIST (value), 0);
  return array_of (value)->len;
}
const GValue *nmb_value_list_get_value (const GValue *value, guint index)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_LIST (value), NULL);
  g_return_val_if_fail (index < array_of (value)->len, NULL);
  // The element stays owned by the list. Appending or prepending may move the storage, so the
  // pointer must not be kept across such a call.
  return &g_array_index (array_of (value), GValue, index);
}

static void list_add_all (GValue *dest, const GValue *v, bool dedupe)
{
  // With dedupe the element is compared with everything already in dest, including what came from
  // the same source. Only equal values are dropped: 5 and the range [1, 10] both stay.
  auto add = [&] (const GValue *e) {
    if (dedupe)
      for (guint i = 0; i < nmb_value_list_get_size (dest); i++)
        if (nmb_value_compare (nmb_value_list_get_value (dest, i), e) == NMB_VALUE_EQUAL)
          return;
    nmb_value_list_append_value (dest, e);
  };
  // A list is opened one level and its elements are added singly; a value that is no list is added
  // as one element.
  if (is_list (v))
    for (guint i = 0; i < nmb_value_list_get_size (v); i++)
      add (nmb_value_list_get_value (v, i));
  else
    add (v);
}

void nmb_value_list_concat (GValue *dest, const GValue *value1, const GValue *value2)
{
  g_return_if_fail (dest != NULL && G_VALUE_TYPE (dest) == 0);
  g_return_if_fail (G_IS_VALUE (value1) && G_IS_VALUE (value2));
  // dest must come in zeroed and becomes a list even when there is just one element. Concatenating
  // { 1, 2 } and 2 gives { 1, 2, 2 }.
  g_value_init (dest, NMB_TYPE_LIST);
  list_add_all (dest, value1, false);
  list_add_all (dest, value2, false);
}

void nmb_value_list_merge (GValue *dest, const GValue *value1, const GValue *value2)
{
  g_return_if_fail (dest != NULL && G_VALUE_TYPE (dest) == 0);
  g_return_if_fail (G_IS_VALUE (value1) && G_IS_VALUE (value2));
  // Unlike concat this drops repeats: { 1, 2 } and 2 give { 1, 2 }. The order of first appearance
  // is kept, so preferences in value1 stay ahead.
  g_value_init (dest, NMB_TYPE_LIST);
  list_add_all (dest, value1, true);
  list_add_all (dest, value2, true);
}

void nmb_value_array_append_value (GValue *value, const GValue *append_value)
{
  g_return_if_fail (NMB_VALUE_HOLDS_ARRAY (value) && G_IS_VALUE (append_value));
  seq_insert (value, append_value, false, false);
}
void nmb_value_array_append_and_take_value (GValue *value, GValue *append_value)
{
  g_return_if_fail (NMB_VALUE_HOLDS_ARRAY (value) && G_IS_VALUE (append_value));
  seq_insert (value, append_value, true, false);
}
void nmb_value_array_prepend_value (GValue *value, const GValue *prepend_value)
{
  g_return_if_fail (NMB_VALUE_HOLDS_ARRAY (value) && G_IS_VALUE (prepend_value));
  seq_insert (value, prepend_value, false, true);
}
guint nmb_value_array_get_size (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_ARRAY (value), 0);
  return array_of (value)->len;
}
const GValue *nmb_value_array_get_value (const GValue *value, guint index)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_ARRAY (value), NULL);
  g_return_val_if_fail (index < array_of (value)->len, NULL);
  return &g_array_index (array_of (value), GValue, index);
}

/* ---- bitmask and flag set ---- */

void nmb_value_set_bitmask (GValue *value, guint64 bitmask)
{
  g_return_if_fail (NMB_VALUE_HOLDS_BITMASK (value));
  value->data[0].v_uint64 = bitmask;
}
guint64 nmb_value_get_bitmask (const GValue *value)
{
  g_return_val_if_fail (NMB_VALUE_HOLDS_BITMASK (value), 0);
  return value->data[0].v_uint64;
}

void nmb_value_set_flagset (GValue *value, guint flags, guint mask)
{
  g_return_if_fail (G_IS_VALUE (value) && is_flagset (value));
  // Flags outside the mask are cleared, so equal sets have equal bits: flags 7 with mask 3 is
  // stored as flags 3.
  value->data[0].v_uint = flags & mask;
  value->data[1].v_uint = mask;
}
guint nmb_value_get_flagset_flags (const GValue *value)
{
  g_return_val_if_fail (G_IS_VALUE (value) && is_flagset (value), 0);
  return value->data[0].v_uint;
}
guint nmb_value_get_flagset_mask (const GValue *value)
{
  g_return_val_if_fail (G_IS_VALUE (value) && is_flagset (value), 0);
  return value->data[1].v_uint;
}

GType nmb_flagset_register (GType flags_type)
{
  g_return_val_if_fail (G_TYPE_IS_FLAGS (flags_type), G_TYPE_INVALID);
  static std::mutex lock;
  // The name lookup and the registration must be one step, or two threads could both find the name
  // free and register it twice. A later call for the same flags type gets the existing type back.
  std::lock_guard<std::mutex> g (lock);
  gchar *name = g_strdup_printf ("%sSet", g_type_name (flags_type));
  GType t = g_type_from_name (name);
  if (!t) {
    GTypeInfo info = {};
    t = g_type_register_static (NMB_TYPE_FLAG_SET, name, &info, (GTypeFlags)0);
    // Ties the new type to its flags type, so that code holding only the set type can find the
    // flag names.
    g_type_set_qdata (t, g_quark_from_static_string ("nmb-flagset-flags-type"), GSIZE_TO_POINTER (flags_type));
  }
  g_free (name);
  return t;
}

/* ---- comparison ---- */

gboolean nmb_value_can_compare (const GValue *value1, const GValue *value2)
{
  g_return_val_if_fail (G_IS_VALUE (value1) && G_IS_VALUE (value2), FALSE);
  // Mirrors the first test in nmb_value_compare, where differing types are always unordered.
  return G_VALUE_TYPE (value1) == G_VALUE_TYPE (value2);
}

static bool list_contains (const GValue *list, const GValue *v)
{
  for (guint i = 0; i < nmb_value_list_get_size (list); i++)
    if (nmb_value_compare (nmb_value_list_get_value (list, i), v) == NMB_VALUE_EQUAL)
      return true;
  return false;
}

// Gives an order for scalars and fractions, and for the other built-in types only equal or
// unordered. Values of different types are unordered even if their numbers agree, so an int 5 does
// not equal the range [5, 5].
gint nmb_value_compare (const GValue *value1, const GValue *value2)
{
  g_return_val_if_fail (G_IS_VALUE (value1) && G_IS_VALUE (value2), NMB_VALUE_UNORDERED);
  GType t = G_VALUE_TYPE (value1);
  if (t != G_VALUE_TYPE (value2))
    return NMB_VALUE_UNORDERED;
  // Switching on the fundamental type sends each derived enum and flags type to its shared case.
  // The types defined here get their ids at run time and cannot be case labels, so they are tested
  // one by one after the switch.
  switch (G_TYPE_FUNDAMENTAL (t)) {
    case G_TYPE_INT:
      return to_order ((value1->data[0].v_int > value2->data[0].v_int) -
                       (value1->data[0].v_int < value2->data[0].v_int));
    case G_TYPE_UINT:
      return to_order ((value1->data[0].v_uint > value2->data[0].v_uint) -
                       (value1->data[0].v_uint < value2->data[0].v_uint));
    case G_TYPE_INT64:
      return to_order ((value1->data[0].v_int64 > value2->data[0].v_int64) -
                       (value1->data[0].v_int64 < value2->data[0].v_int64));
    case G_TYPE_UINT64:
      return to_order ((value1->data[0].v_uint64 > value2->data[0].v_uint64) -
                       (value1->data[0].v_uint64 < value2->data[0].v_uint64));
    case G_TYPE_LONG:
      return to_order ((value1->data[0].v_long > value2->data[0].v_long) -
                       (value1->data[0].v_long < value2->data[0].v_long));
    case G_TYPE_ULONG:
      return to_order ((value1->data[0].v_ulong > value2->data[0].v_ulong) -
                       (value1->data[0].v_ulong < value2->data[0].v_ulong));
    case G_TYPE_CHAR:
    case G_TYPE_UCHAR:
      return to_order ((value1->data[0].v_int > value2->data[0].v_int) -
                       (value1->data[0].v_int < value2->data[0].v_int));
    case G_TYPE_ENUM:
      return to_order ((value1->data[0].v_long > value2->data[0].v_long) -
                       (value1->data[0].v_long < value2->data[0].v_long));
    // Flags and booleans have no useful order, so a difference is reported as unordered.
    case G_TYPE_FLAGS:
      return value1->data[0].v_ulong == value2->data[0].v_ulong ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
    case G_TYPE_BOOLEAN:
      return value1->data[0].v_int == value2->data[0].v_int ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
    case G_TYPE_DOUBLE: {
      gdouble a = value1->data[0].v_double, b = value2->data[0].v_double;
      if (a < b)
        return NMB_VALUE_LESS_THAN;
      if (a > b)
        return NMB_VALUE_GREATER_THAN;
      // Reached when neither is smaller. NaN ends here as unordered, even against itself.
      return a == b ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
    }
    case G_TYPE_FLOAT: {
      gfloat a = value1->data[0].v_float, b = value2->data[0].v_float;
      if (a < b)
        return NMB_VALUE_LESS_THAN;
      if (a > b)
        return NMB_VALUE_GREATER_THAN;
      return a == b ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
    }
    case G_TYPE_STRING: {
      const gchar *a = g_value_get_string (value1), *b = g_value_get_string (value2);
      // strcmp cannot take null. A null string equals only null and has no order against text.
      if (!a || !b)
        return a == b ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
      return to_order (strcmp (a, b));
    }
    default:
      break;
  }
  if (t == NMB_TYPE_FRACTION)
    return to_order (fraction_cmp_v (value1, value2));
  if (t == NMB_TYPE_INT_RANGE || t == NMB_TYPE_INT64_RANGE) {
    auto *a = range_of (value1), *b = range_of (value2);
    // The step counts too: 0 to 20 by 5 and 0 to 20 by 10 have the same ends but are different
    // sets.
    return (a->min == b->min && a->max == b->max && a->step == b->step) ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
  }
  if (t == NMB_TYPE_DOUBLE_RANGE)
    return (value1->data[0].v_double == value2->data[0].v_double &&
            value1->data[1].v_double == value2->data[1].v_double)
               ? NMB_VALUE_EQUAL
               : NMB_VALUE_UNORDERED;
  if (t == NMB_TYPE_FRACTION_RANGE) {
    auto *a = fpair_of (value1), *b = fpair_of (value2);
    return (fraction_cmp_v (&a->min, &b->min) == 0 && fraction_cmp_v (&a->max, &b->max) == 0) ? NMB_VALUE_EQUAL
                                                                                              : NMB_VALUE_UNORDERED;
  }
  if (t == NMB_TYPE_LIST) {
    /* A list is a set of possibilities: same elements in any order. */
    if (nmb_value_list_get_size (value1) != nmb_value_list_get_size (value2))
      return NMB_VALUE_UNORDERED;
    // Both directions are needed when elements repeat. { 1, 1 } and { 1, 2 } have equal sizes, and
    // each element of the first is in the second, but 2 is missing from the first.
    for (guint i = 0; i < nmb_value_list_get_size (value1); i++)
      if (!list_contains (value2, nmb_value_list_get_value (value1, i)))
        return NMB_VALUE_UNORDERED;
    for (guint i = 0; i < nmb_value_list_get_size (value2); i++)
      if (!list_contains (value1, nmb_value_list_get_value (value2, i)))
        return NMB_VALUE_UNORDERED;
    return NMB_VALUE_EQUAL;
  }
  if (t == NMB_TYPE_ARRAY) {
    guint n = nmb_value_array_get_size (value1);
    if (n != nmb_value_array_get_size (value2))
      return NMB_VALUE_UNORDERED;
    // An array is a single value with fixed positions, so elements are compared pairwise and order
    // matters.
    for (guint i = 0; i < n; i++)
      if (nmb_value_compare (nmb_value_array_get_value (value1, i), nmb_value_array_get_value (value2, i)) !=
          NMB_VALUE_EQUAL)
        return NMB_VALUE_UNORDERED;
    return NMB_VALUE_EQUAL;
  }
  if (t == NMB_TYPE_BITMASK)
    return value1->data[0].v_uint64 == value2->data[0].v_uint64 ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
  if (is_flagset (value1))
    return (value1->data[0].v_uint == value2->data[0].v_uint && value1->data[1].v_uint == value2->data[1].v_uint)
               ? NMB_VALUE_EQUAL
               : NMB_VALUE_UNORDERED;
  if (t == NMB_TYPE_STRUCTURE) {
    auto *a = static_cast<const NmbStructure *> (g_value_get_boxed (value1));
    auto *b = static_cast<const NmbStructure *> (g_value_get_boxed (value2));
    // A null structure equals only another null one.
    if (!a || !b)
      return a == b ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
    return nmb_structure_is_equal (a, b) ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
  }
  if (t == NMB_TYPE_CAPS) {
    auto *a = static_cast<const NmbCaps *> (g_value_get_boxed (value1));
    auto *b = static_cast<const NmbCaps *> (g_value_get_boxed (value2));
    if (!a || !b)
      return a == b ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
    return nmb_caps_is_equal (a, b) ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
  }
  if (t == NMB_TYPE_CAPS_FEATURES) {
    auto *a = static_cast<const NmbCapsFeatures *> (g_value_get_boxed (value1));
    auto *b = static_cast<const NmbCapsFeatures *> (g_value_get_boxed (value2));
    return nmb_caps_features_is_equal (a, b) ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
  }
  NmbValueTable table;
  // Registered functions come after the built-in types and ahead of the fallbacks below. An entry
  // can therefore replace the string array, GType and identity comparisons, but not those above.
  if (find_table (t, &table) && table.compare)
    return table.compare (value1, value2);
  if (t == G_TYPE_STRV)
    return strv_equal ((const gchar *const *)g_value_get_boxed (value1),
                       (const gchar *const *)g_value_get_boxed (value2))
               ? NMB_VALUE_EQUAL
               : NMB_VALUE_UNORDERED;
  if (t == G_TYPE_GTYPE)
    return g_value_get_gtype (value1) == g_value_get_gtype (value2) ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
  /* Objects, boxed and pointers: identity. */
  return value1->data[0].v_pointer == value2->data[0].v_pointer ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
}

/* ---- fixed values and fixation ---- */

gboolean nmb_value_is_fixed (const GValue *value)
{
  g_return_val_if_fail (G_IS_VALUE (value), FALSE);
  GType t = G_VALUE_TYPE (value);
  // A list counts as open even with a single element, and a range even when both ends are equal.
  if (t == NMB_TYPE_LIST || t == NMB_TYPE_INT_RANGE || t == NMB_TYPE_INT64_RANGE || t == NMB_TYPE_DOUBLE_RANGE ||
      t == NMB_TYPE_FRACTION_RANGE)
    return FALSE;
  if (t == NMB_TYPE_ARRAY) {
    // An array is as fixed as its least fixed element; an empty one is fixed.
    for (guint i = 0; i < nmb_value_array_get_size (value); i++)
      if (!nmb_value_is_fixed (nmb_value_array_get_value (value, i)))
        return FALSE;
    return TRUE;
  }
  if (t == NMB_TYPE_STRUCTURE) {
    auto *s = static_cast<const NmbStructure *> (g_value_get_boxed (value));
    return !s || nmb_structure_is_fixed (s);
  }
  if (is_flagset (value))
    return value->data[1].v_uint == G_MAXUINT;
  return TRUE;
}

// Reduces an open value to one possibility. TRUE means dest, which must come in zeroed, now holds
// it. FALSE means dest was not touched, usually because src is fixed already, and a caller that
// needs a value either way must copy src itself, as the list and array branches do.
gboolean nmb_value_fixate (GValue *dest, const GValue *src)
{
  g_return_val_if_fail (dest != NULL && G_IS_VALUE (src), FALSE);
  if (nmb_value_is_fixed (src))
    return FALSE;
  GType t = G_VALUE_TYPE (src);
  if (t == NMB_TYPE_LIST) {
    if (nmb_value_list_get_size (src) == 0)
      return FALSE;
    // The first element is the preferred one, and it may itself be open: { [ 5, 10 ], 3 } fixates
    // to 5.
    const GValue *first = nmb_value_list_get_value (src, 0);
    if (!nmb_value_fixate (dest, first))
      copy_into (dest, first);
    return TRUE;
  }
  // Ranges settle on their lower end, and dest takes the matching plain type instead of the range
  // type.
  if (t == NMB_TYPE_INT_RANGE) {
    g_value_init (dest, G_TYPE_INT);
    g_value_set_int (dest, (gint)range_of (src)->min);
    return TRUE;
  }
  if (t == NMB_TYPE_INT64_RANGE) {
    g_value_init (dest, G_TYPE_INT64);
    g_value_set_int64 (dest, range_of (src)->min);
    return TRUE;
  }
  if (t == NMB_TYPE_DOUBLE_RANGE) {
    g_value_init (dest, G_TYPE_DOUBLE);
    g_value_set_double (dest, src->data[0].v_double);
    return TRUE;
  }
  if (t == NMB_TYPE_FRACTION_RANGE) {
    copy_into (dest, &fpair_of (src)->min);
    return TRUE;
  }
  if (t == NMB_TYPE_ARRAY) {
    g_value_init (dest, NMB_TYPE_ARRAY);
    for (guint i = 0; i < nmb_value_array_get_size (src); i++) {
      const GValue *e = nmb_value_array_get_value (src, i);
      GValue f = G_VALUE_INIT;
      // Each element is fixated on its own; those already fixed are copied, so the array keeps its
      // length and order.
      if (!nmb_value_fixate (&f, e))
        copy_into (&f, e);
      nmb_value_array_append_and_take_value (dest, &f);
    }
    return TRUE;
  }
  if (t == NMB_TYPE_STRUCTURE) {
    // Works on a copy, so src stays as it was. A null structure counts as fixed and has already
    // returned above.
    NmbStructure *s = nmb_structure_copy (static_cast<const NmbStructure *> (g_value_get_boxed (src)));
    nmb_structure_fixate (s);
    g_value_init (dest, NMB_TYPE_STRUCTURE);
    g_value_take_boxed (dest, s);
    return TRUE;
  }
  if (is_flagset (src)) {
    g_value_init (dest, t);
    // Keeps the decided flags and settles the open ones as off: flags 2 with mask 6 becomes flags
    // 2 with a full mask.
    nmb_value_set_flagset (dest, src->data[0].v_uint, G_MAXUINT);
    return TRUE;
  }
  return FALSE;
}

/* ---- intersection ---- */

static bool int_range_contains (const Range64 *r, gint64 v)
{
  // Testing v against step instead of v - min is right only because min is itself a multiple of
  // step.
  return v >= r->min && v <= r->max && v % r->step == 0;
}

// Intersects two stepped ranges. A shared value must be a multiple of both steps, so the new step
// is their least common multiple: steps 4 and 6 give 4 / 2 * 6 = 12.
static bool intersect_ranges64 (GValue *dest, const Range64 *a, const Range64 *b, GType range_type, GType fixed_type)
{
  gint64 step = a->step / gcd64 (a->step, b->step) * b->step;
  if (step <= 0 || (fixed_type == G_TYPE_INT && step > G_MAXINT))
    return false;
  // The overlap is trimmed to the new step. 0 to 40 by 4 and 6 to 60 by 6 overlap in 6 to 40,
  // which becomes 12 to 36 by 12. Division truncates towards zero, so the signs need separate
  // cases: with step 3, a low end of -7 goes up to -6 and a high end of -7 goes down to -9.
  gint64 lo = std::max (a->min, b->min), hi = std::min (a->max, b->max);
  /* Round lo up and hi down to multiples of the common step. */
  gint64 first = lo % step == 0 ? lo : (lo > 0 ? (lo / step + 1) * step : (lo / step) * step);
  gint64 last = hi % step == 0 ? hi : (hi > 0 ? (hi / step) * step : (hi / step - 1) * step);
  if (first > last)
    return false;
  if (!dest)
    return true;
  // A single remaining value is stored as a plain integer, so the result counts as fixed.
  if (first == last) {
    g_value_init (dest, fixed_type);
    if (fixed_type == G_TYPE_INT)
      g_value_set_int (dest, (gint)first);
    else
      g_value_set_int64 (dest, first);
  } else {
    g_value_init (dest, range_type);
    *range_of (dest) = Range64{first, last, step};
  }
  return true;
}

// Takes over v in both cases: a duplicate is unset, anything else is moved into the list. The
// caller must not unset v afterwards.
static void list_add_unique (GValue *list, GValue *v)
{
  if (list_contains (list, v)) {
    g_value_unset (v);
    return;
  }
  nmb_value_list_append_and_take_value (list, v);
}

/* Collapses a list of 0 or 1 elements. */
static bool finish_list (GValue *dest, GValue *list)
{
  // Consumes list on every path. An empty list returns false, a single element is copied out
  // alone, so { 5 } becomes 5, and a longer list is moved into dest. With a null dest only the
  // answer is kept.
  guint n = nmb_value_list_get_size (list);
  if (n == 0) {
    g_value_unset (list);
    return false;
  }
  if (dest) {
    if (n == 1)
      copy_into (dest, nmb_value_list_get_value (list, 0));
    else {
      *dest = *list;
      // The list now belongs to dest; zeroing the source leaves it with one owner.
      memset (list, 0, sizeof (GValue));
      return true;
    }
  }
  g_value_unset (list);
  return true;
}

static bool fixed_in_range (const GValue *fixed, const GValue *range)
{
  // Both ends belong to the range. The types must correspond exactly: an int is never looked up in
  // an int64 range.
  GType ft = G_VALUE_TYPE (fixed), rt = G_VALUE_TYPE (range);
  if (ft == G_TYPE_INT && rt == NMB_TYPE_INT_RANGE)
    return int_range_contains (range_of (range), g_value_get_int (fixed));
  if (ft == G_TYPE_INT64 && rt == NMB_TYPE_INT64_RANGE)
    return int_range_contains (range_of (range), g_value_get_int64 (fixed));
  if (ft == G_TYPE_DOUBLE && rt == NMB_TYPE_DOUBLE_RANGE)
    return g_value_get_double (fixed) >= range->data[0].v_double &&
           g_value_get_double (fixed) <= range->data[1].v_double;
  if (ft == NMB_TYPE_FRACTION && rt == NMB_TYPE_FRACTION_RANGE)
    return fraction_cmp_v (fixed, &fpair_of (range)->min) >= 0 && fraction_cmp_v (fixed, &fpair_of (range)->max) <= 0;
  return false;
}

static bool is_range_pair (GType fixed, GType range)
{
  // Names the same pairings that fixed_in_range can evaluate; a new range type has to be added to
  // both.
  return (fixed == G_TYPE_INT && range == NMB_TYPE_INT_RANGE) ||
         (fixed == G_TYPE_INT64 && range == NMB_TYPE_INT64_RANGE) ||
         (fixed == G_TYPE_DOUBLE && range == NMB_TYPE_DOUBLE_RANGE) ||
         (fixed == NMB_TYPE_FRACTION && range == NMB_TYPE_FRACTION_RANGE);
}

gboolean nmb_value_can_intersect (const GValue *value1, const GValue *value2)
{
  g_return_val_if_fail (G_IS_VALUE (value1) && G_IS_VALUE (value2), FALSE);
  // Looks at types only, so TRUE is no promise of a result: [ 1, 5 ] and [ 7, 9 ] can intersect by
  // this test, yet nmb_value_intersect returns FALSE for them.
  if (is_list (value1) || is_list (value2))
    return TRUE;
  GType t1 = G_VALUE_TYPE (value1), t2 = G_VALUE_TYPE (value2);
  if (t1 == t2)
    return TRUE;
  if (is_flagset (value1) && is_flagset (value2))
    return TRUE;
  return is_range_pair (t1, t2) || is_range_pair (t2, t1);
}

// Finds what two values have in common. dest must be zeroed, or null to ask only whether anything
// is shared, and it is filled only when the answer is TRUE.
gboolean nmb_value_intersect (GValue *dest, const GValue *value1, const GValue *value2)
{
  g_return_val_if_fail (G_IS_VALUE (value1) && G_IS_VALUE (value2), FALSE);
  if (is_list (value1) || is_list (value2)) {
    /* The first value's order is the order of preference. */
    const GValue *list = is_list (value1) ? value1 : value2;
    const GValue *other = is_list (value1) ? value2 : value1;
    GValue result = G_VALUE_INIT;
    g_value_init (&result, NMB_TYPE_LIST);
    // Each element is intersected with the whole other value, and the hits are collected in list
    // order. { 1, 2, 3 } with { 3, 2 } gives { 2, 3 }.
    for (guint i = 0; i < nmb_value_list_get_size (list); i++) {
      GValue tmp = G_VALUE_INIT;
      const GValue *e = nmb_value_list_get_value (list, i);
      // The operands keep their sides, so a nested call still treats value1 as the one that sets
      // the order.
      bool ok = (list == value1) ? nmb_value_intersect (&tmp, e, other) : nmb_value_intersect (&tmp, other, e);
      if (ok) {
        // Without a dest the first hit settles the question, and both temporaries are released
        // before leaving.
        if (!dest) {
          g_value_unset (&tmp);
          g_value_unset (&result);
          return TRUE;
        }
        // When the other value is a list too, one element can match several of its entries. These
        // are added singly to avoid a list within a list: { [ 1, 10 ], 5 } with { 2, 5, 20 } gives
        // { 2, 5 }, the second 5 being dropped.
        if (is_list (&tmp)) {
          for (guint j = 0; j < nmb_value_list_get_size (&tmp); j++) {
            GValue c = G_VALUE_INIT;
            copy_into (&c, nmb_value_list_get_value (&tmp, j));
            list_add_unique (&result, &c);
          }
          g_value_unset (&tmp);
        } else {
          list_add_unique (&result, &tmp);
        }
      }
    }
    return finish_list (dest, &result);
  }

  GType t1 = G_VALUE_TYPE (value1), t2 = G_VALUE_TYPE (value2);
  // A plain value against a range either lies inside and is itself the result, or there is no
  // result. The pair may come in either order.
  if (is_range_pair (t1, t2) || is_range_pair (t2, t1)) {
    const GValue *fixed = is_range_pair (t1, t2) ? value1 : value2;
    const GValue *range = fixed == value1 ? value2 : value1;
    if (!fixed_in_range (fixed, range))
      return FALSE;
    copy_into (dest, fixed);
    return TRUE;
  }
  if (is_flagset (value1) && is_flagset (value2)) {
    guint f1 = value1->data[0].v_uint, m1 = value1->data[1].v_uint;
    guint f2 = value2->data[0].v_uint, m2 = value2->data[1].v_uint;
    // Only bits decided on both sides can conflict. Flags 1 with mask 3 and flags 2 with mask 2
    // disagree on bit 2, so nothing is shared.
    if ((f1 ^ f2) & m1 & m2)
      return FALSE;
    if (dest) {
      /* A typed set wins over the plain one. */
      g_value_init (dest, t1 == NMB_TYPE_FLAG_SET ? t2 : t1);
      // The result decides what either side decided: flags 1 with mask 3 and flags 4 with mask 4
      // combine to flags 5 with mask 7.
      nmb_value_set_flagset (dest, (f1 & m1) | (f2 & m2), m1 | m2);
    }
    return TRUE;
  }
  if (t1 != t2)
    return FALSE;
  if (t1 == NMB_TYPE_INT_RANGE)
    return intersect_ranges64 (dest, range_of (value1), range_of (value2), NMB_TYPE_INT_RANGE, G_TYPE_INT);
  if (t1 == NMB_TYPE_INT64_RANGE)
    return intersect_ranges64 (dest, range_of (value1), range_of (value2), NMB_TYPE_INT64_RANGE, G_TYPE_INT64);
  if (t1 == NMB_TYPE_DOUBLE_RANGE) {
    // The larger low end and the smaller high end bound the overlap; if they meet, the result is a
    // plain double.
    gdouble lo = std::max (value1->data[0].v_double, value2->data[0].v_double);
    gdouble hi = std::min (value1->data[1].v_double, value2->data[1].v_double);
    if (lo > hi)
      return FALSE;
    if (dest) {
      if (lo == hi) {
        g_value_init (dest, G_TYPE_DOUBLE);
        g_value_set_double (dest, lo);
      } else {
        g_value_init (dest, NMB_TYPE_DOUBLE_RANGE);
        nmb_value_set_double_range (dest, lo, hi);
      }
    }
    return TRUE;
  }
  if (t1 == NMB_TYPE_FRACTION_RANGE) {
    auto *a = fpair_of (value1), *b = fpair_of (value2);
    // The ends are borrowed from the operands until they are copied into dest below.
    const GValue *lo = fraction_cmp_v (&a->min, &b->min) >= 0 ? &a->min : &b->min;
    const GValue *hi = fraction_cmp_v (&a->max, &b->max) <= 0 ? &a->max : &b->max;
    int c = fraction_cmp_v (lo, hi);
    if (c > 0)
      return FALSE;
    if (dest) {
      if (c == 0)
        copy_into (dest, lo);
      else {
        g_value_init (dest, NMB_TYPE_FRACTION_RANGE);
        nmb_value_set_fraction_range (dest, lo, hi);
      }
    }
    return TRUE;
  }
  if (t1 == NMB_TYPE_ARRAY) {
    guint n = nmb_value_array_get_size (value1);
    // Arrays match position by position, so lengths must agree, and one position without a common
    // value fails the whole array. The positions done so far are freed with result.
    if (n != nmb_value_array_get_size (value2))
      return FALSE;
    GValue result = G_VALUE_INIT;
    g_value_init (&result, NMB_TYPE_ARRAY);
    for (guint i = 0; i < n; i++) {
      GValue tmp = G_VALUE_INIT;
      if (!nmb_value_intersect (&tmp, nmb_value_array_get_value (value1, i), nmb_value_array_get_value (value2, i))) {
        g_value_unset (&result);
        return FALSE;
      }
      nmb_value_array_append_and_take_value (&result, &tmp);
    }
    if (dest)
      *dest = result;
    else
      g_value_unset (&result);
    return TRUE;
  }
  if (t1 == NMB_TYPE_STRUCTURE) {
    auto *a = static_cast<const NmbStructure *> (g_value_get_boxed (value1));
    auto *b = static_cast<const NmbStructure *> (g_value_get_boxed (value2));
    if (!a || !b) {
      // Reached with at least one null, so the pointers are equal only if both are null, which
      // counts as a match.
      if (a != b)
        return FALSE;
      copy_into (dest, value1);
      return TRUE;
    }
    NmbStructure *r = nmb_structure_intersect (a, b);
    // A null result means the structures share nothing. Otherwise r is owned here and is either
    // handed to dest or freed.
    if (!r)
      return FALSE;
    if (dest) {
      g_value_init (dest, NMB_TYPE_STRUCTURE);
      g_value_take_boxed (dest, r);
    } else {
      nmb_structure_free (r);
    }
    return TRUE;
  }
  if (t1 == NMB_TYPE_CAPS) {
    auto *a = static_cast<NmbCaps *> (g_value_get_boxed (value1));
    auto *b = static_cast<NmbCaps *> (g_value_get_boxed (value2));
    if (!a || !b) {
      if (a != b)
        return FALSE;
      copy_into (dest, value1);
      return TRUE;
    }
    NmbCaps *r = nmb_caps_intersect (a, b);
    // The intersection of caps is always an object to release, so emptiness is what signals that
    // nothing is shared.
    if (nmb_caps_is_empty (r)) {
      nmb_caps_unref (r);
      return FALSE;
    }
    if (dest) {
      g_value_init (dest, NMB_TYPE_CAPS);
      g_value_take_boxed (dest, r);
    } else {
      nmb_caps_unref (r);
    }
    return TRUE;
  }
  // Remaining types have no partial overlap: they intersect only if equal, and the result is then
  // that value.
  if (nmb_value_compare (value1, value2) != NMB_VALUE_EQUAL)
    return FALSE;
  copy_into (dest, value1);
  return TRUE;
}

/* ---- subset, union, subtraction ---- */

gboolean nmb_value_is_subset (const GValue *value1, const GValue *value2)
{
  g_return_val_if_fail (G_IS_VALUE (value1) && G_IS_VALUE (value2), FALSE);
  // A list lies inside value2 when each of its elements does, so an empty list is a subset of
  // everything.
  if (is_list (value1)) {
    for (guint i = 0; i < nmb_value_list_get_size (value1); i++)
      if (!nmb_value_is_subset (nmb_value_list_get_value (value1, i), value2))
        return FALSE;
    return TRUE;
  }
  if (is_list (value2)) {
    // One element that covers value1 alone is the cheap case and is tried before the subtraction.
    for (guint i = 0; i < nmb_value_list_get_size (value2); i++)
      if (nmb_value_is_subset (value1, nmb_value_list_get_value (value2, i)))
        return TRUE;
    /* A range may be spread over several elements: [ 1, 10 ] lies in { [ 1, 5 ], [ 6, 10 ] }. */
    return !nmb_value_subtract (nullptr, value1, value2);
  }
  GType t = G_VALUE_TYPE (value1);
  if (t == NMB_TYPE_STRUCTURE && G_VALUE_TYPE (value2) == t) {
    auto *a = static_cast<const NmbStructure *> (g_value_get_boxed (value1));
    auto *b = static_cast<const NmbStructure *> (g_value_get_boxed (value2));
    return (a && b) ? nmb_structure_is_subset (a, b) : a == b;
  }
  if (t == NMB_TYPE_CAPS && G_VALUE_TYPE (value2) == t) {
    auto *a = static_cast<const NmbCaps *> (g_value_get_boxed (value1));
    auto *b = static_cast<const NmbCaps *> (g_value_get_boxed (value2));
    return (a && b) ? nmb_caps_is_subset (a, b) : a == b;
  }
  // Tested on the bits because a plain and a typed set may be compared. Their intersection takes
  // the typed type, which the general test below would find unordered against a plain value1.
  if (is_flagset (value1) && is_flagset (value2)) {
    /* Every bit value2 decides must be decided the same way by value1. */
    guint m2 = value2->data[1].v_uint;
    return (value1->data[1].v_uint & m2) == m2 && ((value1->data[0].v_uint ^ value2->data[0].v_uint) & m2) == 0;
  }
  nmb::AutoValue tmp;
  // Intersecting with a superset changes nothing, so value1 is a subset when the result equals it.
  // 0 to 20 by 10 lies in 0 to 20 by 5: the common step is 10 and the range comes back unchanged.
  if (!nmb_value_intersect (tmp.get (), value1, value2))
    return FALSE;
  return nmb_value_compare (tmp.get (), value1) == NMB_VALUE_EQUAL;
}

gboolean nmb_value_union (GValue *dest, const GValue *value1, const GValue *value2)
{
  g_return_val_if_fail (dest != NULL && G_IS_VALUE (value1) && G_IS_VALUE (value2), FALSE);
  // If one value covers the other, the wider one is the union and no list is needed.
  if (nmb_value_is_subset (value2, value1)) {
    copy_into (dest, value1);
    return TRUE;
  }
  if (nmb_value_is_subset (value1, value2)) {
    copy_into (dest, value2);
    return TRUE;
  }
  GType t1 = G_VALUE_TYPE (value1), t2 = G_VALUE_TYPE (value2);
  /* Neighbouring integers and ranges of step 1 join into one range. */
  auto as_range = [] (const GValue *v, Range64 *r) {
    // A single integer is treated as a range of length one. Ranges with a larger step are turned
    // away, since joining them would add values neither side had.
    if (G_VALUE_TYPE (v) == G_TYPE_INT) {
      *r = Range64{g_value_get_int (v), g_value_get_int (v), 1};
      return true;
    }
    if (G_VALUE_TYPE (v) == NMB_TYPE_INT_RANGE && range_of (v)->step == 1) {
      *r = *range_of (v);
      return true;
    }
    return false;
  };
  Range64 a, b;
  // The ranges join if they overlap or touch: 3 and [ 4, 6 ] give [ 3, 6 ], while [ 1, 5 ] and [
  // 7, 9 ] leave a gap and become a list. At least one side must be a range, so 3 and 4 become {
  // 3, 4 }. The + 1 is computed in 64 bits and cannot overflow at G_MAXINT.
  if ((t1 == NMB_TYPE_INT_RANGE || t2 == NMB_TYPE_INT_RANGE) && as_range (value1, &a) && as_range (value2, &b) &&
      a.min <= b.max + 1 && b.min <= a.max + 1) {
    g_value_init (dest, NMB_TYPE_INT_RANGE);
    *range_of (dest) = Range64{std::min (a.min, b.min), std::max (a.max, b.max), 1};
    return TRUE;
  }
  nmb_value_list_merge (dest, value1, value2);
  return TRUE;
}

// Removes subtrahend from minuend. FALSE means nothing is left, which nmb_value_is_subset uses,
// with a null dest, to prove that a list covers a range.
gboolean nmb_value_subtract (GValue *dest, const GValue *minuend, const GValue *subtrahend)
{
  g_return_val_if_fail (G_IS_VALUE (minuend) && G_IS_VALUE (subtrahend), FALSE);
  if (is_list (minuend)) {
    GValue result = G_VALUE_INIT;
    g_value_init (&result, NMB_TYPE_LIST);
    for (guint i = 0; i < nmb_value_list_get_size (minuend); i++) {
      GValue tmp = G_VALUE_INIT;
      if (nmb_value_subtract (&tmp, nmb_value_list_get_value (minuend, i), subtrahend))
        list_add_unique (&result, &tmp);
    }
    return finish_list (dest, &result);
  }
  if (is_list (subtrahend)) {
    nmb::AutoValue cur;
    // The running remainder lives in a local copy, because intermediate results are needed even
    // when dest is null. Subtracting an empty list returns the minuend unchanged.
    copy_into (cur.get (), minuend);
    for (guint i = 0; i < nmb_value_list_get_size (subtrahend); i++) {
      nmb::AutoValue next;
      // Each element is taken from what the earlier ones left. [ 1, 10 ] minus { [ 1, 5 ], [ 6, 10
      // ] } goes to [ 6, 10 ] and then to nothing, so the answer is FALSE.
      if (!nmb_value_subtract (next.get (), cur.get (), nmb_value_list_get_value (subtrahend, i)))
        return FALSE;
      // The old remainder is released before the new one is moved in, and next is zeroed so that
      // its contents keep a single owner.
      g_value_unset (cur.get ());
      *cur.get () = *next.get ();
      memset (next.get (), 0, sizeof (GValue));
    }
    copy_into (dest, cur.get ());
    return TRUE;
  }
  // Both lists have been unpacked by now, so this call cannot come back to subtraction and the
  // mutual recursion ends.
  if (nmb_value_is_subset (minuend, subtrahend))
    return FALSE;
  if (G_VALUE_TYPE (minuend) == NMB_TYPE_INT_RANGE && range_of (minuend)->step == 1) {
    Range64 m = *range_of (minuend), s;
    bool ok = false;
    if (G_VALUE_TYPE (subtrahend) == G_TYPE_INT) {
      s = Range64{g_value_get_int (subtrahend), g_value_get_int (subtrahend), 1};
      ok = true;
    } else if (G_VALUE_TYPE (subtrahend) == NMB_TYPE_INT_RANGE && range_of (subtrahend)->step == 1) {
      s = *range_of (subtrahend);
      ok = true;
    }
    // Splitting makes sense only for ranges that overlap; otherwise the minuend survives whole at
    // the end.
    if (ok && s.max >= m.min && s.min <= m.max) {
      GValue result = G_VALUE_INIT;
      g_value_init (&result, NMB_TYPE_LIST);
      auto piece = [&] (gint64 lo, gint64 hi) {
        // A side with nothing left has lo > hi and is skipped; a side with one value becomes a
        // plain int.
        if (lo > hi)
          return;
        GValue p = G_VALUE_INIT;
        if (lo == hi) {
          g_value_init (&p, G_TYPE_INT);
          g_value_set_int (&p, (gint)lo);
        } else {
          g_value_init (&p, NMB_TYPE_INT_RANGE);
          *range_of (&p) = Range64{lo, hi, 1};
        }
        nmb_value_list_append_and_take_value (&result, &p);
      };
      // What remains lies below and above the removed part. [ 1, 10 ] minus [ 4, 6 ] gives { [ 1,
      // 3 ], [ 7, 10 ] }; minus 1 it gives only [ 2, 10 ]. At least one piece exists, since full
      // coverage returned above.
      piece (m.min, s.min - 1);
      piece (s.max + 1, m.max);
      return finish_list (dest, &result);
    }
  }
  // Also reached by overlaps that are not split: only int ranges of step 1 are cut, so an int64
  // range [ 1, 10 ] minus 5 comes back as [ 1, 10 ].
  copy_into (dest, minuend);
  return TRUE;
}

} // extern "C"
