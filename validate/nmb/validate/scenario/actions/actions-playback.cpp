// The built-in actions that drive the pipeline state and the framework registry: seeks, state
// changes, stop, end-of-stream, flush, graphs, position and test-clock checks, ranks and
// plug-ins, the debug threshold.
#include <nmb/bus.h>
#include <nmb/check/testclock.h>
#include <nmb/debug.h>
#include <nmb/dotdump.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/mutex-guard.h>
#include <nmb/pipeline.h>
#include <nmb/registry.h>

#include <string>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/scenario/action-targets.h"
#include "nmb/validate/scenario/actions/builtin-actions-private.h"
#include "nmb/validate/scenario/actions/config-reporter.h"
#include "nmb/validate/builtin-actions.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/scenario/scenario-private.h"
#include "nmb/validate/utils.h"

namespace {

using nmb::validate::EventPtr;
using nmb::validate::GCharPtr;
using nmb::validate::NmbObjectPtr;
using nmb::validate::ObjectPtr;

// GLib keeps the pointer it is given here rather than a copy, so the text has to be a literal that
// lives as long as the process. Repeated calls yield the same quark, which lets reports from
// different actions share one issue id.
NmbValidateIssueId execution_error ()
{
  return g_quark_from_static_string ("scenario::execution-error");
}

// Configuration actions run before any scenario exists: they report to the configuration's
// reporter, which hands its reports to the run's runner.
#define REPORT_EXECUTION_ERROR(scenario, action, ...)                                                                  \
  nmb_validate_report_action ((scenario) ? NMB_VALIDATE_REPORTER (scenario) : nmb::validate::config_reporter (),       \
                              (action), execution_error (), __VA_ARGS__)

// The scenario's pipeline (new reference), or NULL after the pipeline-gone report.
NmbElement *pipeline_or_report (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  // The reference passes to the caller, and the callers here wrap it in an ObjectPtr so that each
  // early return drops it. The scenario must not be null: the report for a lost pipeline goes
  // through it. A null result means the report is already made, so callers return ERROR_REPORTED
  // and add nothing.
  NmbElement *pipeline = nmb_validate_scenario_get_pipeline (scenario);
  if (!pipeline)
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (),
                                "Can't execute a '%s' action after the pipeline has been destroyed.", action->type);
  return pipeline;
}

// The pipeline position, -1 when unknown; false only without pipeline. A position past the
// duration before end-of-stream is a report of its own and keeps execution going.
bool query_position (NmbValidateScenario *scenario, gint64 *position)
{
  // Holding a reference across both queries keeps the pipeline alive even if the scenario lets go
  // of it meanwhile.
  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (!pipeline) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "No pipeline set anymore!");
    return false;
  }
  gint64 duration = -1;
  // A position counts as known only if the query succeeds and the time it gives is valid. Duration
  // is judged separately in the same way, so a missing duration merely skips the comparison below.
  const bool has_position = nmb_element_query_position (pipeline.get (), NMB_FORMAT_TIME, position) &&
                            NMB_CLOCK_TIME_IS_VALID (static_cast<NmbClockTime> (*position));
  const bool has_duration = nmb_element_query_duration (pipeline.get (), NMB_FORMAT_TIME, &duration) &&
                            NMB_CLOCK_TIME_IS_VALID (static_cast<NmbClockTime> (duration));
  // Whatever a failed query left in the output is overwritten, so callers can rely on -1 for an
  // unknown position.
  if (!has_position)
    *position = -1;
  // With a duration of 10 s, a position of 12 s is reported and one of exactly 10 s is not. Once
  // got_eos is set, neither is. The result stays true in all these cases, and the caller still
  // receives the 12 s.
  if (has_position && has_duration && duration < *position && !scenario->priv->got_eos) {
    nmb::validate::add_execute_actions_gsource (scenario);
    nmb_validate_report (
        NMB_VALIDATE_REPORTER (scenario), g_quark_from_static_string ("query::position-superior-duration"),
        "Reported position " NMB_TIME_FORMAT " > reported duration " NMB_TIME_FORMAT,
        NMB_TIME_ARGS (static_cast<NmbClockTime> (*position)), NMB_TIME_ARGS (static_cast<NmbClockTime> (duration)));
  }
  return true;
}

// Turns an enum value into its registered name for use in a report. A value the type does not know
// becomes its decimal number, so 99 would read "99" instead of failing on a null entry.
std::string enum_value_name (GType type, gint value)
{
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
  GEnumValue *v = g_enum_get_value (klass, value);
  // The name belongs to the class, so it is copied into the string before the class reference is
  // given back.
  std::string name = v ? v->value_name : std::to_string (value);
  g_type_class_unref (klass);
  return name;
}

// Reads an optional enum field written as text. A missing field gives the fallback. The value also
// starts as the fallback, so that is what comes back if the conversion writes nothing. Callers
// cast the result, so the type passed in must be the one they cast to.
guint enum_field (NmbValidateAction *action, const char *field, GType type, guint fallback)
{
  const gchar *text = nmb_structure_get_string (action->structure, field);
  if (!text)
    return fallback;
  guint value = fallback;
  nmb_validate_utils_enum_from_str (type, text, &value);
  return value;
}

// One-shot timeout set up by execute_pause. The source owns a reference on the scenario and
// releases it through its destroy notify, so this function must not unref it. The pipeline has no
// such hold and may be gone when the timeout fires, hence the check.
gboolean pause_action_restore_playing (gpointer data)
{
  auto *scenario = static_cast<NmbValidateScenario *> (data);
  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (!pipeline) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "No pipeline set anymore!");
    return G_SOURCE_REMOVE;
  }
  nmb_validate_printf (scenario, "Back to playing\n");
  if (nmb_element_set_state (pipeline.get (), NMB_STATE_PLAYING) == NMB_STATE_CHANGE_FAILURE) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_static_string ("state::change-failure"),
                         "Failed to set state to playing");
    scenario->priv->target_state = NMB_STATE_PLAYING;
  }
  return G_SOURCE_REMOVE;
}

// An unknown type name gives false, so execute_stop treats such an action as one that had to run
// and lists it when it did not.
bool type_is_not_fatal (const char *type_name)
{
  NmbValidateActionType *type = nmb::validate::find_action_type (type_name);
  return type && (type->flags & NMB_VALIDATE_ACTION_TYPE_NO_EXECUTION_NOT_FATAL);
}

} // namespace

extern "C" {

// Sends a seek and keeps a record of it in priv->seeks. If the pipeline accepts the event, the
// record stays in the list and the action is ASYNC, to be completed elsewhere. If it refuses, the
// record is taken out and freed here and the action ends as reported. execute_seek is the caller
// that fills the arguments from a scenario action.
NmbValidateActionReturn nmb_validate_scenario_execute_seek (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                            gdouble rate, NmbFormat format, NmbSeekFlags flags,
                                                            NmbSeekType start_type, gint64 start, NmbSeekType stop_type,
                                                            gint64 stop)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  ObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;

  EventPtr seek (nmb_event_new_seek (rate, format, flags, start_type, start, stop_type, stop));
  if (format != NMB_FORMAT_DEFAULT && format != NMB_FORMAT_TIME)
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (),
                                "Trying to seek in format %d, but not support yet!", format);

  // The initialisers follow the field order of the structure, which puts both seek types before
  // both positions, unlike the parameter list above. The record stores the event's sequence
  // number, which identifies this seek, and its own reference on the action, since an accepted
  // seek outlasts this call.
  auto *record = new NmbValidateSeekInformation{
      nmb_event_get_seqnum (seek.get ()), rate, format, flags, start_type, stop_type, start, stop,
      nmb_validate_action_ref (action)};
  {
    // The record goes in before the event is sent, so code that reacts to the seek while the send
    // is still running already finds it. The lock covers only the list change and is released
    // before the send.
    nmb::ScopedLock lock (&priv->lock);
    priv->seeks = g_list_append (priv->seeks, record);
  }

  // The extra reference is for the send to consume; the one in the local pointer lasts until the
  // function returns.
  if (nmb_element_send_event (pipeline.get (), nmb_event_ref (seek.get ()))) {
    // Stored only for an accepted seek, so a refused one leaves the flags and format of the
    // previous seek in place.
    priv->seek_flags = flags;
    priv->seek_format = format;
    return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
  }

  const NmbValidateIssueId not_handled = g_quark_from_static_string ("event::seek-not-handled");
  // Start and stop are printed as clock times only when they are times. In any other format they
  // are plain numbers, printed as integers beside the name of the format.
  if (format == NMB_FORMAT_TIME) {
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, not_handled,
                                "Could not execute seek: '(position " NMB_TIME_FORMAT
                                "), %s (num %u, missing repeat: %i), seeking to: " NMB_TIME_FORMAT
                                " stop: " NMB_TIME_FORMAT " Rate %lf' on %p\aA",
                                NMB_TIME_ARGS (action->playback_time), action->name, action->action_number,
                                action->repeat, NMB_TIME_ARGS (static_cast<NmbClockTime> (start)),
                                NMB_TIME_ARGS (static_cast<NmbClockTime> (stop)), rate, pipeline.get ());
  } else {
    std::string format_name = enum_value_name (NMB_TYPE_FORMAT, format);
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, not_handled,
                                "Could not execute seek in format %s '(position " NMB_TIME_FORMAT
                                "), %s (num %u, missing repeat: %i), seeking to: %" G_GINT64_FORMAT
                                " stop: %" G_GINT64_FORMAT " Rate %lf'",
                                format_name.c_str (), NMB_TIME_ARGS (action->playback_time), action->name,
                                action->action_number, action->repeat, start, stop, rate);
  }
  {
    // The list change needs the lock, but the record is released after it. The unref pairs with
    // the reference taken when the record was built, and has to come before the delete because it
    // reads the action from the record.
    nmb::ScopedLock lock (&priv->lock);
    priv->seeks = g_list_remove (priv->seeks, record);
  }
  nmb_validate_action_unref (record->action);
  delete record;
  return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
}

} // extern "C"

// Only "start" is required. An action that gives nothing but a start of 5 s becomes a seek at rate
// 1.0 in time format, with both seek types SET, no flags and no stop time.
NmbValidateActionReturn nmb::validate::execute_seek (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbClockTime start = NMB_CLOCK_TIME_NONE;
  if (!nmb_validate_action_get_clocktime (scenario, action, "start", &start))
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;

  gdouble rate = 1.0;
  nmb_structure_get_double (action->structure, "rate", &rate);
  auto format = static_cast<NmbFormat> (enum_field (action, "format", NMB_TYPE_FORMAT, NMB_FORMAT_TIME));
  auto start_type = static_cast<NmbSeekType> (enum_field (action, "start_type", NMB_TYPE_SEEK_TYPE, NMB_SEEK_TYPE_SET));
  auto stop_type = static_cast<NmbSeekType> (enum_field (action, "stop_type", NMB_TYPE_SEEK_TYPE, NMB_SEEK_TYPE_SET));
  NmbSeekFlags flags = static_cast<NmbSeekFlags> (0);
  if (const gchar *text = nmb_structure_get_string (action->structure, "flags"))
    flags = static_cast<NmbSeekFlags> (nmb_validate_utils_flags_from_str (NMB_TYPE_SEEK_FLAGS, text));
  NmbClockTime stop = NMB_CLOCK_TIME_NONE;
  // The result is ignored on purpose of the default: without a readable "stop", the value stays
  // NMB_CLOCK_TIME_NONE and is passed on like that.
  nmb_validate_action_get_clocktime (scenario, action, "stop", &stop);

  return nmb_validate_scenario_execute_seek (scenario, action, rate, format, flags, start_type,
                                             static_cast<gint64> (start), stop_type, static_cast<gint64> (stop));
}

// Shared by the set-state, play and pause actions; the last two write the "state" field and then
// call this. The result of the state change decides whether the action is finished on return or
// stays pending.
NmbValidateActionReturn nmb::validate::execute_set_state (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  ObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;

  const gchar *state_text = nmb_structure_get_string (action->structure, "state");
  // A missing "state" makes GLib log a critical message and ends the action before any scenario
  // field is touched.
  g_return_val_if_fail (state_text != nullptr, NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  guint state = NMB_STATE_VOID_PENDING;
  nmb_validate_utils_enum_from_str (NMB_TYPE_STATE, state_text, &state);
  // The text is the structure's: it must outlive nothing that changes the structure below.
  const std::string state_name = state_text;

  // These fields are set before the state change starts, because the change can already cause
  // messages and callbacks while the call below is running, and those should see the new target.
  priv->target_state = static_cast<NmbState> (state);
  priv->changing_state = TRUE;
  priv->seeked_in_pause = FALSE;
  switch (nmb_element_set_state (pipeline.get (), static_cast<NmbState> (state))) {
    case NMB_STATE_CHANGE_FAILURE:
      priv->changing_state = FALSE;
      nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action,
                                  g_quark_from_static_string ("state::change-failure"), "Failed to set state to %s",
                                  state_name.c_str ());
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
    case NMB_STATE_CHANGE_ASYNC:
      // changing_state stays TRUE on this path: the change is still under way, and
      // needs_async_done marks that its completion is awaited. The other two paths clear
      // changing_state because nothing is left to wait for.
      priv->needs_async_done = TRUE;
      return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
    default:
      priv->changing_state = FALSE;
      return NMB_VALIDATE_EXECUTE_ACTION_OK;
  }
}

// The target state is written into the action's own structure, replacing any "state" already
// there, because execute_set_state reads it from that field.
NmbValidateActionReturn nmb::validate::execute_play (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Playing back");
  nmb_structure_set (action->structure, "state", G_TYPE_STRING, "playing", nullptr);
  return nmb::validate::execute_set_state (scenario, action);
}

// Pauses the pipeline and, when a duration is given, arranges the return to playing. Without a
// readable "duration" it is zero, which means staying paused until another action changes the
// state.
NmbValidateActionReturn nmb::validate::execute_pause (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbClockTime duration = 0;
  if (!nmb_validate_action_get_clocktime (scenario, action, "duration", &duration))
    duration = 0;
  nmb_structure_set (action->structure, "state", G_TYPE_STRING, "paused", nullptr);
  NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Pausing for " NMB_TIME_FORMAT, NMB_TIME_ARGS (duration));

  NmbValidateActionReturn result = nmb::validate::execute_set_state (scenario, action);
  // An ASYNC result also starts the timer, so a pause of 2 s is counted from this point and not
  // from the moment the pipeline reaches PAUSED. The action itself does not wait for the timer.
  if (result != NMB_VALIDATE_EXECUTE_ACTION_ERROR && duration != 0 && NMB_CLOCK_TIME_IS_VALID (duration)) {
    // The timeout outlives the action; the scenario it goes back to playing must stay alive
    // with it.
    g_timeout_add_full (G_PRIORITY_DEFAULT, nmb::validate::clock_time_to_timeout_ms (duration),
                        pause_action_restore_playing, g_object_ref (scenario), g_object_unref);
  }
  return result;
}

// Ends the scenario in a fixed order: announce the stop, block further execution and empty the
// action lists under the lock, report what never ran, check for drops, ask for the NULL state, and
// finally stop the HTTP servers.
NmbValidateActionReturn nmb::validate::execute_stop (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  ObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  NmbObjectPtr<NmbBus> bus (nmb_element_get_bus (pipeline.get ()));

  // Emitted with the lock not held and the action lists still complete, so handlers run before
  // anything is taken away.
  nmb::validate::scenario_emit_stopping (scenario);

  std::string text;
  gint count = 0;
  {
    nmb::ScopedLock lock (&priv->lock);
    // Removing the source, setting execution_stopped and emptying the lists share one locked
    // section, so another thread taking this lock sees either a running scenario or a fully
    // stopped one.
    nmb::validate::remove_execution_source_locked (priv);
    priv->execution_stopped = TRUE;

    // g_list_concat joins the existing links without copying them, so the three old heads now
    // point into one list. They are cleared at once, since using or freeing one of them would
    // touch links that belong to the joined list.
    GList *all =
        g_list_concat (g_list_concat (priv->actions, priv->non_blocking_running_actions), priv->on_addition_actions);
    priv->actions = priv->non_blocking_running_actions = priv->on_addition_actions = nullptr;

    for (GList *l = all; l; l = l->next) {
      auto *pending = static_cast<NmbValidateAction *> (l->data);
      if (pending == action) {
        // The engine takes the stop action off its list once it is done, with the list's
        // reference: leave it there.
        priv->actions = g_list_append (priv->actions, pending);
        continue;
      }
      if (!type_is_not_fatal (pending->type) && pending->priv->state != NMB_VALIDATE_EXECUTE_ACTION_OK &&
          !pending->priv->optional) {
        // Appended in place: rebuilding the whole text for each action is quadratic in their number.
        text += nmb::validate::format ("\n%*s- `%s` at %s:%d", 20, "", pending->type,
                                       pending->filename ? pending->filename : "", pending->lineno);
        ++count;
      }
      // Drops the reference the list held, which may be the last one, so the text above has to be
      // built first. The stop action skips this through the continue.
      nmb_validate_action_unref (pending);
    }
    // Frees the links only; the references of the actions were dealt with in the loop.
    g_list_free (all);
  }
  // Reported once the lock is left: the position query and the report reach other threads.
  if (count) {
    gint64 position = -1;
    if (!query_position (scenario, &position))
      position = -1;
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_static_string ("scenario::not-ended"),
                         "%i actions were not executed: %s (position: " NMB_TIME_FORMAT ")", count, text.c_str (),
                         NMB_TIME_ARGS (static_cast<NmbClockTime> (position)));
  }

  nmb_validate_scenario_check_dropped (scenario);
  // The state change is requested through a message on the bus instead of being made here. Without
  // a bus the request is skipped and the remaining steps still run.
  if (bus)
    nmb_bus_post (bus.get (), nmb_message_new_request_state (NMB_OBJECT (scenario), NMB_STATE_NULL));
  nmb_validate_scenario_stop_http_servers (scenario);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// OK means the pipeline took the event, not that the stream has ended: the action does not wait
// for end-of-stream to come out.
NmbValidateActionReturn nmb::validate::execute_eos (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  ObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Sending EOS to pipeline at " NMB_TIME_FORMAT,
                    NMB_TIME_ARGS (action->playback_time));
  return nmb_element_send_event (pipeline.get (), nmb_event_new_eos ()) ? NMB_VALIDATE_EXECUTE_ACTION_OK
                                                                        : NMB_VALIDATE_EXECUTE_ACTION_ERROR;
}

// Flushes the element the action targets, which need not be the whole pipeline. The results of the
// two sends are only logged, so the action is OK even when the element refuses them; only a
// missing target makes it fail.
NmbValidateActionReturn nmb::validate::execute_flush (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  ObjectPtr<NmbElement> target (nmb::validate::get_target_element (scenario, action));
  if (!target) {
    GCharPtr text (nmb_structure_to_string (action->structure));
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (),
                                "No element found for action: %s", text.get ());
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  gboolean reset_time = TRUE;
  nmb_structure_get_boolean (action->structure, "reset-time", &reset_time);

  gboolean sent = nmb_element_send_event (target.get (), nmb_event_new_flush_start ());
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Sending FLUSH_START event returned %s.", sent ? "TRUE" : "FALSE");
  // The stop follows whatever the start returned, because an element that did begin flushing would
  // otherwise remain in that state. reset_time is TRUE unless the action says otherwise.
  sent = nmb_element_send_event (target.get (), nmb_event_new_flush_stop (reset_time));
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Sending FLUSH_STOP event returned %s.", sent ? "TRUE" : "FALSE");
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// Writes the graph of the pipeline to a dot file. All details are shown unless "details" narrows
// them, and an action without a "name" uses "validate.action.unnamed" as the base of the file
// name.
NmbValidateActionReturn nmb::validate::execute_dot_pipeline (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  ObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  gint details = NMB_DEBUG_GRAPH_SHOW_ALL;
  nmb_structure_get_int (action->structure, "details", &details);
  const gchar *name = nmb_structure_get_string (action->structure, "name");
  std::string file_name = std::string ("validate.action.") + (name ? name : "unnamed");
  nmb_debug_bin_to_dot_file_with_ts (NMB_BIN (pipeline.get ()), static_cast<NmbDebugGraphDetails> (details),
                                     file_name.c_str ());
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// Compares the current position with the expected one exactly, with no tolerance: a difference of
// a single unit is a mismatch.
NmbValidateActionReturn nmb::validate::execute_check_position (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbClockTime expected = NMB_CLOCK_TIME_NONE;
  if (!nmb_validate_action_get_clocktime (scenario, action, "expected-position", &expected)) {
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (),
                                "Could not retrieve expected position in: %p\aA", action->structure);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  gint64 position = -1;
  if (!query_position (scenario, &position)) {
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (),
                                "Could not get pipeline position");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // An unknown position arrives here as -1 and is compared like any other, so it ends in the
  // mismatch report for an ordinary expected time.
  const auto actual = static_cast<NmbClockTime> (position);
  if (actual == expected)
    return NMB_VALIDATE_EXECUTE_ACTION_OK;
  nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (),
                              "Pipeline position doesn't match expectations got " NMB_TIME_FORMAT
                              " instead of " NMB_TIME_FORMAT,
                              NMB_TIME_ARGS (actual), NMB_TIME_ARGS (expected));
  return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
}

// Moves the scenario's test clock on to its next pending wait, then checks the result against up
// to two optional expectations. It needs a test clock; no clock or one of another kind is reported
// as a failed crank.
NmbValidateActionReturn nmb::validate::execute_crank_clock (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbClock *clock = scenario->priv->clock;
  if (!clock || !NMB_IS_TEST_CLOCK (clock)) {
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (), "Cranking clock failed");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // Has to be read before the crank, as it is the base for the elapsed time below.
  const NmbClockTime before = nmb_clock_get_time (clock);
  // Cranking waits for something to wait on the clock, which may never come (nothing waits on it
  // in PAUSED): that wait is bounded.
  const guint bound_ms = nmb::validate::action_time_bound_ms (action, NMB_VALIDATE_CLOCK_WAIT_BOUND_MS);
  if (!nmb_test_clock_timed_wait_for_next_pending_id (NMB_TEST_CLOCK (clock), nullptr, bound_ms)) {
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (),
                                "Cranking clock failed: nothing waited on the clock within %u ms", bound_ms);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  if (!nmb_test_clock_crank (NMB_TEST_CLOCK (clock))) {
    nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (), "Cranking clock failed");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  NmbClockTime expected = NMB_CLOCK_TIME_NONE;
  // If the clock goes from 5 s to 7 s, an "expected-elapsed-time" of 2 s and an "expected-time" of
  // 7 s both hold. Both may be given; the elapsed time is checked first and a mismatch there ends
  // the action. A field that cannot be read skips its check.
  if (nmb_validate_action_get_clocktime (scenario, action, "expected-elapsed-time", &expected)) {
    const NmbClockTime elapsed = nmb_clock_get_time (clock) - before;
    if (elapsed != expected) {
      nmb_validate_report_action (
          NMB_VALIDATE_REPORTER (scenario), action, execution_error (),
          "Elapsed time during test clock cranking different than expected, waited for " NMB_TIME_FORMAT
          " instead of the expected " NMB_TIME_FORMAT,
          NMB_TIME_ARGS (elapsed), NMB_TIME_ARGS (expected));
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
  }
  if (nmb_validate_action_get_clocktime (scenario, action, "expected-time", &expected)) {
    const NmbClockTime now = nmb_clock_get_time (clock);
    if (now != expected) {
      nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action, execution_error (),
                                  "Clock time after cranking different than expected, got " NMB_TIME_FORMAT
                                  " instead of the expected " NMB_TIME_FORMAT,
                                  NMB_TIME_ARGS (now), NMB_TIME_ARGS (expected));
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
  }
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// Serves two kinds of action: "remove-feature" removes what the name refers to, and any other type
// sets its rank. It may run without a scenario, so its errors go through REPORT_EXECUTION_ERROR,
// which picks a reporter for that case.
NmbValidateActionReturn nmb::validate::execute_set_rank_or_remove_feature (NmbValidateScenario *scenario,
                                                                           NmbValidateAction *action)
{
  const bool remove = g_strcmp0 (action->type, "remove-feature") == 0;
  const gchar *name = nmb_structure_get_string (action->structure, "feature-name");
  if (!name)
    name = nmb_structure_get_string (action->structure, "name");
  if (!name) {
    REPORT_EXECUTION_ERROR (scenario, action, "Could not find the name of the plugin/feature(s) to tweak");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  guint rank = 0;
  if (!remove) {
    gint signed_rank = 0;
    // The empty body is intended to do nothing more: the condition has already stored the rank.
    // The second getter is needed because a number in the structure may be typed as a signed int,
    // and the unsigned getter is tried first.
    if (nmb_structure_get_uint (action->structure, "rank", &rank)) {
    } else if (nmb_structure_get_int (action->structure, "rank", &signed_rank)) {
      rank = static_cast<guint> (signed_rank);
    } else {
      REPORT_EXECUTION_ERROR (scenario, action, "Could not get rank to set on %s", name);
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
  }

  NmbRegistry *registry = nmb_registry_get ();
  // Features are looked up before plugins, so a name that fits both changes just the feature.
  if (NmbPluginFeature *feature = nmb_registry_lookup_feature (registry, name)) {
    if (remove)
      nmb_registry_remove_feature (registry, feature);
    else
      nmb_plugin_feature_set_rank (feature, rank);
    nmb_object_unref (feature);
    return NMB_VALIDATE_EXECUTE_ACTION_OK;
  }
  if (NmbPlugin *plugin = nmb_registry_find_plugin (registry, name)) {
    if (remove) {
      nmb_registry_remove_plugin (registry, plugin);
    } else {
      // A rank given for a plugin is applied to each feature the registry lists for it. If the
      // list is empty, nothing changes and the action still succeeds.
      GList *features = nmb_registry_get_feature_list_by_plugin (registry, name);
      for (GList *l = features; l; l = l->next)
        nmb_plugin_feature_set_rank (static_cast<NmbPluginFeature *> (l->data), rank);
      nmb_plugin_feature_list_free (features);
    }
    // The lookup returned a reference, held until here so that the plugin stays valid while it is
    // being removed or changed.
    nmb_object_unref (plugin);
    return NMB_VALIDATE_EXECUTE_ACTION_OK;
  }
  REPORT_EXECUTION_ERROR (scenario, action, "Could not find %s", name);
  return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
}

// Like the rank action, this can run without a scenario. A missing "plugin-name" skips the lookup
// and shares the not-found report, where "(null)" stands in for the name.
NmbValidateActionReturn nmb::validate::execute_disable_plugin (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  const gchar *plugin_name = nmb_structure_get_string (action->structure, "plugin-name");
  NmbRegistry *registry = nmb_registry_get ();
  NmbPlugin *plugin = plugin_name ? nmb_registry_find_plugin (registry, plugin_name) : nullptr;
  if (!plugin) {
    REPORT_EXECUTION_ERROR (scenario, action, "Could not find plugin to disable: %s",
                            plugin_name ? plugin_name : "(null)");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  nmb_validate_printf (action, "Disabling plugin \"%s\"\n", plugin_name);
  nmb_registry_remove_plugin (registry, plugin);
  nmb_object_unref (plugin);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// The threshold may be text or a plain integer. Both reach the debug system as a string, so an
// integer 5 becomes "5". With neither, the action fails before the current threshold is touched.
NmbValidateActionReturn nmb::validate::execute_set_debug_threshold (NmbValidateScenario *, NmbValidateAction *action)
{
  std::string threshold;
  gint level = 0;
  if (const gchar *text = nmb_structure_get_string (action->structure, "debug-threshold"))
    threshold = text;
  else if (nmb_structure_get_int (action->structure, "debug-threshold", &level))
    threshold = std::to_string (level);
  else
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;

  gboolean reset = TRUE;
  nmb_structure_get_boolean (action->structure, "reset", &reset);
  nmb_debug_set_threshold_from_string (threshold.c_str (), reset);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}
