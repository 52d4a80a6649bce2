/*
 * Keeps the process-wide list of action types and registers, looks up, counts, prints and frees
 * its entries. Registration builds a type and compares its rank with an entry of the same name:
 * the new type is either dropped or takes the old one's place and keeps it as its overridden type.
 * The list owns one reference to each type in it. It has no lock, so registration must not run
 * while other threads look types up. Full documentation is printed by passing the type itself as
 * the source of nmb_validate_printf.
 */
#include "nmb/validate/action-type.h"

#include <cstring>
#include <string>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/action.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"

namespace {

using nmb::validate::GCharPtr;

// Key under which a plug-in object carries the list of types it registered, with one reference for
// each entry.
constexpr const char *kPluginActionTypesKey = "NmbValidatePluginActionTypes";

// Written during initialisation and plug-in loading, read afterwards without a lock.
GList *action_types = nullptr;

// Registration copies whole entries with memcpy, so a changed size would misread arrays built
// against the old layout.
static_assert (sizeof (NmbValidateActionParameter) == 80, "registrants build arrays of this layout");

// Runs when the last reference goes. Each parameter's own free hook is called before the array is
// released, since the hook is read from the entry. Dropping the overridden type can in turn free
// the one that it replaced.
void action_type_free (NmbMiniObject *object)
{
  auto *type = reinterpret_cast<NmbValidateActionType *> (object);
  if (type->parameters) {
    for (NmbValidateActionParameter *p = type->parameters; p->name; ++p)
      if (p->free)
        p->free (p);
  }
  g_free (type->parameters);
  g_free (type->name);
  g_free (type->implementer_namespace);
  g_free (type->description);
  if (type->overridden_type)
    nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (type->overridden_type));
  g_free (type->priv);
  g_free (type);
}

// Installing the hooks here ensures that no type can reach nmb_validate_printf before its
// documentation prefix is available. Repeated calls set the same table.
NmbValidateActionType *action_type_new ()
{
  nmb::validate::install_action_source_hooks ();
  auto *type = g_new0 (NmbValidateActionType, 1);
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (type), NMB_MINI_OBJECT_FLAG_MAY_BE_LEAKED,
                        nmb_validate_action_type_get_type (), nullptr, nullptr, action_type_free);
  type->priv = g_new0 (NmbValidateActionTypePrivate, 1);
  return type;
}

void unref_type (gpointer type)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (type));
}

void free_plugin_types (gpointer list)
{
  g_list_free_full (static_cast<GList *> (list), unref_type);
}

// Every line end of a description is followed by six blanks in the short listing.
std::string indent_description (const char *description)
{
  std::string out;
  for (const char *c = description ? description : ""; *c; ++c) {
    out.push_back (*c);
    if (*c == '\n')
      out += "      ";
  }
  return out;
}

} // namespace

extern "C" {

NMB_DEFINE_MINI_OBJECT_TYPE (NmbValidateActionType, nmb_validate_action_type);

} // extern "C"

gboolean nmb::validate::action_type_is_config (NmbValidateActionType *type)
{
  return (type->flags & NMB_VALIDATE_ACTION_TYPE_CONFIG) || type->flags == 1;
}

// The counter is read and raised atomically, so threads running actions of one type need no lock
// for it.
gint nmb::validate::action_type_get_n_calls (NmbValidateActionType *type)
{
  return g_atomic_int_get (&type->priv->n_calls);
}

void nmb::validate::action_type_count_call (NmbValidateActionType *type)
{
  g_atomic_int_inc (&type->priv->n_calls);
}

GList *nmb::validate::get_action_types (void)
{
  return action_types;
}

// Returns a borrowed pointer, or NULL for an unknown name. Registration replaces or discards
// duplicates, so the first match is the only one.
NmbValidateActionType *nmb::validate::find_action_type (const gchar *type_name)
{
  for (GList *l = action_types; l; l = l->next) {
    auto *type = static_cast<NmbValidateActionType *> (l->data);
    if (g_strcmp0 (type->name, type_name) == 0)
      return type;
  }
  return nullptr;
}

extern "C" {

// Unlike find_action_type, this hands out a new reference, which the caller must release.
NmbValidateActionType *nmb_validate_get_action_type (const gchar *type_name)
{
  NmbValidateActionType *type = nmb::validate::find_action_type (type_name);
  return type ? NMB_VALIDATE_ACTION_TYPE (nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (type))) : nullptr;
}

// The returned pointer is borrowed. On equal ranks the newcomer wins: a registered rank of 1 gives
// way to a new 1, while a registered 2 keeps its place.
NmbValidateActionType *nmb_validate_register_action_type_dynamic (NmbPlugin *plugin, const gchar *type_name, gint rank,
                                                                  NmbValidateExecuteAction function,
                                                                  NmbValidateActionParameter *parameters,
                                                                  const gchar *description,
                                                                  NmbValidateActionTypeFlags flags)
{
  NmbValidateActionType *type = action_type_new ();
  type->flags = flags;

  gsize n_params = 0;
  if (parameters) {
    while (parameters[n_params].name)
      ++n_params;
    // The terminator is copied too, because code that walks the array stops at its NULL name:
    // three named parameters make n_params 4.
    ++n_params; // the terminating entry
  } else if (!nmb::validate::action_type_is_config (type)) {
    // Two empty entries: the documentation still shows a parameter section.
    n_params = 2;
  }
  if (n_params) {
    // The copy is shallow: strings and other data the entries point to are shared with the
    // registrant and must stay valid as long as the type does.
    type->parameters = g_new0 (NmbValidateActionParameter, n_params);
    if (parameters)
      memcpy (type->parameters, parameters, n_params * sizeof (NmbValidateActionParameter));
  }

  type->prepare = nmb::validate::action_default_prepare;
  type->execute = function;
  type->name = g_strdup (type_name);
  type->description = g_strdup (description);
  type->rank = rank;
  type->implementer_namespace = g_strdup (plugin ? nmb_plugin_get_name (plugin) : "none");

  NmbValidateActionType *result = type;
  GList *existing = nullptr;
  for (GList *l = action_types; l; l = l->next) {
    if (g_strcmp0 (static_cast<NmbValidateActionType *> (l->data)->name, type_name) == 0) {
      existing = l;
      break;
    }
  }
  if (existing && static_cast<NmbValidateActionType *> (existing->data)->rank > rank) {
    // A lower-ranked duplicate is silently discarded; its parameters stay the registrant's.
    g_free (type->parameters);
    // With NULL here, action_type_free neither frees the array a second time nor calls the free
    // hooks on data that still belongs to the registrant.
    type->parameters = nullptr;
    nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (type));
    result = static_cast<NmbValidateActionType *> (existing->data);
  } else {
    if (existing) {
      // The registry's reference passes to the replacing type.
      type->overridden_type = static_cast<NmbValidateActionType *> (existing->data);
      // Only the list node goes; the type in it lives on as overridden_type, so there is no unref.
      action_types = g_list_delete_link (action_types, existing);
    }
    action_types = g_list_append (action_types, type);
  }

  if (plugin) {
    // Stealing takes the list out without running free_plugin_types. Storing the longer list over
    // the old one would otherwise release the nodes it is built on.
    auto *list = static_cast<GList *> (g_object_steal_data (G_OBJECT (plugin), kPluginActionTypesKey));
    // When the new type was discarded, the plug-in holds the higher-ranked type that won.
    list = g_list_prepend (list, nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (result)));
    g_object_set_data_full (G_OBJECT (plugin), kPluginActionTypesKey, list, free_plugin_types);
  }
  return result;
}

// Registers at rank 0 without a plug-in, so it replaces a type of the same name up to rank 0 and
// yields to one ranked higher.
NmbValidateActionType *nmb_validate_register_action_type (const gchar *type_name, const gchar *implementer_namespace,
                                                          NmbValidateExecuteAction function,
                                                          NmbValidateActionParameter *parameters,
                                                          const gchar *description, NmbValidateActionTypeFlags flags)
{
  NmbValidateActionType *type =
      nmb_validate_register_action_type_dynamic (nullptr, type_name, 0, function, parameters, description, flags);
  g_free (type->implementer_namespace);
  type->implementer_namespace = g_strdup (implementer_namespace);
  return type;
}

// Types that a plug-in or a caller still references survive this. Resetting the head keeps later
// lookups from walking freed nodes.
void nmb_validate_scenario_deinit (void)
{
  g_list_free_full (action_types, unref_type);
  action_types = nullptr;
}

// Without names it prints the short listing and returns TRUE. Otherwise a name can match a type or
// a namespace, and the result compares the number of matching types with the number of names: a
// single unknown name gives 0 < 1 and thus FALSE.
gboolean nmb_validate_print_action_types (const gchar **wanted_types, gint num_wanted_types)
{
  // "all" is special only as the sole argument; next to others it is compared like any name.
  const bool print_all = num_wanted_types == 1 && g_strcmp0 (wanted_types[0], "all") == 0;
  if (print_all)
    nmb_validate_printf (nullptr, "# NmbValidate action types");

  gint num_printed = 0;
  for (GList *l = action_types; l; l = l->next) {
    auto *type = static_cast<NmbValidateActionType *> (l->data);
    if (num_wanted_types == 0) {
      nmb_validate_printf (nullptr, "\n%s: %s:\n      %s\n", type->implementer_namespace, type->name,
                           indent_description (type->description).c_str ());
      continue;
    }
    bool wanted = false;
    for (gint i = 0; i < num_wanted_types && !wanted; ++i) {
      wanted =
          g_strcmp0 (type->name, wanted_types[i]) == 0 || g_strcmp0 (type->implementer_namespace, wanted_types[i]) == 0;
    }
    if (wanted) {
      // The type as source makes the prefix hook put the whole documentation in front, so the text
      // itself is just a line end.
      nmb_validate_printf (type, "\n");
      ++num_printed;
    } else if (print_all) {
      nmb_validate_printf (type, "\n");
    }
  }
  return !(num_wanted_types && !print_all && num_printed < num_wanted_types);
}

} // extern "C"
