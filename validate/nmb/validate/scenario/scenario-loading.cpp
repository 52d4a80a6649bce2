// Finding scenario files, reading them into a scenario, and listing the scenarios available.
#include <nmb/check/testclock.h>
#include <nmb/value.h>

#include <string>
#include <vector>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/config.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/runner.h"
#include "nmb/validate/scenario/scenario-private.h"
#include "nmb/validate/scenario.h"
#include "nmb/validate/structure-file.h"
#include "nmb/validate/utils.h"

#ifndef NMB_VALIDATE_DATADIR
// Used when the build does not define the data directory itself.
#define NMB_VALIDATE_DATADIR "/usr/local/share"
#endif

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::StrvPtr;

// Added to bare scenario names when searching, and cut off again to form SCENARIO_NAME.
constexpr const char *kScenarioSuffix = ".scenario";

// Frees the structures along with the list, so it suits only lists that own their contents.
void free_structure_list (GList *list)
{
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
}
using StructureList = nmb::validate::Owned<GList, free_structure_list>;

// For "/usr/local/share" this gives "/usr/local/share/nembra-1.0/validate/scenarios".
std::string data_subfolder (const char *base)
{
  GCharPtr path (g_build_filename (base, "nembra-1.0", "validate", "scenarios", nullptr));
  return path.get ();
}

// Lets the actions created while a list loads be queued at the ends of the lists without a walk.
class LoadingBatch {
public:
  // Publishes its state through priv->loading for as long as the object lives, and puts the
  // previous pointer back at the end, so that nothing points to a finished batch.
  explicit LoadingBatch (NmbValidateScenarioPrivate *priv) : priv_ (priv), previous_ (priv->loading)
  {
    // The walk to the end happens once here instead of for each new action. An empty list gives a
    // null tail.
    state_.actions_tail = g_list_last (priv->actions);
    state_.on_addition_tail = g_list_last (priv->on_addition_actions);
    // Notes whether a queued action already has a playback time; the walk stops at the first one.
    for (GList *l = priv->actions; l && !state_.any_timed; l = l->next)
      state_.any_timed = NMB_CLOCK_TIME_IS_VALID (static_cast<NmbValidateAction *> (l->data)->playback_time);
    priv->loading = &state_;
  }
  ~LoadingBatch () { priv_->loading = previous_; }
  // priv->loading points into this very object, so a copy would restore the pointer twice.
  LoadingBatch (const LoadingBatch &) = delete;
  LoadingBatch &operator= (const LoadingBatch &) = delete;

private:
  NmbValidateScenarioPrivate *priv_;
  NmbValidateScenarioLoading *previous_;
  NmbValidateScenarioLoading state_{};
};

bool is_meta (NmbStructure *structure)
{
  return nmb_structure_has_name (structure, "description") || nmb_structure_has_name (structure, "meta");
}

// An unknown type needs no clock as far as this test goes; it is not treated as an error here.
bool needs_clock (NmbStructure *structure)
{
  NmbValidateActionType *type = nmb::validate::find_action_type (nmb_structure_get_name (structure));
  return type && (type->flags & NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK);
}

// Stands in for missing metadata when an action needs a clock. The caller owns the result.
NmbStructure *clock_sync_meta ()
{
  return nmb_structure_new_from_string ("description, need-clock-sync=true;");
}

// Applies a scenario's metadata to its settings. The is_config pointer may be null when the caller
// does not care about the answer.
void read_meta (NmbValidateScenario *scenario, NmbStructure *structure, gboolean *is_config)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  if (is_config)
    nmb_structure_get_boolean (structure, "is-config", is_config);
  nmb_structure_get_boolean (structure, "handles-states", &priv->handles_states);

  gint state;
  // An explicit target state wins. Without one the target is PLAYING, unless the scenario handles
  // states itself, in which case the present value stays. That is why "handles-states" has to be
  // read first.
  if (nmb_structure_get_enum (structure, "target-state", NMB_TYPE_STATE, &state))
    priv->target_state = static_cast<NmbState> (state);
  else if (!priv->handles_states)
    priv->target_state = NMB_STATE_PLAYING;

  nmb_structure_get_boolean (structure, "ignore-eos", &priv->ignore_eos);
  nmb_structure_get_boolean (structure, "ignore-invalid-positions", &priv->ignore_invalid_positions);
  nmb_structure_get_boolean (structure, "allow-errors", &priv->allow_errors);
  nmb_structure_get_boolean (structure, "actions-on-idle", &priv->execute_on_idle);
  if (const char *name = nmb_structure_get_string (structure, "pipeline-name")) {
    g_free (priv->pipeline_name);
    // Copied because the string belongs to the structure, which is freed when loading ends.
    priv->pipeline_name = g_strdup (name);
  }
  nmb_validate_utils_get_clocktime (structure, "max-latency", &priv->max_latency);
  nmb_structure_get_int (structure, "max-dropped", &priv->max_dropped);

  gboolean monitor_all = FALSE;
  if (nmb_structure_get_boolean (structure, "monitor-all-pipelines", &monitor_all) && monitor_all) {
    NmbValidateRunner *runner = nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (scenario));
    g_assert (runner); // "runner"
    nmb_validate_runner_set_monitor_all_pipelines (runner, TRUE);
    // The lookup returned a reference, which is given back here.
    g_object_unref (runner);
  }
  if (scenario->description)
    nmb_structure_free (scenario->description);
  // The last metadata structure read becomes the description. It is a copy, as the list being
  // loaded is freed afterwards.
  scenario->description = nmb_structure_copy (structure);
}

// Reads @path and loads it into @scenario; FALSE when it cannot be read or loaded.
bool load_file (NmbValidateScenario *scenario, const std::string &path, gboolean *is_config)
{
  // A file that cannot be parsed gives a null list and thus false. Otherwise
  // nmb_validate_scenario_load_structures takes the list over, so there is nothing to free here.
  GList *structures =
      nmb_validate_utils_structs_parse_from_filename (path.c_str (), nmb::validate::get_scenario_dirs, nullptr);
  return structures && nmb_validate_scenario_load_structures (scenario, structures, is_config);
}

// Tries the name as a path first and then in each scenario directory, until one file loads. A file
// that exists but fails to load does not end the search. On success the path names the file that
// was used.
bool load_one (NmbValidateScenario *scenario, const char *name, std::string *path, gboolean *is_config)
{
  if (g_file_test (name, G_FILE_TEST_IS_REGULAR)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Scenario: %s is a full path to a scenario. Trying to load it", name);
    *path = name;
    if (load_file (scenario, *path, is_config))
      return true;
  }
  // The suffix is added only if missing: "seek" and "seek.scenario" both look for "seek.scenario".
  std::string file_name = g_str_has_suffix (name, kScenarioSuffix) ? name : std::string (name) + kScenarioSuffix;
  StrvPtr dirs (nmb::validate::get_scenario_dirs (nullptr));
  for (gchar **dir = dirs.get (); dir && *dir; ++dir) {
    GCharPtr candidate (g_build_filename (*dir, file_name.c_str (), nullptr));
    if (!g_file_test (candidate.get (), G_FILE_TEST_IS_REGULAR))
      continue;
    *path = candidate.get ();
    if (load_file (scenario, *path, is_config))
      return true;
  }
  return false;
}

// Lets actions refer to their own file. For "/a/b/play.scenario" the directory is "/a/b", the name
// "play" and the path the whole string.
void set_scenario_variables (NmbValidateScenario *scenario, const std::string &path)
{
  GCharPtr dir (g_path_get_dirname (path.c_str ()));
  GCharPtr base (g_path_get_basename (path.c_str ()));
  std::string name = base.get ();
  // Cuts at the first occurrence of the suffix; a file name without it is kept whole.
  if (std::size_t pos = name.find (kScenarioSuffix); pos != std::string::npos)
    name.resize (pos);
  nmb_structure_set (scenario->priv->vars, "SCENARIO_DIR", G_TYPE_STRING, dir.get (), "SCENARIO_NAME", G_TYPE_STRING,
                     name.c_str (), "SCENARIO_PATH", G_TYPE_STRING, path.c_str (), NULL);
}

// The key-file text of one field: serialised, with escape sequences undone.
std::string key_value (const GValue *value)
{
  GCharPtr serialized (nmb_value_serialize (value));
  if (!serialized)
    return "";
  // A string serialised without quotes gets them here, so play is listed as "play". Text that is
  // already quoted, and values of other types, only have their escapes undone.
  if (G_VALUE_HOLDS_STRING (value) && serialized.get ()[0] != '"')
    return std::string ("\"") + serialized.get () + "\"";
  GCharPtr unescaped (g_strcompress (serialized.get ()));
  return unescaped.get ();
}

// Adds one file as a group named after its path. False means an unsupported suffix or a parse
// error; a file without metadata is still listed.
bool add_file_to_listing (GKeyFile *kf, const std::string &path)
{
  if (!g_str_has_suffix (path.c_str (), kScenarioSuffix) && !g_str_has_suffix (path.c_str (), ".validatetest"))
    return false;
  GFile *file = g_file_new_for_path (path.c_str ());
  gchar *errors = nullptr;
  StructureList structures (nmb::validate::file_get_structures (file, &errors, nmb::validate::get_scenario_dirs));
  g_object_unref (file);
  if (errors) {
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "%s", errors);
    g_free (errors);
    return false;
  }

  NmbStructure *meta = nullptr;
  bool clock = false;
  for (GList *l = structures.get (); l; l = l->next) {
    auto *s = static_cast<NmbStructure *> (l->data);
    if (is_meta (s)) {
      // The first metadata structure is the one listed; later ones are ignored.
      if (!meta)
        meta = nmb_structure_copy (s);
    } else if (needs_clock (s)) {
      clock = true;
    }
  }
  // An action type that needs a clock forces "need-clock-sync" to TRUE, whatever the metadata
  // says, and creates metadata if the file has none.
  if (clock) {
    if (meta)
      nmb_structure_set (meta, "need-clock-sync", G_TYPE_BOOLEAN, TRUE, NULL);
    else
      meta = clock_sync_meta ();
  }
  if (!meta) {
    // A group must have a key to show up in the listing, hence this placeholder.
    g_key_file_set_string (kf, path.c_str (), "noinfo", "nothing");
    return true;
  }
  nmb_structure_remove_fields (meta, "__lineno__", "__filename__", "__debug__", NULL);
  for (gint i = 0; i < nmb_structure_n_fields (meta); ++i) {
    const char *field = nmb_structure_nth_field_name (meta, i);
    // Written as a raw value, which the key file does not escape; key_value has already brought it
    // into the wanted form.
    g_key_file_set_value (kf, path.c_str (), field, key_value (nmb_structure_get_value (meta, field)).c_str ());
  }
  nmb_structure_free (meta);
  return true;
}

// Lists one folder without descending into others. Files that are not scenarios or do not parse
// are passed over, unlike files named explicitly, whose failure is reported.
void add_folder_to_listing (GKeyFile *kf, const std::string &folder)
{
  GDir *dir = g_dir_open (folder.c_str (), 0, nullptr);
  if (!dir)
    return; // folders that cannot be enumerated are skipped
  // The names are collected first, so the directory is closed before any file is parsed.
  std::vector<std::string> names;
  while (const char *name = g_dir_read_name (dir))
    names.emplace_back (name);
  g_dir_close (dir);
  for (const std::string &name : names) {
    GCharPtr path (g_build_filename (folder.c_str (), name.c_str (), nullptr));
    add_file_to_listing (kf, path.get ());
  }
}

} // namespace

// Builds the search path in order of precedence: the environment, the including file's folder, the
// user's data and the installed data. load_one takes the first match that loads. The caller frees
// the result as a string vector.
gchar **nmb::validate::get_scenario_dirs (const gchar *including_file)
{
  GPtrArray *dirs = g_ptr_array_new ();
  if (const char *env = g_getenv ("NMB_VALIDATE_SCENARIOS_PATH")) {
    // "a;b" gives two folders, a and b, in that order.
    StrvPtr entries (g_strsplit (env, ";", -1));
    for (gchar **e = entries.get (); *e; ++e)
      g_ptr_array_add (dirs, g_strdup (*e));
  }
  if (including_file)
    g_ptr_array_add (dirs, g_path_get_dirname (including_file));
  g_ptr_array_add (dirs, g_strdup (data_subfolder (g_get_user_data_dir ()).c_str ()));
  g_ptr_array_add (dirs, g_strdup (data_subfolder (NMB_VALIDATE_DATADIR).c_str ()));
  // The terminating null is what lets the array be used as a string vector once its wrapper is
  // freed.
  g_ptr_array_add (dirs, nullptr);
  return reinterpret_cast<gchar **> (g_ptr_array_free (dirs, FALSE));
}

// Loads a ':'-separated list of scenarios, of which at most one may hold ordinary actions. For
// "conf1:play:conf2" both config files apply and the variables describe "play". Any failure aborts
// with the full list in the message.
void nmb::validate::scenario_load (NmbValidateScenario *scenario, const gchar *scenario_name)
{
  if (!scenario_name) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Invalid name for scenario '%s'", "(NULL)");
    nmb_validate_abort ("Could not set scenario %s => EXIT\n", "(NULL)");
  }
  bool failed = false;
  bool found_actions_scenario = false;
  StrvPtr names (g_strsplit (scenario_name, ":", -1));
  for (gchar **name = names.get (); *name && !failed; ++name) {
    gboolean is_config = FALSE;
    std::string path;
    if (!load_one (scenario, *name, &path, &is_config)) {
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Could not find scenario %s", *name);
      failed = true;
      break;
    }
    // Config scenarios do not count towards the limit and leave the scenario variables alone.
    if (is_config)
      continue;
    // This can only be checked after loading, because the file's own metadata says whether it is a
    // config scenario.
    if (found_actions_scenario) {
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "You can set at most only one action scenario. You can have several config "
                                         "scenarios though (a config scenario's file must have is-config=true, and all "
                                         "its actions must be executable at parsing time).");
      failed = true;
      break;
    }
    found_actions_scenario = true;
    set_scenario_variables (scenario, path);
  }
  if (failed)
    nmb_validate_abort ("Could not set scenario %s => EXIT\n", scenario_name);
}

extern "C" {

// Turns parsed structures into settings and queued actions. It takes over the list and frees it on
// success and failure alike. An empty list gives FALSE, as does an action that fails while it is
// created.
gboolean nmb_validate_scenario_load_structures (NmbValidateScenario *scenario, GList *structures, gboolean *is_config)
{
  if (!structures) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "No structures provided");
    return FALSE;
  }
  StructureList owned (structures);
  NmbValidateScenarioPrivate *priv = scenario->priv;
  LoadingBatch batch (priv);

  for (GList *l = structures; l; l = l->next) {
    auto *structure = static_cast<NmbStructure *> (l->data);
    if (is_meta (structure)) {
      read_meta (scenario, structure, is_config);
      continue;
    }
    const char *type_name = nmb_structure_get_name (structure);
    NmbValidateActionType *type = nmb::validate::find_action_type (type_name);
    if (!type) {
      // A scenario can mark an action so that it is skipped where its type is not available; an
      // unmarked unknown type is an error.
      if (nmb_structure_has_field (structure, "optional-action-type")) {
        NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Action type not found %s but marked as not mandatory", type_name);
        continue;
      }
      nmb_validate_error_structure (structure, "Unknown action type: '%s'", type_name);
    }

    gboolean on_clock = FALSE;
    nmb_structure_get_boolean (structure, "on-clock", &on_clock);
    // One test clock serves the whole scenario: the first action that mentions the clock creates
    // it and later ones reuse it.
    if ((g_strcmp0 (type_name, "crank-clock") == 0 || on_clock) && !priv->clock)
      priv->clock = nmb_test_clock_new ();

    if (type->parameters) {
      // The parameter array ends with an entry whose name is null.
      for (NmbValidateActionParameter *p = type->parameters; p->name; ++p) {
        if (p->mandatory && !nmb_structure_has_field (structure, p->name))
          nmb_validate_error_structure (structure, "Mandatory field '%s' not present in structure: %p\aA", p->name,
                                        structure);
      }
    }

    NmbValidateAction *action = nmb_validate_action_new (scenario, type, structure, TRUE);
    if (action->priv->state == NMB_VALIDATE_EXECUTE_ACTION_ERROR) {
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Newly created action: %p\aA was in error state", structure);
      // The action is in no list: it is ours to drop.
      nmb_validate_action_unref (action);
      return FALSE;
    }
    // Numbers follow file order and carry on across files: if a config file takes 0 and 1, the
    // next file's first action gets 2. Metadata and skipped types use up no number.
    action->action_number = static_cast<guint> (priv->num_actions++);
    // A config action that ran went into no list: nothing else holds it.
    if (action->priv->state != NMB_VALIDATE_EXECUTE_ACTION_NONE) {
      if (action->priv->state == NMB_VALIDATE_EXECUTE_ACTION_OK)
        NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Unrefing action that has already been executed");
      nmb_validate_action_unref (action);
    }
  }

  // Applied after the loop, so the validation config overrides limits from the scenario's
  // metadata, and a later config entry overrides an earlier one.
  GList *configs = nmb_validate_get_config (nullptr);
  for (GList *l = configs; l; l = l->next) {
    auto *config = static_cast<NmbStructure *> (l->data);
    NmbClockTime max_latency;
    // A latency that is missing or invalid leaves the present limit in place.
    if (nmb_validate_utils_get_clocktime (config, "max-latency", &max_latency) && NMB_CLOCK_TIME_IS_VALID (max_latency))
      priv->max_latency = max_latency;
    nmb_structure_get_int (config, "max-dropped", &priv->max_dropped);
  }
  // Frees only the list cells, as the structures are not ours.
  g_list_free (configs);
  return TRUE;
}

// Tells whether an action needs a clock and records that in the metadata. *meta must be null or a
// valid structure on entry, because it is read first; the caller owns what it holds afterwards.
gboolean nmb_validate_scenario_require_clock_sync (GList *structures, NmbStructure **meta)
{
  gboolean result = FALSE;
  for (GList *l = structures; l; l = l->next) {
    auto *s = static_cast<NmbStructure *> (l->data);
    if (is_meta (s)) {
      // The first metadata found is copied, and only if the caller brought none.
      if (!*meta)
        *meta = nmb_structure_copy (s);
    } else if (needs_clock (s)) {
      result = TRUE;
    }
  }
  if (result) {
    if (*meta)
      nmb_structure_set (*meta, "need-clock-sync", G_TYPE_BOOLEAN, TRUE, NULL);
    else
      *meta = clock_sync_meta ();
  }
  return result;
}

// Prints the listing and optionally writes it to a file. The result works like an exit status: 0
// for success, 1 when a named scenario could not be parsed.
gboolean nmb_validate_list_scenarios (gchar **scenarios, gint num_scenarios, gchar *output_file)
{
  nmb::validate::KeyFilePtr kf (g_key_file_new ());
  gboolean result = 0;
  // Named files are listed on their own; the folders are searched only when no name is given.
  if (num_scenarios > 0) {
    for (gint i = 0; i < num_scenarios; ++i) {
      if (!add_file_to_listing (kf.get (), scenarios[i])) {
        NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Could not parse scenario: %s", scenarios[i]);
        result = 1;
      }
    }
  } else {
    add_folder_to_listing (kf.get (), data_subfolder (g_get_user_data_dir ()));
    add_folder_to_listing (kf.get (), data_subfolder (NMB_VALIDATE_DATADIR));
    if (const char *env = g_getenv ("NMB_VALIDATE_SCENARIOS_PATH")) {
      // The listing splits on ':' where the search path splits on ';'.
      StrvPtr entries (g_strsplit (env, ":", -1));
      for (gchar **e = entries.get (); *e; ++e)
        add_folder_to_listing (kf.get (), *e);
    }
    // Relative to the current working directory; a missing folder is simply skipped.
    add_folder_to_listing (kf.get (), "data/scenarios");
  }

  GError *error = nullptr;
  gsize length = 0;
  GCharPtr text (g_key_file_to_data (kf.get (), &length, &error));
  if (text) {
    nmb_validate_printf (nullptr, "All scenarios available:\n%s", text.get ());
    // The length is passed along so that the exact bytes of the listing are written.
    if (output_file && !g_file_set_contents (output_file, text.get (), static_cast<gssize> (length), &error))
      NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Error writing to file '%s'", output_file);
  }
  if (error) {
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Got error '%s' listing scenarios", error->message);
    g_error_free (error);
    return 0;
  }
  return result;
}

} // extern "C"
