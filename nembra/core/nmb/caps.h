/* NmbCaps: what a pad can handle or what flows, as a list of structures (each with optional
 * features), or ANY, or EMPTY. A mini object: shared caps are read-only, make_writable copies.
 * Text form: "ANY", "EMPTY", or structures joined with "; ", e.g.
 *   video/x-raw(memory:SystemMemory), format=(string)I420; audio/x-raw, rate=(int)[ 1, 48000 ] */
#pragma once

#include <glib-object.h>
#include <nmb/miniobject.h>
#include <nmb/structure.h>
#include <nmb/capsfeatures.h>

G_BEGIN_DECLS

typedef struct _NmbCaps NmbCaps;

#define NMB_TYPE_CAPS (nmb_caps_get_type ())
#define NMB_CAPS_CAST(obj) ((NmbCaps *)(obj))
#define NMB_CAPS(obj) NMB_CAPS_CAST (obj)
#define NMB_IS_CAPS(obj) NMB_IS_MINI_OBJECT_TYPE ((obj), NMB_TYPE_CAPS)
#define NMB_CAPS_REFCOUNT(caps) NMB_MINI_OBJECT_REFCOUNT (caps)
#define NMB_CAPS_REFCOUNT_VALUE(caps) NMB_MINI_OBJECT_REFCOUNT_VALUE (caps)
#define NMB_VALUE_HOLDS_CAPS(x) (G_VALUE_HOLDS ((x), NMB_TYPE_CAPS))
/* Boxed type "NmbCaps". */
GType nmb_caps_get_type (void);

typedef enum { NMB_CAPS_FLAG_ANY = NMB_MINI_OBJECT_FLAG_LAST << 0 } NmbCapsFlags;

#define NMB_CAPS_FLAGS(caps) NMB_MINI_OBJECT_FLAGS (caps)
#define NMB_CAPS_IS_SIMPLE(caps) (nmb_caps_get_size (caps) == 1)

struct _NmbCaps {
  NmbMiniObject mini_object;
};

NmbCaps *nmb_caps_ref (NmbCaps *caps);
void nmb_caps_unref (NmbCaps *caps);
NmbCaps *nmb_caps_copy (const NmbCaps *caps);
#define nmb_caps_is_writable(caps) nmb_mini_object_is_writable (NMB_MINI_OBJECT_CONST_CAST (caps))
#define nmb_caps_make_writable(caps) NMB_CAPS_CAST (nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (caps)))
gboolean nmb_caps_replace (NmbCaps **old_caps, NmbCaps *new_caps);
gboolean nmb_caps_take (NmbCaps **old_caps, NmbCaps *new_caps);

NmbCaps *nmb_caps_new_empty (void);
NmbCaps *nmb_caps_new_any (void);
/* Caps of one structure without fields. */
NmbCaps *nmb_caps_new_empty_simple (const char *media_type);
/* Caps of one structure: fields as for nmb_structure_new, ended by NULL. */
NmbCaps *nmb_caps_new_simple (const char *media_type, const char *fieldname, ...) G_GNUC_NULL_TERMINATED;
/* Takes ownership of the structures; list ended by NULL. */
NmbCaps *nmb_caps_new_full (NmbStructure *struct1, ...) G_GNUC_NULL_TERMINATED;

/* NULL on malformed text. */
NmbCaps *nmb_caps_from_string (const gchar *string);
NmbCaps *nmb_caps_from_string_full (const gchar *string, GError **error);
gchar *nmb_caps_to_string (const NmbCaps *caps);

/* The shared (process-wide) EMPTY and ANY caps: a new reference each call. */
NmbCaps *nmb_caps_ref_shared_empty (void);
NmbCaps *nmb_caps_ref_shared_any (void);

/* caps1 must be writable; caps2's reference is consumed. */
void nmb_caps_append (NmbCaps *caps1, NmbCaps *caps2);
/* Takes ownership of structure (and features, which may be NULL). */
void nmb_caps_append_structure (NmbCaps *caps, NmbStructure *structure);
void nmb_caps_append_structure_full (NmbCaps *caps, NmbStructure *structure, NmbCapsFeatures *features);
/* Like append, but leaves out structures already expressed by caps1. Both references are
 * consumed; returns the result. */
NmbCaps *nmb_caps_merge (NmbCaps *caps1, NmbCaps *caps2);
NmbCaps *nmb_caps_merge_structure (NmbCaps *caps, NmbStructure *structure);
NmbCaps *nmb_caps_merge_structure_full (NmbCaps *caps, NmbStructure *structure, NmbCapsFeatures *features);
void nmb_caps_remove_structure (NmbCaps *caps, guint idx);
/* Removes and returns structure idx (owned by the caller). */
NmbStructure *nmb_caps_steal_structure (NmbCaps *caps, guint index);

guint nmb_caps_get_size (const NmbCaps *caps);
/* Owned by caps; writable only when caps is. */
NmbStructure *nmb_caps_get_structure (const NmbCaps *caps, guint index);
/* NULL means system memory. Owned by caps. */
NmbCapsFeatures *nmb_caps_get_features (const NmbCaps *caps, guint index);
/* Takes ownership of features (may be NULL). */
void nmb_caps_set_features (NmbCaps *caps, guint index, NmbCapsFeatures *features);
/* New caps with a copy of structure nth. */
NmbCaps *nmb_caps_copy_nth (const NmbCaps *caps, guint nth);

/* Sets a field on every structure (caps must be writable). */
void nmb_caps_set_value (NmbCaps *caps, const char *field, const GValue *value);
void nmb_caps_set_simple (NmbCaps *caps, const char *field, ...) G_GNUC_NULL_TERMINATED;

gboolean nmb_caps_is_any (const NmbCaps *caps);
gboolean nmb_caps_is_empty (const NmbCaps *caps);
/* One structure, every field fixed, features not ANY. */
gboolean nmb_caps_is_fixed (const NmbCaps *caps);
/* Both express the same set of media. */
gboolean nmb_caps_is_equal (const NmbCaps *caps1, const NmbCaps *caps2);
gboolean nmb_caps_is_equal_fixed (const NmbCaps *caps1, const NmbCaps *caps2);
/* Same structures and features in the same order. */
gboolean nmb_caps_is_strictly_equal (const NmbCaps *caps1, const NmbCaps *caps2);
/* Every medium of caps1 is in caps2. */
gboolean nmb_caps_is_always_compatible (const NmbCaps *caps1, const NmbCaps *caps2);
gboolean nmb_caps_is_subset (const NmbCaps *subset, const NmbCaps *superset);
gboolean nmb_caps_is_subset_structure (const NmbCaps *caps, const NmbStructure *structure);
gboolean nmb_caps_is_subset_structure_full (const NmbCaps *caps, const NmbStructure *structure,
                                            const NmbCapsFeatures *features);
gboolean nmb_caps_can_intersect (const NmbCaps *caps1, const NmbCaps *caps2);

/* New caps; order follows caps1's preference. */
NmbCaps *nmb_caps_intersect (NmbCaps *caps1, NmbCaps *caps2);
/* Media of minuend not in subtrahend (exact where nmb_value_subtract is). */
NmbCaps *nmb_caps_subtract (NmbCaps *minuend, NmbCaps *subtrahend);
/* These consume the reference passed in and return the result. */
/* One structure per combination of list elements. */
NmbCaps *nmb_caps_normalize (NmbCaps *caps);
/* Drops structures that another structure already covers. */
NmbCaps *nmb_caps_simplify (NmbCaps *caps);
/* Keeps the first structure with every field at its first / lowest possibility. */
NmbCaps *nmb_caps_fixate (NmbCaps *caps);
/* Keeps only the first structure. */
NmbCaps *nmb_caps_truncate (NmbCaps *caps);

G_END_DECLS

#ifdef __cplusplus
namespace nmb {
using CapsRef = MiniRef<NmbCaps>;
}
#endif
