/* The action types the library brings itself, all in the "core" namespace, and the seek every
 * seeking action type can share. */
#pragma once

#include <glib-object.h>
#include <nmb/event.h>
#include <nmb/format.h>
#include <nmb/validate/action.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>
#include <nmb/validate/runner.h>

G_BEGIN_DECLS

/* Sends a seek to the scenario's pipeline and tracks it until the pipeline reaches it: ASYNC when
 * sent, ERROR_REPORTED when the pipeline is gone or refuses the seek. */
NMB_VALIDATE_API NmbValidateActionReturn nmb_validate_scenario_execute_seek (NmbValidateScenario *scenario,
                                                                             NmbValidateAction *action, gdouble rate,
                                                                             NmbFormat format, NmbSeekFlags flags,
                                                                             NmbSeekType start_type, gint64 start,
                                                                             NmbSeekType stop_type, gint64 stop);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* Registers the built-in types, in their documented order. */
void register_action_types (void);
/* Called once by library initialisation: registers the built-in types, then runs the "core"
 * configuration entries that name an action. */
void init_scenarios (void);
/* Called by library initialisation once the run's runner exists: what the configuration actions
 * reported goes to @runner, and so does what they report later. */
void config_actions_set_runner (NmbValidateRunner *runner);

} // namespace nmb::validate
#endif
