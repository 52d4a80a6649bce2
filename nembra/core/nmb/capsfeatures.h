/* Caps features: the memory or meta requirements attached to one caps structure, printed after
 * the media type as "video/x-raw(memory:SystemMemory)". */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef struct _NmbCapsFeatures NmbCapsFeatures;

#define NMB_TYPE_CAPS_FEATURES (nmb_caps_features_get_type ())
GType nmb_caps_features_get_type (void);

/* The default features: a structure without features has these. */
#define NMB_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY "memory:SystemMemory"

NmbCapsFeatures *nmb_caps_features_new_empty (void);
/* ANY features meet every other set; printed "ANY". */
NmbCapsFeatures *nmb_caps_features_new_any (void);
/* NULL-terminated list of feature names. */
NmbCapsFeatures *nmb_caps_features_new (const gchar *feature1, ...) G_GNUC_NULL_TERMINATED;
NmbCapsFeatures *nmb_caps_features_new_single (const gchar *feature);
/* "memory:A, meta:B" or "ANY"; NULL when a name is malformed. */
NmbCapsFeatures *nmb_caps_features_from_string (const gchar *features);
gchar *nmb_caps_features_to_string (const NmbCapsFeatures *features);
NmbCapsFeatures *nmb_caps_features_copy (const NmbCapsFeatures *features);
void nmb_caps_features_free (NmbCapsFeatures *features);

/* Ties the features' writability to the refcount of the caps that own them. */
gboolean nmb_caps_features_set_parent_refcount (NmbCapsFeatures *features, gint *refcount);

guint nmb_caps_features_get_size (const NmbCapsFeatures *features);
const gchar *nmb_caps_features_get_nth (const NmbCapsFeatures *features, guint i);
gboolean nmb_caps_features_contains (const NmbCapsFeatures *features, const gchar *feature);
void nmb_caps_features_add (NmbCapsFeatures *features, const gchar *feature);
void nmb_caps_features_remove (NmbCapsFeatures *features, const gchar *feature);
gboolean nmb_caps_features_is_any (const NmbCapsFeatures *features);
/* Order does not matter; NULL counts as system memory. */
gboolean nmb_caps_features_is_equal (const NmbCapsFeatures *features1, const NmbCapsFeatures *features2);

G_END_DECLS
