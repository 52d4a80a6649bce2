/*
 * Loads one test file into a process-wide list of structures and answers questions about it from
 * that list. Set-up parses the file, requires a meta structure at its head, applies feature ranks
 * and checks that the running program is the tool the file was made for. Later calls look up the
 * meta in the same list and return copies, so callers never own the stored structures. The
 * scenario's structures are given out once, and releasing the file resets everything for another
 * set-up.
 */
#include "nmb/validate/test-file.h"

#include <nmb/pluginfeature.h>
#include <nmb/registry.h>
#include <nmb/value.h>

#include <string>

#include "nmb/validate/builtin-actions.h"
#include "nmb/validate/config.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/base/test-file-hooks.h"
#include "nmb/validate/scenario.h"
#include "nmb/validate/structure-file.h"
#include "nmb/validate/utils.h"
#include "nmb/validate/variables.h"

namespace {

// Written once on the tool's thread before the library starts, read afterwards.
gchar *test_file_path = nullptr;
GList *test_file_structs = nullptr;
// Set when the structures themselves are given out; handing over a scenario name leaves it false.
bool scenario_handed_over = false;

void free_structs (GList *list)
{
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
}

// Folders of NMB_VALIDATE_TEST_CONFIG_PATH come before the including file's own folder, so a test
// tree can substitute what its files include.
gchar **include_paths (const gchar *includer_file)
{
  // With the variable set to "a;;b" and an including file /t/x/main, the result is "a", "b",
  // "/t/x", NULL: empty parts are skipped.
  GPtrArray *paths = g_ptr_array_new ();
  if (const char *env = g_getenv ("NMB_VALIDATE_TEST_CONFIG_PATH")) {
    nmb::validate::StrvPtr dirs (g_strsplit (env, ";", -1));
    for (gchar **d = dirs.get (); *d; ++d)
      if (**d)
        g_ptr_array_add (paths, g_strdup (*d));
  }
  if (includer_file)
    g_ptr_array_add (paths, g_path_get_dirname (includer_file));
  g_ptr_array_add (paths, nullptr);
  // Passing FALSE frees only the wrapper; the array and its strings go to the caller.
  return reinterpret_cast<gchar **> (g_ptr_array_free (paths, FALSE));
}

// Returns a borrowed pointer into the loaded list, or NULL when no file is loaded or it has no
// meta.
NmbStructure *find_meta ()
{
  for (GList *l = test_file_structs; l; l = l->next) {
    auto *s = static_cast<NmbStructure *> (l->data);
    if (nmb_structure_has_name (s, "meta"))
      return s;
  }
  return nullptr;
}

bool holds_structure (const GValue *value)
{
  return value && G_VALUE_HOLDS (value, NMB_TYPE_STRUCTURE);
}

// Copies one structure, or the structures of a list or array, so the result can be freed without
// touching the source. The first item of another type ends the walk: two structures followed by a
// string give two copies. An empty result lets the caller try the field as strings.
GList *take_structures (const GValue *value)
{
  if (holds_structure (value))
    return g_list_append (nullptr, nmb_structure_copy (static_cast<const NmbStructure *> (g_value_get_boxed (value))));
  GList *result = nullptr;
  if (value && (NMB_VALUE_HOLDS_LIST (value) || NMB_VALUE_HOLDS_ARRAY (value))) {
    bool is_list = NMB_VALUE_HOLDS_LIST (value);
    guint size = is_list ? nmb_value_list_get_size (value) : nmb_value_array_get_size (value);
    for (guint i = 0; i < size; ++i) {
      const GValue *item = is_list ? nmb_value_list_get_value (value, i) : nmb_value_array_get_value (value, i);
      if (!holds_structure (item))
        break;
      result =
          g_list_append (result, nmb_structure_copy (static_cast<const NmbStructure *> (g_value_get_boxed (item))));
    }
  }
  return result;
}

// An entry's errors then point at the meta structure it came from.
void annotate (NmbStructure *entry, gint lineno, const gchar *filename, const gchar *debug)
{
  nmb_structure_set (entry, "__lineno__", G_TYPE_INT, lineno, "__filename__", G_TYPE_STRING, filename, "__debug__",
                     G_TYPE_STRING, debug, NULL);
}

// Each field of an entry names a feature and its value is the rank, so "mandatory, foo=300" gives
// foo rank 300. The entries come from the global list, which must therefore be loaded before this
// runs.
void set_feature_ranks (NmbStructure *meta)
{
  GList *entries = nmb_validate_get_test_file_meta_list ("features-rank");
  for (GList *l = entries; l; l = l->next) {
    auto *entry = static_cast<NmbStructure *> (l->data);
    const bool mandatory = nmb_structure_has_name (entry, "mandatory");
    if (!mandatory && !nmb_structure_has_name (entry, "optional")) {
      nmb::validate::GCharPtr text (nmb_structure_to_string (entry));
      nmb_validate_error_structure (
          entry, "Feature rank structures should have either `mandatory` or `optional` as a name, got: %s",
          text.get ());
    }
    for (gint i = 0; i < nmb_structure_n_fields (entry); ++i) {
      const gchar *field = nmb_structure_nth_field_name (entry, i);
      // The entries were annotated when they were fetched; without this check "__lineno__" and its
      // companions would be looked up as features.
      if (nmb_validate_field_is_file_annotation (field))
        continue;
      const GValue *value = nmb_structure_get_value (entry, field);
      // Wide enough for the full range of both int and unsigned int.
      gint64 rank = 0;
      if (G_VALUE_HOLDS_INT (value)) {
        rank = g_value_get_int (value);
      } else if (G_VALUE_HOLDS_UINT (value)) {
        rank = g_value_get_uint (value);
      } else {
        nmb::validate::GCharPtr text (nmb_value_serialize (value));
        nmb_validate_error_structure (
            entry, "Invalid value %s for field '%s' (expecting int) in the 'features-rank' structure", text.get (),
            field);
      }
      NmbPluginFeature *feature = nmb_registry_lookup_feature (nmb_registry_get (), field);
      if (!feature) {
        // A missing feature is an error for a mandatory entry and is passed over for an optional
        // one.
        if (mandatory)
          nmb_validate_error_structure (entry,
                                        "Feature `%s` not found while its ranks has been requested to be set to %d",
                                        field, static_cast<gint> (rank));
        continue;
      }
      nmb_plugin_feature_set_rank (feature, static_cast<guint> (rank));
      // The lookup returned a new reference.
      g_object_unref (feature);
    }
  }
  free_structs (entries);
  (void)meta;
}

// Defined below, with the C entry points they stand for.
constexpr nmb::validate::TestFileHooks kTestFileHooks{nmb_validate_get_test_file_meta_list,
                                                      nmb_validate_get_test_file_expected_issues,
                                                      nmb_validate_get_test_file_scenario};

} // namespace

extern "C" {

// The steps build on each other: the path is stored before parsing because error texts and later
// calls use it, and the structure list must be filled before the ranks are read from it.
NmbStructure *nmb_validate_setup_test_file (const gchar *testfile, gboolean use_fakesinks)
{
  // The test file supplies configuration: reading it after the configuration is too late.
  g_assert (!nmb::validate::config_was_read ());
  nmb::validate::set_test_file_hooks (&kTestFileHooks);
  // The path doubles as the "already loaded" mark; test_file_deinit clears it.
  if (test_file_path)
    nmb_validate_abort ("A testfile was already loaded: %s", test_file_path);

  // Made absolute, so later uses do not depend on the working directory.
  test_file_path = g_canonicalize_filename (testfile, nullptr);
  nmb_validate_set_globals (nullptr);
  nmb_validate_structure_set_variables_from_struct_file (nullptr, test_file_path);

  test_file_structs = nmb_validate_utils_structs_parse_from_filename (test_file_path, include_paths, nullptr);
  if (!test_file_structs)
    nmb_validate_abort ("Could not load test file: %s", test_file_path);

  auto *candidate = static_cast<NmbStructure *> (test_file_structs->data);
  // A leading set-globals is optional. With "set-globals, meta, play" the candidate moves to the
  // second structure; with "meta, play" it stays on the first.
  if (nmb_structure_has_name (candidate, "set-globals")) {
    nmb_validate_set_globals (candidate);
    if (!test_file_structs->next)
      nmb_validate_abort ("Only one `set-globals` structure in %s, nothing to test here.", test_file_path);
    candidate = static_cast<NmbStructure *> (test_file_structs->next->data);
  }
  if (!nmb_structure_has_name (candidate, "meta")) {
    nmb::validate::GCharPtr text (nmb_structure_to_string (candidate));
    nmb_validate_abort (
        "First structure of a .validatetest file should be a `meta` or `set-gobals` then `meta`, got: %s", text.get ());
  }
  NmbStructure *meta = candidate;

  // The built-in types tell which of the file's actions need the clock.
  nmb::validate::register_action_types ();
  // The call gets the address of meta and may change the pointer, so the code below has to use
  // meta, not candidate.
  nmb_validate_scenario_require_clock_sync (test_file_structs, &meta);
  set_feature_ranks (meta);
  // Comes before the resolution below, so that globals set here can already be substituted into
  // the meta.
  nmb_validate_set_sink_globals (meta, test_file_path, use_fakesinks);
  nmb_validate_structure_resolve_variables (nullptr, meta, nullptr, NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_ALL);

  const gchar *tool = nmb_structure_get_string (meta, "tool");
  if (!tool)
    tool = "nmb-validate-1.0";
  const gchar *program = g_get_prgname ();
  // g_strcmp0 accepts NULL: a process without a program name matches no tool and is rejected. A
  // file that names no tool runs only under the default above.
  if (g_strcmp0 (tool, program) != 0)
    nmb_validate_abort ("Validate test file: '%s' was made to be run with '%s' not '%s'", test_file_path, tool,
                        program ? program : "(null)");
  return meta;
}

// Tries the field as structures first and parses its strings only when that yields nothing. Either
// way the entries are new and receive the meta's annotations.
GList *nmb_validate_get_test_file_meta_list (const gchar *field)
{
  NmbStructure *meta = find_meta ();
  if (!meta)
    return nullptr;
  // Stays -1 in messages and annotations if the meta carries no line number.
  gint lineno = -1;
  nmb_structure_get_int (meta, "__lineno__", &lineno);
  const gchar *filename = nmb_structure_get_string (meta, "__filename__");
  const gchar *debug = nmb_structure_get_string (meta, "__debug__");

  GList *result = take_structures (nmb_structure_get_value (meta, field));
  if (!result) {
    nmb::validate::StrvPtr texts (nmb_validate_utils_get_strv (meta, field));
    for (gchar **t = texts.get (); t && *t; ++t) {
      NmbStructure *entry = nmb_structure_new_from_string (*t);
      if (!entry) {
        free_structs (result);
        nmb_validate_abort ("%s:%d: Invalid structure\n  %4d | %s\n%s", filename ? filename : test_file_path, lineno,
                            lineno, *t, debug ? debug : "");
      }
      result = g_list_append (result, entry);
    }
  }
  // Done for both sources, so even a copied structure reports the meta's location rather than its
  // own.
  for (GList *l = result; l; l = l->next)
    annotate (static_cast<NmbStructure *> (l->data), lineno, filename, debug);
  return result;
}

GList *nmb_validate_get_test_file_expected_issues (void)
{
  GList *entries = nmb_validate_get_test_file_meta_list ("expected-issues");
  for (GList *l = entries; l; l = l->next) {
    auto *entry = static_cast<NmbStructure *> (l->data);
    // One of the two fields is enough to identify an issue.
    if (!nmb_structure_has_field (entry, "summary") && !nmb_structure_has_field (entry, "issue-id"))
      nmb_validate_error_structure (entry, "Missing 'summary' or 'issue-id' fields.");
  }
  return entries;
}

// A meta with a "scenario" field answers with that name; otherwise the file's own structures are
// the scenario. The out values are cleared first, so they are NULL on every FALSE return.
gboolean nmb_validate_get_test_file_scenario (GList **structs, gchar **scenario_name, gchar **file_name)
{
  *structs = nullptr;
  *scenario_name = nullptr;
  *file_name = nullptr;
  if (!test_file_structs || scenario_handed_over)
    return FALSE;

  NmbStructure *meta = find_meta ();
  if (meta && nmb_structure_has_field (meta, "scenario")) {
    // A value that is not a string is passed on in its serialised form.
    const GValue *value = nmb_structure_get_value (meta, "scenario");
    *scenario_name = G_VALUE_HOLDS_STRING (value) ? g_value_dup_string (value) : nmb_value_serialize (value);
    return TRUE;
  }

  GList *copies = nullptr;
  for (GList *l = test_file_structs; l; l = l->next) {
    auto *s = static_cast<NmbStructure *> (l->data);
    // Globals were already applied during set-up and are not part of the scenario.
    if (nmb_structure_has_name (s, "set-globals"))
      continue;
    NmbStructure *copy = nmb_structure_copy (s);
    // Only the copy loses these two fields; the stored meta keeps them for later lookups.
    if (s == meta) {
      nmb_structure_remove_field (copy, "configs");
      nmb_structure_remove_field (copy, "nmb-validate-args");
    }
    copies = g_list_append (copies, copy);
  }
  *structs = copies;
  *file_name = g_strdup (test_file_path);
  // Marked only on this path, so later callers get FALSE instead of a second set of the same
  // actions.
  scenario_handed_over = true;
  return TRUE;
}

} // extern "C"

// Pointers borrowed from the structure list are invalid after this. Clearing the path lets
// nmb_validate_setup_test_file accept a file again.
void nmb::validate::test_file_deinit (void)
{
  free_structs (test_file_structs);
  test_file_structs = nullptr;
  g_free (test_file_path);
  test_file_path = nullptr;
  // The mark belongs to the file released here; a later set-up starts from nothing.
  scenario_handed_over = false;
}
