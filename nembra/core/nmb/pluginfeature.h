/* NmbPluginFeature: something a plug-in makes known to a registry (an element factory, a
 * dynamic type, a tracer factory), found by name and ordered by rank. */
#pragma once

#include <glib.h>
#include <nmb/object.h>

G_BEGIN_DECLS

#define NMB_TYPE_PLUGIN_FEATURE (nmb_plugin_feature_get_type ())
#define NMB_PLUGIN_FEATURE(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_PLUGIN_FEATURE, NmbPluginFeature))
#define NMB_IS_PLUGIN_FEATURE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_PLUGIN_FEATURE))
#define NMB_PLUGIN_FEATURE_CAST(obj) ((NmbPluginFeature *)(obj))

typedef struct _NmbPlugin NmbPlugin;
typedef struct _NmbPluginFeature NmbPluginFeature;
typedef struct _NmbPluginFeatureClass NmbPluginFeatureClass;
typedef struct _NmbPluginFeaturePrivate NmbPluginFeaturePrivate;

/* Ranks decide which of several features doing the same job is picked automatically. */
typedef enum { NMB_RANK_NONE = 0, NMB_RANK_MARGINAL = 64, NMB_RANK_SECONDARY = 128, NMB_RANK_PRIMARY = 256 } NmbRank;

struct _NmbPluginFeature {
  NmbObject object;

  /*< private >*/
  NmbPluginFeaturePrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbPluginFeatureClass {
  NmbObjectClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_plugin_feature_get_type (void);

/* The feature's name is its object name. */
const gchar *nmb_plugin_feature_get_name (NmbPluginFeature *feature);

void nmb_plugin_feature_set_rank (NmbPluginFeature *feature, guint rank);
guint nmb_plugin_feature_get_rank (NmbPluginFeature *feature);

/* The plug-in that registered the feature (a new reference), or NULL for a feature registered
 * without one. */
NmbPlugin *nmb_plugin_feature_get_plugin (NmbPluginFeature *feature);
/* The name of that plug-in, or NULL. Valid as long as the feature lives. */
const gchar *nmb_plugin_feature_get_plugin_name (NmbPluginFeature *feature);

/* Features are loaded when registered, so this only hands back a new reference. */
NmbPluginFeature *nmb_plugin_feature_load (NmbPluginFeature *feature);

/* TRUE when the feature's plug-in was built against at least this framework version (a feature
 * without plug-in always passes). */
gboolean nmb_plugin_feature_check_version (NmbPluginFeature *feature, guint min_major, guint min_minor,
                                           guint min_micro);

/* Highest rank first, then by name. */
gint nmb_plugin_feature_rank_compare_func (gconstpointer p1, gconstpointer p2);

GList *nmb_plugin_feature_list_copy (GList *list);
void nmb_plugin_feature_list_free (GList *list);

/* Internal: ties a new feature to the plug-in registering it (NULL for none). */
void _nmb_plugin_feature_set_plugin (NmbPluginFeature *feature, NmbPlugin *plugin);

G_END_DECLS
