/* Action types: the registered kinds of scenario actions, with their documented parameters, their
 * flags and rank, and the functions that prepare and carry them out. */
#pragma once

#include <glib-object.h>
#include <nmb/miniobject.h>
#include <nmb/plugin.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

typedef struct _NmbValidateScenario NmbValidateScenario;
typedef struct _NmbValidateAction NmbValidateAction;
typedef struct _NmbValidateActionType NmbValidateActionType;
typedef struct _NmbValidateActionTypePrivate NmbValidateActionTypePrivate;
typedef struct _NmbValidateActionParameter NmbValidateActionParameter;

typedef NmbValidateActionReturn (*NmbValidateExecuteAction) (NmbValidateScenario *scenario, NmbValidateAction *action);
typedef NmbValidateActionReturn (*NmbValidatePrepareAction) (NmbValidateAction *action);

/* One documented parameter; registrants pass arrays ended by an entry whose name is NULL. The
 * registry copies the entries bytewise: the strings stay the registrant's. */
struct _NmbValidateActionParameter {
  const gchar *name;
  const gchar *description;
  gboolean mandatory;
  const gchar *types;
  const gchar *possible_variables;
  const gchar *def;
  /* Called with the entry when the type is freed; may be NULL. */
  GDestroyNotify free;
  gpointer _nmb_reserved[3];
};

struct _NmbValidateActionType {
  NmbMiniObject mini_object;

  gchar *name;
  gchar *implementer_namespace;
  NmbValidatePrepareAction prepare;
  NmbValidateExecuteAction execute;
  NmbValidateActionParameter *parameters;
  gchar *description;
  NmbValidateActionTypeFlags flags;
  gint rank;
  NmbValidateActionType *overridden_type;

  /*< private >*/
  NmbValidateActionTypePrivate *priv;
  gpointer _nmb_reserved[20];
};

#define NMB_TYPE_VALIDATE_ACTION_TYPE (nmb_validate_action_type_get_type ())
#define NMB_IS_VALIDATE_ACTION_TYPE(obj) NMB_IS_MINI_OBJECT_TYPE ((obj), NMB_TYPE_VALIDATE_ACTION_TYPE)
#define NMB_VALIDATE_ACTION_TYPE(obj) ((NmbValidateActionType *)(obj))

NMB_VALIDATE_API GType nmb_validate_action_type_get_type (void);

/* Transfer none: the registry keeps the type (a registered type of higher rank is returned instead of the new one). */
NMB_VALIDATE_API NmbValidateActionType *
nmb_validate_register_action_type_dynamic (NmbPlugin *plugin, const gchar *type_name, gint rank,
                                           NmbValidateExecuteAction function, NmbValidateActionParameter *parameters,
                                           const gchar *description, NmbValidateActionTypeFlags flags);
/* Transfer none: the registry keeps the type. */
NMB_VALIDATE_API NmbValidateActionType *
nmb_validate_register_action_type (const gchar *type_name, const gchar *implementer_namespace,
                                   NmbValidateExecuteAction function, NmbValidateActionParameter *parameters,
                                   const gchar *description, NmbValidateActionTypeFlags flags);

/* NULL when no type has that name. Transfer full: free with nmb_mini_object_unref. */
NMB_VALIDATE_API NmbValidateActionType *nmb_validate_get_action_type (const gchar *type_name);
NMB_VALIDATE_API gboolean nmb_validate_print_action_types (const gchar **wanted_types, gint num_wanted_types);
/* Drops every registered type. */
NMB_VALIDATE_API void nmb_validate_scenario_deinit (void);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* Borrowed, or NULL. */
NmbValidateActionType *find_action_type (const gchar *type_name);
/* A config type has CONFIG set, or a flags word of exactly 1 (TRUE, as older registrants pass). */
gboolean action_type_is_config (NmbValidateActionType *type);
gint action_type_get_n_calls (NmbValidateActionType *type);
void action_type_count_call (NmbValidateActionType *type);
/* The whole documentation of @type in Markdown (empty for "priv_" types); newly allocated. */
gchar *action_type_get_documentation (NmbValidateActionType *type);
/* The registered types in registration order; borrowed. */
GList *get_action_types (void);

} // namespace nmb::validate
#endif
