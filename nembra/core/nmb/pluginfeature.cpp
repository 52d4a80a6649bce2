/*
 * Implements the abstract base for things a plug-in registers: a rank, a link to the providing
 * plug-in, and helpers to order, copy and free lists of features. The link is a counted reference
 * set through _nmb_plugin_feature_set_plugin, and the version check reads the plug-in's version
 * through it. Rank may be changed while other threads read it; the plug-in link has no such
 * protection here.
 */
#include <nmb/pluginfeature.h>
#include <nmb/plugin.h>

#include <atomic>
#include <cstring>

struct _NmbPluginFeaturePrivate {
  // Relaxed order is enough for the accesses below, since no other data is published through the
  // rank.
  std::atomic<guint> rank{0};
  // The feature keeps its plug-in alive: a plug-in's code must outlive its features.
  NmbPlugin *plugin = nullptr;
  // An own copy of the plug-in's name, replaced together with the plugin pointer.
  gchar *plugin_name = nullptr;
};

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE (NmbPluginFeature, nmb_plugin_feature, NMB_TYPE_OBJECT)

static void nmb_plugin_feature_finalize (GObject *object)
{
  auto *self = NMB_PLUGIN_FEATURE (object);
  g_clear_object (&self->priv->plugin);
  g_free (self->priv->plugin_name);
  // GLib frees the private block without knowing about C++ members, so the destructor matching the
  // placement new in init is called here.
  self->priv->~NmbPluginFeaturePrivate ();
  G_OBJECT_CLASS (nmb_plugin_feature_parent_class)->finalize (object);
}

static void nmb_plugin_feature_class_init (NmbPluginFeatureClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_plugin_feature_finalize;
}

static void nmb_plugin_feature_init (NmbPluginFeature *self)
{
  self->priv = static_cast<NmbPluginFeaturePrivate *> (nmb_plugin_feature_get_instance_private (self));
  new (self->priv) NmbPluginFeaturePrivate ();
}

const gchar *nmb_plugin_feature_get_name (NmbPluginFeature *feature)
{
  g_return_val_if_fail (NMB_IS_PLUGIN_FEATURE (feature), nullptr);
  return NMB_OBJECT_NAME (feature);
}

void nmb_plugin_feature_set_rank (NmbPluginFeature *feature, guint rank)
{
  g_return_if_fail (NMB_IS_PLUGIN_FEATURE (feature));
  feature->priv->rank.store (rank, std::memory_order_relaxed);
}

guint nmb_plugin_feature_get_rank (NmbPluginFeature *feature)
{
  g_return_val_if_fail (NMB_IS_PLUGIN_FEATURE (feature), NMB_RANK_NONE);
  return feature->priv->rank.load (std::memory_order_relaxed);
}

// Passing NULL detaches the feature, leaving both plug-in and name NULL.
void _nmb_plugin_feature_set_plugin (NmbPluginFeature *feature, NmbPlugin *plugin)
{
  g_return_if_fail (NMB_IS_PLUGIN_FEATURE (feature));
  g_clear_object (&feature->priv->plugin);
  g_clear_pointer (&feature->priv->plugin_name, g_free);
  if (plugin) {
    feature->priv->plugin = NMB_PLUGIN (g_object_ref (plugin));
    feature->priv->plugin_name = g_strdup (nmb_plugin_get_name (plugin));
  }
}

// Returns a new reference for the caller to release, or NULL for a feature without a plug-in.
NmbPlugin *nmb_plugin_feature_get_plugin (NmbPluginFeature *feature)
{
  g_return_val_if_fail (NMB_IS_PLUGIN_FEATURE (feature), nullptr);
  return feature->priv->plugin ? NMB_PLUGIN (g_object_ref (feature->priv->plugin)) : nullptr;
}

const gchar *nmb_plugin_feature_get_plugin_name (NmbPluginFeature *feature)
{
  g_return_val_if_fail (NMB_IS_PLUGIN_FEATURE (feature), nullptr);
  // Borrowed: valid until the plug-in is set again or the feature is finalized.
  return feature->priv->plugin_name;
}

NmbPluginFeature *nmb_plugin_feature_load (NmbPluginFeature *feature)
{
  g_return_val_if_fail (NMB_IS_PLUGIN_FEATURE (feature), nullptr);
  // Hands back the same object with one more reference, so the caller releases the result
  // separately from its own.
  return NMB_PLUGIN_FEATURE (g_object_ref (feature));
}

gboolean nmb_plugin_feature_check_version (NmbPluginFeature *feature, guint min_major, guint min_minor, guint min_micro)
{
  g_return_val_if_fail (NMB_IS_PLUGIN_FEATURE (feature), FALSE);
  NmbPlugin *plugin = feature->priv->plugin;
  // A feature that belongs to no plug-in has no version to compare and passes any requirement.
  if (!plugin)
    return TRUE;
  const gchar *version = nmb_plugin_get_version (plugin);
  guint major = 0, minor = 0, micro = 0;
  // Two numbers are enough and micro then stays 0: "1.27" satisfies 1.26.5 but not 1.27.1. Text
  // with fewer than two leading numbers fails the check.
  if (!version || sscanf (version, "%u.%u.%u", &major, &minor, &micro) < 2)
    return FALSE;
  if (major != min_major)
    return major > min_major;
  if (minor != min_minor)
    return minor > min_minor;
  return micro >= min_micro;
}

// Sorts higher ranks first and equal ranks by name, so the order is repeatable. Ranks 256 and 64
// give -1, putting 256 in front. The values are compared, not subtracted, because an unsigned
// difference would wrap.
gint nmb_plugin_feature_rank_compare_func (gconstpointer p1, gconstpointer p2)
{
  auto *f1 = NMB_PLUGIN_FEATURE_CAST (const_cast<gpointer> (p1));
  auto *f2 = NMB_PLUGIN_FEATURE_CAST (const_cast<gpointer> (p2));
  guint r1 = nmb_plugin_feature_get_rank (f1), r2 = nmb_plugin_feature_get_rank (f2);
  if (r1 != r2)
    return r2 > r1 ? 1 : -1;
  return g_strcmp0 (NMB_OBJECT_NAME (f1), NMB_OBJECT_NAME (f2));
}

// The copy holds its own reference to each feature, so it outlives the source list; release it
// with nmb_plugin_feature_list_free.
GList *nmb_plugin_feature_list_copy (GList *list)
{
  return g_list_copy_deep (list, reinterpret_cast<GCopyFunc> (+[] (gconstpointer p, gpointer) -> gpointer {
                             return g_object_ref (const_cast<gpointer> (p));
                           }),
                           nullptr);
}

void nmb_plugin_feature_list_free (GList *list)
{
  g_list_free_full (list, g_object_unref);
}
