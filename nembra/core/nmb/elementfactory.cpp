/*
 * Registers element types as named features in a registry and creates elements from them.
 * Registration copies metadata and URI handling out of the element class into the factory's
 * private data, so the getters here answer from that copy and need neither the class nor an
 * element. Creation goes from name to factory to GObject instance, and the element class keeps a
 * pointer to a factory so that an element can be led back to one. Private data is written while a
 * factory is being registered and only read afterwards, while the rank can change later.
 */
#include <nmb/elementfactory.h>
#include <nmb/element.h>
#include <nmb/registry.h>
#include <nmb/urihandler.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Lives in the private block GObject allocates with the instance. It has C++ members, so init must
// construct it and finalize must destroy it by hand.
struct _NmbElementFactoryPrivate {
  // Stays invalid until nmb_element_register sets it; nmb_element_factory_create returns NULL for
  // such a factory.
  GType type = G_TYPE_INVALID;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> metadata_keys; // registration order, for printing
  guint uri_type = NMB_URI_UNKNOWN;
  // An owned NULL-terminated copy, or NULL when the type offers no protocols.
  gchar **uri_protocols = nullptr;
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbElementFactory, nmb_element_factory, NMB_TYPE_PLUGIN_FEATURE)

static void nmb_element_factory_finalize (GObject *object)
{
  auto *priv = NMB_ELEMENT_FACTORY (object)->priv;
  // A raw array the destructor below would not release, so it goes first; g_strfreev accepts NULL.
  g_strfreev (priv->uri_protocols);
  // GObject frees the memory itself but knows nothing of C++ destructors; without this call the
  // map and vector would leak their contents.
  priv->~NmbElementFactoryPrivate ();
  G_OBJECT_CLASS (nmb_element_factory_parent_class)->finalize (object);
}

static void nmb_element_factory_class_init (NmbElementFactoryClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_element_factory_finalize;
}

static void nmb_element_factory_init (NmbElementFactory *self)
{
  self->priv = static_cast<NmbElementFactoryPrivate *> (nmb_element_factory_get_instance_private (self));
  // GObject hands out zeroed bytes, not constructed objects. Placement new makes the map and
  // vector usable and sets the default values.
  new (self->priv) NmbElementFactoryPrivate ();
}

// Falls back to the default registry both for a null plug-in and for one that has no registry.
static NmbRegistry *registry_of (NmbPlugin *plugin)
{
  gpointer registry = plugin ? _nmb_plugin_get_registry (plugin) : nullptr;
  return registry ? NMB_REGISTRY (registry) : nmb_registry_get ();
}

// Reads what the registry shows without creating an element: metadata and URI handling.
static void fill_from_class (NmbElementFactory *factory, GType type)
{
  auto *priv = factory->priv;
  // Taking a class reference runs the class initialisation if it has not happened yet, which makes
  // the class data readable without an instance.
  auto *klass = static_cast<NmbElementClass *> (g_type_class_ref (type));
  if (gchar **keys = nmb_element_class_get_metadata_keys (klass)) {
    for (gchar **k = keys; *k; ++k) {
      const gchar *value = nmb_element_class_get_metadata (klass, *k);
      // A key without a value is stored as an empty string, since std::string cannot be built from
      // null. A NULL from nmb_element_factory_get_metadata therefore means the key is absent.
      priv->metadata[*k] = value ? value : "";
      priv->metadata_keys.emplace_back (*k);
    }
    g_strfreev (keys);
  }
  if (g_type_is_a (type, NMB_TYPE_URI_HANDLER)) {
    // The interface table is reached through the class, so it is used only while the class
    // reference is held. Both functions in it are optional; a missing one leaves the default in
    // place.
    auto *iface = static_cast<NmbURIHandlerInterface *> (g_type_interface_peek (klass, NMB_TYPE_URI_HANDLER));
    if (iface && iface->get_type)
      priv->uri_type = iface->get_type (type);
    if (iface && iface->get_protocols)
      priv->uri_protocols = g_strdupv (const_cast<gchar **> (iface->get_protocols (type)));
  }
  g_type_class_unref (klass);
}

gboolean nmb_element_register (NmbPlugin *plugin, const gchar *name, guint rank, GType type)
{
  g_return_val_if_fail (name != nullptr, FALSE);
  g_return_val_if_fail (g_type_is_a (type, NMB_TYPE_ELEMENT), FALSE);
  NmbRegistry *registry = registry_of (plugin);

  if (NmbPluginFeature *existing = nmb_registry_find_feature (registry, name, NMB_TYPE_ELEMENT_FACTORY)) {
    // Compared while the reference from the lookup is still held; after the unref below, only the
    // saved result is used.
    bool same = NMB_ELEMENT_FACTORY (existing)->priv->type == type;
    if (same)
      nmb_plugin_feature_set_rank (existing, rank);
    g_object_unref (existing);
    if (same)
      return TRUE;
  }

  auto *factory = NMB_ELEMENT_FACTORY (g_object_new (NMB_TYPE_ELEMENT_FACTORY, "name", name, nullptr));
  factory->priv->type = type;
  // The factory is filled in before it is added to the registry, so a lookup cannot find it
  // without its type, metadata or rank.
  fill_from_class (factory, type);
  nmb_plugin_feature_set_rank (NMB_PLUGIN_FEATURE (factory), rank);
  _nmb_plugin_feature_set_plugin (NMB_PLUGIN_FEATURE (factory), plugin);
  return nmb_registry_add_feature (registry, NMB_PLUGIN_FEATURE (factory));
}

// Searches the default registry only, so a factory registered through a plug-in with another
// registry is not found here. The reference from the lookup passes to the caller.
NmbElementFactory *nmb_element_factory_find (const gchar *name)
{
  g_return_val_if_fail (name != nullptr, nullptr);
  NmbPluginFeature *feature = nmb_registry_find_feature (nmb_registry_get (), name, NMB_TYPE_ELEMENT_FACTORY);
  return feature ? NMB_ELEMENT_FACTORY (feature) : nullptr;
}

NmbElement *nmb_element_factory_create (NmbElementFactory *factory, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), nullptr);
  GType type = factory->priv->type;
  // Registration accepts abstract element types, but GObject cannot instantiate them, so they are
  // turned away here with NULL.
  if (type == G_TYPE_INVALID || G_TYPE_IS_ABSTRACT (type))
    return nullptr;

  // The class remembers the factory that created its first element, as the class of an element
  // lives as long as the process; the reference taken here is never given back for that reason.
  auto *klass = static_cast<NmbElementClass *> (g_type_class_ref (type));
  // The reference is taken before the pointer is published, so the slot never holds a factory it
  // does not own. If two threads both see null, one exchange succeeds and the other thread drops
  // its extra reference.
  if (!g_atomic_pointer_get (&klass->elementfactory)) {
    g_object_ref (factory);
    if (!g_atomic_pointer_compare_and_exchange (&klass->elementfactory, nullptr, factory))
      g_object_unref (factory);
  }
  auto *element = NMB_ELEMENT (g_object_new (type, "name", name, nullptr));
  g_type_class_unref (klass);
  return element;
}

NmbElement *nmb_element_factory_make (const gchar *factoryname, const gchar *name)
{
  g_return_val_if_fail (factoryname != nullptr, nullptr);
  NmbElementFactory *factory = nmb_element_factory_find (factoryname);
  if (!factory)
    return nullptr;
  NmbElement *element = nmb_element_factory_create (factory, name);
  // Gives back the reference from the lookup; the class slot holds its own if it kept this
  // factory.
  g_object_unref (factory);
  return element;
}

GType nmb_element_factory_get_element_type (NmbElementFactory *factory)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), G_TYPE_INVALID);
  return factory->priv->type;
}

// The returned string belongs to the factory's map, so it must not be freed and is valid only
// while the factory lives.
const gchar *nmb_element_factory_get_metadata (NmbElementFactory *factory, const gchar *key)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), nullptr);
  g_return_val_if_fail (key != nullptr, nullptr);
  auto it = factory->priv->metadata.find (key);
  return it == factory->priv->metadata.end () ? nullptr : it->second.c_str ();
}

gchar **nmb_element_factory_get_metadata_keys (NmbElementFactory *factory)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), nullptr);
  const auto &keys = factory->priv->metadata_keys;
  // One extra zeroed slot ends the list: two keys give three slots. A factory without keys yields
  // an empty list, not NULL.
  auto **result = g_new0 (gchar *, keys.size () + 1);
  for (size_t i = 0; i < keys.size (); ++i)
    result[i] = g_strdup (keys[i].c_str ());
  return result;
}

// Compares whole words, case-sensitively and in any order. With own words "Codec/Decoder/Video",
// asking for "Video/Decoder" gives TRUE, while "Decoder/Audio" and "Decod" give FALSE. An empty
// request splits into no words and gives TRUE, provided the factory has klass metadata.
gboolean nmb_element_factory_has_klass (NmbElementFactory *factory, const gchar *klass)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), FALSE);
  g_return_val_if_fail (klass != nullptr, FALSE);
  const gchar *own = nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_KLASS);
  if (!own)
    return FALSE;
  gchar **own_words = g_strsplit (own, "/", -1);
  gchar **wanted = g_strsplit (klass, "/", -1);
  gboolean all = TRUE;
  for (gchar **w = wanted; *w && all; ++w)
    all = g_strv_contains (const_cast<const gchar *const *> (own_words), *w);
  g_strfreev (own_words);
  g_strfreev (wanted);
  return all;
}

guint nmb_element_factory_get_uri_type (NmbElementFactory *factory)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), NMB_URI_UNKNOWN);
  return factory->priv->uri_type;
}

// Borrowed from the factory: do not free it, and hold a reference to the factory while reading it.
const gchar *const *nmb_element_factory_get_uri_protocols (NmbElementFactory *factory)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), nullptr);
  return const_cast<const gchar *const *> (factory->priv->uri_protocols);
}

// Ignores ASCII case, so "HTTP" matches a listed "http". A factory without protocols skips the
// loop and gives FALSE.
gboolean nmb_element_factory_supports_uri_protocol (NmbElementFactory *factory, const gchar *protocol)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_FACTORY (factory), FALSE);
  g_return_val_if_fail (protocol != nullptr, FALSE);
  for (gchar **p = factory->priv->uri_protocols; p && *p; ++p)
    if (g_ascii_strcasecmp (*p, protocol) == 0)
      return TRUE;
  return FALSE;
}

NmbElementFactory *nmb_element_get_factory (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  // The slot belongs to the class, not the element. The atomic read matches the
  // compare-and-exchange in nmb_element_factory_create, which may run in another thread.
  return static_cast<NmbElementFactory *> (g_atomic_pointer_get (&NMB_ELEMENT_GET_CLASS (element)->elementfactory));
}
