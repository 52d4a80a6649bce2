/* The execute functions of the built-in action types. The table in builtin-actions.cpp names them;
 * each family lives in its own source (actions-playback.cpp, actions-property.cpp,
 * actions-wait.cpp, actions-http.cpp, action-targets.cpp). */
#pragma once

#include <glib.h>
#include <nmb/clocktime.h>

#include "nmb/validate/action-type.h"
#include "nmb/validate/action.h"
#include "nmb/validate/enums.h"

G_BEGIN_DECLS

/* How long an action waits for something to wait on the scenario's test clock when it sets no
 * "timeout": nothing may ever come (nothing waits on the clock in PAUSED). */
#define NMB_VALIDATE_CLOCK_WAIT_BOUND_MS 30000u

/* The prepare functions the table names besides nmb::validate::action_default_prepare are those of action.h:
 * nmb::validate::set_property_prepare (set-property) and nmb_validate_foreach_prepare (foreach). */

G_END_DECLS

namespace nmb::validate {

/* Playback, state, seek, registry and debug actions (actions-playback.cpp). */
NmbValidateActionReturn execute_seek (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_pause (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_play (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_set_state (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_stop (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_eos (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_flush (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_dot_pipeline (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_check_position (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_crank_clock (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_set_rank_or_remove_feature (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_disable_plugin (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_set_debug_threshold (NmbValidateScenario *scenario, NmbValidateAction *action);

/* Property, application source and sink, check, sub-pipeline and command actions
 * (actions-property.cpp). */
NmbValidateActionReturn execute_set_vars (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_set_timed_value_properties (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_set_or_check_properties (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_set_or_check_property (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_emit_signal (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_appsrc_push (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_appsrc_eos (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_appsink_forward_to_appsrc (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_check_last_sample (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_check_pad_caps (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_run_command (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_on_sub_scenario (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_check_action_type_calls (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_check_subaction_level (NmbValidateScenario *scenario, NmbValidateAction *action);

/* Wait, stream-selection, track-switching and key-unit actions (actions-wait.cpp). */
NmbValidateActionReturn execute_wait (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_select_streams (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_switch_track (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_request_key_unit (NmbValidateScenario *scenario, NmbValidateAction *action);

/* Sub-pipelines (action-targets.cpp). */
NmbValidateActionReturn execute_create_sub_pipeline (NmbValidateScenario *scenario, NmbValidateAction *action);

/* HTTP actions (actions-http.cpp). */
NmbValidateActionReturn execute_http_request (NmbValidateScenario *scenario, NmbValidateAction *action);
NmbValidateActionReturn execute_start_http_server (NmbValidateScenario *scenario, NmbValidateAction *action);

/* Whole milliseconds of @time for a GLib timeout, clamped to the largest one it takes (a NONE
 * time gives that largest one too). */
guint clock_time_to_timeout_ms (NmbClockTime time);
/* How long an action that blocks may take: its "timeout" in milliseconds when it has one, else
 * @fallback_ms. */
guint action_time_bound_ms (NmbValidateAction *action, guint fallback_ms);

} // namespace nmb::validate
