// Running a loaded scenario: when the head action is due, executing it through its type, keeping
// non-blocking actions aside, and finishing actions when their executors declare them done.
#include <nmb/mutex-guard.h>
#include <nmb/utils.h>

#include <cfloat>
#include <string>
#include <vector>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/media-descriptor.h"
#include "nmb/validate/monitor.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/base/secrets.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/scenario/scenario-private.h"
#include "nmb/validate/scenario.h"
#include "nmb/validate/server-link.h"
#include "nmb/validate/base/server-link-private.h"

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::head_action;
using nmb::validate::ObjectPtr;
using nmb::validate::remove_execution_source;

// The framework loop's default-idle priority: completions and bus work queue behind I/O.
constexpr int kIdlePriority = G_PRIORITY_DEFAULT_IDLE;

// The state the pipeline is in; streaming and state-change threads write it under its lock.
NmbState current_state (NmbElement *pipeline)
{
  // The lock is dropped on return, so the result is a snapshot: another thread may change the
  // state before the caller acts on it.
  nmb::ObjectLock lock (pipeline);
  return NMB_STATE (pipeline);
}

// The format is argument 3 and its values start at argument 4, which lets the compiler check what
// callers pass. The attribute sits on a separate declaration because GCC rejects it in this
// position on a definition.
void report (NmbValidateScenario *scenario, const char *issue, const char *format, ...) G_GNUC_PRINTF (3, 4);
void report (NmbValidateScenario *scenario, const char *issue, const char *format, ...)
{
  // Variadic arguments cannot be forwarded directly, so they go on as a va_list; the issue name
  // becomes the quark that identifies the report.
  va_list args;
  va_start (args, format);
  nmb_validate_report_valist (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string (issue), format, args);
  va_end (args);
}

// The scenarios whose scheduling step runs on this thread, innermost last. A step that finishes an
// action at once starts the next step from the completion, inside itself, and so on for every
// action that finishes at once: the stack would grow with the length of the scenario. Instead the
// next step is noted here and run by the loop of the outermost step.
struct Stepping {
  // Borrowed: execute_next_action_full holds a reference for as long as the record is on the
  // stack.
  NmbValidateScenario *scenario;
  // Set by nmb_validate_scenario_execute_next_or_restart_looping to ask for one more step; the
  // loop in execute_next_action_full clears it before taking that step.
  bool again;
};
thread_local std::vector<Stepping> stepping;

// Finds this thread's record for the scenario, or null when none of its steps is running here. The
// pointer leads into the vector, so a push for another scenario can invalidate it: look the record
// up again after running code that may start steps.
Stepping *stepping_record (NmbValidateScenario *scenario)
{
  for (auto it = stepping.rbegin (); it != stepping.rend (); ++it)
    if (it->scenario == scenario)
      return &*it;
  return nullptr;
}

gboolean scheduling_step (NmbValidateScenario *scenario, NmbMessage *message);

// Callback of the source installed by add_execute_actions_gsource. The result decides the source's
// fate: TRUE keeps it polling, FALSE removes it. The source owns a reference to the scenario, so
// the pointer is valid on entry.
gboolean execute_next_action_cb (gpointer data)
{
  return execute_next_action_full (NMB_VALIDATE_SCENARIO (data), nullptr);
}

// An empty list, or one holding only optional actions, gives false. The callers hold the lock that
// covers the lists.
bool has_mandatory_action (GList *actions)
{
  for (GList *l = actions; l; l = l->next)
    if (!static_cast<NmbValidateAction *> (l->data)->priv->optional)
      return true;
  return false;
}

// The scenario is done once no mandatory action is left waiting, running without blocking, or
// queued for an element's addition. Optional leftovers do not hold it up: a list with one optional
// action still counts as finished.
void check_scenario_is_done (NmbValidateScenario *scenario)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  bool done;
  {
    nmb::ScopedLock lock (&priv->lock);
    done = !has_mandatory_action (priv->actions) && !has_mandatory_action (priv->non_blocking_running_actions) &&
           !has_mandatory_action (priv->on_addition_actions);
  }
  // Emitted after the lock is released, so a handler may call back into code that takes the same
  // lock.
  if (done)
    nmb::validate::scenario_emit_done (scenario);
}

// Queries position and duration, writing -1 for whichever is unknown. False means the action
// cannot be judged now: either the pipeline is gone, or it is paused or playing without a known
// position while the action has a playback time. True can therefore still come with a position of
// -1.
bool get_position (NmbValidateScenario *scenario, NmbValidateAction *action, gint64 *position, gint64 *duration)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (!pipeline) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "No pipeline set anymore!");
    return false;
  }
  // A query can succeed and still deliver an invalid time, so both conditions must hold before the
  // value is used.
  const bool has_position = nmb_element_query_position (pipeline.get (), NMB_FORMAT_TIME, position) &&
                            NMB_CLOCK_TIME_IS_VALID (static_cast<NmbClockTime> (*position));
  const bool has_duration = nmb_element_query_duration (pipeline.get (), NMB_FORMAT_TIME, duration) &&
                            NMB_CLOCK_TIME_IS_VALID (static_cast<NmbClockTime> (*duration));
  if (!has_position)
    *position = -1;
  if (!has_duration)
    *duration = -1;

  // A position of 12 s against a duration of 10 s is reported, but the step goes on with that
  // position. The comparison needs both values, as -1 would distort it, and is left out while
  // got_eos is set.
  if (has_position && has_duration && *duration < *position && !priv->got_eos) {
    nmb::validate::add_execute_actions_gsource (scenario);
    NmbClockTime p = static_cast<NmbClockTime> (*position), d = static_cast<NmbClockTime> (*duration);
    report (scenario, "query::position-superior-duration",
            "Reported position " NMB_TIME_FORMAT " > reported duration " NMB_TIME_FORMAT, NMB_TIME_ARGS (p),
            NMB_TIME_ARGS (d));
  }
  if (!has_position) {
    const NmbState state = current_state (pipeline.get ());
    // Below PAUSED a missing position is acceptable, since should_execute_action does not look at
    // it there. An action without a playback time does not need one either.
    if ((state == NMB_STATE_PAUSED || state == NMB_STATE_PLAYING) && NMB_CLOCK_TIME_IS_VALID (action->playback_time)) {
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Unknown position: " NMB_TIME_FORMAT,
                        NMB_TIME_ARGS (static_cast<NmbClockTime> (*position)));
      return false;
    }
  }
  return true;
}

// Fetches the position and rate for should_execute_action and checks them against the last seek on
// the way. Only a failure in get_position gives false; a position out of range is reported and the
// step continues. The rate keeps the caller's value when the segment query fails.
bool check_position (NmbValidateScenario *scenario, NmbValidateAction *action, NmbClockTime *position, gdouble *rate)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  gint64 pos = -1, duration = -1;
  if (!get_position (scenario, action, &pos, &duration))
    return false;
  *position = static_cast<NmbClockTime> (pos);

  // Times are unsigned, so subtracting a tolerance larger than the start would wrap to a huge
  // value. With a start of 1 s and a tolerance of 2 s the lower bound is 0.
  const NmbClockTime start = priv->segment_start < priv->seek_pos_tol ? 0 : priv->segment_start - priv->seek_pos_tol;
  // An open-ended segment stays open: adding the tolerance to the invalid time would wrap round to
  // a tiny stop, and nearly all positions would look too late.
  const NmbClockTime stop =
      NMB_CLOCK_TIME_IS_VALID (priv->segment_stop) ? priv->segment_stop + priv->seek_pos_tol : NMB_CLOCK_TIME_NONE;
  if (priv->ignore_invalid_positions) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Ignoring invalid position");
  } else if (NMB_CLOCK_TIME_IS_VALID (*position)) {
    // Being past the stop counts after any kind of seek, while being before the start counts only
    // after an accurate seek in time format. With a start of 10 s and a tolerance of 1 s, 8.5 s is
    // reported only in the accurate case.
    const bool above = NMB_CLOCK_TIME_IS_VALID (stop) && *position > stop;
    const bool below =
        (priv->seek_flags & NMB_SEEK_FLAG_ACCURATE) && priv->seek_format == NMB_FORMAT_TIME && *position < start;
    if (above || below)
      nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string ("query::position-out-of-segment"),
                           "Current position " NMB_TIME_FORMAT " not in the expected range [" NMB_TIME_FORMAT
                           " -- " NMB_TIME_FORMAT,
                           NMB_TIME_ARGS (*position), NMB_TIME_ARGS (start), NMB_TIME_ARGS (stop));
  }

  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (pipeline) {
    NmbQuery *query = nmb_query_new_segment (NMB_FORMAT_DEFAULT);
    if (nmb_element_query (pipeline.get (), query))
      nmb_query_parse_segment (query, rate, nullptr, nullptr, nullptr);
    nmb_query_unref (query);
  }

  // After an accurate seek in PAUSED with forward playback, the position must match the segment
  // start itself, not merely lie inside the segment.
  if (priv->seeked_in_pause && (priv->seek_flags & NMB_SEEK_FLAG_ACCURATE) && priv->seek_format == NMB_FORMAT_TIME &&
      *rate > 0 && NMB_CLOCK_TIME_IS_VALID (*position)) {
    // The smaller value is taken from the larger because the unsigned difference would wrap
    // otherwise. For a start of 10 s and a position of 9.2 s this gives 0.8 s, which is too far
    // off for a tolerance of 0.5 s.
    const NmbClockTime diff =
        *position > priv->segment_start ? *position - priv->segment_start : priv->segment_start - *position;
    if (diff > priv->seek_pos_tol) {
      // Clearing the flag limits this to one report per seek; later steps would find the same
      // position again.
      priv->seeked_in_pause = FALSE;
      report (scenario, "event::seek-result-position-wrong",
              "Reported position after accurate seek in PAUSED state should be exactly what the user "
              "asked for. Position " NMB_TIME_FORMAT " is not not the expected one:  " NMB_TIME_FORMAT,
              NMB_TIME_ARGS (*position), NMB_TIME_ARGS (priv->segment_start));
    }
  }
  return true;
}

// Decides whether the action is due, taking the first rule that applies: no pipeline, a pending
// EOS, a state below PAUSED, no playback time, and last the position compared in the direction of
// playback. The order matters, since each earlier rule makes the later ones meaningless or
// overrides them.
bool should_execute_action (NmbValidateScenario *scenario, NmbValidateAction *action, NmbClockTime position,
                            gdouble rate)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  if (!action) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "No action to execute");
    return false;
  }
  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (!pipeline) {
    NmbValidateActionType *type = nmb::validate::find_action_type (action->type);
    // An unknown type counts as one that needs a pipeline.
    if (!type || !(type->flags & NMB_VALIDATE_ACTION_TYPE_DOESNT_NEED_PIPELINE)) {
      report (scenario, "scenario::execution-error",
              "Trying to execute an %s action after the pipeline has been destroyed but the type has "
              "not been marked as NMB_VALIDATE_ACTION_TYPE_DOESNT_NEED_PIPELINE",
              action->type);
      return false;
    }
    // Without a pipeline there is no position that could ever reach the playback time, so the
    // action is refused even when its type can do without a pipeline.
    if (NMB_CLOCK_TIME_IS_VALID (action->playback_time)) {
      GCharPtr text (nmb_structure_to_string (action->structure));
      report (scenario, "scenario::execution-error",
              "Trying to execute action %s with playback time " NMB_TIME_FORMAT
              " after the pipeline has been destroyed. It is impossible to execute an action with a "
              "playback time specified after the pipeline has been destroyed",
              text.get (), NMB_TIME_ARGS (action->playback_time));
      return false;
    }
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "No pipeline, go and execute action!");
    return true;
  }
  if (priv->got_eos) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Just got EOS go and execute next action!");
    // One EOS releases one action whatever its playback time. With the flag cleared, the action
    // after it is judged by the normal rules again.
    priv->got_eos = FALSE;
    return true;
  }
  // An action timed at 5 s runs at once while the pipeline is below PAUSED: the playback time only
  // holds actions back from PAUSED on.
  if (current_state (pipeline.get ()) < NMB_STATE_PAUSED) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Pipeline not even in paused, just executing actions");
    return true;
  }
  if (!NMB_CLOCK_TIME_IS_VALID (action->playback_time)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "No timing info, executing action");
    return true;
  }
  // The action has a playback time but the position is unknown, so it has to wait.
  if (!NMB_CLOCK_TIME_IS_VALID (position))
    return false;
  // With a playback time of 5 s, forward playback waits at 4.9 s and runs from 5 s on, while
  // reverse playback waits at 7 s and runs at 5 s or below. A rate of 0 passes both tests and runs
  // the action.
  if (rate > 0 && position < action->playback_time)
    return false;
  if (rate < 0 && position > action->playback_time)
    return false;
  return true;
}

struct SetDoneData {
  NmbValidateAction *action;
};

// Second half of nmb_validate_action_set_done, run in the action's main context. The reference
// taken for the call is dropped by unref_action afterwards, so the action outlives
// action_complete. It is a one-shot call.
gboolean action_set_done_cb (gpointer data)
{
  auto *action = static_cast<NmbValidateAction *> (data);
  nmb::validate::action_complete (action);
  return G_SOURCE_REMOVE;
}

void unref_action (gpointer data)
{
  nmb_validate_action_unref (static_cast<NmbValidateAction *> (data));
}

// Tells the server, if one is linked, that the action finished. The duration is divided by
// NMB_SECOND as a double to keep fractions: one and a half times NMB_SECOND is sent as 1.5.
void send_action_done (NmbValidateAction *action)
{
  if (!nmb::validate::has_server_link ())
    return;
  JsonBuilder *builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "action-done");
  json_builder_set_member_name (builder, "action-type");
  json_builder_add_string_value (builder, action->type);
  json_builder_set_member_name (builder, "execution-duration");
  json_builder_add_double_value (builder, static_cast<gdouble> (action->priv->execution_duration) / NMB_SECOND);
  json_builder_end_object (builder);
  nmb_validate_send (json_builder_get_root (builder));
  g_object_unref (builder);
}

} // namespace

namespace nmb::validate {

// Finishes an action: measures it, takes it off the main list, announces it and moves on to the
// next one. It acts only when nmb_validate_action_set_done has marked the action as pending, and
// does nothing once the scenario is gone.
void action_complete (NmbValidateAction *action)
{
  NmbValidateActionPrivate *apriv = action->priv;
  ObjectPtr<NmbValidateScenario> scenario (nmb_validate_action_get_scenario (action));
  if (!scenario || !apriv->pending_set_done)
    return;
  NmbValidateScenarioPrivate *priv = scenario->priv;

  // An action finished without ever being started (set done by the bus handling before it ran)
  // took no time.
  apriv->execution_duration =
      NMB_CLOCK_TIME_IS_VALID (apriv->execution_time) ? nmb_util_get_timestamp () - apriv->execution_time : 0;
  send_action_done (action);
  apriv->pending_set_done = FALSE;

  // The completion may drop the last reference the lists held; keep the action until we are done.
  nmb_validate_action_ref (action);
  // Records that the list's reference has passed to this function, which releases it only after
  // the done signal has gone out.
  bool in_actions_list = false;
  switch (apriv->state) {
    // A plain error is reported here and then completed like a success, so the scenario carries
    // on. ERROR_REPORTED skips the report because the issue is already known.
    case NMB_VALIDATE_EXECUTE_ACTION_ERROR:
      report (scenario.get (), "scenario::execution-error", "Action %s failed", action->type);
      [[fallthrough]];
    case NMB_VALIDATE_EXECUTE_ACTION_OK:
    case NMB_VALIDATE_EXECUTE_ACTION_ASYNC:
    case NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED:
    case NMB_VALIDATE_EXECUTE_ACTION_IN_PROGRESS:
    case NMB_VALIDATE_EXECUTE_ACTION_NONE: {
      if (GList *link = g_list_find (priv->actions, action)) {
        priv->actions = g_list_delete_link (priv->actions, link);
        in_actions_list = true;
      }
      // Must follow the removal: while the finished action was still listed it would count as a
      // mandatory one left to run.
      check_scenario_is_done (scenario.get ());
      // The new head's playback time is worked out now, before the next step compares it with the
      // position.
      if (!nmb_validate_parse_next_action_playback_time (scenario.get ()))
        nmb_validate_error_structure (head_action (scenario.get ()), "Could not determine next action playback time!");
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Action %s is DONE now executing next",
                        nmb::validate::structure_text_without_secrets (action->structure).c_str ());
      break;
    }
    // A non-blocking action ends up here. It left the main list when it was scheduled, so the head
    // has not changed and there is no new playback time to parse. If nothing is left to run, the
    // next step finds the list empty and checks for the end.
    default:
      break;
  }

  // The indentation grows by two columns per nesting level: level 2 gives 3 and level 1 gives 1.
  // Level 0 would give -1, which is raised to 1 when printing.
  const int width = static_cast<int> (2 * apriv->subaction_level) - 1;
  std::string repeat = action->n_repeats
                           ? nmb::validate::format ("[%d/%d]", action->repeat, static_cast<int> (action->n_repeats))
                           : std::string ();
  nmb_validate_printf (
      nullptr, "%*c⇨ Action `%s` at %s:%d done '%s' %s (duration: " NMB_TIME_FORMAT ")\n\n", width < 1 ? 1 : width, ' ',
      apriv->main_structure ? nmb_structure_get_name (apriv->main_structure) : action->type,
      action->filename ? action->filename : "(null)", static_cast<int> (action->lineno),
      nmb_validate_action_return_get_name (apriv->state), repeat.c_str (), NMB_TIME_ARGS (apriv->execution_duration));

  // Handlers still see how the action ended, because the state becomes DONE only after the signal.
  nmb::validate::scenario_emit_action_done (scenario.get (), action);
  if (apriv->state != NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING && in_actions_list)
    nmb_validate_action_unref (action);
  apriv->state = NMB_VALIDATE_EXECUTE_ACTION_DONE;
  nmb_validate_action_unref (action);

  nmb_validate_scenario_execute_next_or_restart_looping (scenario.get ());
}

// Refreshes the "position" and "duration" variables, both in seconds. The old values are removed
// first, so that nothing stale remains when the pipeline is gone or a query fails.
void scenario_update_well_known_vars (NmbValidateScenario *scenario)
{
  if (!scenario)
    return;
  NmbValidateScenarioPrivate *priv = scenario->priv;
  nmb_structure_remove_fields (priv->vars, "position", "duration", NULL);
  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (!pipeline)
    return;

  gint64 duration = -1;
  // When the pipeline cannot tell its duration, the media descriptor of its monitor is tried;
  // G_MAXDOUBLE stands for a duration that neither knows.
  if (!nmb_element_query_duration (pipeline.get (), NMB_FORMAT_TIME, &duration) ||
      !NMB_CLOCK_TIME_IS_VALID (static_cast<NmbClockTime> (duration))) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Could not query duration. Trying to get duration from media-info");
    NmbClockTime known = NMB_CLOCK_TIME_NONE;
    NmbValidateMonitor *monitor = nmb_validate_lookup_monitor (NMB_OBJECT_CAST (pipeline.get ()));
    if (monitor && monitor->media_descriptor)
      known = nmb_validate_media_descriptor_get_duration (monitor->media_descriptor);
    nmb_structure_set (priv->vars, "duration", G_TYPE_DOUBLE,
                       NMB_CLOCK_TIME_IS_VALID (known) ? static_cast<gdouble> (known) / NMB_SECOND : G_MAXDOUBLE, NULL);
  } else {
    nmb_structure_set (priv->vars, "duration", G_TYPE_DOUBLE, static_cast<gdouble> (duration) / NMB_SECOND, NULL);
  }

  gint64 position = -1;
  if (!nmb_element_query_position (pipeline.get (), NMB_FORMAT_TIME, &position)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Could not query position");
    // A failed query leaves "position" unset, whereas a successful query with an invalid time sets
    // it to G_MAXDOUBLE.
    return;
  }
  const gdouble seconds = NMB_CLOCK_TIME_IS_VALID (static_cast<NmbClockTime> (position))
                              ? static_cast<gdouble> (position) / NMB_SECOND
                              : G_MAXDOUBLE;
  nmb_structure_set (priv->vars, "position", G_TYPE_DOUBLE, seconds, NULL);
}

} // namespace nmb::validate

// Makes sure the scenario is polled, with at most one source at a time. It returns FALSE and adds
// nothing when a source exists, when execution was stopped, or while the scenario waits for a
// timer, a signal or a message, since those waits must end before another action runs.
gboolean nmb::validate::add_execute_actions_gsource (NmbValidateScenario *scenario)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  {
    // The check and the storing of the new id share one lock; otherwise two threads could both
    // find no source and attach one each.
    nmb::ScopedLock lock (&priv->lock);
    if (priv->execute_actions_source_id || priv->wait_id || priv->signal_handler_id || priv->execution_stopped ||
        priv->wait_message_action) {
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "No need to start a new gsource");
      return FALSE;
    }
    // An interval of 0 means running whenever the loop is idle; any other value is a period in
    // milliseconds.
    GSource *source = priv->action_execution_interval == 0 ? g_idle_source_new ()
                                                           : g_timeout_source_new (priv->action_execution_interval);
    g_source_set_priority (source, priv->action_execution_interval == 0 ? kIdlePriority : G_PRIORITY_DEFAULT);
    // The source gets its own reference to the scenario, released when the source is destroyed.
    g_source_set_callback (source, execute_next_action_cb, g_object_ref (scenario), g_object_unref);
    // A null context means the default main context, which is also where g_source_remove looks
    // when the source is taken away.
    priv->execute_actions_source_id = g_source_attach (source, nullptr);
    g_source_unref (source);
  }
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Start checking position again");
  return TRUE;
}

extern "C" {

// Runs a step, then further steps for as long as completions ask for them. If three actions in a
// row finish at once, each completion sets the again flag and the loop takes the next step at the
// same stack depth. The last step's result is returned and decides whether a calling source stays.
gboolean execute_next_action_full (NmbValidateScenario *scenario, NmbMessage *message)
{
  // Called again from inside a step of this scenario (a bus message handled by a nested main loop):
  // one step, whose chained steps go to the loop further up.
  if (stepping_record (scenario))
    return scheduling_step (scenario, message);

  // A step may drop the reference the caller counted on (the execution source's, for one).
  g_object_ref (scenario);
  stepping.push_back ({scenario, false});
  gboolean result = scheduling_step (scenario, message);
  // The record is looked up afresh each time because a step may push records of other scenarios
  // and so move the vector's storage. The message belongs to the first step only; chained steps
  // run without one.
  for (Stepping *record = stepping_record (scenario); record->again; record = stepping_record (scenario)) {
    record->again = false;
    result = scheduling_step (scenario, nullptr);
  }
  stepping.pop_back ();
  g_object_unref (scenario);
  return result;
}

} // extern "C"

namespace {

// Handles the head action once: leaves it alone if it is running or not due, otherwise executes it
// and acts on the result. TRUE keeps the calling source installed, so the early returns mean
// trying again on a later dispatch or message.
gboolean scheduling_step (NmbValidateScenario *scenario, NmbMessage *message)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  NmbClockTime position = NMB_CLOCK_TIME_NONE;
  gdouble rate = 1.0;

  if (priv->buffering) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Buffering not executing any action");
    return TRUE;
  }
  if (priv->changing_state || priv->needs_async_done) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Changing state, not executing any action");
    return TRUE;
  }
  NmbValidateAction *action = head_action (scenario);
  if (!action) {
    check_scenario_is_done (scenario);
    return TRUE;
  }

  bool run_now = false;
  // At EOS the position will not advance to the playback time any more. The action is reported as
  // early and run anyway, skipping the state, message and position checks below.
  if (message && NMB_MESSAGE_TYPE (message) == NMB_MESSAGE_EOS && NMB_CLOCK_TIME_IS_VALID (action->playback_time)) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string ("scenario::action-ended-early"),
                         "Got EOS before action playback time " NMB_TIME_FORMAT, NMB_TIME_ARGS (action->playback_time));
    run_now = true;
  }

  if (!run_now) {
    switch (action->priv->state) {
      // The action has been started and its completion will move the list on; executing it again
      // here would run it twice.
      case NMB_VALIDATE_EXECUTE_ACTION_OK:
      case NMB_VALIDATE_EXECUTE_ACTION_IN_PROGRESS:
        return TRUE;
      case NMB_VALIDATE_EXECUTE_ACTION_ASYNC: {
        const NmbClockTime timeout = action->priv->timeout;
        if (NMB_CLOCK_TIME_IS_VALID (timeout)) {
          const NmbClockTime elapsed = nmb_util_get_timestamp () - action->priv->execution_time;
          // A timeout is only reported: the action stays at the head and still has to be finished
          // by its executor. With a timeout of 5 s, a step 6 s after the start makes the report.
          if (elapsed > timeout) {
            report (scenario, "scenario::execution-error", "Action %s timed out after: " NMB_TIME_FORMAT,
                    nmb::validate::structure_text_without_secrets (action->structure).c_str (),
                    NMB_TIME_ARGS (elapsed));
          }
        }
        NMB_VALIDATE_LOG (NMB_LEVEL_LOG, "Action %s still running",
                          nmb::validate::structure_text_without_secrets (action->structure).c_str ());
        return TRUE;
      }
      case NMB_VALIDATE_EXECUTE_ACTION_NONE:
      case NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING:
        break;
      default:
        // A completion queued on another context has not removed the action yet: wait for it.
        NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "State is %s(%d)", nmb_validate_action_return_get_name (action->priv->state),
                          action->priv->state);
        return TRUE;
    }

    const char *on_message = nmb_structure_get_string (action->structure, "on-message");
    if (!message) {
      // An action that waits for a message alone is left until that message comes. One that also
      // has a playback time is judged by position here.
      if (on_message && !NMB_CLOCK_TIME_IS_VALID (action->playback_time))
        return TRUE;
      if (!check_position (scenario, action, &position, &rate))
        return TRUE;
    } else if (g_strcmp0 (NMB_MESSAGE_TYPE_NAME (message), on_message) != 0 &&
               NMB_MESSAGE_TYPE (message) != NMB_MESSAGE_ERROR) {
      // Messages of other types do not concern the head action, and an action without "on-message"
      // matches none. Error messages pass whatever type is awaited.
      return TRUE;
    }

    if (!should_execute_action (scenario, action, position, rate)) {
      // The action is not due yet, so polling must be on; this does nothing if a source is already
      // there.
      nmb::validate::add_execute_actions_gsource (scenario);
      return TRUE;
    }
  }

  NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Executing %s at " NMB_TIME_FORMAT,
                    nmb::validate::structure_text_without_secrets (action->structure).c_str (),
                    NMB_TIME_ARGS (position));
  priv->seeked_in_pause = FALSE;
  // Only the trigger that fired stays in the structure: a message drops the playback time, and a
  // run by position drops the awaited message.
  nmb_structure_remove_field (action->structure, message ? "playback-time" : "on-message");
  NmbValidateActionType *type = nmb::validate::find_action_type (action->type);
  // The list's reference may go while the action runs (a non-blocking move, a completion).
  nmb_validate_action_ref (action);
  // An unknown type becomes an error result, which the default case below completes and reports
  // like any failed action.
  action->priv->state = type ? nmb_validate_execute_action (type, action) : NMB_VALIDATE_EXECUTE_ACTION_ERROR;

  gboolean result = TRUE;
  switch (action->priv->state) {
    case NMB_VALIDATE_EXECUTE_ACTION_ASYNC:
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Remove source, waiting for action to be done.");
      // Polling is pointless until the executor finishes the action; action_complete then starts
      // the next step. FALSE agrees with the source having been removed.
      remove_execution_source (priv);
      result = FALSE;
      break;
    case NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING: {
      nmb::ScopedLock lock (&priv->lock);
      // The list's reference moves with the action from one list to the other, so no count
      // changes. nmb_validate_action_set_done releases it later.
      if (GList *link = g_list_find (priv->actions, action)) {
        priv->actions = g_list_delete_link (priv->actions, link);
        priv->non_blocking_running_actions = g_list_append (priv->non_blocking_running_actions, action);
      }
    }
      // Called after the lock's scope has ended, because restarting the polling takes the same
      // lock.
      result = nmb_validate_scenario_execute_next_or_restart_looping (scenario);
      break;
    case NMB_VALIDATE_EXECUTE_ACTION_IN_PROGRESS:
      break;
    // Success and failure both finish here at once; action_complete reports a plain error.
    default:
      nmb_validate_action_set_done (action);
      break;
  }
  nmb_validate_action_unref (action);
  return result;
}

} // namespace

extern "C" {

// Prepares and starts an action, returning the state the scheduler is to act on. The type must be
// the one the action names, and the scenario must still exist.
NmbValidateActionReturn nmb_validate_execute_action (NmbValidateActionType *action_type, NmbValidateAction *action)
{
  g_return_val_if_fail (g_strcmp0 (action_type->name, action->type) == 0, NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  ObjectPtr<NmbValidateScenario> scenario (nmb_validate_action_get_scenario (action));
  g_assert (scenario); // "scenario"

  if (action->priv->context)
    g_main_context_unref (action->priv->context);
  // Remembers where the completion has to run. nmb_validate_action_set_done takes this reference
  // over, so a repeated action gets a fresh one on each execution.
  action->priv->context = g_main_context_ref (scenario->priv->context);

  // The execution starts with the preparation: an action that is done once prepared (a foreach that
  // expanded itself) is timed from here too.
  action->priv->execution_time = nmb_util_get_timestamp ();
  if (action_type->prepare) {
    NmbValidateActionReturn prepared = action_type->prepare (action);
    // The preparation did all the work: the executor is skipped and the result is OK, so the
    // scheduler completes the action.
    if (prepared == NMB_VALIDATE_EXECUTE_ACTION_DONE) {
      nmb_validate_print_action (action, nullptr);
      return NMB_VALIDATE_EXECUTE_ACTION_OK;
    }
    if (prepared != NMB_VALIDATE_EXECUTE_ACTION_OK) {
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Action %p\aA could not be prepared", action->structure);
      return prepared;
    }
  }
  nmb_validate_print_action (action, nullptr);
  // Restarts the clock so that the reported duration of an executed action leaves out its
  // preparation.
  action->priv->execution_time = nmb_util_get_timestamp ();
  // Set before the executor runs: if it spins a nested main loop, a step taken there sees a
  // running action and leaves it alone.
  action->priv->state = NMB_VALIDATE_EXECUTE_ACTION_IN_PROGRESS;
  nmb::validate::action_type_count_call (action_type);
  return action_type->execute ? action_type->execute (scenario.get (), action) : NMB_VALIDATE_EXECUTE_ACTION_ERROR;
}

// Marks the action as finished and hands the rest to action_complete in the action's context.
// Depending on that context, the completion runs inside this call or later from its loop, so
// callers must not count on either.
void nmb_validate_action_set_done (NmbValidateAction *action)
{
  // The non-blocking list may hold the last reference of the caller's action.
  nmb::MiniRef<NmbValidateAction> keep = nmb::MiniRef<NmbValidateAction>::ref (action);
  NmbValidateActionPrivate *apriv = action->priv;
  // The context reference moves out of the action; each path below has to drop it.
  GMainContext *context = apriv->context;
  apriv->context = nullptr;

  ObjectPtr<NmbValidateScenario> scenario (nmb_validate_action_get_scenario (action));
  if (apriv->state == NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING && scenario) {
    nmb::ScopedLock lock (&scenario->priv->lock);
    if (GList *link = g_list_find (scenario->priv->non_blocking_running_actions, action)) {
      scenario->priv->non_blocking_running_actions =
          g_list_delete_link (scenario->priv->non_blocking_running_actions, link);
      // Drops the reference that came over with the action when scheduling_step moved it to this
      // list.
      nmb_validate_action_unref (action);
    }
  }

  // A second call before the completion ran, or after it, would finish the action twice: it is
  // ignored.
  if (apriv->pending_set_done || apriv->state == NMB_VALIDATE_EXECUTE_ACTION_DONE) {
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Action %s already being set done", action->type);
    if (context)
      g_main_context_unref (context);
    return;
  }
  apriv->pending_set_done = TRUE;

  // Cleared before the completion runs, since add_execute_actions_gsource refuses to start a
  // source while a message is awaited. The field held its own reference.
  if (scenario && scenario->priv->wait_message_action == action) {
    scenario->priv->wait_message_action = nullptr;
    nmb_validate_action_unref (action);
  }

  // There is no context if the action was not executed, for instance when it is set done
  // beforehand; the scenario's context or the default one then serves.
  if (!context)
    context = g_main_context_ref (scenario ? scenario->priv->context : g_main_context_default ());
  // Runs the callback directly if this thread can own the context, otherwise queues it at idle
  // priority. The extra reference keeps the action alive until the callback has returned.
  g_main_context_invoke_full (context, kIdlePriority, action_set_done_cb, nmb_validate_action_ref (action),
                              unref_action);
  g_main_context_unref (context);
}

// Moves on to the next action in one of three ways: through a source when actions run only on
// idle, by flagging the step already running on this thread, or by starting a step directly.
gboolean nmb_validate_scenario_execute_next_or_restart_looping (NmbValidateScenario *scenario)
{
  if (scenario->priv->execute_on_idle) {
    nmb::validate::add_execute_actions_gsource (scenario);
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Executing only on idle, waiting for next dispatch");
    return TRUE;
  }
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "linking next action execution");
  if (Stepping *record = stepping_record (scenario)) {
    record->again = true;
    return TRUE;
  }
  return execute_next_action_full (scenario, nullptr);
}

// Works out the head action's playback time if that was put off. No head, or nothing to parse,
// counts as success.
gboolean nmb_validate_parse_next_action_playback_time (NmbValidateScenario *scenario)
{
  NmbValidateAction *action = head_action (scenario);
  if (!action || !action->priv->needs_playback_parsing)
    return TRUE;
  NmbClockTime time = NMB_CLOCK_TIME_NONE;
  if (!nmb_validate_action_get_clocktime (scenario, action, "playback-time", &time))
    nmb_validate_error_structure (action, "Could not parse playback-time in %p\aA", action->structure);
  // The result goes into both the field and the structure, and the flag is cleared, so the value
  // is worked out once and later readers find a plain number.
  action->playback_time = time;
  nmb_structure_set (action->structure, "playback-time", G_TYPE_UINT64, time, NULL);
  action->priv->needs_playback_parsing = FALSE;
  return TRUE;
}

} // extern "C"

namespace nmb::validate {

// Returns a borrowed pointer, or null for an empty list; take a reference before running code that
// may complete the action.
NmbValidateAction *head_action (NmbValidateScenario *scenario)
{
  GList *head = scenario->priv->actions;
  return head ? static_cast<NmbValidateAction *> (head->data) : nullptr;
}

// The caller must hold the lock. Destroying the source also releases its reference to the
// scenario, so the caller needs one of its own. The id is reset to 0, which makes a second call
// harmless and lets a new source be added.
void remove_execution_source_locked (NmbValidateScenarioPrivate *priv)
{
  if (priv->execute_actions_source_id)
    g_source_remove (priv->execute_actions_source_id);
  priv->execute_actions_source_id = 0;
}

// For callers that do not hold the lock; use the variant above when it is already taken.
void remove_execution_source (NmbValidateScenarioPrivate *priv)
{
  nmb::ScopedLock lock (&priv->lock);
  remove_execution_source_locked (priv);
}

} // namespace nmb::validate
