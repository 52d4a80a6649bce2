/*
 * Publishes plain GTypes in a registry as named features, so that nmb_dynamic_type_factory_load
 * can turn a type name back into the GType that nmb_dynamic_type_register stored.
 */
#include <nmb/dynamictypefactory.h>
#include <nmb/registry.h>

G_DEFINE_TYPE (NmbDynamicTypeFactory, nmb_dynamic_type_factory, NMB_TYPE_PLUGIN_FEATURE)

static void nmb_dynamic_type_factory_class_init (NmbDynamicTypeFactoryClass *) {}

static void nmb_dynamic_type_factory_init (NmbDynamicTypeFactory *) {}

gboolean nmb_dynamic_type_register (NmbPlugin *plugin, GType type)
{
  g_return_val_if_fail (type != G_TYPE_INVALID, FALSE);
  // A plug-in tied to a registry registers there; otherwise the default registry is used, which is
  // also the one nmb_dynamic_type_factory_load searches.
  NmbRegistry *registry = plugin && _nmb_plugin_get_registry (plugin) ? NMB_REGISTRY (_nmb_plugin_get_registry (plugin))
                                                                      : nmb_registry_get ();
  const gchar *name = g_type_name (type);
  // The lookup hands back a reference, so the types are compared before it is dropped. A name
  // already held by a different GType answers FALSE.
  if (NmbPluginFeature *existing = nmb_registry_find_feature (registry, name, NMB_TYPE_DYNAMIC_TYPE_FACTORY)) {
    gboolean same = NMB_DYNAMIC_TYPE_FACTORY (existing)->type == type;
    g_object_unref (existing);
    return same;
  }
  auto *factory = NMB_DYNAMIC_TYPE_FACTORY (g_object_new (NMB_TYPE_DYNAMIC_TYPE_FACTORY, "name", name, nullptr));
  factory->type = type;
  _nmb_plugin_feature_set_plugin (NMB_PLUGIN_FEATURE (factory), plugin);
  return nmb_registry_add_feature (registry, NMB_PLUGIN_FEATURE (factory));
}

GType nmb_dynamic_type_factory_load (const gchar *factoryname)
{
  g_return_val_if_fail (factoryname != nullptr, G_TYPE_INVALID);
  NmbPluginFeature *feature =
      nmb_registry_find_feature (nmb_registry_get (), factoryname, NMB_TYPE_DYNAMIC_TYPE_FACTORY);
  if (!feature)
    return G_TYPE_INVALID;
  GType type = NMB_DYNAMIC_TYPE_FACTORY (feature)->type;
  g_object_unref (feature);
  return type;
}
