/*
 * Builds, wires up and tears down the scenario object: its properties and signals, its link to a
 * pipeline, and the cleanup of all that. Creation loads the actions first, gives up if the
 * scenario is meant for another pipeline, then stores a weak reference to the pipeline, follows
 * its elements and its bus, and may start the execution source. The handler ids and references
 * gathered on the way sit in the private record; dispose undoes the connections and finalize frees
 * the lists and locks. Since the pipeline is held weakly, code that needs it must ask for a strong
 * reference and cope with NULL.
 */
#include "nmb/validate/scenario.h"

#include <nmb/bin.h>
#include <nmb/check/testclock.h>
#include <nmb/iterator.h>
#include <nmb/mutex-guard.h>
#include <nmb/systemclock.h>

#include <string>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/scenario/child-process.h"
#include "nmb/validate/bin-monitor.h"
#include "nmb/validate/monitor.h"
#include "nmb/validate/config.h"
#include "nmb/validate/output.h"
#include "nmb/validate/override-registry.h"
#include "nmb/validate/override.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/scenario/scenario-private.h"
#include "nmb/validate/utils.h"

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::ObjectPtr;

// GObject reserves property id 0, so PROP_0 takes that slot and the real properties run from 1 to
// 3.
enum { PROP_0, PROP_RUNNER, PROP_HANDLES_STATE, PROP_EXECUTE_ON_IDLE };
enum { SIGNAL_DONE, SIGNAL_ACTION_DONE, SIGNAL_STOPPING, N_SIGNALS };
// Filled by the class initialiser, which GObject runs before the first instance exists. The ids
// are local to this source, so other sources emit through the scenario_emit_* functions below.
guint signals[N_SIGNALS];

// Holds the pipeline through a strong reference while its state changes, so it cannot vanish
// midway. If the pipeline is already gone there is nothing to stop.
void runner_stopping_cb (NmbValidateRunner *, NmbValidateScenario *scenario)
{
  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (pipeline)
    nmb_element_set_state (pipeline.get (), NMB_STATE_NULL);
}

// Passes the report's level through the overrides in list order: each one receives the level the
// previous one left, so the order counts and the last has the final say. With an empty list the
// level stays as it was. The return value is the same in every case, so this hook alters severity
// but does not drop a report.
NmbValidateInterceptionReturn intercept_report (NmbValidateReporter *reporter, NmbValidateReport *report)
{
  auto *scenario = NMB_VALIDATE_SCENARIO (reporter);
  for (GList *l = scenario->priv->overrides; l; l = l->next) {
    report->level = nmb_validate_override_get_severity (static_cast<NmbValidateOverride *> (l->data),
                                                        nmb_validate_issue_get_id (report->issue), report->level);
  }
  return NMB_VALIDATE_REPORTER_REPORT;
}

// The caller receives a strong reference that it must release, or NULL once the pipeline is gone.
NmbPipeline *reporter_get_pipeline (NmbValidateReporter *reporter)
{
  return reinterpret_cast<NmbPipeline *> (nmb_validate_scenario_get_pipeline (NMB_VALIDATE_SCENARIO (reporter)));
}

void reporter_iface_init (NmbValidateReporterInterface *iface)
{
  iface->intercept_report = intercept_report;
  iface->get_pipeline = reporter_get_pipeline;
}

} // namespace

// The macro also generates nmb_validate_scenario_parent_class and
// nmb_validate_scenario_get_instance_private, both used below. GObject hands out the private
// record zero-filled, so a field that the initialiser does not set starts as 0, FALSE or NULL.
G_DEFINE_TYPE_WITH_CODE (NmbValidateScenario, nmb_validate_scenario, NMB_TYPE_OBJECT,
                         G_ADD_PRIVATE (NmbValidateScenario)
                             G_IMPLEMENT_INTERFACE (NMB_TYPE_VALIDATE_REPORTER, reporter_iface_init))

namespace {

// Undoes the connections made at creation. Every step resets the id or pointer it has dealt with,
// so a second run finds nothing left to release; a step added here must do the same.
void scenario_dispose (GObject *object)
{
  /* Dispose can run twice on two threads: once where the last reference went, and again where a
   * reference taken meanwhile (through the weak pointers of bus and action callbacks) goes.
   * GLib's reference count orders the two, unseen by the thread checker: told here. */
  _NMB_TSAN_LAST_REF (object);
  auto *scenario = NMB_VALIDATE_SCENARIO (object);
  NmbValidateScenarioPrivate *priv = scenario->priv;

  // An id of 0 means that no handler was connected. The lookup returns a reference of its own,
  // hence the unref. If the runner no longer exists its handlers went with it, and only the id
  // needs resetting.
  if (priv->runner_stopping_id) {
    if (NmbValidateRunner *runner = nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (scenario))) {
      g_signal_handler_disconnect (runner, priv->runner_stopping_id);
      g_object_unref (runner);
    }
    priv->runner_stopping_id = 0;
  }
  // These handlers carry the scenario as a plain pointer. The pipeline may well outlive the
  // scenario, and a handler left connected would then be called with freed memory.
  if (GObject *pipeline = static_cast<GObject *> (g_weak_ref_get (&priv->pipeline))) {
    if (priv->element_added_id)
      g_signal_handler_disconnect (pipeline, priv->element_added_id);
    if (priv->element_removed_id)
      g_signal_handler_disconnect (pipeline, priv->element_removed_id);
    g_object_unref (pipeline);
  }
  priv->element_added_id = priv->element_removed_id = 0;
  g_weak_ref_set (&priv->pipeline, nullptr);
  // Balances the watch added in nmb_validate_scenario_new. The bus reference goes last because
  // both calls before it still need the bus.
  if (priv->bus) {
    if (priv->bus_message_id)
      g_signal_handler_disconnect (priv->bus, priv->bus_message_id);
    priv->bus_message_id = 0;
    nmb_bus_remove_signal_watch (priv->bus);
    nmb_object_unref (priv->bus);
    priv->bus = nullptr;
  }
  if (priv->clock)
    nmb_object_unref (priv->clock);
  priv->clock = nullptr;
  G_OBJECT_CLASS (nmb_validate_scenario_parent_class)->dispose (object);
  _NMB_TSAN (__tsan_release (object));
}

// The action is optional, but when set the record owns one reference to it. Records are released
// with delete, so they must be created with new and not with a GLib allocator.
void free_seek (gpointer data)
{
  auto *seek = static_cast<NmbValidateSeekInformation *> (data);
  if (seek->action)
    nmb_validate_action_unref (seek->action);
  delete seek;
}

// The record owns one reference to its element. As with seeks, it has to come from new.
void free_sink (gpointer data)
{
  auto *sink = static_cast<NmbValidateSinkInformation *> (data);
  nmb_object_unref (sink->sink);
  delete sink;
}

// Gives the action's unref the signature that g_list_free_full expects.
void unref_action (gpointer action)
{
  nmb_validate_action_unref (static_cast<NmbValidateAction *> (action));
}

void scenario_finalize (GObject *object)
{
  auto *scenario = NMB_VALIDATE_SCENARIO (object);
  NmbValidateScenarioPrivate *priv = scenario->priv;

  // The last reference may go on any thread (a streaming thread that finished an action, say) while
  // an application's loop runs the context, so nothing here takes the context. Nothing queued there
  // needs the scenario any more: bus work and the execution source hold references of their own,
  // and completions find the scenario through a weak reference.
  g_main_context_unref (priv->context);
  priv->context = nullptr;

  // No strong reference is left at this point, so the lists are freed without the lock. Each
  // action list owns one reference to each of its entries: code that moves an action from one list
  // to another must move the reference along or take a new one.
  g_list_free_full (priv->seeks, free_seek);
  g_list_free_full (priv->sinks, free_sink);
  g_list_free_full (priv->actions, unref_action);
  g_list_free_full (priv->non_blocking_running_actions, unref_action);
  g_list_free_full (priv->on_addition_actions, unref_action);
  if (priv->wait_message_action)
    nmb_validate_action_unref (priv->wait_message_action);
  g_list_free_full (priv->overrides, g_object_unref);
  g_free (priv->pipeline_name);
  if (priv->vars)
    nmb_structure_free (priv->vars);
  if (scenario->description)
    nmb_structure_free (scenario->description);
  nmb_validate_scenario_stop_http_servers (scenario);
  g_weak_ref_clear (&priv->pipeline);
  // Gives up the scenario's own share only. Actions that still hold shares keep the box alive, and
  // the weak reference inside already yields NULL for them; the last holder to leave clears it.
  nmb::validate::scenario_anchor_release (priv->anchor);
  _nmb_mutex_clear (&priv->lock);
  _nmb_mutex_clear (&scenario->eos_lock);
  G_OBJECT_CLASS (nmb_validate_scenario_parent_class)->finalize (object);
}

void scenario_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *scenario = NMB_VALIDATE_SCENARIO (object);
  switch (prop_id) {
    case PROP_RUNNER: {
      auto *runner = static_cast<NmbValidateRunner *> (g_value_get_object (value));
      nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (scenario), runner);
      // A construct-only property is set once for each object, with NULL when the creator passed
      // none, so the handler is connected at most once. Its id is kept for dispose.
      if (runner)
        scenario->priv->runner_stopping_id =
            g_signal_connect (runner, "stopping", G_CALLBACK (runner_stopping_cb), scenario);
      break;
    }
    case PROP_HANDLES_STATE:
      // The property is registered as read-only, so GObject rejects a write before it gets here.
      g_assert_not_reached ();
      break;
    case PROP_EXECUTE_ON_IDLE:
      scenario->priv->execute_on_idle = g_value_get_boolean (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

void scenario_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *scenario = NMB_VALIDATE_SCENARIO (object);
  switch (prop_id) {
    case PROP_RUNNER:
      // The lookup already returns a new reference. Taking it over, instead of setting it, keeps
      // the value from adding a second one that nobody would drop.
      g_value_take_object (value, nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (scenario)));
      break;
    case PROP_HANDLES_STATE:
      g_value_set_boolean (value, scenario->priv->handles_states);
      break;
    case PROP_EXECUTE_ON_IDLE:
      g_value_set_boolean (value, scenario->priv->execute_on_idle);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

// Creation step: the execution interval from the first configuration entry that gives one.
void read_execution_interval (NmbValidateScenarioPrivate *priv)
{
  // The structures in the list are borrowed; only the list cells are freed at the end. If no entry
  // gives a usable interval, the default of 10 from the initialiser stays.
  GList *configs = nmb_validate_get_config (nullptr);
  for (GList *l = configs; l; l = l->next) {
    auto *config = static_cast<NmbStructure *> (l->data);
    const GValue *value = nmb_structure_get_value (config, "scenario-action-execution-interval");
    if (!value)
      continue;
    // An unsigned value ends the search whatever it is, but only a nonzero one turns on
    // execute_on_idle. For example, 25 gives an interval of 25 and idle execution, while 0 gives
    // an interval of 0 and leaves the flag as it was.
    if (G_VALUE_HOLDS_UINT (value)) {
      priv->action_execution_interval = g_value_get_uint (value);
      if (priv->action_execution_interval)
        priv->execute_on_idle = TRUE;
      break;
    }
    if (G_VALUE_HOLDS_INT (value)) {
      gint interval = g_value_get_int (value);
      // A signed value counts only when above zero; otherwise it is logged and the search goes on.
      // With -5 in the first entry and 40 in the second, -5 is logged and 40 is used.
      if (interval > 0) {
        priv->action_execution_interval = static_cast<guint> (interval);
        priv->execute_on_idle = TRUE;
        break;
      }
      NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Interval is negative: %d", interval);
    }
  }
  g_list_free (configs);
}

// Needs the scenario to be loaded, since the times and the clock choice come from its description.
// Without a description only a clock already stored in the private record is applied.
void apply_clock_settings (NmbValidateScenario *scenario, NmbElement *pipeline)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  gboolean use_system_clock = FALSE;
  if (scenario->description) {
    NmbClockTime time;
    if (nmb_validate_utils_get_clocktime (scenario->description, "base-time", &time)) {
      nmb_validate_printf (nullptr, "**-> Setting %p\aA base time to %p\aT**\n", pipeline, &time);
      nmb_element_set_base_time (pipeline, time);
    }
    if (nmb_validate_utils_get_clocktime (scenario->description, "start-time", &time)) {
      nmb_validate_printf (nullptr, "**-> Setting %p\aA start time to %p\aT**\n", pipeline, &time);
      nmb_element_set_start_time (pipeline, time);
    }
    nmb_structure_get_boolean (scenario->description, "use-system-clock", &use_system_clock);
  }
  // A stored clock and the system clock exclude each other, and asking for both aborts. With
  // neither, the pipeline is left to choose its clock.
  if (priv->clock) {
    if (use_system_clock)
      nmb_validate_abort ("Requested to use system clock and test clock at the same time");
    nmb_pipeline_use_clock (reinterpret_cast<NmbPipeline *> (pipeline), priv->clock);
  } else if (use_system_clock) {
    NmbClock *clock = nmb_system_clock_obtain ();
    nmb_pipeline_use_clock (reinterpret_cast<NmbPipeline *> (pipeline), clock);
    nmb_validate_printf (nullptr, "**-> Using clock %p\aA on %p\aA**\n", clock, pipeline);
    nmb_object_unref (clock);
  }
}

} // namespace

static void nmb_validate_scenario_class_init (NmbValidateScenarioClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->dispose = scenario_dispose;
  object_class->finalize = scenario_finalize;
  object_class->get_property = scenario_get_property;
  object_class->set_property = scenario_set_property;

  g_object_class_install_property (
      object_class, PROP_RUNNER,
      g_param_spec_object (
          "validate-runner", "VALIDATE Runner", "The Validate runner to report errors to", NMB_TYPE_VALIDATE_RUNNER,
          static_cast<GParamFlags> (G_PARAM_CONSTRUCT_ONLY | G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
      object_class, PROP_HANDLES_STATE,
      g_param_spec_boolean ("handles-states", "Handles state",
                            "True if the application should not handle the first state change. False if "
                            "it is application responsibility",
                            FALSE, static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
      object_class, PROP_EXECUTE_ON_IDLE,
      g_param_spec_boolean ("execute-on-idle", "Force waiting between actions",
                            "Always execute actions on idle and do not chain them to execute as fast as "
                            "possible. Setting this property is useful if action execution can lead to "
                            "the addition of new sources on the same main loop as it provides these new "
                            "GSource a chance to be dispatched between actions",
                            FALSE, static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  // The class offset of 0 means the signals have no default handler in the class, so an emission
  // reaches connected handlers only.
  signals[SIGNAL_DONE] =
      g_signal_new ("done", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_ACTION_DONE] = g_signal_new ("action-done", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                              nullptr, nullptr, G_TYPE_NONE, 1, NMB_TYPE_VALIDATE_ACTION);
  signals[SIGNAL_STOPPING] = g_signal_new ("stopping", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                           nullptr, nullptr, G_TYPE_NONE, 0);
}

// Runs before GObject sets the construct properties, so the private pointer assigned here is
// already valid when the property setter stores the runner's handler id.
static void nmb_validate_scenario_init (NmbValidateScenario *scenario)
{
  NmbValidateScenarioPrivate *priv =
      static_cast<NmbValidateScenarioPrivate *> (nmb_validate_scenario_get_instance_private (scenario));
  scenario->priv = priv;
  g_mutex_init (&priv->lock);
  g_mutex_init (&scenario->eos_lock);
  priv->needs_playback_parsing = TRUE;
  priv->segment_start = 0;
  priv->segment_stop = NMB_CLOCK_TIME_NONE;
  priv->seek_pos_tol = NMB_MSECOND;
  priv->action_execution_interval = 10;
  // Must differ from NMB_STATE_NULL: creation starts the execution source at once for that target,
  // so a NULL default would start every scenario immediately.
  priv->target_state = NMB_STATE_VOID_PENDING;
  priv->max_latency = NMB_CLOCK_TIME_NONE;
  priv->max_dropped = -1;
  priv->vars = nmb_structure_new_empty ("vars");
  g_weak_ref_init (&priv->pipeline, nullptr);
  // The box starts with one share, which belongs to the scenario and is dropped in finalize.
  priv->anchor = g_atomic_rc_box_new0 (GWeakRef);
  g_weak_ref_init (priv->anchor, scenario);
  // GLib returns NULL here when the creating thread has no context of its own pushed, and the
  // global default then stands in. The thread that creates the scenario therefore decides which
  // context it keeps.
  GMainContext *context = g_main_context_get_thread_default ();
  priv->context = g_main_context_ref (context ? context : g_main_context_default ());
}

namespace nmb::validate {

// Handlers run synchronously, on the thread that calls this, before it returns.
void scenario_emit_done (NmbValidateScenario *scenario)
{
  g_signal_emit (scenario, signals[SIGNAL_DONE], 0);
}

void scenario_emit_action_done (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  g_signal_emit (scenario, signals[SIGNAL_ACTION_DONE], 0, action);
}

// This is the scenario's own "stopping" signal, distinct from the runner's signal of the same name
// that runner_stopping_cb listens to.
void scenario_emit_stopping (NmbValidateScenario *scenario)
{
  g_signal_emit (scenario, signals[SIGNAL_STOPPING], 0);
}

} // namespace nmb::validate

extern "C" {

// Returns a reference owned by the caller, or NULL when the scenario is bound to a different
// pipeline. When structures are given they are the content, and the name serves merely as a label
// in messages and for the reporter.
NmbValidateScenario *nmb_validate_scenario_new (NmbValidateRunner *runner, NmbElement *pipeline,
                                                const gchar *scenario_name, GList *structures)
{
  auto *scenario =
      NMB_VALIDATE_SCENARIO (g_object_new (NMB_TYPE_VALIDATE_SCENARIO, "validate-runner", runner, nullptr));
  // A pipeline named "pipeline0" gives "pipeline0-scenario".
  GCharPtr object_name (g_strdup_printf ("%s-scenario", NMB_OBJECT_NAME (pipeline)));
  nmb_object_set_name (NMB_OBJECT_CAST (scenario), object_name.get ());
  // Turns the floating reference of a new object into an ordinary one, which ends up with the
  // caller or is dropped on a name mismatch.
  g_object_ref_sink (scenario);
  NmbValidateScenarioPrivate *priv = scenario->priv;

  if (structures) {
    nmb_validate_scenario_load_structures (scenario, structures, nullptr);
  } else {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Creating scenario %s", scenario_name);
    nmb::validate::scenario_load (scenario, scenario_name);
  }

  // The check has to follow loading, which is what can set the pattern. It is a glob: "play*"
  // accepts "playbin0" and rejects "pipeline0", and without a pattern any pipeline will do.
  // Leaving here is cheap, as nothing has been connected to the pipeline or its bus yet.
  if (priv->pipeline_name && !g_pattern_match_simple (priv->pipeline_name, NMB_OBJECT_NAME (pipeline))) {
    NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Scenario %s only applies on pipeline %s not %s", scenario_name,
                      priv->pipeline_name, NMB_OBJECT_NAME (pipeline));
    g_object_unref (scenario);
    return nullptr;
  }

  nmb_validate_printf (nullptr, "**-> Running scenario %s on pipeline %s**\n", scenario_name,
                       NMB_OBJECT_NAME (pipeline));
  g_weak_ref_set (&priv->pipeline, pipeline);
  apply_clock_settings (scenario, pipeline);

  // A path such as "dir/seek.scenario" is shortened to "seek.scenario". The fallback is there
  // because GLib's function does not accept NULL. The release call passes ownership of the string
  // on to the reporter.
  GCharPtr reporter_name (g_filename_display_basename (scenario_name ? scenario_name : ""));
  nmb_validate_reporter_set_name (NMB_VALIDATE_REPORTER (scenario), reporter_name.release ());

  // The handlers are connected before the existing children are walked. The other way round, an
  // element added between the two steps would be missed by both.
  if (NMB_IS_BIN (pipeline)) {
    priv->element_added_id =
        g_signal_connect (pipeline, "element-added", G_CALLBACK (nmb::validate::element_added_cb), scenario);
    priv->element_removed_id =
        g_signal_connect (pipeline, "element-removed", G_CALLBACK (nmb::validate::element_removed_cb), scenario);
    nmb::validate::iterate_children (scenario, NMB_BIN (pipeline));
  }

  // The bus reference is kept until dispose. The signal watch is what makes the bus emit "message"
  // from a main loop; without it the handler connected here would not be called for posted
  // messages.
  priv->bus = nmb_element_get_bus (pipeline);
  if (priv->bus) {
    nmb_bus_add_signal_watch (priv->bus);
    priv->bus_message_id =
        g_signal_connect (priv->bus, "message", G_CALLBACK (nmb::validate::scenario_bus_message_cb), scenario);
  }

  // Comes before the source may be started, so that the interval and the idle flag are settled by
  // then.
  read_execution_interval (priv);

  // Execution starts right away when the scenario drives the states itself or when its target is
  // the NULL state. In other cases creation leaves the source unstarted.
  if (priv->handles_states) {
    NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Scenario handles state. Starting the get position source");
    nmb::validate::add_execute_actions_gsource (scenario);
  } else if (priv->target_state == NMB_STATE_NULL) {
    NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Target state is NULL, starting action execution");
    nmb::validate::add_execute_actions_gsource (scenario);
  }

  // The scenario owns the list and a reference to each entry, which finalize drops. As this is
  // assigned last, reports raised while loading do not pass through these overrides. The closing
  // NULL ends the variable arguments.
  priv->overrides =
      nmb_validate_override_registry_get_override_for_names (nmb_validate_override_registry_get (), "scenarios", NULL);
  return scenario;
}

NmbValidateScenario *nmb_validate_scenario_factory_create (NmbValidateRunner *runner, NmbElement *pipeline,
                                                           const gchar *scenario_name)
{
  return nmb_validate_scenario_new (runner, pipeline, scenario_name, nullptr);
}

NmbValidateScenario *nmb_validate_scenario_from_structs (NmbValidateRunner *runner, NmbElement *pipeline,
                                                         GList *structures, const gchar *origin)
{
  // An empty GList is NULL. Without this guard it would make nmb_validate_scenario_new treat the
  // origin as the name of a scenario to load.
  g_return_val_if_fail (structures, nullptr);
  return nmb_validate_scenario_new (runner, pipeline, origin, structures);
}

// Promotes the weak reference: the caller gets a strong one to release, or NULL if the pipeline
// has not been set yet or is already gone.
NmbElement *nmb_validate_scenario_get_pipeline (NmbValidateScenario *scenario)
{
  return static_cast<NmbElement *> (g_weak_ref_get (&scenario->priv->pipeline));
}

NmbState nmb_validate_scenario_get_target_state (NmbValidateScenario *scenario)
{
  return scenario->priv->target_state;
}

// Returns a new list in queue order with a reference to each action; the caller frees both. The
// walk requires ownership of the default main context: its owner may acquire it again, but while
// another thread holds it the call logs a critical message and returns NULL. An empty queue also
// gives NULL.
GList *nmb_validate_scenario_get_actions (NmbValidateScenario *scenario)
{
  const bool acquired = g_main_context_acquire (g_main_context_default ());
  g_return_val_if_fail (acquired, nullptr); // "main_context_acquired"
  GList *result = nullptr;
  // Prepending and reversing at the end keeps the copy linear, where appending would walk the list
  // for each action.
  for (GList *l = scenario->priv->actions; l; l = l->next)
    result = g_list_prepend (result, nmb_validate_action_ref (static_cast<NmbValidateAction *> (l->data)));
  g_main_context_release (g_main_context_default ());
  return g_list_reverse (result);
}

// Looks only at running non-blocking actions and stops at the first whose sub-pipeline has the
// given name. The match is returned with a strong reference for the caller to release; references
// to the others are dropped on the way. The lock keeps actions from moving between lists during
// the walk.
NmbElement *nmb_validate_scenario_get_sub_pipeline (NmbValidateScenario *scenario, const gchar *name)
{
  NmbElement *result = nullptr;
  nmb::ScopedLock lock (&scenario->priv->lock);
  for (GList *l = scenario->priv->non_blocking_running_actions; l && !result; l = l->next) {
    auto *action = static_cast<NmbValidateAction *> (l->data);
    auto *pipeline = static_cast<NmbElement *> (g_weak_ref_get (&action->priv->sub_pipeline));
    // The action has no sub-pipeline, or it has already been destroyed.
    if (!pipeline)
      continue;
    if (g_strcmp0 (NMB_OBJECT_NAME (pipeline), name) == 0)
      result = pipeline;
    else
      nmb_object_unref (pipeline);
  }
  return result;
}

} // extern "C"

// Goes the opposite way to nmb_validate_scenario_get_pipeline, through the monitor attached to the
// pipeline. The type check keeps the cast valid, as a monitor of another kind holds no scenario to
// ask for; that case and a missing monitor both give NULL.
NmbValidateScenario *nmb::validate::scenario_of_pipeline (NmbElement *pipeline)
{
  NmbValidateMonitor *monitor = nmb_validate_lookup_monitor (NMB_OBJECT_CAST (pipeline));
  if (!monitor || !NMB_IS_VALIDATE_BIN_MONITOR (monitor))
    return nullptr;
  return nmb_validate_bin_monitor_get_scenario (NMB_VALIDATE_BIN_MONITOR (monitor));
}

extern "C" {

// May be called more than once: the array pointer is reset, so the call made by finalize does
// nothing if the servers were stopped earlier.
void nmb_validate_scenario_stop_http_servers (NmbValidateScenario *scenario)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  if (!priv->http_servers)
    return;
  for (guint i = 0; i < priv->http_servers->len; ++i) {
    nmb::validate::child_process_end (static_cast<GSubprocess *> (g_ptr_array_index (priv->http_servers, i)));
  }
  g_ptr_array_unref (priv->http_servers);
  priv->http_servers = nullptr;
}

} // extern "C"
