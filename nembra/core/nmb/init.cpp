/*
 * Starts and stops the framework and reports its version. Start-up first takes the framework's
 * options out of argv, then, on the first call only, applies the environment and the options,
 * scans the plug-in folders and sets up tracing. One lock covers the whole sequence and the flag
 * that records it, so a second thread waits until start-up is complete. Shutting down clears the
 * flag, after which the next start-up runs in full again.
 */
#include <nmb/init.h>
#include <nmb/debug.h>
#include <nmb/ghostpad.h>
#include <nmb/plugin.h>
#include <nmb/registry.h>
#include <nmb/tracer.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

G_DEFINE_QUARK (nmb - init - error - quark, nmb_init_error)

namespace {

// Recursive, so code that start-up runs in the same thread can call functions here that take the
// lock again. It guards `initialized`.
std::recursive_mutex init_lock;
bool initialized = false;

// Options of the framework itself, read from argv before the environment is applied.
struct Options {
  std::optional<std::string> debug;
  std::optional<std::string> debug_level;
  std::optional<std::string> plugin_path;
  bool no_color = false;
  bool disable_fork = false;
};

enum class Arg { None, Required };

// One row of the option table. Exactly one member pointer is set: `text` for Arg::Required, `flag`
// for Arg::None. strip_options picks the one to write through by `arg` alone, without a null
// check.
struct OptionSpec {
  std::string_view name;
  Arg arg;
  std::optional<std::string> Options::*text;
  bool Options::*flag;
};

const OptionSpec option_specs[] = {
    {"--nmb-debug", Arg::Required, &Options::debug, nullptr},
    {"--nmb-debug-level", Arg::Required, &Options::debug_level, nullptr},
    {"--nmb-plugin-path", Arg::Required, &Options::plugin_path, nullptr},
    {"--nmb-debug-no-color", Arg::None, nullptr, &Options::no_color},
    {"--nmb-disable-registry-fork", Arg::None, nullptr, &Options::disable_fork},
};

// Removes the framework's options from argv (keeping argv[0] and everything else in order).
bool strip_options (int *argc, char ***argv, Options &options, GError **error)
{
  if (!argc || !argv || !*argv)
    return true;
  // Arguments are collected here and written back only after the whole loop succeeds, so an error
  // leaves argc and argv as they were.
  std::vector<char *> kept;
  int n = *argc;
  char **args = *argv;
  for (int i = 0; i < n; ++i) {
    std::string_view arg = args[i] ? args[i] : "";
    if (i == 0 || arg == "--" || !arg.starts_with ("--nmb-")) {
      if (arg == "--" && i > 0) {
        // Everything after "--" belongs to the program.
        for (; i < n; ++i)
          kept.push_back (args[i]);
        break;
      }
      kept.push_back (args[i]);
      continue;
    }
    // Without a '=' find gives npos and the name is the whole argument, so comparing the two sizes
    // tells whether a value is attached. For "--nmb-debug=5" the name has 11 characters and the
    // value starts at 12.
    std::string_view name = arg.substr (0, arg.find ('='));
    const OptionSpec *spec = nullptr;
    for (const auto &s : option_specs)
      if (s.name == name)
        spec = &s;
    if (!spec) {
      kept.push_back (args[i]); // not ours: the program may know it
      continue;
    }
    if (spec->arg == Arg::None) {
      if (name.size () != arg.size ()) {
        g_set_error (error, NMB_INIT_ERROR, NMB_INIT_ERROR_BAD_OPTION, "Option %.*s takes no value", (int)name.size (),
                     name.data ());
        return false;
      }
      options.*(spec->flag) = true;
      continue;
    }
    if (name.size () != arg.size ()) {
      options.*(spec->text) = std::string (arg.substr (name.size () + 1));
    } else if (i + 1 < n) {
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // "--". A repeated option overwrites the earlier value.
      options.*(spec->text) = std::string (args[++i]);
    } else {
      g_set_error (error, NMB_INIT_ERROR, NMB_INIT_ERROR_BAD_OPTION, "Missing value for %.*s", (int)name.size (),
                   name.data ());
      return false;
    }
  }
  // Writes back in place, which fits because no more than n entries were kept. With n = 4 and two
  // entries removed, slots 0 and 1 are filled and 2 and 3 become null.
  for (size_t j = 0; j < kept.size (); ++j)
    args[j] = kept[j];
  for (int j = (int)kept.size (); j < n; ++j)
    args[j] = nullptr;
  *argc = (int)kept.size ();
  return true;
}

void scan_path_list (const char *list)
{
  if (!list || !*list)
    return;
  gchar **folders = g_strsplit (list, G_SEARCHPATH_SEPARATOR_S, -1);
  // Empty entries are skipped, so a doubled or trailing separator does not scan a folder with an
  // empty name.
  for (gchar **f = folders; *f; ++f)
    if (**f)
      nmb_registry_scan_path (nmb_registry_get (), *f);
  g_strfreev (folders);
}

} // namespace

gint64 _nmb_init_get_start_time (void)
{
  // Fixed by the first call: nmb_init makes that call, so time stamps count from there.
  static const gint64 start = g_get_monotonic_time ();
  return start;
}

gchar *_nmb_init_get_default_plugin_dir (void)
{
  Dl_info info{};
  // Looks up the library that contains one of its own functions. If that is /usr/lib/libx.so, the
  // result is /usr/lib/nembra-1.0; nothing checks that the folder exists.
  if (!dladdr (reinterpret_cast<void *> (&nmb_init_check), &info) || !info.dli_fname)
    return nullptr;
  gchar *libdir = g_path_get_dirname (info.dli_fname);
  gchar *dir = g_build_filename (libdir, "nembra-1.0", nullptr);
  g_free (libdir);
  return dir;
}

gboolean nmb_init_check (int *argc, char ***argv, GError **error)
{
  std::lock_guard guard (init_lock);
  Options options;
  // Runs before the `initialized` test so that later calls still clean argv; their option values
  // are then discarded.
  if (!strip_options (argc, argv, options, error))
    return FALSE;
  if (initialized)
    return TRUE;
  _nmb_init_get_start_time ();
  // The pad classes that streaming threads make while pipelines grow are made here, in one
  // thread, before any pipeline runs: GLib publishes a new class to other threads behind its
  // own locks, which the thread checker cannot follow.
  for (GType type : {NMB_TYPE_PAD, NMB_TYPE_PROXY_PAD, NMB_TYPE_GHOST_PAD})
    g_type_class_unref (g_type_class_ref (type));

  if (const char *env = g_getenv ("NMB_DEBUG"))
    nmb_debug_set_threshold_from_string (env, FALSE);
  if (g_getenv ("NMB_DEBUG_NO_COLOR"))
    nmb_debug_set_colored (FALSE);
  // The command line is applied after the environment, and the debug list after the debug level.
  // Changing the order changes which setting is applied last.
  if (options.debug_level)
    nmb_debug_set_threshold_from_string (options.debug_level->c_str (), FALSE);
  if (options.debug)
    nmb_debug_set_threshold_from_string (options.debug->c_str (), FALSE);
  if (options.no_color)
    nmb_debug_set_colored (FALSE);
  if (options.disable_fork)
    nmb_registry_fork_set_enabled (FALSE);

  // Search order: the command line's folders, NMB_PLUGIN_PATH, then the system folders
  // (NMB_PLUGIN_SYSTEM_PATH, or the stand-in's own plug-in folder beside the library).
  if (options.plugin_path)
    scan_path_list (options.plugin_path->c_str ());
  scan_path_list (g_getenv ("NMB_PLUGIN_PATH"));
  // Being set is enough, even to an empty string: then no system folder is scanned, the default
  // one included.
  if (const char *system = g_getenv ("NMB_PLUGIN_SYSTEM_PATH")) {
    scan_path_list (system);
  } else if (gchar *dir = _nmb_init_get_default_plugin_dir ()) {
    nmb_registry_scan_path (nmb_registry_get (), dir);
    g_free (dir);
  }

  _nmb_tracing_init ();
  // Set last, so nmb_is_initialized called in this thread during plug-in scanning still answers
  // FALSE.
  initialized = true;
  return TRUE;
}

void nmb_init (int *argc, char ***argv)
{
  GError *error = nullptr;
  if (!nmb_init_check (argc, argv, &error)) {
    fprintf (stderr, "Could not initialize Nembra: %s\n", error ? error->message : "unknown error");
    g_clear_error (&error);
    exit (1);
  }
}

gboolean nmb_is_initialized (void)
{
  std::lock_guard guard (init_lock);
  return initialized;
}

void nmb_deinit (void)
{
  std::lock_guard guard (init_lock);
  if (!initialized)
    return;
  // The start time is a function static and survives this, so time stamps after a new start-up
  // still count from the first one.
  _nmb_tracing_deinit ();
  _nmb_registry_cleanup ();
  initialized = false;
}

void nmb_version (guint *major, guint *minor, guint *micro, guint *nano)
{
  if (major)
    *major = NMB_VERSION_MAJOR;
  if (minor)
    *minor = NMB_VERSION_MINOR;
  if (micro)
    *micro = NMB_VERSION_MICRO;
  if (nano)
    *nano = 0;
}

gchar *nmb_version_string (void)
{
  return g_strdup_printf ("Nembra %d.%d.%d", NMB_VERSION_MAJOR, NMB_VERSION_MINOR, NMB_VERSION_MICRO);
}
