/*
 * Keeps the reference-counted lists of plug-ins and features behind one mutex per registry, and
 * fills them by scanning folders for modules. Additions take a reference, change the lists under
 * the lock, then emit their signal once it is released; lookups take the lock and hand out new
 * references. Scanning walks folders in sorted order, skips files already known by path and passes
 * the rest to the plug-in loader. A counter moves whenever the feature list changes, so callers
 * can tell when a cached lookup is stale. The default registry sits behind a lock of its own.
 */
#include <nmb/registry.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Holds C++ members, so it needs the explicit construction and destruction done in init and
// finalize.
struct _NmbRegistryPrivate {
  // Guards both lists. It is not recursive, so code that holds it must not call public functions
  // of the same registry that lock it again.
  std::mutex lock;
  // Both lists own one reference per entry and keep registration order.
  std::vector<NmbPlugin *> plugins;
  std::vector<NmbPluginFeature *> features;
  // Raised under the lock but atomic, so that nmb_registry_get_feature_list_cookie can read it
  // without locking.
  std::atomic<guint32> cookie{0};
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbRegistry, nmb_registry, NMB_TYPE_OBJECT)

enum { SIGNAL_PLUGIN_ADDED, SIGNAL_FEATURE_ADDED, LAST_SIGNAL };
static guint registry_signals[LAST_SIGNAL];

// One switch for the whole process, not one per registry. The scanning code below does not consult
// it.
static std::atomic<gboolean> fork_enabled{TRUE};

// Takes no lock, since finalization starts only when the last reference is gone.
static void nmb_registry_finalize (GObject *object)
{
  auto *priv = NMB_REGISTRY (object)->priv;
  for (auto *f : priv->features)
    g_object_unref (f);
  for (auto *p : priv->plugins) {
    // Somebody else may still hold the plug-in, so its link to this registry is cleared before the
    // registry's reference goes.
    _nmb_plugin_set_registry (p, nullptr);
    g_object_unref (p);
  }
  // GObject frees the private memory without running C++ destructors, so the vectors and the mutex
  // are destroyed by hand. This must come after the loops and before the parent finalizer.
  priv->~NmbRegistryPrivate ();
  G_OBJECT_CLASS (nmb_registry_parent_class)->finalize (object);
}

static void nmb_registry_class_init (NmbRegistryClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_registry_finalize;
  registry_signals[SIGNAL_PLUGIN_ADDED] = g_signal_new ("plugin-added", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0,
                                                        nullptr, nullptr, nullptr, G_TYPE_NONE, 1, NMB_TYPE_PLUGIN);
  registry_signals[SIGNAL_FEATURE_ADDED] =
      g_signal_new ("feature-added", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                    G_TYPE_NONE, 1, NMB_TYPE_PLUGIN_FEATURE);
}

static void nmb_registry_init (NmbRegistry *self)
{
  self->priv = static_cast<NmbRegistryPrivate *> (nmb_registry_get_instance_private (self));
  // GObject supplies zeroed memory and runs no constructor, so the members are built in place
  // before anything uses them.
  new (self->priv) NmbRegistryPrivate ();
}

// Guards only the default_registry pointer, not the contents of the registry.
static std::mutex default_lock;
static NmbRegistry *default_registry = nullptr;

NmbRegistry *nmb_registry_get (void)
{
  std::lock_guard guard (default_lock);
  if (!default_registry) {
    default_registry = NMB_REGISTRY (g_object_new (NMB_TYPE_REGISTRY, "name", "registry0", nullptr));
    // Turns the floating reference into one owned by the static pointer. Callers of
    // nmb_registry_get borrow it and must not release it.
    g_object_ref_sink (default_registry);
  }
  return default_registry;
}

void _nmb_registry_cleanup (void)
{
  NmbRegistry *registry;
  {
    std::lock_guard guard (default_lock);
    // The pointer is cleared under the lock but the object is released after it, so a finalizer
    // that reaches nmb_registry_get does not deadlock. Such a call, or any later one, creates a
    // fresh registry.
    registry = std::exchange (default_registry, nullptr);
  }
  if (registry)
    g_object_unref (registry);
}

// An unnamed object matches nothing, not even another unnamed one, unlike g_strcmp0, which treats
// two NULLs as equal.
static bool same_name (NmbObject *object, const gchar *name)
{
  const gchar *own = NMB_OBJECT_NAME (object);
  return own && name && strcmp (own, name) == 0;
}

gboolean nmb_registry_add_plugin (NmbRegistry *registry, NmbPlugin *plugin)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), FALSE);
  g_return_val_if_fail (NMB_IS_PLUGIN (plugin), FALSE);
  // The reference is secured before the lock is taken; each refusal below has to give it back.
  g_object_ref_sink (plugin);
  {
    std::lock_guard guard (registry->priv->lock);
    auto &plugins = registry->priv->plugins;
    // Adding the same plug-in twice is refused as well, just like a different one with a taken
    // name.
    bool taken = std::any_of (plugins.begin (), plugins.end (), [&] (NmbPlugin *p) {
      return p == plugin || same_name (NMB_OBJECT_CAST (p), nmb_plugin_get_name (plugin));
    });
    if (taken) {
      g_object_unref (plugin);
      return FALSE;
    }
    plugins.push_back (plugin);
    _nmb_plugin_set_registry (plugin, registry);
  }
  // Emitted after the lock is released, so a handler can query this registry without deadlocking.
  g_signal_emit (registry, registry_signals[SIGNAL_PLUGIN_ADDED], 0, plugin);
  return TRUE;
}

void nmb_registry_remove_plugin (NmbRegistry *registry, NmbPlugin *plugin)
{
  g_return_if_fail (NMB_IS_REGISTRY (registry));
  g_return_if_fail (NMB_IS_PLUGIN (plugin));
  // Collects what is removed, so that the references outlive the locked block.
  std::vector<GObject *> dropped;
  {
    std::lock_guard guard (registry->priv->lock);
    auto &plugins = registry->priv->plugins;
    auto it = std::find (plugins.begin (), plugins.end (), plugin);
    if (it == plugins.end ())
      return;
    plugins.erase (it);
    dropped.push_back (G_OBJECT (plugin));
    auto &features = registry->priv->features;
    const gchar *name = nmb_plugin_get_name (plugin);
    // Moves the features of other plug-ins to the front without changing their order and leaves
    // this plug-in's at the end. With features A1, B1, A2 and plug-in A removed, B1 is kept and A1
    // and A2 are dropped.
    auto keep = std::stable_partition (features.begin (), features.end (), [&] (NmbPluginFeature *f) {
      return g_strcmp0 (nmb_plugin_feature_get_plugin_name (f), name) != 0;
    });
    for (auto i = keep; i != features.end (); ++i)
      dropped.push_back (G_OBJECT (*i));
    features.erase (keep, features.end ());
    // Raised once per removal however many features went, and even if the plug-in had none.
    registry->priv->cookie++;
    _nmb_plugin_set_registry (plugin, nullptr);
  }
  // References are dropped outside the lock: a finalizer may call back into the registry.
  for (auto *object : dropped)
    g_object_unref (object);
}

gboolean nmb_registry_add_feature (NmbRegistry *registry, NmbPluginFeature *feature)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), FALSE);
  g_return_val_if_fail (NMB_IS_PLUGIN_FEATURE (feature), FALSE);
  g_return_val_if_fail (NMB_OBJECT_NAME (feature) != nullptr, FALSE);
  g_object_ref_sink (feature);
  NmbPluginFeature *replaced = nullptr;
  {
    std::lock_guard guard (registry->priv->lock);
    auto &features = registry->priv->features;
    // Types must be identical here, so a feature of a derived type with the same name gets an
    // entry of its own.
    auto it = std::find_if (features.begin (), features.end (), [&] (NmbPluginFeature *f) {
      return f == feature || (G_OBJECT_TYPE (f) == G_OBJECT_TYPE (feature) &&
                              same_name (NMB_OBJECT_CAST (f), NMB_OBJECT_NAME (feature)));
    });
    if (it != features.end ()) {
      // Adding a feature that is already listed succeeds without effect: the extra reference is
      // returned, the cookie stays and no signal is sent.
      if (*it == feature) {
        g_object_unref (feature);
        return TRUE;
      }
      // The new feature takes over the old one's slot, so its place in the registration order is
      // kept. The old reference is released only after unlocking.
      replaced = std::exchange (*it, feature);
    } else {
      features.push_back (feature);
    }
    registry->priv->cookie++;
  }
  if (replaced)
    g_object_unref (replaced);
  g_signal_emit (registry, registry_signals[SIGNAL_FEATURE_ADDED], 0, feature);
  return TRUE;
}

void nmb_registry_remove_feature (NmbRegistry *registry, NmbPluginFeature *feature)
{
  g_return_if_fail (NMB_IS_REGISTRY (registry));
  g_return_if_fail (NMB_IS_PLUGIN_FEATURE (feature));
  {
    std::lock_guard guard (registry->priv->lock);
    auto &features = registry->priv->features;
    // Compares pointers, so a different feature with the same name is left alone. If nothing is
    // found, neither the cookie nor the reference count changes.
    auto it = std::find (features.begin (), features.end (), feature);
    if (it == features.end ())
      return;
    features.erase (it);
    registry->priv->cookie++;
  }
  g_object_unref (feature);
}

NmbPlugin *nmb_registry_find_plugin (NmbRegistry *registry, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  std::lock_guard guard (registry->priv->lock);
  for (auto *p : registry->priv->plugins)
    if (g_strcmp0 (nmb_plugin_get_name (p), name) == 0)
      return NMB_PLUGIN (g_object_ref (p));
  // A match takes its reference while the lock is held, so another thread cannot remove and free
  // the plug-in before the caller owns it.
  return nullptr;
}

// Compares the file name as an exact string, so two spellings of the same path count as different
// files.
NmbPlugin *nmb_registry_lookup (NmbRegistry *registry, const gchar *filename)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), nullptr);
  g_return_val_if_fail (filename != nullptr, nullptr);
  std::lock_guard guard (registry->priv->lock);
  for (auto *p : registry->priv->plugins)
    if (g_strcmp0 (nmb_plugin_get_filename (p), filename) == 0)
      return NMB_PLUGIN (g_object_ref (p));
  return nullptr;
}

// Accepts derived types too, unlike the identical-type test in nmb_registry_add_feature.
static bool type_matches (NmbPluginFeature *feature, GType type)
{
  return type == G_TYPE_INVALID || type == NMB_TYPE_PLUGIN_FEATURE || G_TYPE_CHECK_INSTANCE_TYPE (feature, type);
}

// The first match in registration order wins, which matters when features of different types share
// a name.
NmbPluginFeature *nmb_registry_find_feature (NmbRegistry *registry, const gchar *name, GType type)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  std::lock_guard guard (registry->priv->lock);
  for (auto *f : registry->priv->features)
    if (type_matches (f, type) && same_name (NMB_OBJECT_CAST (f), name))
      return NMB_PLUGIN_FEATURE (g_object_ref (f));
  return nullptr;
}

NmbPluginFeature *nmb_registry_lookup_feature (NmbRegistry *registry, const gchar *name)
{
  return nmb_registry_find_feature (registry, name, G_TYPE_INVALID);
}

GList *nmb_registry_get_plugin_list (NmbRegistry *registry)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), nullptr);
  std::lock_guard guard (registry->priv->lock);
  GList *list = nullptr;
  for (auto *p : registry->priv->plugins)
    list = g_list_prepend (list, g_object_ref (p));
  // Prepending and reversing once costs linear time, where appending would walk the list for each
  // entry. The caller frees both the list and its references.
  return g_list_reverse (list);
}

GList *nmb_registry_get_feature_list (NmbRegistry *registry, GType type)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), nullptr);
  std::lock_guard guard (registry->priv->lock);
  GList *list = nullptr;
  for (auto *f : registry->priv->features)
    if (type_matches (f, type))
      list = g_list_prepend (list, g_object_ref (f));
  return g_list_reverse (list);
}

GList *nmb_registry_get_feature_list_by_plugin (NmbRegistry *registry, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  std::lock_guard guard (registry->priv->lock);
  GList *list = nullptr;
  for (auto *f : registry->priv->features)
    if (g_strcmp0 (nmb_plugin_feature_get_plugin_name (f), name) == 0)
      list = g_list_prepend (list, g_object_ref (f));
  return g_list_reverse (list);
}

guint32 nmb_registry_get_feature_list_cookie (NmbRegistry *registry)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), 0);
  return registry->priv->cookie.load ();
}

static bool is_plugin_file (const gchar *name)
{
  return g_str_has_suffix (name, "." G_MODULE_SUFFIX);
}

// The starting folder has depth 0 and folders down to depth 10 are read. Returns TRUE if at least
// one plug-in was loaded at this level or below.
static gboolean scan_folder (NmbRegistry *registry, const std::string &folder, int depth)
{
  // Symbolic-link loops and absurd trees end here.
  if (depth > 10)
    return FALSE;
  GDir *dir = g_dir_open (folder.c_str (), 0, nullptr);
  if (!dir)
    return FALSE;
  // Names are copied because g_dir_read_name owns its strings, and the folder is closed before the
  // recursion so that nested scans do not pile up open handles.
  std::vector<std::string> entries;
  while (const gchar *entry = g_dir_read_name (dir))
    entries.emplace_back (entry);
  g_dir_close (dir);
  // Sorted, so that the load order (and with it feature order) is the same on every run.
  std::sort (entries.begin (), entries.end ());

  gboolean changed = FALSE;
  for (const auto &entry : entries) {
    std::string path = folder + G_DIR_SEPARATOR_S + entry;
    if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR)) {
      changed |= scan_folder (registry, path, depth + 1);
    } else if (is_plugin_file (entry.c_str ())) {
      // Skips files already registered under this path, so a second scan does not load them again.
      // The lookup returns a reference, which must be released.
      if (NmbPlugin *known = nmb_registry_lookup (registry, path.c_str ())) {
        g_object_unref (known);
        continue;
      }
      GError *error = nullptr;
      // No registry lock is held here, so the loader is free to add the plug-in and its features.
      // Only success matters, hence the immediate release of the returned reference.
      if (NmbPlugin *plugin = _nmb_plugin_load_file_into (registry, path.c_str (), &error)) {
        g_object_unref (plugin);
        changed = TRUE;
      } else {
        // One file that fails to load is logged and the scan goes on with the next.
        NMB_CAT_WARNING (NMB_CAT_PLUGIN_LOADING, "Failed to load plugin '%s': %s", path.c_str (),
                         error ? error->message : "unknown error");
        g_clear_error (&error);
      }
    }
  }
  return changed;
}

gboolean nmb_registry_scan_path (NmbRegistry *registry, const gchar *path)
{
  g_return_val_if_fail (NMB_IS_REGISTRY (registry), FALSE);
  g_return_val_if_fail (path != nullptr, FALSE);
  return scan_folder (registry, path, 0);
}

gboolean nmb_registry_check_feature_version (NmbRegistry *registry, const gchar *feature_name, guint min_major,
                                             guint min_minor, guint min_micro)
{
  // Looks up by name alone, whatever the type, so the first feature registered under that name
  // decides the answer.
  NmbPluginFeature *feature = nmb_registry_lookup_feature (registry, feature_name);
  if (!feature)
    return FALSE;
  gboolean ok = nmb_plugin_feature_check_version (feature, min_major, min_minor, min_micro);
  g_object_unref (feature);
  return ok;
}

gboolean nmb_registry_fork_is_enabled (void)
{
  return fork_enabled.load ();
}

void nmb_registry_fork_set_enabled (gboolean enabled)
{
  fork_enabled.store (enabled);
}
