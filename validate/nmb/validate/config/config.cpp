/*
 * Builds one list of configuration structures on the first request and answers later lookups from
 * it. Entries come from the loaded test file, then from each ";"-separated piece of
 * NMB_VALIDATE_CONFIG, which is either the name of an existing file or the text of a structure.
 * While a piece loads, its variables are resolved into its entries. config_lock guards the list,
 * the core cache and both marks, and the _locked functions rely on the caller holding it.
 */
#include "nmb/validate/config.h"

#include <nmb/caps.h>

#include <mutex>
#include <string>
#include <string_view>

#include "nmb/validate/base/private.h"
#include "nmb/validate/base/test-file-hooks.h"
#include "nmb/validate/structure-file.h"
#include "nmb/validate/variables.h"

namespace {

using nmb::validate::StrvPtr;

std::mutex config_lock;
// Both marks survive de-initialisation: a process reads its configuration at most once.
bool config_read = false;
// Set after the first piece, valid or not: "set-globals" takes effect in that piece only, and in
// later ones it is kept as an ordinary entry.
bool globals_loaded = false;
GList *config_list = nullptr; // owned structures
GList *core_cache = nullptr;  // list only

constexpr char kPluginConfigKey[] = "nmb-validate-plugin-config";

bool is_name_char (char c)
{
  return g_ascii_isalnum (c) || c == '/' || c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
}

// The offset of the first character that cannot be part of a structure name, or npos.
std::size_t invalid_name_offset (std::string_view text)
{
  if (text.empty () || !g_ascii_isalpha (text[0]))
    return 0;
  // Only the name before the first comma is checked: "core,x=1" passes, while "my file" stops at
  // the space, offset 2.
  for (std::size_t i = 1; i < text.size (); ++i) {
    if (text[i] == ',')
      return std::string_view::npos;
    if (!is_name_char (text[i]))
      return i;
  }
  return std::string_view::npos;
}

bool looks_like_path (std::string_view text)
{
  // Fields may hold slashes without making the text a path: "core,dir=/tmp" does not count as one,
  // "conf/a.config" does.
  std::string_view head = text.substr (0, text.find (','));
  return head.find ('/') != std::string_view::npos || head.find ('\\') != std::string_view::npos;
}

GList *parse_inline (const char *piece)
{
  NmbCaps *caps = nmb_caps_from_string (piece);
  if (!caps)
    return nullptr;
  GList *result = nullptr;
  // The structures belong to the caps, which are released below, so the list needs its own copies.
  for (guint i = 0; i < nmb_caps_get_size (caps); ++i)
    result = g_list_append (result, nmb_structure_copy (nmb_caps_get_structure (caps, i)));
  nmb_caps_unref (caps);
  return result;
}

// Each piece gets a fresh set of variables, so a value set in one piece is not seen by the entries
// of the next.
void load_piece (const char *piece)
{
  NmbStructure *vars = nmb_structure_new_empty ("vars");
  GList *structures = nullptr;
  const char *path = nullptr;

  if (g_file_test (piece, G_FILE_TEST_EXISTS)) {
    structures = nmb_validate_utils_structs_parse_from_filename (piece, nullptr, nullptr);
    path = piece;
  } else {
    std::size_t bad = invalid_name_offset (piece);
    if (bad != std::string_view::npos) {
      if (looks_like_path (piece))
        // A path that names no file would otherwise vanish without a trace.
        g_printerr ("Configuration file '%s' does not exist\n", piece);
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Invalid character '%c' at offset %llu in structure name: %s", piece[bad],
                        static_cast<unsigned long long> (bad), piece);
      globals_loaded = true;
      nmb_structure_free (vars);
      return;
    }
    structures = parse_inline (piece);
    if (!structures && looks_like_path (piece))
      g_printerr ("Configuration file '%s' does not exist\n", piece);
  }

  nmb_validate_structure_set_variables_from_struct_file (vars, path);

  for (GList *l = structures; l; l = l->next) {
    auto *structure = static_cast<NmbStructure *> (l->data);
    // Such an entry only feeds the variables and is then freed. It affects the entries after it in
    // the same piece, and a later one overrides a field of the same name. The marker field goes
    // first so that it does not become a variable itself.
    if (nmb_structure_has_field (structure, "set-vars")) {
      nmb_structure_remove_field (structure, "set-vars");
      for (gint i = 0; i < nmb_structure_n_fields (structure); ++i) {
        const char *field = nmb_structure_nth_field_name (structure, i);
        nmb_structure_set_value (vars, field, nmb_structure_get_value (structure, field));
      }
      nmb_structure_free (structure);
    } else if (!globals_loaded && nmb_structure_has_name (structure, "set-globals")) {
      nmb_validate_structure_resolve_variables (nullptr, structure, vars, NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_ALL);
      nmb_validate_set_globals (structure);
      nmb_structure_free (structure);
    } else {
      // The list takes over the structure, which lives until config_deinit.
      nmb_validate_structure_resolve_variables (nullptr, structure, vars, NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_ALL);
      config_list = g_list_append (config_list, structure);
    }
  }
  g_list_free (structures);
  nmb_structure_free (vars);
  globals_loaded = true;
}

void read_config_locked ()
{
  if (config_read)
    return;
  // Marked before any loading, so an absent or unreadable configuration is not tried again.
  config_read = true;
  // A test file's "configs" come first.
  const nmb::validate::TestFileHooks *test_file = nmb::validate::test_file_hooks ();
  // Deleting the link frees only the list node; the structure moves on to config_list.
  for (GList *l = test_file ? test_file->meta_list ("configs") : nullptr; l; l = g_list_delete_link (l, l))
    config_list = g_list_append (config_list, l->data);
  const char *value = g_getenv ("NMB_VALIDATE_CONFIG");
  if (!value)
    return;
  StrvPtr pieces (g_strsplit (value, ";", -1));
  for (gchar **p = pieces.get (); *p; ++p)
    if (**p)
      load_piece (*p);
}

GList *collect_locked (const char *name)
{
  GList *result = nullptr;
  for (GList *l = config_list; l; l = l->next) {
    auto *entry = static_cast<NmbStructure *> (l->data);
    if (!nmb_structure_has_name (entry, name))
      continue;
    // An entry without the counter starts at 0, so its first lookup stores 1.
    gint usages = 0;
    nmb_structure_get_int (entry, "__n_usages__", &usages);
    nmb_structure_set (entry, "__n_usages__", G_TYPE_INT, usages + 1, NULL);
    result = g_list_append (result, entry);
  }
  return result;
}

} // namespace

extern "C" {

GList *nmb_validate_plugin_get_config (NmbPlugin *plugin)
{
  if (plugin) {
    if (auto *cached = g_object_get_data (G_OBJECT (plugin), kPluginConfigKey))
      return static_cast<GList *> (cached);
  }
  std::lock_guard<std::mutex> lock (config_lock);
  // Answering from the cache keeps repeated "core" lookups from raising the usage counts again.
  if (!plugin && core_cache)
    return core_cache;
  read_config_locked ();
  GList *result = collect_locked (plugin ? nmb_plugin_get_name (plugin) : "core");
  // The plugin frees only the list nodes with itself; the structures stay with config_list.
  if (plugin)
    g_object_set_data_full (G_OBJECT (plugin), kPluginConfigKey, result,
                            reinterpret_cast<GDestroyNotify> (g_list_free));
  else
    core_cache = result;
  return result;
}

GList *nmb_validate_get_config (const gchar *name)
{
  std::lock_guard<std::mutex> lock (config_lock);
  read_config_locked ();
  if (!name)
    return g_list_copy (config_list);
  return collect_locked (name);
}

gboolean nmb_validate_fail_on_missing_plugin (void)
{
  for (GList *l = nmb_validate_plugin_get_config (nullptr); l; l = l->next) {
    gboolean fail = FALSE;
    // The first "core" entry that has the field decides, even when it says false.
    if (nmb_structure_get_boolean (static_cast<NmbStructure *> (l->data), "fail-on-missing-plugin", &fail))
      return fail;
  }
  return FALSE;
}

} // extern "C"

gboolean nmb::validate::config_was_read (void)
{
  std::lock_guard<std::mutex> lock (config_lock);
  return config_read;
}

void nmb::validate::config_deinit (void)
{
  std::lock_guard<std::mutex> lock (config_lock);
  // The cache shares its structures with config_list, so only its nodes are freed here.
  g_list_free (core_cache);
  core_cache = nullptr;
  g_list_free_full (config_list, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
  config_list = nullptr;
}
