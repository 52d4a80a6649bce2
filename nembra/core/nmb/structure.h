/* NmbStructure: a name and an ordered list of typed fields. The carrier of caps, event, query and
 * message contents and of every structure-text file; printed and parsed in one text syntax:
 *   name, field=(type)value, other=value;
 * with lists `{ a, b }`, arrays `< a, b >`, ranges `[ min, max ]` / `[ min, max, step ]` and nested
 * structures `[name, f=v]`. */
#pragma once

#include <glib-object.h>
#include <nmb/value.h>

G_BEGIN_DECLS

/* Same typedef as <nmb/clocktime.h> (repeating it is valid C11 and C++). */
typedef guint64 NmbClockTime;

typedef struct _NmbStructure NmbStructure;

#define NMB_TYPE_STRUCTURE (nmb_structure_get_type ())
#define NMB_STRUCTURE_CAST(obj) ((NmbStructure *)(obj))
#define NMB_IS_STRUCTURE(obj) ((obj) != NULL && NMB_STRUCTURE_CAST (obj)->type == NMB_TYPE_STRUCTURE)
/* Boxed type "NmbStructure": copying a GValue copies the structure. */
GType nmb_structure_get_type (void);

struct _NmbStructure {
  GType type;
  /*< private >*/
  GQuark name;
};

/* Called for each field; return FALSE to stop. The callback may add or remove fields of the
 * structure: every field present at the start and still present when its turn comes is seen. */
typedef gboolean (*NmbStructureForeachFunc) (GQuark field_id, const GValue *value, gpointer user_data);
/* Same, but the value may be changed in place. */
typedef gboolean (*NmbStructureMapFunc) (GQuark field_id, GValue *value, gpointer user_data);
/* Same; returning FALSE removes the field (iteration goes on). */
typedef gboolean (*NmbStructureFilterMapFunc) (GQuark field_id, GValue *value, gpointer user_data);

/* Names start with an ASCII letter, then letters, digits and "/-_.:+". Fields may have any name
 * when set from code (even a leading digit). */
NmbStructure *nmb_structure_new_empty (const gchar *name);
NmbStructure *nmb_structure_new_id_empty (GQuark quark);
/* Fields as name, GType, value triples, ended by NULL:
 *   nmb_structure_new ("x", "width", G_TYPE_INT, 320, "format", G_TYPE_STRING, "I420", NULL);
 * Fractions take two ints; enums and flags their int; NMB_TYPE_STRUCTURE / NMB_TYPE_CAPS a
 * pointer (copied / referenced). */
NmbStructure *nmb_structure_new (const gchar *name, const gchar *firstfield, ...) G_GNUC_NULL_TERMINATED;
NmbStructure *nmb_structure_new_valist (const gchar *name, const gchar *firstfield, va_list varargs);
NmbStructure *nmb_structure_new_from_string (const gchar *string);
/* Parses one structure; *end (if given) points after it (after an optional ';'). NULL on error. */
NmbStructure *nmb_structure_from_string (const gchar *string, gchar **end);
NmbStructure *nmb_structure_from_string_full (const gchar *string, gchar **end, GError **error);
NmbStructure *nmb_structure_copy (const NmbStructure *structure);
void nmb_structure_free (NmbStructure *structure);
/* *old = new (taking ownership), freeing the previous one. */
void nmb_structure_take (NmbStructure **oldstr_ptr, NmbStructure *newstr);

/* Owners (caps, events, messages) point the structure at their refcount: it is then writable only
 * while that refcount is 1. FALSE when it already has a parent. The owner sets it back to NULL
 * before freeing the structure (nmb_structure_free refuses an owned structure). */
gboolean nmb_structure_set_parent_refcount (NmbStructure *structure, gint *refcount);
gboolean nmb_structure_is_writable (const NmbStructure *structure);

const gchar *nmb_structure_get_name (const NmbStructure *structure);
GQuark nmb_structure_get_name_id (const NmbStructure *structure);
gboolean nmb_structure_has_name (const NmbStructure *structure, const gchar *name);
void nmb_structure_set_name (NmbStructure *structure, const gchar *name);

void nmb_structure_set (NmbStructure *structure, const gchar *fieldname, ...) G_GNUC_NULL_TERMINATED;
void nmb_structure_set_valist (NmbStructure *structure, const gchar *fieldname, va_list varargs);
void nmb_structure_id_set (NmbStructure *structure, GQuark fieldname, ...);
/* Copies value; an existing field keeps its position. */
void nmb_structure_set_value (NmbStructure *structure, const gchar *fieldname, const GValue *value);
void nmb_structure_id_set_value (NmbStructure *structure, GQuark field, const GValue *value);
/* Takes over value's contents (value is left zero-filled). */
void nmb_structure_take_value (NmbStructure *structure, const gchar *fieldname, GValue *value);
void nmb_structure_id_take_value (NmbStructure *structure, GQuark field, GValue *value);

/* Owned by the structure; NULL when absent. */
const GValue *nmb_structure_get_value (const NmbStructure *structure, const gchar *fieldname);
const GValue *nmb_structure_id_get_value (const NmbStructure *structure, GQuark field);
/* Copies fields out as name, GType, pointer triples ended by NULL (strings are newly allocated,
 * structures copied, caps referenced). FALSE at the first missing or mistyped field. */
gboolean nmb_structure_get (const NmbStructure *structure, const gchar *first_fieldname, ...) G_GNUC_NULL_TERMINATED;

void nmb_structure_remove_field (NmbStructure *structure, const gchar *fieldname);
void nmb_structure_remove_fields (NmbStructure *structure, const gchar *fieldname, ...) G_GNUC_NULL_TERMINATED;
void nmb_structure_remove_all_fields (NmbStructure *structure);

gboolean nmb_structure_has_field (const NmbStructure *structure, const gchar *fieldname);
gboolean nmb_structure_has_field_typed (const NmbStructure *structure, const gchar *fieldname, GType type);
gboolean nmb_structure_id_has_field (const NmbStructure *structure, GQuark field);
/* G_TYPE_INVALID when absent. */
GType nmb_structure_get_field_type (const NmbStructure *structure, const gchar *fieldname);
gint nmb_structure_n_fields (const NmbStructure *structure);
const gchar *nmb_structure_nth_field_name (const NmbStructure *structure, guint index);

/* Typed getters: FALSE (out untouched) when the field is absent or of another type. */
gboolean nmb_structure_get_boolean (const NmbStructure *structure, const gchar *fieldname, gboolean *value);
gboolean nmb_structure_get_int (const NmbStructure *structure, const gchar *fieldname, gint *value);
gboolean nmb_structure_get_uint (const NmbStructure *structure, const gchar *fieldname, guint *value);
gboolean nmb_structure_get_int64 (const NmbStructure *structure, const gchar *fieldname, gint64 *value);
gboolean nmb_structure_get_uint64 (const NmbStructure *structure, const gchar *fieldname, guint64 *value);
gboolean nmb_structure_get_double (const NmbStructure *structure, const gchar *fieldname, gdouble *value);
/* A clock time is held as guint64 (the "(NmbClockTime)" cast); an int64 field is accepted too. */
gboolean nmb_structure_get_clock_time (const NmbStructure *structure, const gchar *fieldname, NmbClockTime *value);
gboolean nmb_structure_get_fraction (const NmbStructure *structure, const gchar *fieldname, gint *value_numerator,
                                     gint *value_denominator);
gboolean nmb_structure_get_enum (const NmbStructure *structure, const gchar *fieldname, GType enumtype, gint *value);
gboolean nmb_structure_get_flags (const NmbStructure *structure, const gchar *fieldname, GType flags_type,
                                  guint *value);
/* Owned by the structure. */
const gchar *nmb_structure_get_string (const NmbStructure *structure, const gchar *fieldname);

gboolean nmb_structure_foreach (const NmbStructure *structure, NmbStructureForeachFunc func, gpointer user_data);
gboolean nmb_structure_map_in_place (NmbStructure *structure, NmbStructureMapFunc func, gpointer user_data);
void nmb_structure_filter_and_map_in_place (NmbStructure *structure, NmbStructureFilterMapFunc func,
                                            gpointer user_data);

/* "name, field=(type)value, ..." without a trailing ';'. Newly allocated. */
gchar *nmb_structure_to_string (const NmbStructure *structure);

/* Same name and the same fields with equal values, in any order. */
gboolean nmb_structure_is_equal (const NmbStructure *structure1, const NmbStructure *structure2);
/* subset has every field of superset, each value a subset of superset's. */
gboolean nmb_structure_is_subset (const NmbStructure *subset, const NmbStructure *superset);
gboolean nmb_structure_can_intersect (const NmbStructure *struct1, const NmbStructure *struct2);
/* NULL when the names differ or a common field does not intersect. Field order: struct1's, then
 * the fields only struct2 has. */
NmbStructure *nmb_structure_intersect (const NmbStructure *struct1, const NmbStructure *struct2);
gboolean nmb_structure_is_fixed (const NmbStructure *structure);

/* Fixates every field to its first / lowest possibility. */
void nmb_structure_fixate (NmbStructure *structure);
gboolean nmb_structure_fixate_field (NmbStructure *structure, const gchar *field_name);
/* TRUE when the field now holds a fixed value of the kind asked for. */
gboolean nmb_structure_fixate_field_nearest_int (NmbStructure *structure, const char *field_name, int target);
gboolean nmb_structure_fixate_field_nearest_double (NmbStructure *structure, const char *field_name, double target);
gboolean nmb_structure_fixate_field_nearest_fraction (NmbStructure *structure, const char *field_name,
                                                      const gint target_numerator, const gint target_denominator);
gboolean nmb_structure_fixate_field_boolean (NmbStructure *structure, const char *field_name, gboolean target);
gboolean nmb_structure_fixate_field_string (NmbStructure *structure, const char *field_name, const gchar *target);

G_END_DECLS

#ifdef __cplusplus
#include <memory>
namespace nmb {
struct StructureDeleter {
  void operator() (NmbStructure *s) const
  {
    if (s)
      nmb_structure_free (s);
  }
};
using StructurePtr = std::unique_ptr<NmbStructure, StructureDeleter>;
} // namespace nmb
#endif
