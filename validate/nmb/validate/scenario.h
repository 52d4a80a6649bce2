/* Scenarios: objects that play a list of actions against one pipeline, loaded from scenario
 * files found along the scenario search path. */
#pragma once

#include <glib-object.h>
#include <nmb/element.h>
#include <nmb/object.h>
#include <nmb/pipeline.h>
#include <nmb/structure.h>
#include <nmb/validate/action-type.h>
#include <nmb/validate/action.h>
#include <nmb/validate/export.h>
#include <nmb/validate/reporter.h>
#include <nmb/validate/runner.h>

G_BEGIN_DECLS

typedef struct _NmbValidateScenarioClass NmbValidateScenarioClass;
typedef struct _NmbValidateScenarioPrivate NmbValidateScenarioPrivate;

#define NMB_TYPE_VALIDATE_SCENARIO (nmb_validate_scenario_get_type ())
#define NMB_VALIDATE_SCENARIO(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_SCENARIO, NmbValidateScenario))
#define NMB_IS_VALIDATE_SCENARIO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_SCENARIO))

struct _NmbValidateScenario {
  NmbObject parent;

  /* A copy of the last "meta" (or "description") structure loaded; NULL when none. */
  NmbStructure *description;

  /*< private >*/
  NmbValidateScenarioPrivate *priv;
  /* Held while EOS or an error generates the stop action, and while a wrapped application
   * callback completes its action; taken before the private lock. */
  GMutex eos_lock;
  gpointer _nmb_reserved[4];
};

struct _NmbValidateScenarioClass {
  NmbObjectClass parent_class;
  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_scenario_get_type (void);

/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidateScenario *
nmb_validate_scenario_factory_create (NmbValidateRunner *runner, NmbElement *pipeline, const gchar *scenario_name);
/* Transfer full: free with nmb_object_unref. Takes @structures and their structures (transfer full). */
NMB_VALIDATE_API NmbValidateScenario *nmb_validate_scenario_from_structs (NmbValidateRunner *runner,
                                                                          NmbElement *pipeline, GList *structures,
                                                                          const gchar *origin);
/* Transfer full: free with nmb_object_unref. Takes @structures and their structures when given (transfer full). */
NMB_VALIDATE_API NmbValidateScenario *nmb_validate_scenario_new (NmbValidateRunner *runner, NmbElement *pipeline,
                                                                 const gchar *scenario_name, GList *structures);

/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbElement *nmb_validate_scenario_get_pipeline (NmbValidateScenario *scenario);
NMB_VALIDATE_API NmbState nmb_validate_scenario_get_target_state (NmbValidateScenario *scenario);
/* Transfer full: free with g_list_free_full (list, nmb_validate_action_unref). */
NMB_VALIDATE_API GList *nmb_validate_scenario_get_actions (NmbValidateScenario *scenario);
/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbElement *nmb_validate_scenario_get_sub_pipeline (NmbValidateScenario *scenario, const gchar *name);

NMB_VALIDATE_API gboolean nmb_validate_list_scenarios (gchar **scenarios, gint num_scenarios, gchar *output_file);
/* A structure stored in @meta is new (transfer full): free with nmb_structure_free. */
NMB_VALIDATE_API gboolean nmb_validate_scenario_require_clock_sync (GList *structures, NmbStructure **meta);
/* Reports too many dropped buffers or too high a latency against the meta's limits. */
NMB_VALIDATE_API void nmb_validate_scenario_check_dropped (NmbValidateScenario *scenario);
NMB_VALIDATE_API void nmb_validate_scenario_check_latency (NmbValidateScenario *scenario, NmbElement *pipeline);
NMB_VALIDATE_API void nmb_validate_scenario_stop_http_servers (NmbValidateScenario *scenario);

/*< private >*/
/* Takes @structures and their structures (transfer full). */
NMB_VALIDATE_API gboolean nmb_validate_scenario_load_structures (NmbValidateScenario *scenario, GList *structures,
                                                                 gboolean *is_config);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* The folders a scenario (or a file included from @including_file) is searched in, in order. */
gchar **get_scenario_dirs (const gchar *including_file);
/* The scenario playing on @pipeline, as a new reference, or NULL. */
NmbValidateScenario *scenario_of_pipeline (NmbElement *pipeline);

} // namespace nmb::validate
#endif
