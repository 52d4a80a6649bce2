/*
 * Creates, fills, copies, prepares, prints and reports the actions of a scenario.
 * nmb_validate_action_new takes the reader's annotations and passes the structure to fill_action,
 * which runs a config action at once or queues the action on the scenario. Before execution, a
 * prepare function resolves variables and times inside action->structure, and expands "repeat"
 * into copies or a foreach into sub-actions in the same action list. priv->main_structure is a
 * separate copy which that resolution leaves alone. Actions hold their scenario only weakly, so
 * code here takes a strong reference while it works with it.
 */
#include "nmb/validate/action.h"

#include <json-glib/json-glib.h>
#include <nmb/mutex-guard.h>
#include <nmb/printf.h>
#include <nmb/utils.h>
#include <nmb/value.h>

#include <cmath>
#include <string>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/expression.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/base/secrets.h"
#include "nmb/validate/base/source-hooks.h"
#include "nmb/validate/config/clock-time.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/scenario/scenario-private.h"
#include "nmb/validate/scenario.h"
#include "nmb/validate/server-link.h"
#include "nmb/validate/utils.h"
#include "nmb/validate/variables.h"
#include "nmb/validate/base/server-link-private.h"

namespace {

using nmb::StructurePtr;
using nmb::validate::GCharPtr;
using nmb::validate::ObjectPtr;

// The pointer is empty when the scenario is gone or was never set; otherwise it keeps the scenario
// alive until the end of the caller's scope.
ObjectPtr<NmbValidateScenario> scenario_of (NmbValidateAction *action)
{
  return ObjectPtr<NmbValidateScenario> (nmb_validate_action_get_scenario (action));
}

// Expressions see the double fields of the scenario's variables.
gboolean double_variable (const gchar *name, gdouble *value, gpointer user_data)
{
  // Without a scenario there are no variables, so each name counts as unknown instead of being
  // looked up in NULL.
  auto *vars = static_cast<NmbStructure *> (user_data);
  return vars && nmb_structure_get_double (vars, name, value);
}

NmbStructure *scenario_vars (NmbValidateScenario *scenario)
{
  return scenario ? scenario->priv->vars : nullptr;
}

// Builds the JSON object that nmb_validate_send passes to the server; action_check_and_set_printed
// triggers it through the boxed type's serializer.
JsonNode *action_serialize (gconstpointer boxed)
{
  auto *action = static_cast<const NmbValidateAction *> (boxed);
  JsonBuilder *builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "action");
  json_builder_set_member_name (builder, "action-type");
  json_builder_add_string_value (builder, action->type);
  json_builder_set_member_name (builder, "playback-time");
  json_builder_add_int_value (builder, static_cast<gint64> (action->playback_time));
  json_builder_set_member_name (builder, "args");
  // This text leaves the process, so secret values are taken out of the structure first.
  json_builder_add_string_value (builder, nmb::validate::structure_text_without_secrets (action->structure).c_str ());
  json_builder_end_object (builder);
  // The root comes with its own reference, so the builder can be released before the node is
  // returned.
  JsonNode *node = json_builder_get_root (builder);
  g_object_unref (builder);
  return node;
}

// Releases what action_alloc and the later fill steps acquired. The type and name are interned or
// literal strings, so they are not freed.
void action_free (NmbMiniObject *object)
{
  auto *action = reinterpret_cast<NmbValidateAction *> (object);
  NmbValidateActionPrivate *priv = action->priv;
  if (action->structure)
    nmb_structure_free (action->structure);
  if (priv->main_structure)
    nmb_structure_free (priv->main_structure);
  if (priv->scenario)
    nmb::validate::scenario_anchor_release (priv->scenario);
  g_weak_ref_clear (&priv->sub_pipeline);
  if (priv->context)
    g_main_context_unref (priv->context);
  // The iterator value is initialised only for sub-actions of a foreach over an array and for
  // their copies; elsewhere it is still zeroed and there is nothing to unset.
  if (G_IS_VALUE (&priv->it_value))
    g_value_unset (&priv->it_value);
  g_free (action->filename);
  g_free (action->debug);
  g_free (action->rangename);
  g_free (priv);
  g_free (action);
}

// Common start of new actions, copies and sub-actions. A repeat of -1 marks an action that has not
// gone through repeat expansion, and the times start as NONE.
NmbValidateAction *action_alloc (NmbValidateScenario *scenario, NmbValidateActionType *type)
{
  nmb::validate::install_action_source_hooks ();
  auto *action = g_new0 (NmbValidateAction, 1);
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (action), 0, nmb_validate_action_get_type (),
                        reinterpret_cast<NmbMiniObjectCopyFunction> (nmb::validate::action_copy), nullptr, action_free);
  action->priv = g_new0 (NmbValidateActionPrivate, 1);
  action->type = type ? g_intern_string (type->name) : nullptr;
  action->name = "";
  action->repeat = -1;
  action->playback_time = NMB_CLOCK_TIME_NONE;
  action->priv->timeout = NMB_CLOCK_TIME_NONE;
  action->priv->state = NMB_VALIDATE_EXECUTE_ACTION_NONE;
  action->priv->execution_time = NMB_CLOCK_TIME_NONE;
  action->priv->execution_duration = NMB_CLOCK_TIME_NONE;
  // The anchor is a counted box around a weak reference to the scenario. Sharing it keeps the box
  // alive but not the scenario; a strong reference would form a cycle, since the scenario's lists
  // own the actions.
  action->priv->scenario =
      scenario ? static_cast<GWeakRef *> (g_atomic_rc_box_acquire (scenario->priv->anchor)) : nullptr;
  g_weak_ref_init (&action->priv->sub_pipeline, nullptr);
  return action;
}

// Interning lets the name outlive the structure it was read from, which can be replaced or freed.
// A missing name gives "", the same value action_alloc sets.
const char *structure_name_field (NmbStructure *structure)
{
  const char *name = nmb_structure_get_string (structure, "name");
  return name ? g_intern_string (name) : "";
}

// Seconds become unsigned 64-bit nanoseconds: a value that is negative (but -1, "no time", where the
// field is a clock time), not finite or too large has no such form, and stops the run at the
// action's line.
void refuse_invalid_seconds (NmbValidateAction *action, const char *field, gdouble seconds, bool minus_one_is_none)
{
  // The product is compared as a double, and 2^64 is exact in that type, while the largest 64-bit
  // integer is not. 18446744073 seconds pass, 18446744074 are refused.
  constexpr gdouble kNanosecondsLimit = 18446744073709551616.0; // 2^64
  if (minus_one_is_none && seconds == -1.0)
    return;
  if (std::isfinite (seconds) && seconds >= 0 && seconds * NMB_SECOND < kNanosecondsLimit)
    return;
  nmb_validate_error_structure (action, "Invalid value for '%s': %g is not a valid time in seconds", field, seconds);
}

// The same check for a field of @structure that holds a double, before the clock-time reader
// converts it.
void refuse_invalid_seconds_field (NmbValidateAction *action, NmbStructure *structure, const char *field)
{
  // Only doubles are checked here. A string is an expression whose result
  // nmb_validate_action_get_clocktime checks once it has been evaluated.
  const GValue *value = nmb_structure_get_value (structure, field);
  if (value && G_VALUE_HOLDS_DOUBLE (value))
    refuse_invalid_seconds (action, field, g_value_get_double (value), true);
}

// Reads "playback-time" (or "playback_time"): a double is seconds, a string an expression for
// later, anything else leaves the action untimed.
void fill_playback_time (NmbValidateScenario *scenario, NmbValidateAction *action, NmbStructure *structure,
                         gboolean add_to_lists)
{
  // Both spellings are tried as numbers before either is tried as a string, so a double in
  // "playback_time" wins over an expression in "playback-time". A value of 1.5 becomes 1500000000.
  for (const char *field : {"playback-time", "playback_time"}) {
    gdouble seconds;
    if (nmb_structure_get_double (structure, field, &seconds)) {
      // Here -1 is refused as well: an action without a playback time simply leaves the field out.
      refuse_invalid_seconds (action, field, seconds, false);
      action->playback_time = static_cast<NmbClockTime> (seconds * NMB_SECOND);
      return;
    }
  }
  for (const char *field : {"playback-time", "playback_time"}) {
    if (nmb_structure_has_field_typed (structure, field, G_TYPE_STRING)) {
      // Only an action that goes on a scenario's lists is marked for later evaluation; for a
      // sub-action or an action without a scenario the string stays as it is.
      if (add_to_lists && scenario)
        action->priv->needs_playback_parsing = TRUE;
      return;
    }
  }
}

// A time that is still an unevaluated expression does not count, as playback_time is NONE until
// then.
bool any_action_timed (GList *actions)
{
  for (GList *l = actions; l; l = l->next)
    if (NMB_CLOCK_TIME_IS_VALID (static_cast<NmbValidateAction *> (l->data)->playback_time))
      return true;
  return false;
}

// Appends @action to the on-addition list or to the action list of @scenario. A scenario being
// loaded keeps the ends of its lists, so that loading stays linear in the number of actions.
void queue_action (NmbValidateScenario *scenario, NmbValidateAction *action, NmbValidateActionType *type,
                   NmbStructure *structure)
{
  NmbValidateScenarioPrivate *spriv = scenario->priv;
  NmbValidateScenarioLoading *loading = spriv->loading;
  // During loading the answer is carried along in any_timed; later the action list has to be
  // walked for it.
  const bool any_timed = loading ? loading->any_timed : any_action_timed (spriv->actions);
  // An action may run on addition only when nothing asks it to wait: its type allows it, it has no
  // time, message or pending time expression, and the action list holds no timed action that it
  // would overtake.
  if ((type->flags & NMB_VALIDATE_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION) &&
      !NMB_CLOCK_TIME_IS_VALID (action->playback_time) && !nmb_structure_has_field (structure, "on-message") &&
      !action->priv->needs_playback_parsing && !any_timed) {
    nmb::ScopedLock lock (&spriv->lock);
    if (loading)
      loading->on_addition_tail =
          nmb::validate::list_insert_after (&spriv->on_addition_actions, loading->on_addition_tail, action);
    else
      spriv->on_addition_actions = g_list_append (spriv->on_addition_actions, action);
    return;
  }
  // Loading happens before execution starts: the action list needs no lock here.
  if (loading) {
    loading->actions_tail = nmb::validate::list_insert_after (&spriv->actions, loading->actions_tail, action);
    loading->any_timed = loading->any_timed || NMB_CLOCK_TIME_IS_VALID (action->playback_time);
  } else {
    spriv->actions = g_list_append (spriv->actions, action);
  }
}

// Returns ERROR for an unknown type or a refused "optional", the result of execution for a config
// action, and NONE for an action that still has to run. The given structure stays the caller's,
// since the action works on a copy.
NmbValidateActionReturn fill_action (NmbValidateScenario *scenario, NmbValidateAction *action, NmbStructure *structure,
                                     gboolean add_to_lists)
{
  NmbStructure *copy = nmb_structure_copy (structure);
  action->type = g_intern_string (nmb_structure_get_name (structure));
  NmbValidateActionType *type = nmb::validate::find_action_type (action->type);
  if (!type) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Action type %s no found", action->type);
    nmb_structure_free (copy);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
  }

  fill_playback_time (scenario, action, structure, add_to_lists);
  refuse_invalid_seconds_field (action, structure, "timeout");
  nmb::validate::clock_time_field (action, structure, "timeout", &action->priv->timeout);

  if (action->structure)
    nmb_structure_free (action->structure);
  action->structure = copy;
  action->name = structure_name_field (copy);
  // A second copy is needed because prepare resolves variables inside action->structure. An
  // existing one is kept, so it shows the fields of the first fill.
  if (!action->priv->main_structure)
    action->priv->main_structure = nmb_structure_copy (copy);

  // For a type that cannot be optional, the mere presence of the boolean is an error, even with
  // the value false.
  gboolean optional;
  if (nmb_structure_get_boolean (structure, "optional", &optional)) {
    if (!(type->flags & NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL)) {
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Action type %s can't be optional", type->name);
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
    }
    action->priv->optional = optional;
  }

  // A config type, or another type with as-config=true, is executed right here while the scenario
  // is being read. It is not queued and the type's prepare function is not called for it.
  gboolean as_config = FALSE;
  nmb_structure_get_boolean (structure, "as-config", &as_config);
  if (nmb::validate::action_type_is_config (type) || as_config) {
    nmb::validate::action_type_count_call (type);
    NmbValidateActionReturn result =
        type->execute ? type->execute (scenario, action) : NMB_VALIDATE_EXECUTE_ACTION_ERROR;
    nmb_validate_print_action (action, nullptr);
    return result;
  }

  // Sub-actions end here: their creator decides where they go in the action list.
  if (!add_to_lists || !scenario)
    return NMB_VALIDATE_EXECUTE_ACTION_NONE;

  queue_action (scenario, action, type, structure);
  return NMB_VALIDATE_EXECUTE_ACTION_NONE;
}

// An int is taken as it is and a double is cut toward zero, so 2.9 gives 2. A string has its
// variables replaced and is then evaluated, so "2*3" gives 6. Values of another type stop the run.
gint count_from_value (NmbValidateScenario *scenario, NmbValidateAction *action, const GValue *value)
{
  if (G_VALUE_HOLDS_INT (value))
    return g_value_get_int (value);
  if (G_VALUE_HOLDS_DOUBLE (value))
    return static_cast<gint> (std::trunc (g_value_get_double (value)));
  if (!G_VALUE_HOLDS_STRING (value))
    nmb_validate_error_structure (action, "Invalid value for 'repeat'");

  NmbStructure *vars = scenario_vars (scenario);
  GCharPtr text (nmb_validate_replace_variables_in_string (action, vars, g_value_get_string (value),
                                                           NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE));
  if (!text)
    nmb_validate_error_structure (action, "Invalid value for 'repeat'");
  gchar *error = nullptr;
  gdouble count = nmb_validate_utils_parse_expression (text.get (), double_variable, vars, &error);
  if (error) {
    // The message is copied so that the parser's string can be freed first: the error call stops
    // the run and does not come back.
    std::string message = error;
    g_free (error);
    nmb_validate_error_structure (action, "Invalid value for 'repeat': %s", message.c_str ());
  }
  return static_cast<gint> (std::trunc (count));
}

// A clock time from seconds, through the same fraction conversion the framework uses elsewhere.
NmbClockTime seconds_to_clocktime (gdouble seconds)
{
  // Checked first because -1 stands for "no time" and has no meaning as a fraction.
  if (seconds == -1.0)
    return NMB_CLOCK_TIME_NONE;
  // Going through a fraction avoids binary rounding: 0.1 becomes 1/10 and thus exactly 100000000
  // ns.
  gint n = 0, d = 1;
  nmb_util_double_to_fraction (seconds, &n, &d);
  if (d == 0 || n < 0)
    return NMB_CLOCK_TIME_NONE;
  return nmb_util_uint64_scale_int_round (NMB_SECOND, n, d);
}

// The iterator field of a foreach: the only field besides "actions", a range or an array.
const char *find_iterator (NmbValidateAction *action)
{
  // Returns a name owned by the structure, or NULL when "actions" is the only field. Any other
  // field must be the iterator, so "repeat" has to be removed before this is called.
  const char *found = nullptr;
  NmbStructure *s = action->structure;
  for (gint i = 0; i < nmb_structure_n_fields (s); ++i) {
    const char *field = nmb_structure_nth_field_name (s, i);
    if (g_strcmp0 (field, "actions") == 0)
      continue;
    const GValue *value = nmb_structure_get_value (s, field);
    if (NMB_VALUE_HOLDS_INT_RANGE (value) || NMB_VALUE_HOLDS_ARRAY (value)) {
      if (found)
        nmb_validate_error_structure (action, "Wrong iterator syntax,  only one iterator field is supported.");
      found = field;
      continue;
    }
    nmb_validate_error_structure (
        action,
        "Unsupported iterator type `%s` for %s. Only ranges (`[(int)start, (int)stop, [(int)step]]`) "
        "and arrays  (`<item1, item2>`) are supported",
        field, g_type_name (G_VALUE_TYPE (value)));
  }
  return found;
}

std::string value_text (const GValue *value)
{
  // Evaluated times are stored in the structure as 64-bit unsigned values, so that type is shown
  // as a time.
  if (G_VALUE_HOLDS_UINT64 (value))
    return nmb::validate::format (NMB_TIME_FORMAT, NMB_TIME_ARGS (g_value_get_uint64 (value)));
  GCharPtr text (nmb_value_serialize (value));
  return text ? text.get () : "";
}

// Hides "repeat", which is shown separately as a counter, and names wrapped in double underscores.
// The length check demands two distinct pairs: "__" and "___" start and end with two underscores
// but stay visible.
bool is_hidden_field (const char *name)
{
  return g_strcmp0 (name, "repeat") == 0 ||
         (g_str_has_prefix (name, "__") && g_str_has_suffix (name, "__") && strlen (name) >= 4);
}

// Falls back from the reporter's name to the object's name and then to a fixed text, so the result
// can always be printed.
std::string scenario_display_name (NmbValidateScenario *scenario)
{
  if (!scenario)
    return "no scenario";
  const char *name = nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (scenario));
  if (name)
    return name;
  return NMB_OBJECT_NAME (scenario) ? NMB_OBJECT_NAME (scenario) : "no scenario";
}

} // namespace

namespace nmb::validate {

namespace {

bool action_location (gpointer source, SourceLocation &location)
{
  // An action type is a source for printing too, but it has no place in a scenario file, so it
  // yields no location.
  if (!NMB_IS_VALIDATE_ACTION (source))
    return false;
  auto *action = static_cast<NmbValidateAction *> (source);
  location = {action->filename, static_cast<int> (action->lineno), action->debug};
  return true;
}

bool is_action_or_action_type (gpointer source)
{
  return NMB_IS_VALIDATE_ACTION (source) || NMB_IS_VALIDATE_ACTION_TYPE (source);
}

// Gives a type its documentation and an action its "Executing" prefix. For an action this has a
// side effect: the first call marks it as printed and may send it to the server, and later calls
// return false.
bool action_printf_prefix (gpointer source, std::string &prefix)
{
  if (NMB_IS_VALIDATE_ACTION_TYPE (source)) {
    auto *type = NMB_VALIDATE_ACTION_TYPE (source);
    if (g_str_has_prefix (type->name, "priv_"))
      return false;
    GCharPtr doc (nmb::validate::action_type_get_documentation (type));
    prefix += doc.get ();
    return true;
  }
  auto *action = NMB_VALIDATE_ACTION (source);
  if (!nmb::validate::action_check_and_set_printed (action))
    return false;
  // Nested actions are indented by level: level 2 gives a width of 2 and level 3 a width of 4. At
  // level 1 the width is 0, but "%*c" still writes its one blank.
  const guint level = action->priv->subaction_level;
  if (level == 0)
    prefix += "Executing ";
  else
    prefix += nmb::validate::format ("%*c↳ Executing ", static_cast<int> (2 * level - 2), ' ');
  return true;
}

// The installed hooks are kept by address, so the table must have static storage.
constexpr SourceHooks kActionSourceHooks{is_action_or_action_type, action_printf_prefix, action_location};

} // namespace

void install_action_source_hooks ()
{
  set_source_hooks (&kActionSourceHooks);
}

} // namespace nmb::validate

extern "C" {

// Copying the boxed type only takes a reference, so a GValue shares the action instead of
// duplicating it. The JSON serializer is registered before g_once_init_leave publishes the type,
// so no thread can see the type without it.
GType nmb_validate_action_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    GType t = g_boxed_type_register_static (g_intern_static_string ("NmbValidateAction"),
                                            (GBoxedCopyFunc)nmb_mini_object_boxed_ref,
                                            (GBoxedFreeFunc)nmb_mini_object_boxed_unref);
    json_boxed_register_serialize_func (t, JSON_NODE_OBJECT, action_serialize);
    g_once_init_leave (&type_id, t);
  }
  return static_cast<GType> (type_id);
}

NmbValidateAction *nmb_validate_action_ref (NmbValidateAction *action)
{
  return NMB_VALIDATE_ACTION (nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (action)));
}

void nmb_validate_action_unref (NmbValidateAction *action)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (action));
}

// The caller gets an action even when filling fails; the outcome is in priv->state. The structure
// is not consumed, but it loses its annotation fields. Queuing adds no reference: once the action
// is on a list, the list owns the one created here.
NmbValidateAction *nmb_validate_action_new (NmbValidateScenario *scenario, NmbValidateActionType *action_type,
                                            NmbStructure *structure, gboolean add_to_lists)
{
  g_return_val_if_fail (action_type, nullptr);
  NmbValidateAction *action = action_alloc (scenario, action_type);
  if (structure) {
    // The reader's annotations move into the action; reading stops at the first one missing.
    const GValue *lineno = nmb_structure_get_value (structure, "__lineno__");
    if (lineno) {
      action->lineno = G_VALUE_HOLDS_UINT (lineno)  ? g_value_get_uint (lineno)
                       : G_VALUE_HOLDS_INT (lineno) ? static_cast<guint> (g_value_get_int (lineno))
                                                    : 0;
      if (const char *filename = nmb_structure_get_string (structure, "__filename__")) {
        action->filename = g_filename_display_basename (filename);
        if (const char *debug = nmb_structure_get_string (structure, "__debug__"))
          action->debug = g_strdup (debug);
      }
    }
    // Removed before fill_action copies the structure, so the annotations do not turn up among the
    // action's own fields, where a foreach would reject them as iterators.
    nmb_structure_remove_fields (structure, "__lineno__", "__filename__", "__debug__", NULL);
    action->priv->state = fill_action (scenario, action, structure, add_to_lists);
  }
  return action;
}

} // extern "C"

// Duplicates the description of the action but not its progress: state, the printed flag and the
// execution times start afresh, so each copy of a repeated action is announced and run on its own.
// The caller owns the new reference.
NmbValidateAction *nmb::validate::action_copy (NmbValidateAction *action)
{
  ObjectPtr<NmbValidateScenario> scenario = scenario_of (action);
  NmbValidateActionType *type = nmb::validate::find_action_type (action->type);
  NmbValidateAction *copy = action_alloc (scenario.get (), type);
  // Taken from the original because action_alloc leaves the type NULL when the registry no longer
  // knows it.
  copy->type = action->type;
  if (action->structure) {
    copy->structure = nmb_structure_copy (action->structure);
    copy->type = g_intern_string (nmb_structure_get_name (copy->structure));
    copy->name = structure_name_field (copy->structure);
  }
  if (action->priv->main_structure)
    copy->priv->main_structure = nmb_structure_copy (action->priv->main_structure);
  copy->action_number = action->action_number;
  copy->repeat = action->repeat;
  copy->playback_time = action->playback_time;
  copy->priv->timeout = action->priv->timeout;
  copy->lineno = action->lineno;
  copy->filename = g_strdup (action->filename);
  copy->debug = g_strdup (action->debug);
  copy->n_repeats = action->n_repeats;
  copy->rangename = g_strdup (action->rangename);
  if (G_IS_VALUE (&action->priv->it_value)) {
    // g_value_copy needs a destination already initialised with a matching type.
    g_value_init (&copy->priv->it_value, G_VALUE_TYPE (&action->priv->it_value));
    g_value_copy (&action->priv->it_value, &copy->priv->it_value);
  }
  return copy;
}

extern "C" {

// Returns a new reference that the caller must release, or NULL when the action has no scenario or
// it has already been destroyed.
NmbValidateScenario *nmb_validate_action_get_scenario (NmbValidateAction *action)
{
  gpointer scenario = action->priv->scenario ? g_weak_ref_get (action->priv->scenario) : nullptr;
  return scenario ? NMB_VALIDATE_SCENARIO (scenario) : nullptr;
}

guint nmb_validate_action_get_subaction_level (NmbValidateAction *action)
{
  return action->priv->subaction_level;
}

const gchar *nmb_validate_action_return_get_name (NmbValidateActionReturn r)
{
  static const char *const names[] = {"ERROR",           "OK",          "ASYNC", "NON-BLOCKING",
                                      "ERROR(reported)", "IN_PROGRESS", "NONE",  "DONE"};
  // The names are indexed by the enum's numeric value, so their order must follow the enum. The
  // cast to unsigned turns a negative value into a huge one, which the assertion catches as well.
  g_assert (static_cast<guint> (r) < G_N_ELEMENTS (names));
  return names[r];
}

// Returns TRUE with *retval set, FALSE when the field is missing or cannot be evaluated, and -1
// when it is neither a time nor a string. The -1 is true in a plain condition, so callers must
// compare with TRUE.
gint nmb_validate_action_get_clocktime (NmbValidateScenario *scenario, NmbValidateAction *action, const gchar *name,
                                        NmbClockTime *retval)
{
  if (!nmb_structure_has_field (action->structure, name))
    return FALSE;
  refuse_invalid_seconds_field (action, action->structure, name);
  // Values that already are times end here, including expressions which an earlier call evaluated
  // and stored.
  if (nmb::validate::clock_time_field (action, action->structure, name, retval))
    return TRUE;

  const char *text = nmb_structure_get_string (action->structure, name);
  if (!text) {
    NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Could not find %s (%p\aA)", name, action->structure);
    return -1;
  }
  // Refreshed just before the replacement, so the expression is computed from current values.
  nmb::validate::scenario_update_well_known_vars (scenario);
  NmbStructure *vars = scenario_vars (scenario);
  GCharPtr replaced (nmb_validate_replace_variables_in_string (action, vars, text,
                                                               NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE));
  if (!replaced)
    return FALSE;

  gchar *error = nullptr;
  gdouble seconds = nmb_validate_utils_parse_expression (replaced.get (), double_variable, vars, &error);
  if (error) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Error while parsing %s: %s (%p\aA)", name, error, action->structure);
    g_free (error);
    return FALSE;
  }
  // An expression may yield -1 for "no time"; other negative, infinite or too large results stop
  // the run.
  refuse_invalid_seconds (action, name, seconds, true);
  *retval = seconds_to_clocktime (seconds);
  // The result replaces the expression, so the next read needs no evaluation and sees the same
  // value: an expression yielding 2.5 is stored as 2500000000.
  nmb_structure_set (action->structure, name, G_TYPE_UINT64, *retval, NULL);
  return TRUE;
}

// Turns one action into a run of them. With repeat=3 the action itself becomes number 0 and copies
// 1 and 2 are placed behind it, all with n_repeats 3. Without the field nothing changes.
gboolean nmb_validate_action_setup_repeat (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  const GValue *value = nmb_structure_get_value (action->structure, "repeat");
  if (!value)
    return TRUE;
  gint count = count_from_value (scenario, action, value);

  // The field must go before the copies are made, otherwise each copy would expand again in its
  // own prepare. It is removed from main_structure for the same reason.
  nmb_structure_remove_field (action->structure, "repeat");
  if (action->priv->main_structure)
    nmb_structure_remove_field (action->priv->main_structure, "repeat");
  // A count of zero or less leaves n_repeats at 0: no copies are made, and the action stays in the
  // list as an unrepeated one.
  action->n_repeats = count > 0 ? static_cast<guint> (count) : 0;
  action->repeat = 0;

  g_assert (scenario);
  // The copies are placed relative to the action, so it must still be in the scenario's action
  // list when it is prepared with a "repeat" field.
  GList *position = g_list_find (scenario->priv->actions, action);
  g_assert (position != nullptr); // "position >= 0"
  for (gint i = 1; i < count; ++i) {
    NmbValidateAction *copy = nmb::validate::action_copy (action);
    copy->repeat = i;
    // Inserting after the previous copy keeps the copies in order right behind the first.
    position = nmb::validate::list_insert_after (&scenario->priv->actions, position, copy);
  }
  return TRUE;
}

} // extern "C"

// Prepares an action just before it runs. The order matters: known variables are refreshed first
// because the repeat count may use them, then the iteration variable is set, and only then are the
// fields resolved against both.
NmbValidateActionReturn nmb::validate::action_default_prepare (NmbValidateAction *action)
{
  ObjectPtr<NmbValidateScenario> scenario = scenario_of (action);
  nmb::validate::scenario_update_well_known_vars (scenario.get ());
  nmb_validate_action_setup_repeat (scenario.get (), action);

  NmbStructure *vars = scenario_vars (scenario.get ());
  // Each copy of a repeated action comes through here with its own index, so with repeat=3 the
  // variable "repeat" is 0, 1 and then 2. A sub-action of a foreach sets the variable named by its
  // iterator instead, to the array element if there is one, else to the index.
  if (action->n_repeats && vars) {
    if (G_IS_VALUE (&action->priv->it_value)) {
      nmb_structure_set_value (vars, action->rangename, &action->priv->it_value);
    } else {
      nmb_structure_set (vars, action->rangename ? action->rangename : "repeat", G_TYPE_INT, action->repeat, NULL);
    }
  }
  nmb_validate_structure_resolve_variables (action, action->structure, vars,
                                            NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_ALL);

  NmbValidateActionType *type = nmb::validate::find_action_type (action->type);
  if (type && type->parameters) {
    // Evaluates the fields that the type declares as clock times. The call is made for its side
    // effect of storing the result in the structure, so the returned time is ignored.
    for (NmbValidateActionParameter *p = type->parameters; p->name; ++p) {
      if (p->types && g_str_has_suffix (p->types, "(NmbClockTime)")) {
        NmbClockTime unused;
        nmb_validate_action_get_clocktime (scenario.get (), action, p->name, &unused);
      }
    }
  }
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

NmbValidateActionReturn nmb::validate::set_property_prepare (NmbValidateAction *action)
{
  // The presence of the boolean field marks the action optional; its value is not looked at here.
  if (nmb_structure_has_field_typed (action->structure, "on-all-instances", G_TYPE_BOOLEAN))
    action->priv->optional = TRUE;
  return nmb::validate::action_default_prepare (action);
}

// Returns newly allocated structures in field order, which the caller frees along with the list.
// The result is NULL for a missing field and for an empty list or array.
GList *nmb::validate::get_structures_from_field (NmbValidateAction *action, NmbStructure *structure,
                                                 const gchar *field_name)
{
  const GValue *value = nmb_structure_get_value (structure, field_name);
  if (!value)
    return nullptr;

  // Either branch yields a structure owned by the result: a copy of a given one, or one parsed
  // from text.
  auto one = [&] (const GValue *element) -> NmbStructure * {
    if (G_VALUE_HOLDS (element, NMB_TYPE_STRUCTURE))
      return nmb_structure_copy (static_cast<const NmbStructure *> (g_value_get_boxed (element)));
    if (G_VALUE_HOLDS_STRING (element)) {
      NmbStructure *parsed = nmb_structure_new_from_string (g_value_get_string (element));
      if (!parsed)
        nmb_validate_error_structure (action, "Invalid structure: %s", g_value_get_string (element));
      return parsed;
    }
    nmb_validate_error_structure (action, "Expected a string or a structure, got %s instead",
                                  g_type_name (G_VALUE_TYPE (element)));
  };

  if (G_VALUE_HOLDS (value, NMB_TYPE_STRUCTURE) || G_VALUE_HOLDS_STRING (value))
    return g_list_append (nullptr, one (value));
  const bool is_list = NMB_VALUE_HOLDS_LIST (value);
  if (!is_list && !NMB_VALUE_HOLDS_ARRAY (value)) {
    GCharPtr value_text (nmb_value_serialize (value));
    GCharPtr structure_text (nmb_structure_to_string (structure));
    // g_error ends the process, so the code below deals only with a list or an array.
    g_error ("%s must have type list of structure/string (or a string), e.g. %s={ [struct1, a=val1], "
             "[struct2, a=val2] }, got: \"%s\" in %s",
             field_name, field_name, value_text ? value_text.get () : "", structure_text.get ());
  }
  GList *result = nullptr;
  const guint size = is_list ? nmb_value_list_get_size (value) : nmb_value_array_get_size (value);
  for (guint i = 0; i < size; ++i) {
    const GValue *element = is_list ? nmb_value_list_get_value (value, i) : nmb_value_array_get_value (value, i);
    // Prepending and reversing once at the end keeps the work linear, where appending would walk
    // the list for each element.
    result = g_list_prepend (result, one (element));
  }
  return g_list_reverse (result);
}

// Makes one action of a foreach pass. It takes ownership of the structure and returns an action
// that is not yet in a list. File, line and debug text come from the parent, so messages point to
// the foreach in the scenario file.
NmbValidateAction *nmb::validate::create_sub_action (NmbValidateScenario *scenario, NmbStructure *vars,
                                                     NmbValidateAction *parent, NmbStructure *structure, gint repeat,
                                                     gint bound)
{
  StructurePtr owned (structure);
  NmbValidateActionType *type = nmb::validate::find_action_type (nmb_structure_get_name (structure));
  if (!type)
    nmb_validate_error_structure (parent, "Unknown action type: '%s'", nmb_structure_get_name (structure));

  NmbValidateAction *action = action_alloc (scenario, type);
  action->rangename = g_strdup (parent->rangename);
  action->filename = g_strdup (parent->filename);
  action->debug = g_strdup (parent->debug);
  action->lineno = parent->lineno;
  action->repeat = repeat;
  // The end of the range serves as the repeat count: pass 2 of a range ending at 5 is printed as
  // 2/5. A non-zero count also makes the default prepare set the iteration variable.
  action->n_repeats = static_cast<guint> (bound);
  action->priv->subaction_level = parent->priv->subaction_level + 1;
  // Unknown variables and expressions stay for the sub-action's own prepare.
  nmb_validate_structure_resolve_variables (
      action, structure, vars,
      static_cast<NmbValidateStructureResolveVariablesFlags> (NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY |
                                                              NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE));
  // Filled after the pass's own variables were put in, so both the action's structure and its
  // main_structure carry them.
  action->priv->state = fill_action (scenario, action, structure, FALSE);
  return action;
}

extern "C" {

// Replaces the foreach by one sub-action for each pass and each entry of "actions". It returns
// DONE because the foreach itself has nothing left to execute; the sub-actions get their own
// prepare later.
NmbValidateActionReturn nmb_validate_foreach_prepare (NmbValidateAction *action)
{
  ObjectPtr<NmbValidateScenario> scenario = scenario_of (action);
  g_assert (scenario); // "scenario"
  nmb::validate::scenario_update_well_known_vars (scenario.get ());
  // Has to come before the search for the iterator, which would reject a remaining "repeat" field.
  nmb_validate_action_setup_repeat (scenario.get (), action);

  // A nested foreach inherited the outer iterator's name; its own sub-actions must use the inner
  // one.
  g_free (action->rangename);
  action->rangename = nullptr;
  const char *iterator = find_iterator (action);
  action->rangename = g_strdup (iterator);

  gint start = 0, end = 0, step = 1;
  const GValue *array = nullptr;
  if (iterator) {
    const GValue *value = nmb_structure_get_value (action->structure, iterator);
    if (NMB_VALUE_HOLDS_INT_RANGE (value)) {
      start = nmb_value_get_int_range_min (value);
      end = nmb_value_get_int_range_max (value);
      step = nmb_value_get_int_range_step (value);
      // The loop below advances by this step and would not end with zero or a negative one.
      if (step <= 0)
        step = 1;
      if (start % step != 0)
        nmb_validate_error_structure (action, "Range min[%d] must be a multiple of step[%d].", start, step);
      if (end % step != 0)
        nmb_validate_error_structure (action, "Range max[%d] must be a multiple of step[%d].", end, step);
    } else {
      array = value;
      // For an array, the loop counts element positions rather than values: three elements give
      // passes 0, 1 and 2.
      end = static_cast<gint> (nmb_value_array_get_size (value));
    }
  } else {
    // Without an iterator the passes come from "repeat": the copy numbered 2 of 3 gets start 2 and
    // end 3 and so makes a single pass with its own index.
    if (!action->n_repeats)
      nmb_validate_error_structure (action, "Missing range specifier field.");
    start = action->repeat;
    end = start + 1;
  }

  GList *structures = nmb::validate::get_structures_from_field (action, action->structure, "actions");
  NmbValidateScenarioPrivate *spriv = scenario->priv;
  // The sub-actions take the foreach action's place, in order; one not in the list (yet) has them
  // follow the list's end.
  GList *own = g_list_find (spriv->actions, action);
  // The insertion point is the node before the foreach, so the sub-actions end up between it and
  // the foreach, which is removed afterwards.
  GList *at = own ? own->prev : g_list_last (spriv->actions);
  // The end is excluded: a range from 0 to 6 with step 2 gives the passes 0, 2 and 4.
  for (gint i = start; i < end; i += step) {
    // Fresh for each pass and filled only for arrays. The index of a range is not in here; the
    // sub-action's prepare sets it from repeat and rangename.
    StructurePtr vars (nmb_structure_new_empty ("vars"));
    if (array)
      nmb_structure_set_value (vars.get (), iterator, nmb_value_array_get_value (array, i));
    for (GList *l = structures; l; l = l->next) {
      // Each pass needs its own copy of the structure, because create_sub_action frees the one it
      // is given.
      NmbValidateAction *sub = nmb::validate::create_sub_action (
          scenario.get (), vars.get (), action, nmb_structure_copy (static_cast<NmbStructure *> (l->data)), i, end);
      at = nmb::validate::list_insert_after (&spriv->actions, at, sub);
      // The element is also kept on the sub-action, since its later prepare sets the iterator
      // variable again from this value.
      if (array) {
        const GValue *element = nmb_value_array_get_value (array, i);
        g_value_init (&sub->priv->it_value, G_VALUE_TYPE (element));
        g_value_copy (element, &sub->priv->it_value);
      }
    }
  }
  g_list_free_full (structures, reinterpret_cast<GDestroyNotify> (nmb_structure_free));

  if (own) {
    spriv->actions = g_list_delete_link (spriv->actions, own);
    // Gives back the list's reference. The action is still used below, so the caller must hold a
    // reference of its own.
    nmb_validate_action_unref (action);
  }
  nmb_structure_remove_field (action->structure, "actions");
  return NMB_VALIDATE_EXECUTE_ACTION_DONE;
}

// Finds the scenario on which an action naming a sub-pipeline has to run. "pipeline-name" must be
// present, and the action's own scenario must still exist. On failure a report has already been
// made and *scenario is left untouched.
NmbValidateActionReturn nmb_validate_action_get_execution_scenario (NmbValidateAction *action,
                                                                    NmbValidateScenario **scenario)
{
  ObjectPtr<NmbValidateScenario> own = scenario_of (action);
  g_assert (own); // "scenario"
  const char *name = nmb_structure_get_string (action->structure, "pipeline-name");
  g_assert (name); // "sub_scenario_name"

  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_sub_pipeline (own.get (), name));
  if (!pipeline) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (own.get ()), NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"),
                         "Could not find sub-pipeline %s", name);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  NmbValidateScenario *sub = nmb::validate::scenario_of_pipeline (pipeline.get ());
  if (!sub) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (own.get ()), NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"),
                         "Sub pipeline doesn't have a scenario");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Action %s running on scenario %p\aA", action->type, sub);
  *scenario = sub;
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

} // extern "C"

// Returns TRUE once in the life of an action, which keeps its "Executing" prefix and its message
// to the server from being repeated.
gboolean nmb::validate::action_check_and_set_printed (NmbValidateAction *action)
{
  if (action->priv->printed)
    return FALSE;
  action->priv->printed = TRUE;
  // The JSON is built only when a server is connected to receive it.
  if (nmb::validate::has_server_link ())
    nmb_validate_send (json_boxed_serialize (NMB_TYPE_VALIDATE_ACTION, action));
  return TRUE;
}

extern "C" {

// With a text, only that text is printed. Otherwise the line is built from the type, place,
// scenario name, repeat counter and visible fields, for example a seek at a.scenario:12(main)
// [repeat=1/3]. The action is the source, so its first print also gets the "Executing" prefix.
void nmb_validate_print_action (NmbValidateAction *action, const gchar *text)
{
  if (text) {
    nmb_validate_printf (action, "%s", text);
    return;
  }
  ObjectPtr<NmbValidateScenario> scenario = scenario_of (action);
  const int width = static_cast<int> (2 * action->priv->subaction_level);
  // An action made by code rather than read from a file has no place to show.
  std::string location =
      action->filename ? nmb::validate::format (" at %s:%d", action->filename, static_cast<int> (action->lineno)) : "";
  std::string line = nmb::validate::format ("`%s`%s(%s)", action->type, location.c_str (),
                                            scenario_display_name (scenario.get ()).c_str ());
  if (action->n_repeats)
    line += nmb::validate::format (" [%s=%d/%d]", action->rangename ? action->rangename : "repeat", action->repeat,
                                   static_cast<int> (action->n_repeats));
  line += " ( ";
  bool wrote = false;
  for (gint i = 0; i < nmb_structure_n_fields (action->structure); ++i) {
    const char *field = nmb_structure_nth_field_name (action->structure, i);
    if (is_hidden_field (field))
      continue;
    line += nmb::validate::format ("\n%*c   - ", width, ' ');
    line += field;
    line += "=";
    // The output may end up in logs, so a secret field keeps its name but shows a placeholder as
    // its value.
    line += nmb::validate::field_is_secret (action->structure, field)
                ? std::string (nmb::validate::kHiddenSecret)
                : value_text (nmb_structure_get_value (action->structure, field));
    wrote = true;
  }
  line += wrote ? nmb::validate::format ("\n%*c)\n", width, ' ') : std::string (")\n");
  // The line holds field values from the scenario, so it is passed as an argument: a percent sign
  // in it must not be read as a conversion.
  nmb_validate_printf (action, "%s", line.c_str ());
}

namespace {

// Texts of the action's context go into a format string: their '%' must stay literal.
std::string escape_percent (const char *text)
{
  std::string out;
  for (const char *c = text ? text : ""; *c; ++c) {
    out += *c;
    if (*c == '%')
      out += '%';
  }
  return out;
}

} // namespace

// Reports an issue with the action's place and context around the message, then prints the same
// text as an indented error block. Without an action only the plain message is reported and no
// block is printed.
void nmb_validate_report_action (NmbValidateReporter *reporter, NmbValidateAction *action, NmbValidateIssueId issue_id,
                                 const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  if (!action) {
    nmb_validate_report_valist (reporter, issue_id, format, args);
    va_end (args);
    return;
  }

  const guint level = nmb_validate_action_get_subaction_level (action);
  std::string full = "\n> " + escape_percent (action->filename) + ":" + std::to_string (action->lineno);
  // The first pass has repeat 0 and shows no counter; the second of three shows "(repeat: 1/3)".
  if (action->repeat > 0)
    full += " (repeat: " + std::to_string (action->repeat) + "/" + std::to_string (action->n_repeats) + ")";
  // Appended piece by piece: "text" + a temporary string trips GCC 12's false -Wrestrict.
  full += '\n';
  full += escape_percent (action->debug);
  // A sub-action carries its parent's debug text, so its own structure is added to tell which of
  // the sub-actions is meant.
  if (level > 0) {
    GCharPtr text (action->structure ? nmb_structure_to_string (action->structure) : nullptr);
    full += "\n       |-> ";
    full += escape_percent (text.get ());
  }
  full += "\n       >\n       > ";
  // The message's format goes in unescaped, because its conversions must consume the arguments.
  // This is why the context before it had its percent signs doubled.
  full += format;

  va_list again;
  // The report uses up args, and the block below formats the same arguments again, so the copy has
  // to be taken before that call.
  va_copy (again, args);
  nmb_validate_report_valist (reporter, issue_id, full.c_str (), args);
  va_end (args);

  const int indent = static_cast<int> (level) * 2;
  const std::string red = nmb::validate::red_color (2);
  const std::string reset = nmb::validate::reset_color (2);
  nmb_validate_printf (nullptr, "%*s%s> Error%s:\n", indent, "", red.c_str (), reset.c_str ());
  std::string text = nmb::validate::vformat (full.c_str (), again);
  va_end (again);
  nmb::validate::StrvPtr lines (g_strsplit (text.c_str (), "\n", -1));
  for (gchar **line = lines.get (); *line; ++line) {
    // The text begins with a line end, so the first piece is empty; the "Error" heading printed
    // above stands in its place.
    if (line == lines.get ())
      continue;
    nmb_validate_printf (nullptr, "%*s%s>%s %s\n", indent, "", red.c_str (), reset.c_str (), *line);
  }
}

} // extern "C"
