/* What the built-in actions share to reach into a pipeline: the elements an action targets,
 * property paths and comparisons, pad probes that finish actions, the last-sample check, the
 * application sink forwarding, completion after a pushed buffer was chained, and pipelines run
 * under a scenario of their own. */
#pragma once

#include <glib-object.h>
#include <nmb/element.h>
#include <nmb/flow.h>
#include <nmb/pad.h>
#include <nmb/validate/action.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/scenario.h>

G_BEGIN_DECLS

typedef struct _NmbAppSink NmbAppSink;

/* A key-unit request of one action to one or more elements: the action is done once every
 * element it was sent to answered it (or was found not to). */
typedef struct _NmbValidateKeyUnitRequest NmbValidateKeyUnitRequest;
/* What one element's answer to the request is awaited with: the request's running time, the
 * segment of the element's source pad, and how far the element got. The probes of the element's
 * pads share it. */
typedef struct _NmbValidateKeyUnitWatch NmbValidateKeyUnitWatch;

/* The record given to nmb::validate::on_sub_scenario_action_done (run-on-sub-pipeline). */
typedef struct {
  gulong handler_id;
  NmbValidateAction *action; /* one reference */
  GMutex mutex;
} NmbValidateSubScenarioDone;

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* The element named by "target-element-name" (new reference): the pipeline itself when the
 * name is its own, else a descendant of that name; NULL when not found or no pipeline. */
NmbElement *get_target_element (NmbValidateScenario *scenario, NmbValidateAction *action);
/* Elements (new references) matching "target-element-klass" or "target-element-factory-name";
 * the list ends with the pipeline when it matches. */
GList *get_target_elements_by_klass_or_factory_name (NmbValidateScenario *scenario, NmbValidateAction *action);
/* A list (new references) of what the action's target fields name, or NULL. */
GList *find_elements_defined_in_action (NmbValidateScenario *scenario, NmbValidateAction *action);

/* Resolves "element[.pad]::property[::subproperty...]": the object holding the last property
 * (new reference) and its description, or NULL after a report. */
GObject *get_target_object_property (NmbValidateScenario *scenario, NmbValidateAction *action,
                                     const gchar *property_path, GParamSpec **pspec);
/* OK when @object's @property equals @value; ERROR (no report wanted) or ERROR_REPORTED. */
NmbValidateActionReturn check_property (NmbValidateScenario *scenario, NmbValidateAction *action, gpointer object,
                                        const gchar *property, const GValue *value, gboolean reporting);

/* A request of @action for the key unit at @running_time (NONE: the next one). */
NmbValidateKeyUnitRequest *key_unit_request_new (NmbValidateAction *action, NmbClockTime running_time);
/* Once every watch of the request exists: from then on the last one to finish finishes the action.
 * Drops the caller's reference. */
void key_unit_request_arm (NmbValidateKeyUnitRequest *request);
/* Drops the caller's reference of a request that could not be sent: the action is not finished. */
void key_unit_request_drop (NmbValidateKeyUnitRequest *request);

/* A watch of the element of @srcpad for @request (new reference); its segment starts as the one
 * @srcpad carries. */
NmbValidateKeyUnitWatch *key_unit_watch_new (NmbValidateKeyUnitRequest *request, NmbPad *srcpad);
/* Puts nmb::validate::check_is_key_unit_cb on @pad for @type; the watch removes it when it finishes. */
void key_unit_watch_add_probe (NmbValidateKeyUnitWatch *watch, NmbPad *pad, NmbPadProbeType type);
/* The element took the request (the event was sent): from now on its delta units count. */
void key_unit_watch_taken (NmbValidateKeyUnitWatch *watch);
/* Removes the watch's probes; the watch counts as finished (the request could not be sent, or
 * the action is dropped). */
void key_unit_watch_cancel (NmbValidateKeyUnitWatch *watch);
void key_unit_watch_unref (NmbValidateKeyUnitWatch *watch);

/* The probe of a key-unit watch: follows the request, the element's answer and its segment, and
 * at the first unit at or after the running time finishes the watch (a key unit, or a second
 * delta unit once the element took the request, which is reported). */
NmbPadProbeReturn check_is_key_unit_cb (NmbPad *pad, NmbPadProbeInfo *info, NmbValidateKeyUnitWatch *watch);

/* Pad probes with the action as data: they finish the action and remove themselves. */
NmbPadProbeReturn check_stream_start_cb (NmbPad *pad, NmbPadProbeInfo *info, NmbValidateAction *action);
NmbPadProbeReturn check_discont_cb (NmbPad *pad, NmbPadProbeInfo *info, NmbValidateAction *action);

/* OK, or ERROR_REPORTED after a report. */
NmbValidateActionReturn check_last_sample_checksum (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                    NmbElement *sink);

/* Iterator find function over elements: 0 when @element is an input selector whose output
 * carries @type ("audio", "video" or "text"). */
gint find_input_selector (const GValue *element, const gchar *type);

/* appsink-forward-to-appsrc callbacks; @appsrc is an NmbAppSrc. */
void appsink_forward_eos (NmbAppSink *appsink, gpointer appsrc);
NmbFlowReturn appsink_forward_sample (NmbAppSink *appsink, gpointer appsrc);

/* Completion of appsrc-push actions once their buffer was chained downstream. The pad's own
 * chain function is replaced by nmb::validate::scenario_chain_wrapper on first use; @action is queued. */
void scenario_chain_data_add_action (NmbPad *pad, NmbValidateAction *action);
NmbFlowReturn scenario_chain_wrapper (NmbPad *pad, NmbObject *parent, NmbBuffer *buffer);

NmbValidateSubScenarioDone *sub_scenario_done_new (NmbValidateAction *action);
/* GClosureNotify of the record. */
void sub_scenario_done_free (gpointer data, GClosure *closure);
void on_sub_scenario_action_done (NmbValidateScenario *sub_scenario, NmbValidateAction *action,
                                  NmbValidateSubScenarioDone *record);

NmbValidateActionReturn execute_create_sub_pipeline (NmbValidateScenario *scenario, NmbValidateAction *action);

/* Raises @issue ("scenario::execution-error" when NULL) on the scenario with the action's file,
 * line and context around the message, and prints the error block. @action may be NULL. */
void report_action (NmbValidateScenario *scenario, NmbValidateAction *action, const char *issue, const char *format,
                    ...) G_GNUC_PRINTF (4, 5);

/* The pipeline-gone rule: the pipeline (new reference), or NULL after reporting that the
 * action cannot run without it. */
NmbElement *pipeline_or_report (NmbValidateScenario *scenario, NmbValidateAction *action);

} // namespace nmb::validate
#endif
