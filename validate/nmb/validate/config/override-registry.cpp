/*
 * Stores overrides under an object name, a type or an element class, and hands back those that fit
 * a given reporter. Preloading fills the registry from configuration entries, then from the
 * modules or structure files named in NMB_VALIDATE_OVERRIDE; the register functions add further
 * ones. One registry is created on first use and lives until deinit. Its own mutex guards the
 * entries, while a separate one guards the pointer to it. Lists returned to callers carry a new
 * reference for each override.
 */
#include "nmb/validate/override-registry.h"

#include <gmodule.h>
#include <nmb/element.h>
#include <nmb/elementfactory.h>
#include <nmb/init.h>

#include <mutex>
#include <string>
#include <vector>

#include "nmb/validate/config.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/structure-file.h"
#include "nmb/validate/utils.h"

namespace {

using nmb::validate::StrvPtr;

template <typename Key>
struct Entry {
  // A string key is a copy, so the structure or argument it came from may be freed after
  // registering.
  Key key;
  NmbValidateOverride *override; // one reference, held while the registry lives
};

} // namespace

struct _NmbValidateOverrideRegistry {
  std::mutex mutex; // guards the three queues
  std::vector<Entry<std::string>> name_overrides;
  std::vector<Entry<GType>> gtype_overrides;
  std::vector<Entry<std::string>> klass_overrides;

  // An override registered under several keys has one reference per entry, so each entry releases
  // its own.
  ~_NmbValidateOverrideRegistry ()
  {
    for (auto &e : name_overrides)
      g_object_unref (e.override);
    for (auto &e : gtype_overrides)
      g_object_unref (e.override);
    for (auto &e : klass_overrides)
      g_object_unref (e.override);
  }
};

namespace {

// Creates and tears down the registry pointer; never held together with the registry's mutex.
std::mutex registry_slot_mutex;
NmbValidateOverrideRegistry *registry_slot = nullptr;

// Entries read from a file carry their location: a bad one then points at its line.
[[noreturn]] void override_fail (NmbStructure *entry, const std::string &message)
{
  if (nmb_structure_has_field (entry, "__filename__"))
    nmb_validate_error_structure (nmb_structure_copy (entry), "%s", message.c_str ());
  // Passed as an argument, not as the format, because the message may contain text from the entry
  // with '%' in it.
  nmb_validate_abort ("%s", message.c_str ());
}

// The entry as shown in messages: without the reader's annotations.
std::string shown (const NmbStructure *entry)
{
  // Stripping a copy leaves the location fields on the entry itself, where override_fail still
  // looks for them.
  NmbStructure *copy = nmb_structure_copy (entry);
  nmb_structure_remove_fields (copy, "__filename__", "__lineno__", "__debug__", NULL);
  std::string text = nmb::validate::format ("%p\aA", copy);
  nmb_structure_free (copy);
  return text;
}

#define OVERRIDE_FAIL(entry, ...) override_fail (entry, nmb::validate::format (__VA_ARGS__))

// Applies one severity change. Every target field present gets the same override; with no target
// at all, the issue's default level changes instead. A malformed entry ends the run through
// OVERRIDE_FAIL. False is returned only when an unknown factory is the entry's sole target.
bool add_override_from_struct (NmbStructure *soverride)
{
  if (!nmb_structure_has_name (soverride, "change-severity") &&
      !nmb_structure_has_name (soverride, "change-issue-severity"))
    OVERRIDE_FAIL (soverride, "Currently only 'change-severity' overrides are supported");

  const char *str_issue_id = nmb_structure_get_string (soverride, "issue-id");
  if (!str_issue_id)
    OVERRIDE_FAIL (soverride, "No issue id provided in override: %s", shown (soverride).c_str ());
  // The issue has to be registered by the time this runs; an entry naming an id that is not known
  // yet ends the run.
  NmbValidateIssueId issue_id = g_quark_from_string (str_issue_id);
  NmbValidateIssue *issue = nmb_validate_issue_from_id (issue_id);
  if (!issue)
    OVERRIDE_FAIL (soverride, "No NmbValidateIssue registered for %s", str_issue_id);

  const char *str_new_severity = nmb_structure_get_string (soverride, "new-severity");
  if (!str_new_severity)
    OVERRIDE_FAIL (soverride, "No 'new-severity' field found in %s", shown (soverride).c_str ());
  NmbValidateReportLevel level = nmb_validate_report_level_from_name (str_new_severity);
  if (level == NMB_VALIDATE_REPORT_LEVEL_UNKNOWN)
    OVERRIDE_FAIL (soverride, "Unknown level name %s", str_new_severity);

  nmb_validate_printf (nullptr, "**-> Changing issue '%s' severity to: '%s'\n", str_issue_id, str_new_severity);

  NmbValidateOverride *override = nmb_validate_override_new ();
  nmb_validate_override_change_severity (override, issue_id, level);

  const char *factory_name = nmb_structure_get_string (soverride, "element-factory-name");
  const char *name = nmb_structure_get_string (soverride, "element-name");
  const char *klass = nmb_structure_get_string (soverride, "element-classification");
  bool registered = false;
  if (factory_name) {
    // The element is made only to learn its type, which the registry matches against, and is
    // dropped again below.
    NmbElement *element = nmb_element_factory_make (factory_name, nullptr);
    if (!element) {
      NMB_CAT_ERROR (nmb_validate_debug, "Unknown element factory name: %s (nmb is %sinitialized)", factory_name,
                     nmb_is_initialized () ? "" : "NOT ");
      // With a name or class also given, the entry still has something to apply to, so only the
      // factory part is skipped.
      if (!name && !klass) {
        g_object_unref (override);
        return false;
      }
    } else {
      nmb_validate_override_register_by_type (G_OBJECT_TYPE (element), override);
      registered = true;
      // A new element carries a floating reference; sinking makes it an owned one, which the unref
      // then releases.
      g_object_unref (g_object_ref_sink (element));
    }
  }
  if (name) {
    nmb_validate_override_register_by_name (name, override);
    registered = true;
  }
  if (klass) {
    nmb_validate_override_register_by_klass (klass, override);
    registered = true;
  }
  // Without a target the override object is not registered anywhere, and the new level holds for
  // the issue as a whole.
  if (!registered && !factory_name)
    nmb_validate_issue_set_default_level (issue, level);
  // Each registration took its own reference, so this gives up only the one from creation.
  g_object_unref (override);
  return true;
}

bool load_override_file (const char *path)
{
  GList *structures = nmb_validate_utils_structs_parse_from_filename (path, nullptr, nullptr);
  // An empty result makes the caller log the whole item as failed. Once there are structures the
  // result is true, even if single entries are skipped below.
  if (!structures)
    return false;
  for (GList *l = structures; l; l = l->next) {
    auto *s = static_cast<NmbStructure *> (l->data);
    if (!add_override_from_struct (s))
      NMB_CAT_ERROR (nmb_validate_debug, "Wrong overrides %p\aA", s);
  }
  g_list_free_full (structures, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
  return true;
}

using CreateOverridesFunc = int (*) ();

// Returns how many overrides the module reports. @loaded tells only whether the module could be
// opened: one without the expected function still counts as loaded, so the caller does not go on
// to read it as a structure file.
int load_override_module (const char *part, bool *loaded)
{
  NMB_CAT_INFO (nmb_validate_debug, "Loading overrides from %s", part);
  GModule *module = g_module_open (part, G_MODULE_BIND_LAZY);
  *loaded = module != nullptr;
  if (!module)
    return 0;
  int count = 0;
  gpointer symbol = nullptr;
  if (g_module_symbol (module, "nmb_validate_create_overrides", &symbol) && symbol) {
    int n = reinterpret_cast<CreateOverridesFunc> (symbol) ();
    if (n > 0) {
      NMB_CAT_INFO (nmb_validate_debug, "Loaded %d overrides from %s", n, part);
      count = n;
    } else if (n < 0) {
      // A negative result is logged and adds nothing to the count.
      NMB_CAT_WARNING (nmb_validate_debug, "Error loading overrides from %s", part);
    } else {
      NMB_CAT_INFO (nmb_validate_debug, "Loaded no overrides from %s", part);
    }
  } else {
    NMB_CAT_WARNING (nmb_validate_debug, "nmb_validate_create_overrides not found in %s", part);
  }
  // A module whose handlers must stay callable makes itself resident.
  g_module_close (module);
  return count;
}

} // namespace

extern "C" {

// The pointer is used after the slot lock is released, so it stays valid only until
// override_registry_deinit. A call after that creates a new, empty registry.
NmbValidateOverrideRegistry *nmb_validate_override_registry_get (void)
{
  std::lock_guard<std::mutex> lock (registry_slot_mutex);
  if (!registry_slot)
    registry_slot = new NmbValidateOverrideRegistry ();
  return registry_slot;
}

// The name is taken literally by the lookup for names, but as a regular expression by
// override_registry_get_matching.
void nmb_validate_override_register_by_name (const gchar *name, NmbValidateOverride *override)
{
  NmbValidateOverrideRegistry *registry = nmb_validate_override_registry_get ();
  std::lock_guard<std::mutex> lock (registry->mutex);
  registry->name_overrides.push_back ({name, NMB_VALIDATE_OVERRIDE (g_object_ref (override))});
}

void nmb_validate_override_register_by_klass (const gchar *klass, NmbValidateOverride *override)
{
  NmbValidateOverrideRegistry *registry = nmb_validate_override_registry_get ();
  std::lock_guard<std::mutex> lock (registry->mutex);
  registry->klass_overrides.push_back ({klass, NMB_VALIDATE_OVERRIDE (g_object_ref (override))});
}

// The type also covers its subtypes, since matching asks whether the element is an instance of it.
void nmb_validate_override_register_by_type (GType gtype, NmbValidateOverride *override)
{
  NmbValidateOverrideRegistry *registry = nmb_validate_override_registry_get ();
  std::lock_guard<std::mutex> lock (registry->mutex);
  registry->gtype_overrides.push_back ({gtype, NMB_VALIDATE_OVERRIDE (g_object_ref (override))});
}

// Finds overrides whose key equals one of the names exactly. The arguments must end with NULL; a
// NULL first name gives an empty list.
GList *nmb_validate_override_registry_get_override_for_names (NmbValidateOverrideRegistry *registry, const gchar *name,
                                                              ...)
{
  std::vector<std::string> names;
  va_list args;
  va_start (args, name);
  // The arguments are copied first because every registry entry has to be compared with all of
  // them.
  for (const char *n = name; n; n = va_arg (args, const char *))
    names.emplace_back (n);
  va_end (args);

  GList *result = nullptr;
  std::lock_guard<std::mutex> lock (registry->mutex);
  for (const auto &e : registry->name_overrides)
    for (const auto &n : names)
      if (e.key == n)
        result = g_list_prepend (result, g_object_ref (e.override));
  return result;
}

GList *nmb_validate_override_registry_get_override_list (NmbValidateOverrideRegistry *registry)
{
  GList *result = nullptr;
  std::lock_guard<std::mutex> lock (registry->mutex);
  auto add = [&] (NmbValidateOverride *o) {
    // An override registered under several keys is listed once, at its first place in the order
    // name, class, type.
    if (!g_list_find (result, o))
      result = g_list_append (result, g_object_ref (o));
  };
  for (const auto &e : registry->name_overrides)
    add (e.override);
  for (const auto &e : registry->klass_overrides)
    add (e.override);
  for (const auto &e : registry->gtype_overrides)
    add (e.override);
  return result;
}

} // extern "C"

// Collects the overrides for one reporter: by name first, then by type, then by class, each in
// order of registration. A NULL @reporter_name skips the name keys and a NULL @element the other
// two. An override that fits through several entries appears once for each.
GList *nmb::validate::override_registry_get_matching (const gchar *reporter_name, NmbElement *element)
{
  NmbValidateOverrideRegistry *registry = nmb_validate_override_registry_get ();
  GList *result = nullptr;
  // The mutex is not recursive and stays held during the checks below, so nothing they call may
  // register or look up an override.
  std::lock_guard<std::mutex> lock (registry->mutex);
  for (const auto &e : registry->name_overrides) {
    // The pattern is not anchored: the key "sink" fits "videosink0" as well, while "^sink$" fits
    // only "sink".
    if (reporter_name && g_regex_match_simple (e.key.c_str (), reporter_name, static_cast<GRegexCompileFlags> (0),
                                               static_cast<GRegexMatchFlags> (0))) {
      NMB_CAT_INFO (nmb_validate_debug, "%p Adding override %s to %s", registry, e.key.c_str (), reporter_name);
      result = g_list_append (result, g_object_ref (e.override));
    }
  }
  if (element) {
    for (const auto &e : registry->gtype_overrides)
      if (G_TYPE_CHECK_INSTANCE_TYPE (element, e.key))
        result = g_list_append (result, g_object_ref (e.override));
    for (const auto &e : registry->klass_overrides)
      if (nmb_validate_element_has_klass (element, e.key.c_str ()))
        result = g_list_append (result, g_object_ref (e.override));
  }
  return result;
}

extern "C" {

// Configuration entries are applied even when NMB_VALIDATE_OVERRIDE is not set. The returned count
// covers only what modules reported, not entries from the configuration or from structure files.
int nmb_validate_override_registry_preload (void)
{
  GList *configs = nmb_validate_get_config ("change-issue-severity");
  // The result can be ignored: false means an unknown factory, which has already been logged.
  for (GList *l = configs; l; l = l->next)
    add_override_from_struct (static_cast<NmbStructure *> (l->data));
  // Only the list is the caller's; the entries still belong to the configuration.
  g_list_free (configs);

  const char *value = g_getenv ("NMB_VALIDATE_OVERRIDE");
  if (!value) {
    NMB_CAT_INFO (nmb_validate_debug, "No NMB_VALIDATE_OVERRIDE found, no overrides to load");
    return 0;
  }
  int count = 0;
  StrvPtr parts (g_strsplit (value, ";", -1));
  for (gchar **p = parts.get (); *p; ++p) {
    if (!**p)
      continue;
    bool loaded = false;
    // Each item is tried as a module first and read as a structure file only when it cannot be
    // opened as one.
    count += load_override_module (*p, &loaded);
    if (loaded)
      continue;
    // Copied now, since later module calls may replace the text; it is shown only if reading the
    // item as a file fails too.
    std::string module_error = g_module_error () ? g_module_error () : "no idea why";
    if (!load_override_file (*p))
      NMB_CAT_ERROR (nmb_validate_debug, "Failed to load %s %s", *p, module_error.c_str ());
  }
  NMB_CAT_INFO (nmb_validate_debug, "%d overrides loaded", count);
  return count;
}

} // extern "C"

void nmb::validate::override_registry_deinit (void)
{
  NmbValidateOverrideRegistry *registry;
  {
    // The pointer is taken out under the lock but deleted after it, so code run by the final
    // unrefs can take the slot lock without blocking. No thread may still be using the old
    // registry. If none was created, the delete does nothing.
    std::lock_guard<std::mutex> lock (registry_slot_mutex);
    registry = registry_slot;
    registry_slot = nullptr;
  }
  delete registry;
}
