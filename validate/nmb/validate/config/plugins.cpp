/*
 * Finds validation plug-ins by scanning folders into a private registry. Initialization creates
 * the registry on first use, then scans either the folders listed in an environment variable or,
 * without it, the user's folder and one under the library's install prefix. Teardown drops the
 * registry, and one mutex guards both paths.
 */
#include "nmb/validate/plugins.h"

#include <dlfcn.h>
#include <nmb/registry.h>

#include <mutex>
#include <string>

#include "nmb/validate/base/private.h"

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::StrvPtr;

std::mutex plugin_lock;
NmbRegistry *private_registry = nullptr;

// The folder that holds this library's "lib" (or "bin") folder.
std::string install_prefix ()
{
  // dladdr names the file that holds the given function; stripping two levels turns
  // /usr/lib/libx.so into /usr.
  Dl_info info{};
  if (!dladdr (reinterpret_cast<void *> (&nmb_validate_init_plugins), &info) || !info.dli_fname)
    return {};
  GCharPtr module_dir (g_path_get_dirname (info.dli_fname));
  GCharPtr prefix (g_path_get_dirname (module_dir.get ()));
  return prefix.get ();
}

void scan (const char *folder)
{
  // A folder that does not exist simply holds no plug-ins.
  nmb_registry_scan_path (private_registry, folder);
}

} // namespace

extern "C" {

void nmb_validate_init_plugins (void)
{
  nmb_registry_fork_set_enabled (FALSE);
  {
    std::lock_guard<std::mutex> lock (plugin_lock);
    if (!private_registry)
      private_registry = static_cast<NmbRegistry *> (g_object_ref_sink (g_object_new (NMB_TYPE_REGISTRY, nullptr)));

    // A set variable replaces the default folders instead of adding to them; an empty one splits
    // into no entries, so nothing is scanned.
    if (const char *path = g_getenv ("NMB_VALIDATE_PLUGIN_PATH")) {
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "NMB_VALIDATE_PLUGIN_PATH set to %s", path);
      StrvPtr folders (g_strsplit (path, ";", -1));
      for (gchar **f = folders.get (); *f; ++f)
        scan (*f);
    } else {
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "NMB_VALIDATE_PLUGIN_PATH not set");
      GCharPtr home (g_build_filename (g_get_user_data_dir (), "nembra-1.0", "plugins", nullptr));
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "scanning home plugins %s", home.get ());
      scan (home.get ());
      std::string prefix = install_prefix ();
      if (!prefix.empty ()) {
        GCharPtr lib_dir (g_build_filename (prefix.c_str (), "lib", "nembra-1.0", "validate", nullptr));
        NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "scanning DLL dir %s", lib_dir.get ());
        scan (lib_dir.get ());
      }
    }
  }
  nmb_registry_fork_set_enabled (TRUE);
}

} // extern "C"

void nmb::validate::plugins_deinit (void)
{
  std::lock_guard<std::mutex> lock (plugin_lock);
  if (private_registry)
    g_object_unref (private_registry);
  // Cleared so that a later initialization creates a new registry.
  private_registry = nullptr;
}
