/*
 * Turns plug-in descriptors into registered NmbPlugin objects. A descriptor comes either from the
 * arguments of a static registration or from the exported function of a shared object, and both
 * routes meet in the same three steps: copy the descriptor into a new object, add it to a
 * registry, then run its init function. An init failure takes the plug-in out of the registry
 * again. The file route checks entry point, name, version and duplicates before it pins the module
 * in memory, so a refused file can still be closed.
 */
#include <nmb/plugin.h>
#include <nmb/registry.h>

#include <string>
#include <string_view>

// Holds C++ members inside memory that GLib allocates, so the constructor and destructor are
// called by hand in nmb_plugin_init and nmb_plugin_finalize.
struct _NmbPluginPrivate {
  // The strings are private copies owned by this object, although the descriptor type declares
  // them const.
  NmbPluginDesc desc{};
  // NULL for a plug-in registered statically; the duplicate-name error in
  // _nmb_plugin_load_file_into relies on that to say "the program".
  gchar *filename = nullptr;
  GModule *module = nullptr;
  // The registry the plug-in was added to; not referenced: the registry owns the plug-in.
  gpointer registry = nullptr;
  // Set only after init succeeded, so a plug-in that is in the registry but still inside its init
  // function reads FALSE.
  gboolean loaded = FALSE;
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbPlugin, nmb_plugin, NMB_TYPE_OBJECT)

G_DEFINE_QUARK (nmb - plugin - error - quark, nmb_plugin_error)

NmbDebugCategory *_nmb_plugin_loading_category (void)
{
  // A function-local static is initialised once even when several threads arrive together, and the
  // category exists from the first log call on, whatever the order of static constructors.
  static NmbDebugCategory *const category =
      _nmb_debug_category_new ("NMB_PLUGIN_LOADING", NMB_DEBUG_BOLD | NMB_DEBUG_FG_BLUE, "plugin loading");
  return category;
}

// Must list each string that _nmb_plugin_new_from_desc duplicates: a string field added there and
// not here would leak. NULL entries are fine, since g_free ignores them.
static void free_desc_strings (NmbPluginDesc &d)
{
  for (const gchar **field :
       {&d.name, &d.description, &d.version, &d.license, &d.source, &d.package, &d.origin, &d.release_datetime})
    g_free (const_cast<gchar *> (*field));
}

static void nmb_plugin_finalize (GObject *object)
{
  auto *priv = NMB_PLUGIN (object)->priv;
  free_desc_strings (priv->desc);
  g_free (priv->filename);
  // Modules stay resident: their types are registered with GLib for the life of the process.
  priv->~NmbPluginPrivate ();
  G_OBJECT_CLASS (nmb_plugin_parent_class)->finalize (object);
}

static void nmb_plugin_class_init (NmbPluginClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_plugin_finalize;
}

static void nmb_plugin_init (NmbPlugin *self)
{
  // The private block is raw memory to C++, so placement new is what gives the members their
  // default values. It must run before anything touches priv.
  self->priv = static_cast<NmbPluginPrivate *> (nmb_plugin_get_instance_private (self));
  new (self->priv) NmbPluginPrivate ();
}

// Duplicates the strings, so the caller's descriptor may live on the stack, as in
// nmb_plugin_register_static. The init function is copied as a bare pointer, so its code must stay
// loaded. NULL strings stay NULL, because g_strdup passes NULL through. Nothing is registered or
// run here.
NmbPlugin *_nmb_plugin_new_from_desc (const NmbPluginDesc *desc, const gchar *filename, GModule *module)
{
  auto *plugin = NMB_PLUGIN (g_object_new (NMB_TYPE_PLUGIN, "name", desc->name, nullptr));
  NmbPluginDesc &d = plugin->priv->desc;
  d.major_version = desc->major_version;
  d.minor_version = desc->minor_version;
  d.name = g_strdup (desc->name);
  d.description = g_strdup (desc->description);
  d.plugin_init = desc->plugin_init;
  d.version = g_strdup (desc->version);
  d.license = g_strdup (desc->license);
  d.source = g_strdup (desc->source);
  d.package = g_strdup (desc->package);
  d.origin = g_strdup (desc->origin);
  d.release_datetime = g_strdup (desc->release_datetime);
  plugin->priv->filename = g_strdup (filename);
  plugin->priv->module = module;
  return plugin;
}

// With the framework at 1.27, a plug-in built for 1.20 or 1.27 passes, while 1.28 and 2.0 are
// refused: a newer minor version may need things this one lacks.
static gboolean version_is_compatible (gint major, gint minor)
{
  return major == NMB_VERSION_MAJOR && minor <= NMB_VERSION_MINOR;
}

// A descriptor without an init function counts as success. The error argument may be NULL, which
// g_set_error accepts.
gboolean _nmb_plugin_run_init (NmbPlugin *plugin, GError **error)
{
  const NmbPluginDesc &d = plugin->priv->desc;
  if (d.plugin_init && !d.plugin_init (plugin)) {
    g_set_error (error, NMB_PLUGIN_ERROR, NMB_PLUGIN_ERROR_INIT, "Initialisation of plug-in \"%s\" failed", d.name);
    return FALSE;
  }
  plugin->priv->loaded = TRUE;
  return TRUE;
}

gpointer _nmb_plugin_get_registry (NmbPlugin *plugin)
{
  g_return_val_if_fail (NMB_IS_PLUGIN (plugin), nullptr);
  return plugin->priv->registry;
}

void _nmb_plugin_set_registry (NmbPlugin *plugin, gpointer registry)
{
  g_return_if_fail (NMB_IS_PLUGIN (plugin));
  // A plain pointer: as the registry owns its plug-ins, a reference back would form a cycle that
  // keeps both alive.
  plugin->priv->registry = registry;
}

gboolean nmb_plugin_register_static (gint major_version, gint minor_version, const gchar *name,
                                     const gchar *description, NmbPluginInitFunc init_func, const gchar *version,
                                     const gchar *license, const gchar *source, const gchar *package,
                                     const gchar *origin)
{
  g_return_val_if_fail (name != nullptr, FALSE);
  g_return_val_if_fail (init_func != nullptr, FALSE);
  if (!version_is_compatible (major_version, minor_version))
    return FALSE;

  NmbRegistry *registry = nmb_registry_get ();
  // The lookup is made only to test for presence, so the reference it returns is dropped at once.
  if (NmbPlugin *existing = nmb_registry_find_plugin (registry, name)) {
    g_object_unref (existing);
    return TRUE;
  }

  // Value-initialised, so release_datetime, which has no argument here, stays NULL and reads back
  // as NULL.
  NmbPluginDesc desc{};
  desc.major_version = major_version;
  desc.minor_version = minor_version;
  desc.name = name;
  desc.description = description;
  desc.plugin_init = init_func;
  desc.version = version;
  desc.license = license;
  desc.source = source;
  desc.package = package;
  desc.origin = origin;
  NmbPlugin *plugin = _nmb_plugin_new_from_desc (&desc, nullptr, nullptr);
  // The registry takes the plug-in before init runs, so that the features it registers land
  // in that registry.
  if (!nmb_registry_add_plugin (registry, plugin))
    return FALSE;
  if (!_nmb_plugin_run_init (plugin, nullptr)) {
    nmb_registry_remove_plugin (registry, plugin);
    return FALSE;
  }
  return TRUE;
}

// "libnmbcurl.so" promises the plug-in "curl": the entry point is nmb_plugin_curl_get_desc.
static std::string plugin_name_from_filename (std::string_view path)
{
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // string.
  std::string_view base = path.substr (path.find_last_of ('/') + 1);
  if (base.starts_with ("lib"))
    base.remove_prefix (3);
  // Cuts at the first dot, so "libnmbmy-filter.so.0" becomes "nmbmy-filter" here and "my_filter"
  // at the end.
  base = base.substr (0, base.find ('.'));
  // The size test keeps a bare "nmb" from turning into an empty name. Dashes are replaced below
  // because the name becomes part of a C symbol.
  if (base.starts_with ("nmb") && base.size () > 3)
    base.remove_prefix (3);
  std::string name (base);
  for (char &c : name)
    if (c == '-')
      c = '_';
  return name;
}

NmbPlugin *_nmb_plugin_load_file_into (gpointer registry_ptr, const gchar *filename, GError **error)
{
  auto *registry = NMB_REGISTRY (registry_ptr);
  // Asked before the module is opened, so a file that is already registered is neither opened nor
  // initialised a second time.
  if (NmbPlugin *known = nmb_registry_lookup (registry, filename))
    return known;

  if (!g_module_supported ()) {
    g_set_error (error, NMB_PLUGIN_ERROR, NMB_PLUGIN_ERROR_MODULE, "Dynamic loading not supported");
    return nullptr;
  }
  // Local binding keeps the plug-in's symbols from resolving those of modules opened later; they
  // are reached through g_module_symbol instead.
  GModule *module = g_module_open (filename, static_cast<GModuleFlags> (G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (!module) {
    g_set_error (error, NMB_PLUGIN_ERROR, NMB_PLUGIN_ERROR_MODULE, "Opening module failed: %s", g_module_error ());
    return nullptr;
  }
  std::string name = plugin_name_from_filename (filename);
  std::string symbol = "nmb_plugin_" + name + "_get_desc";
  gpointer get_desc = nullptr;
  // A symbol may exist and still have the address NULL, so both the result and the pointer are
  // tested before the call.
  if (!g_module_symbol (module, symbol.c_str (), &get_desc) || !get_desc) {
    g_set_error (error, NMB_PLUGIN_ERROR, NMB_PLUGIN_ERROR_MODULE, "File \"%s\" is not a plug-in: it has no %s",
                 filename, symbol.c_str ());
    g_module_close (module);
    return nullptr;
  }
  auto *desc = reinterpret_cast<const NmbPluginDesc *(*)(void)> (get_desc) ();
  // The name must equal the one derived from the file: "libnmbcurl.so" describing itself as
  // "curl2" is refused. A missing descriptor or name ends here too and prints as "(NULL)".
  if (!desc || !desc->name || name != desc->name) {
    g_set_error (error, NMB_PLUGIN_ERROR, NMB_PLUGIN_ERROR_NAME_MISMATCH,
                 "Plug-in file \"%s\" describes a plug-in named \"%s\" instead of \"%s\"", filename,
                 desc && desc->name ? desc->name : "(NULL)", name.c_str ());
    // Closing may unmap the descriptor, so the error text, which reads desc->name, has to be
    // formatted first. The same order holds in the checks below.
    g_module_close (module);
    return nullptr;
  }
  if (!version_is_compatible (desc->major_version, desc->minor_version)) {
    g_set_error (error, NMB_PLUGIN_ERROR, NMB_PLUGIN_ERROR_DEPENDENCIES,
                 "Plug-in \"%s\" was built for version %d.%d, this framework is %d.%d", desc->name, desc->major_version,
                 desc->minor_version, NMB_VERSION_MAJOR, NMB_VERSION_MINOR);
    g_module_close (module);
    return nullptr;
  }
  // Catches the same plug-in name arriving from a second file, or from a static registration.
  if (NmbPlugin *same = nmb_registry_find_plugin (registry, desc->name)) {
    g_set_error (error, NMB_PLUGIN_ERROR, NMB_PLUGIN_ERROR_NAME_MISMATCH,
                 "A plug-in named \"%s\" is already registered (from %s)", desc->name,
                 nmb_plugin_get_filename (same) ? nmb_plugin_get_filename (same) : "the program");
    g_object_unref (same);
    g_module_close (module);
    return nullptr;
  }
  // Once a plug-in's code ran, its types exist in GLib: the module must never go away.
  g_module_make_resident (module);

  NmbPlugin *plugin = _nmb_plugin_new_from_desc (desc, filename, module);
  if (!nmb_registry_add_plugin (registry, plugin)) {
    g_set_error (error, NMB_PLUGIN_ERROR, NMB_PLUGIN_ERROR_MODULE, "Registry refused \"%s\"", filename);
    return nullptr;
  }
  if (!_nmb_plugin_run_init (plugin, error)) {
    nmb_registry_remove_plugin (registry, plugin);
    return nullptr;
  }
  NMB_CAT_INFO (NMB_CAT_PLUGIN_LOADING, "plugin \"%s\" loaded from %s", desc->name, filename);
  // The extra reference is the caller's own, separate from the registry's hold on the plug-in.
  return NMB_PLUGIN (g_object_ref (plugin));
}

NmbPlugin *nmb_plugin_load_file (const gchar *filename, GError **error)
{
  g_return_val_if_fail (filename != nullptr, nullptr);
  return _nmb_plugin_load_file_into (nmb_registry_get (), filename, error);
}

NmbPlugin *nmb_plugin_load_by_name (const gchar *name)
{
  g_return_val_if_fail (name != nullptr, nullptr);
  return nmb_registry_find_plugin (nmb_registry_get (), name);
}

// The returned strings belong to the plug-in and stay valid only as long as it does; callers must
// not free them.
#define PLUGIN_FIELD_GETTER(field, member)                                                                             \
  const gchar *nmb_plugin_get_##field (NmbPlugin *plugin)                                                              \
  {                                                                                                                    \
    g_return_val_if_fail (NMB_IS_PLUGIN (plugin), nullptr);                                                            \
    return plugin->priv->member;                                                                                       \
  }

PLUGIN_FIELD_GETTER (name, desc.name)
PLUGIN_FIELD_GETTER (description, desc.description)
PLUGIN_FIELD_GETTER (filename, filename)
PLUGIN_FIELD_GETTER (version, desc.version)
PLUGIN_FIELD_GETTER (license, desc.license)
PLUGIN_FIELD_GETTER (source, desc.source)
PLUGIN_FIELD_GETTER (package, desc.package)
PLUGIN_FIELD_GETTER (origin, desc.origin)
PLUGIN_FIELD_GETTER (release_date_string, desc.release_datetime)

gboolean nmb_plugin_is_loaded (NmbPlugin *plugin)
{
  g_return_val_if_fail (NMB_IS_PLUGIN (plugin), FALSE);
  return plugin->priv->loaded;
}

void nmb_plugin_list_free (GList *list)
{
  // Drops one reference per element as well as the list nodes, so the list must own its
  // references. NULL is the empty list.
  g_list_free_full (list, g_object_unref);
}
