/* Actions: the steps of a scenario, each a structure read from a scenario file plus what the
 * engine needs to schedule and finish it. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/miniobject.h>
#include <nmb/structure.h>
#include <nmb/validate/action-type.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

typedef struct _NmbValidateActionPrivate NmbValidateActionPrivate;

struct _NmbValidateAction {
  NmbMiniObject mini_object;

  /* The interned name of the action's structure: the same text as its type's name. */
  const gchar *type;
  /* The structure's "name" field, else "". */
  const gchar *name;
  NmbStructure *structure;

  guint action_number;
  /* Index of this copy within a repetition or iteration; -1 when none. */
  gint repeat;
  NmbClockTime playback_time;
  guint lineno;
  gchar *filename;
  gchar *debug;
  guint n_repeats;
  /* NULL stands for "repeat". */
  gchar *rangename;

  /*< private >*/
  NmbValidateActionPrivate *priv;
  gpointer _nmb_reserved[4];
};

#define NMB_TYPE_VALIDATE_ACTION (nmb_validate_action_get_type ())
#define NMB_IS_VALIDATE_ACTION(obj) NMB_IS_MINI_OBJECT_TYPE ((obj), NMB_TYPE_VALIDATE_ACTION)
#define NMB_VALIDATE_ACTION(obj) ((NmbValidateAction *)(obj))

NMB_VALIDATE_API GType nmb_validate_action_get_type (void);

/* @structure's annotation fields ("__lineno__", "__filename__", "__debug__") move into the action
 * and are removed from it. Transfer full: free with nmb_validate_action_unref. @structure stays the caller's (the
 * action keeps a copy). */
NMB_VALIDATE_API NmbValidateAction *nmb_validate_action_new (NmbValidateScenario *scenario,
                                                             NmbValidateActionType *action_type,
                                                             NmbStructure *structure, gboolean add_to_lists);
/* Transfer full: the new reference is freed with nmb_validate_action_unref. */
NMB_VALIDATE_API NmbValidateAction *nmb_validate_action_ref (NmbValidateAction *action);
NMB_VALIDATE_API void nmb_validate_action_unref (NmbValidateAction *action);

/* NULL when the scenario is gone. Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidateScenario *nmb_validate_action_get_scenario (NmbValidateAction *action);
NMB_VALIDATE_API guint nmb_validate_action_get_subaction_level (NmbValidateAction *action);
/* Transfer none: a static string. */
NMB_VALIDATE_API const gchar *nmb_validate_action_return_get_name (NmbValidateActionReturn r);

/* FALSE when the field is absent or cannot be evaluated, TRUE when read, and -1 when the field
 * is neither a time nor a text (callers testing for FALSE take that as success). */
NMB_VALIDATE_API gint nmb_validate_action_get_clocktime (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                         const gchar *name, NmbClockTime *retval);
NMB_VALIDATE_API gboolean nmb_validate_action_setup_repeat (NmbValidateScenario *scenario, NmbValidateAction *action);
/* Transfer none for @scenario: the sub-pipeline keeps it. */
NMB_VALIDATE_API NmbValidateActionReturn nmb_validate_action_get_execution_scenario (NmbValidateAction *action,
                                                                                     NmbValidateScenario **scenario);

/* Prepares and executes @action through @action_type, on the thread that runs the scenario. */
NMB_VALIDATE_API NmbValidateActionReturn nmb_validate_execute_action (NmbValidateActionType *action_type,
                                                                      NmbValidateAction *action);
/* Declares an executed action finished; any thread. The completion runs on the action's main
 * context. */
NMB_VALIDATE_API void nmb_validate_action_set_done (NmbValidateAction *action);

NMB_VALIDATE_API NmbValidateActionReturn nmb_validate_foreach_prepare (NmbValidateAction *action);

/* Prints the action's execution line, or @text when given; an action prints only once. */
NMB_VALIDATE_API void nmb_validate_print_action (NmbValidateAction *action, const gchar *text);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

NmbValidateActionReturn action_default_prepare (NmbValidateAction *action);
NmbValidateActionReturn set_property_prepare (NmbValidateAction *action);
NmbValidateAction *action_copy (NmbValidateAction *action);
/* Takes @structure. */
NmbValidateAction *create_sub_action (NmbValidateScenario *scenario, NmbStructure *vars, NmbValidateAction *parent,
                                      NmbStructure *structure, gint repeat, gint bound);
/* A new list of new structures (free with nmb_structure_free). */
GList *get_structures_from_field (NmbValidateAction *action, NmbStructure *structure, const gchar *field_name);
/* TRUE when the action's text may be printed (it was not printed before); marks it printed and
 * sends its "action" message. */
gboolean action_check_and_set_printed (NmbValidateAction *action);

} // namespace nmb::validate
#endif
