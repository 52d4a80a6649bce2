/* The framework's value types beside GLib's own (fractions, ranges, lists, arrays, bitmasks, flag
 * sets) and the operations every value supports: comparison, intersection, union, subtraction,
 * subset test, fixation, and the one text form (serialise / deserialise). */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/* Results of nmb_value_compare. */
#define NMB_VALUE_LESS_THAN (-1)
#define NMB_VALUE_EQUAL 0
#define NMB_VALUE_GREATER_THAN 1
#define NMB_VALUE_UNORDERED 2

/* Errors of the text reader (nmb_value_deserialize_full, structure and caps parsing). */
#define NMB_VALUE_ERROR (nmb_value_error_quark ())
GQuark nmb_value_error_quark (void);
typedef enum {
  NMB_VALUE_ERROR_SYNTAX, /* malformed text: quotes, brackets, missing '=', truncated input */
  NMB_VALUE_ERROR_TYPE,   /* unknown cast, or text that does not read as the wanted type */
} NmbValueError;

#define NMB_TYPE_FRACTION (nmb_fraction_get_type ())
#define NMB_TYPE_INT_RANGE (nmb_int_range_get_type ())
#define NMB_TYPE_INT64_RANGE (nmb_int64_range_get_type ())
#define NMB_TYPE_DOUBLE_RANGE (nmb_double_range_get_type ())
#define NMB_TYPE_FRACTION_RANGE (nmb_fraction_range_get_type ())
#define NMB_TYPE_LIST (nmb_value_list_get_type ())
#define NMB_TYPE_ARRAY (nmb_value_array_get_type ())
#define NMB_TYPE_BITMASK (nmb_bitmask_get_type ())
#define NMB_TYPE_FLAG_SET (nmb_flagset_get_type ())

/* Registered type names: "NmbFraction", "NmbIntRange", "NmbInt64Range", "NmbDoubleRange",
 * "NmbFractionRange", "NmbValueList", "NmbValueArray", "NmbBitmask", "NmbFlagSet". */
GType nmb_fraction_get_type (void);
GType nmb_int_range_get_type (void);
GType nmb_int64_range_get_type (void);
GType nmb_double_range_get_type (void);
GType nmb_fraction_range_get_type (void);
GType nmb_value_list_get_type (void);
GType nmb_value_array_get_type (void);
GType nmb_bitmask_get_type (void);
GType nmb_flagset_get_type (void);

#define NMB_VALUE_HOLDS_FRACTION(x) (G_VALUE_HOLDS ((x), NMB_TYPE_FRACTION))
#define NMB_VALUE_HOLDS_INT_RANGE(x) (G_VALUE_HOLDS ((x), NMB_TYPE_INT_RANGE))
#define NMB_VALUE_HOLDS_INT64_RANGE(x) (G_VALUE_HOLDS ((x), NMB_TYPE_INT64_RANGE))
#define NMB_VALUE_HOLDS_DOUBLE_RANGE(x) (G_VALUE_HOLDS ((x), NMB_TYPE_DOUBLE_RANGE))
#define NMB_VALUE_HOLDS_FRACTION_RANGE(x) (G_VALUE_HOLDS ((x), NMB_TYPE_FRACTION_RANGE))
#define NMB_VALUE_HOLDS_LIST(x) (G_VALUE_HOLDS ((x), NMB_TYPE_LIST))
#define NMB_VALUE_HOLDS_ARRAY(x) (G_VALUE_HOLDS ((x), NMB_TYPE_ARRAY))
#define NMB_VALUE_HOLDS_BITMASK(x) (G_VALUE_HOLDS ((x), NMB_TYPE_BITMASK))
#define NMB_VALUE_HOLDS_FLAG_SET(x) (G_VALUE_HOLDS ((x), NMB_TYPE_FLAG_SET))

/* Fraction: reduced on set, sign in the numerator, denominator never 0. */
void nmb_value_set_fraction (GValue *value, gint numerator, gint denominator);
gint nmb_value_get_fraction_numerator (const GValue *value);
gint nmb_value_get_fraction_denominator (const GValue *value);

/* Ranges are inclusive. An int or int64 range has a step (default 1); min and max are multiples
 * of it. */
void nmb_value_set_int_range (GValue *value, gint start, gint end);
void nmb_value_set_int_range_step (GValue *value, gint start, gint end, gint step);
gint nmb_value_get_int_range_min (const GValue *value);
gint nmb_value_get_int_range_max (const GValue *value);
gint nmb_value_get_int_range_step (const GValue *value);
void nmb_value_set_int64_range (GValue *value, gint64 start, gint64 end);
void nmb_value_set_int64_range_step (GValue *value, gint64 start, gint64 end, gint64 step);
gint64 nmb_value_get_int64_range_min (const GValue *value);
gint64 nmb_value_get_int64_range_max (const GValue *value);
gint64 nmb_value_get_int64_range_step (const GValue *value);
void nmb_value_set_double_range (GValue *value, gdouble start, gdouble end);
gdouble nmb_value_get_double_range_min (const GValue *value);
gdouble nmb_value_get_double_range_max (const GValue *value);
void nmb_value_set_fraction_range (GValue *value, const GValue *start, const GValue *end);
void nmb_value_set_fraction_range_full (GValue *value, gint numerator_start, gint denominator_start, gint numerator_end,
                                        gint denominator_end);
/* Fraction values owned by the range. */
const GValue *nmb_value_get_fraction_range_min (const GValue *value);
const GValue *nmb_value_get_fraction_range_max (const GValue *value);

/* List `{ a, b }`: an unordered set of possibilities. Array `< a, b >`: an ordered fixed tuple. */
void nmb_value_list_append_value (GValue *value, const GValue *append_value);
void nmb_value_list_append_and_take_value (GValue *value, GValue *append_value);
void nmb_value_list_prepend_value (GValue *value, const GValue *prepend_value);
guint nmb_value_list_get_size (const GValue *value);
const GValue *nmb_value_list_get_value (const GValue *value, guint index);
/* dest (uninitialised) becomes a list of value1's then value2's elements (plain values count as
 * one-element lists). merge drops duplicates. */
void nmb_value_list_concat (GValue *dest, const GValue *value1, const GValue *value2);
void nmb_value_list_merge (GValue *dest, const GValue *value1, const GValue *value2);
void nmb_value_array_append_value (GValue *value, const GValue *append_value);
void nmb_value_array_append_and_take_value (GValue *value, GValue *append_value);
void nmb_value_array_prepend_value (GValue *value, const GValue *prepend_value);
guint nmb_value_array_get_size (const GValue *value);
const GValue *nmb_value_array_get_value (const GValue *value, guint index);

void nmb_value_set_bitmask (GValue *value, guint64 bitmask);
guint64 nmb_value_get_bitmask (const GValue *value);

/* Flag set: the flags and the mask of bits that are decided. Subtypes tie a set to a GFlags type
 * (their text may then use the flags' nicks). */
void nmb_value_set_flagset (GValue *value, guint flags, guint mask);
guint nmb_value_get_flagset_flags (const GValue *value);
guint nmb_value_get_flagset_mask (const GValue *value);
/* Registers (once) the flag-set subtype "<FlagsTypeName>Set" for a GFlags type. */
GType nmb_flagset_register (GType flags_type);

/* Comparison. Ordered types give LESS_THAN / EQUAL / GREATER_THAN; others EQUAL or UNORDERED.
 * Different types are UNORDERED. Lists compare as sets, arrays element by element. */
gboolean nmb_value_can_compare (const GValue *value1, const GValue *value2);
gint nmb_value_compare (const GValue *value1, const GValue *value2);

/* TRUE when the types can meet at all (the values may still not intersect). */
gboolean nmb_value_can_intersect (const GValue *value1, const GValue *value2);
/* TRUE when some value lies in both; dest (uninitialised, or NULL to only test) receives it. */
gboolean nmb_value_intersect (GValue *dest, const GValue *value1, const GValue *value2);
/* dest (uninitialised) receives a value holding both. */
gboolean nmb_value_union (GValue *dest, const GValue *value1, const GValue *value2);
/* dest (uninitialised, or NULL to only test) receives minuend without subtrahend; FALSE when
 * that is empty. Exact for fixed values, lists and int ranges of step 1; a double or fraction
 * range keeps its extent unless the subtrahend covers it. */
gboolean nmb_value_subtract (GValue *dest, const GValue *minuend, const GValue *subtrahend);
/* TRUE when every possibility of value1 is one of value2. */
gboolean nmb_value_is_subset (const GValue *value1, const GValue *value2);
/* Fixed: not a list or range (arrays and structures when all their members are fixed). */
gboolean nmb_value_is_fixed (const GValue *value);
/* dest (uninitialised) receives the first/lowest possibility of src; FALSE (dest untouched)
 * when src is already fixed. */
gboolean nmb_value_fixate (GValue *dest, const GValue *src);

/* The text form, without a "(type)" prefix: "25/1", "[ 1, 10 ]", "{ (string)a, (string)b }",
 * "accurate+flush", "0.5". Newly allocated, NULL for a type that has no text form. */
gchar *nmb_value_serialize (const GValue *value);
/* dest either uninitialised (zero-filled: the type is guessed, int, then double, fraction,
 * boolean, string; a "(type)" cast is honoured) or initialised to the wanted type. FALSE, with
 * dest unchanged, when the text does not read. */
gboolean nmb_value_deserialize (GValue *dest, const gchar *src);
gboolean nmb_value_deserialize_full (GValue *dest, const gchar *src, GError **error);
/* For a property: deserialises to the pspec's value type. */
gboolean nmb_value_deserialize_with_pspec (GValue *dest, const gchar *src, GParamSpec *pspec);

/* Extension point for other value types (segments, tag lists, date-times...). Any function may
 * be NULL. compare returns one of the NMB_VALUE_* results; deserialize gets dest initialised to
 * the type and the unquoted text. */
typedef gint (*NmbValueCompareFunc) (const GValue *value1, const GValue *value2);
typedef gchar *(*NmbValueSerializeFunc) (const GValue *value);
typedef gboolean (*NmbValueDeserializeFunc) (GValue *dest, const gchar *s);

typedef struct {
  GType type;
  NmbValueCompareFunc compare;
  NmbValueSerializeFunc serialize;
  NmbValueDeserializeFunc deserialize;
  /*< private >*/
  gpointer _nmb_reserved[4];
} NmbValueTable;

/* Later registrations of the same type replace earlier ones. Thread-safe. */
void nmb_value_register (const NmbValueTable *table);

G_END_DECLS

#ifdef __cplusplus
namespace nmb {
/* A GValue that unsets itself. */
struct AutoValue {
  GValue v = G_VALUE_INIT;
  AutoValue () = default;
  explicit AutoValue (GType t) { g_value_init (&v, t); }
  AutoValue (const AutoValue &) = delete;
  AutoValue &operator= (const AutoValue &) = delete;
  ~AutoValue ()
  {
    if (G_IS_VALUE (&v))
      g_value_unset (&v);
  }
  const GValue *get () const { return &v; }
  GValue *get () { return &v; }
};
} // namespace nmb
#endif
