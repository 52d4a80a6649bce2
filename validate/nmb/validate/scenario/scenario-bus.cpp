// A scenario follows its pipeline: bus messages (state changes, EOS and errors, buffering,
// latency, QoS, segments seen by sinks), the seeks in flight and the sinks that end the pipeline.
#include <nmb/base/basesink.h>
#include <nmb/iterator.h>
#include <nmb/mutex-guard.h>
#include <nmb/query.h>
#include <nmb/stream.h>
#include <nmb/value.h>

#include <set>
#include <string>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/base/secrets.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/scenario/scenario-private.h"
#include "nmb/validate/scenario.h"
#include "nmb/validate/utils.h"

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::head_action;
using nmb::validate::ObjectPtr;

constexpr int kIdlePriority = G_PRIORITY_DEFAULT_IDLE;

// Carries a bus message to the scenario's main context. It holds one reference on the scenario and
// one on the message, since the bus callback returns without waiting for the handler;
// free_bus_message_data drops both.
struct BusMessageData {
  NmbValidateScenario *scenario;
  NmbMessage *message;
};

void free_bus_message_data (gpointer data)
{
  auto *d = static_cast<BusMessageData *> (data);
  g_object_unref (d->scenario);
  nmb_message_unref (d->message);
  delete d;
}

bool is_state_action (NmbValidateAction *action)
{
  return action && (g_strcmp0 (action->type, "set-state") == 0 || g_strcmp0 (action->type, "play") == 0 ||
                    g_strcmp0 (action->type, "pause") == 0);
}

// Completes the head action only when it is one that changes the state. The state-changed and
// async-done handlers both end up here, and an unrelated action that happens to be at the head
// must not be completed by them.
void finish_state_action (NmbValidateScenario *scenario)
{
  NmbValidateAction *action = head_action (scenario);
  if (is_state_action (action))
    nmb_validate_action_set_done (action);
}

void free_seek (gpointer data)
{
  auto *seek = static_cast<NmbValidateSeekInformation *> (data);
  if (seek->action)
    nmb_validate_action_unref (seek->action);
  delete seek;
}

// Forgets the segments when the pipeline falls from PAUSED to READY. A seqnum of 0 stands for "no
// segment yet", so validate_sink_information waits until the sinks have reported again. The list
// of seeks is left alone.
void reset_sinks (NmbValidateScenarioPrivate *priv)
{
  nmb::ScopedLock lock (&priv->lock);
  for (GList *l = priv->sinks; l; l = l->next) {
    auto *sink = static_cast<NmbValidateSinkInformation *> (l->data);
    sink->segment_seqnum = 0;
    nmb_segment_init (&sink->segment, NMB_FORMAT_UNDEFINED);
  }
  priv->current_seek = nullptr;
  priv->current_seqnum = 0;
}

// True while the seek that the sinks have reached is a flushing one whose action still runs
// asynchronously. Such a seek is completed by the state-changed handler once nothing is pending,
// while a non-flushing one is completed as soon as the sinks' segments agree.
bool current_seek_is_flushing_async (NmbValidateScenarioPrivate *priv)
{
  return priv->current_seek && (priv->current_seek->flags & NMB_SEEK_FLAG_FLUSH) && priv->current_seek->action &&
         priv->current_seek->action->priv->state == NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
}

// Lock held; released around the completion of a non-flushing seek.
void validate_sink_information (NmbValidateScenario *scenario)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  guint32 next_seqnum = priv->seeks ? static_cast<NmbValidateSeekInformation *> (priv->seeks->data)->seqnum : 0;
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "next_seqnum %u", next_seqnum);

  bool have_common = false, identical = true, transitioning = false;
  guint32 common = 0;
  for (GList *l = priv->sinks; l; l = l->next) {
    auto *sink = static_cast<NmbValidateSinkInformation *> (l->data);
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "seqnum:%u segment:%p\aB", sink->segment_seqnum, &sink->segment);
    if (sink->segment_seqnum == 0)
      return; // not every sink has a segment yet
    // Sinks in other formats must have a segment too, but their seqnum is not compared.
    if (sink->segment.format != NMB_FORMAT_TIME)
      continue;
    if (!have_common) {
      common = sink->segment_seqnum;
      have_common = true;
    } else if (sink->segment_seqnum != common) {
      identical = false;
    }
    // Sinks take up a new segment one after the other, so differing seqnums are normal for a
    // while. With current seqnum 5 and a next seek of 7, sinks at 7 and 5 are in transition: the
    // function returns and looks again at the next segment.
    if (sink->segment_seqnum == priv->current_seqnum || sink->segment_seqnum == next_seqnum)
      transitioning = true;
  }
  NMB_VALIDATE_LOG (
      NMB_LEVEL_DEBUG,
      "All sinks have valid segment. identical_seqnum:%d transitioning:%d seqnum:%u (current:%u) seeks:%p", identical,
      transitioning, common, priv->current_seqnum, priv->seeks);
  if (!identical) {
    if (transitioning)
      return;
    // Reached when no sink carries the current or the next seqnum. It is reported only if seeks
    // are waiting and none has been reached so far.
    if (!priv->current_seek && priv->seeks)
      nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string ("event::seek-invalid_seqnum"),
                           "Not all segments from a given seek have the same seqnum");
    return;
  }

  NmbValidateSeekInformation *seek = nullptr;
  for (GList *l = priv->seeks; l && !seek; l = l->next) {
    auto *candidate = static_cast<NmbValidateSeekInformation *> (l->data);
    if (candidate->seqnum == common)
      seek = candidate;
  }
  // The common seqnum belongs to no listed seek, as with a segment that no seek of the scenario
  // caused. It is still recorded, so that the next transition is measured from it.
  if (!seek) {
    priv->current_seek = nullptr;
    priv->current_seqnum = common;
    return;
  }
  // Later segments of the same seek skip this block, so its effects happen once per arrival. A
  // bound moves only if the seek set it; with another seek type the old segment_start or
  // segment_stop stays.
  if (seek != priv->current_seek) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Found a corresponding seek !");
    if (seek->start_type == NMB_SEEK_TYPE_SET)
      priv->segment_start = static_cast<NmbClockTime> (seek->start);
    if (seek->stop_type == NMB_SEEK_TYPE_SET)
      priv->segment_stop = static_cast<NmbClockTime> (seek->stop);
    if (priv->target_state == NMB_STATE_PAUSED)
      priv->seeked_in_pause = TRUE;
    if (!(seek->flags & NMB_SEEK_FLAG_FLUSH) && seek->action) {
      // The extra reference keeps the action alive through the completion, whatever becomes of the
      // seek's own reference once the lock is given up.
      NmbValidateAction *action = nmb_validate_action_ref (seek->action);
      // The caller's guard holds the lock: given up here around the completion, which takes it
      // again, and held once more when the caller's scope ends.
      _nmb_mutex_unlock (&priv->lock);
      nmb_validate_action_set_done (action);
      nmb_validate_action_unref (action);
      _nmb_mutex_lock (&priv->lock);
    }
  }
  priv->current_seek = seek;
  priv->current_seqnum = common;
}

// Completes the waiting action if the message has the wanted type and, where "expected-values" is
// given, each field in it is present in the message with an equal value. Further fields of the
// message are ignored. A mismatch leaves the action waiting for a later message.
void check_waiting_for_message (NmbValidateScenario *scenario, NmbMessage *message)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  NmbValidateAction *action = priv->wait_message_action;
  if (!action) {
    NMB_VALIDATE_LOG (NMB_LEVEL_LOG, "Not waiting for message");
    return;
  }
  if (g_strcmp0 (nmb_structure_get_string (action->structure, "message-type"), NMB_MESSAGE_TYPE_NAME (message)) != 0)
    return;
  const GValue *expected_value = nmb_structure_get_value (action->structure, "expected-values");
  if (expected_value && G_VALUE_HOLDS (expected_value, NMB_TYPE_STRUCTURE)) {
    auto *expected = static_cast<const NmbStructure *> (g_value_get_boxed (expected_value));
    const NmbStructure *got = nmb_message_get_structure (message);
    if (!got) {
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Waiting for %p\aA but message has no structure.", action->structure);
      return;
    }
    for (gint i = 0; i < nmb_structure_n_fields (expected); ++i) {
      const char *field = nmb_structure_nth_field_name (expected, i);
      const GValue *want = nmb_structure_get_value (expected, field);
      const GValue *have = nmb_structure_get_value (got, field);
      if (!have || nmb_value_compare (want, have) != NMB_VALUE_EQUAL)
        return;
    }
  }
  nmb_validate_action_set_done (action);
  // The source gets the scenario to go on to its next action after the wait.
  nmb::validate::add_execute_actions_gsource (scenario);
}

} // namespace

// A value of -1 on either side switches the check off: no limit was set, or no count has been
// reported. The limit itself is still allowed: with a maximum of 5, 5 dropped buffers pass and 6
// are reported.
extern "C" void nmb_validate_scenario_check_dropped (NmbValidateScenario *scenario)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  if (priv->max_dropped == -1 || priv->dropped == -1)
    return;
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Number of dropped buffers: %d (max allowed: %d)", priv->dropped,
                    priv->max_dropped);
  if (priv->dropped > priv->max_dropped)
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string ("config::too-many-buffers-dropped"),
                         "Too many buffers have been dropped: %d (max allowed: %d)", priv->dropped, priv->max_dropped);
}

// Compares the pipeline's minimum latency with the allowed maximum; an invalid max_latency means
// there is no limit. It runs on reaching PLAYING and again on each LATENCY message, as the latency
// can change while the pipeline runs. A failed query is reported as an execution error.
extern "C" void nmb_validate_scenario_check_latency (NmbValidateScenario *scenario, NmbElement *pipeline)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  NmbQuery *query = nmb_query_new_latency ();
  if (!nmb_element_query (pipeline, query)) {
    nmb_query_unref (query);
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string ("scenario::execution-error"),
                         "Failed to perform LATENCY query");
    return;
  }
  NmbClockTime min_latency = 0;
  nmb_query_parse_latency (query, nullptr, &min_latency, nullptr);
  nmb_query_unref (query);
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Pipeline latency: " NMB_TIME_FORMAT " max allowed: " NMB_TIME_FORMAT,
                    NMB_TIME_ARGS (min_latency), NMB_TIME_ARGS (priv->max_latency));
  if (NMB_CLOCK_TIME_IS_VALID (priv->max_latency) && min_latency > priv->max_latency)
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string ("config::latency-too-high"),
                         "Pipeline latency is too high: " NMB_TIME_FORMAT " (max allowed " NMB_TIME_FORMAT ")",
                         NMB_TIME_ARGS (min_latency), NMB_TIME_ARGS (priv->max_latency));
}

namespace {

// Checks the streams that were really selected against the ids attached to the select-streams
// action. A mismatch is reported but the action is completed all the same, so the scenario does
// not hang on it.
void handle_streams_selected (NmbValidateScenario *scenario, NmbMessage *message)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  NmbValidateAction *action = priv->select_streams_action;
  if (!action)
    return;
  auto *expected = static_cast<GList *> (nmb_mini_object_get_qdata (
      NMB_MINI_OBJECT_CAST (action), g_quark_from_static_string ("ACTION_EXPECTED_STREAM_QUARK")));
  std::set<std::string> selected;
  const guint n_selected = nmb_message_streams_selected_get_size (message);
  for (guint i = 0; i < n_selected; ++i) {
    NmbStream *stream = nmb_message_streams_selected_get_stream (message, i);
    if (!stream)
      continue;
    if (const char *id = nmb_stream_get_stream_id (stream))
      selected.insert (id);
    nmb_object_unref (stream);
  }
  const guint n_expected = g_list_length (expected);
  // The counts are compared first. With equal counts, looking up each expected id is enough to
  // find a wrong selection, and only the first missing one is reported.
  if (n_expected != n_selected) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string ("scenario::execution-error"),
                         "Was expecting %d selected streams but got %d", n_expected, n_selected);
  } else {
    for (GList *l = expected; l; l = l->next) {
      if (!selected.count (static_cast<const char *> (l->data))) {
        nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string ("scenario::execution-error"),
                             "Stream %s has not be activated", static_cast<const char *> (l->data));
        break;
      }
    }
  }
  // Cleared before the completion, so that a further streams-selected message is not taken for an
  // answer to this action.
  priv->select_streams_action = nullptr;
  nmb_validate_action_set_done (action);
}

// Finishes the actions whose completion was asked for but not yet carried out. The walk uses a
// copy with its own references, so it stays valid if completing an action changes the scenario's
// list or releases the action.
void complete_pending_actions (NmbValidateScenario *scenario)
{
  GList *copy = g_list_copy_deep (
      scenario->priv->actions,
      [] (gconstpointer a, gpointer) -> gpointer {
        return nmb_validate_action_ref (static_cast<NmbValidateAction *> (const_cast<gpointer> (a)));
      },
      nullptr);
  for (GList *l = copy; l; l = l->next) {
    auto *action = static_cast<NmbValidateAction *> (l->data);
    if (action->priv->pending_set_done)
      nmb::validate::action_complete (action);
  }
  g_list_free_full (copy, [] (gpointer a) { nmb_validate_action_unref (static_cast<NmbValidateAction *> (a)); });
}

// EOS, or an error the scenario does not allow: the stop action ends the scenario.
void handle_end (NmbValidateScenario *scenario, NmbMessage *message)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  const bool is_eos = NMB_MESSAGE_TYPE (message) == NMB_MESSAGE_EOS;
  nmb::ScopedLock eos_lock (&scenario->eos_lock);
  complete_pending_actions (scenario);
  if (is_eos) {
    if (priv->ignore_eos) {
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Got EOS but ignoring it, executing next action?");
      return;
    }
    priv->got_eos = TRUE;
    if (priv->wait_message_action) {
      // The waiting action is itself in the list, so a length of 2 means that another one follows.
      // Returning here does not lose the EOS: handle_bus_message still offers it to the waiting
      // action and then tries the next action. With nothing after it, the wait is checked right
      // here and the stop follows.
      if (g_list_length (priv->actions) >= 2) {
        NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG,
                          "Waiting for a message and got a next action to execute, letting it a chance!");
        return;
      }
      check_waiting_for_message (scenario, message);
    }
  }

  {
    // The seeks and current_seek go together under the lock, as current_seek points into the list.
    // The lock is given up before the stop action runs, because completing an action takes it.
    nmb::ScopedLock lock (&priv->lock);
    g_list_free_full (priv->seeks, free_seek);
    priv->seeks = nullptr;
    priv->current_seek = nullptr;
  }

  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Got EOS; generate 'stop' action");
  if (NmbValidateActionType *stop_type = nmb::validate::find_action_type ("stop")) {
    // Exactly one of the two fields is TRUE, which tells the stop action whether EOS or an error
    // caused it.
    NmbStructure *structure = nmb_structure_new ("stop", "generated-after-eos", G_TYPE_BOOLEAN, is_eos,
                                                 "generated-after-error", G_TYPE_BOOLEAN, !is_eos, NULL);
    NmbValidateAction *stop = nmb_validate_action_new (scenario, stop_type, structure, FALSE);
    nmb_structure_free (structure);
    nmb_validate_execute_action (stop_type, stop);
    nmb_validate_action_unref (stop);
  } else {
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "No 'stop' action type registered");
  }
}

// Lets the scenario go on after an error it allows. If a state change or an async-done was
// outstanding, the message it waits for may not arrive any more, so the head action is completed
// here. Otherwise only the two flags are reset.
void handle_allowed_error (NmbValidateScenario *scenario, NmbMessage *message, NmbElement *pipeline)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Got expected error %p\aA", message);
  NmbValidateAction *action = head_action (scenario);
  if ((priv->needs_async_done || priv->changing_state) && action) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), g_quark_from_string ("scenario::execution-error"),
                         "Error message happened while executing action");
    if (priv->changing_state)
      nmb_element_set_state (pipeline, NMB_STATE_NULL);
    // Set before the completion, so that the action ends with its error marked as already
    // reported.
    action->priv->state = NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    nmb_validate_action_set_done (action);
    if (priv->bus) {
      // Switching flushing on and off again throws away the messages still queued from the failed
      // attempt and leaves the bus usable for the next action.
      nmb_bus_set_flushing (priv->bus, TRUE);
      nmb_bus_set_flushing (priv->bus, FALSE);
    }
  }
  priv->changing_state = FALSE;
  priv->needs_async_done = FALSE;
}

// Only the pipeline's own messages count; those of its children are skipped. With PLAYING as
// target, READY to PAUSED changes nothing here, while PAUSED to PLAYING clears changing_state,
// completes the state action if nothing is pending, schedules the next actions and checks the
// latency.
void handle_state_changed (NmbValidateScenario *scenario, NmbMessage *message, NmbElement *pipeline)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  if (NMB_MESSAGE_SRC (message) != NMB_OBJECT_CAST (pipeline))
    return;
  NmbState old_state, new_state, pending;
  nmb_message_parse_state_changed (message, &old_state, &new_state, &pending);

  if (old_state == NMB_STATE_PAUSED && new_state == NMB_STATE_READY)
    reset_sinks (priv);
  if (pending == NMB_STATE_VOID_PENDING && current_seek_is_flushing_async (priv))
    nmb_validate_action_set_done (priv->current_seek->action);
  if (priv->changing_state && new_state == priv->target_state) {
    priv->changing_state = FALSE;
    if (pending == NMB_STATE_VOID_PENDING)
      finish_state_action (scenario);
  }
  // The arithmetic relies on the states being numbered in order: target_state - 1 is the state
  // just below. So only the last upward step schedules actions, not a step down to the target.
  if (old_state == priv->target_state - 1 && new_state == priv->target_state)
    nmb::validate::add_execute_actions_gsource (scenario);
  if (new_state == NMB_STATE_PLAYING)
    nmb_validate_scenario_check_latency (scenario, pipeline);
}

// Records the segment that a sink has reported and then judges the sinks as a whole. The segment
// is copied into the sink's record because the message does not outlive its handling. The lock
// covers both steps, except where validate_sink_information gives it up.
void handle_segment (NmbValidateScenario *scenario, NmbMessage *message)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  const NmbStructure *structure = nmb_message_get_structure (message);
  const GValue *segment_value = nmb_structure_get_value (structure, "segment");
  g_assert (segment_value != nullptr);
  nmb::ScopedLock lock (&priv->lock);
  for (GList *l = priv->sinks; l; l = l->next) {
    auto *sink = static_cast<NmbValidateSinkInformation *> (l->data);
    if (NMB_OBJECT_CAST (sink->sink) != NMB_MESSAGE_SRC (message))
      continue;
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Got segment update for %s", NMB_OBJECT_NAME (sink->sink));
    sink->segment_seqnum = nmb_message_get_seqnum (message);
    nmb_segment_copy_into (static_cast<const NmbSegment *> (g_value_get_boxed (segment_value)), &sink->segment);
    break;
  }
  validate_sink_information (scenario);
}

// While a flushing seek is running, the async-done is taken as the seek's, and needs_async_done
// stays set for the state action. If a state change is still under way, completing the action is
// left to handle_state_changed.
void handle_async_done (NmbValidateScenario *scenario)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  if (!current_seek_is_flushing_async (priv) && priv->needs_async_done) {
    priv->needs_async_done = FALSE;
    if (!priv->changing_state)
      finish_state_action (scenario);
  }
  // The playback time of the next action could not be worked out earlier; the flag makes this
  // happen once, before actions are scheduled.
  if (priv->needs_playback_parsing) {
    priv->needs_playback_parsing = FALSE;
    nmb_validate_parse_next_action_playback_time (scenario);
  }
  nmb::validate::add_execute_actions_gsource (scenario);
}

// Runs in the scenario's main context, once per message. After the handling by type, each message
// is also offered to a waiting action and then used as an occasion to run the next action, so the
// order of these last two calls lets a finished wait free the way at once.
gboolean handle_bus_message (gpointer data)
{
  auto *d = static_cast<BusMessageData *> (data);
  NmbValidateScenario *scenario = d->scenario;
  NmbMessage *message = d->message;
  NmbValidateScenarioPrivate *priv = scenario->priv;

  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (!pipeline) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "No pipeline set anymore!");
    return G_SOURCE_REMOVE;
  }
  // A property change carries the new value, which may be a secret.
  NMB_VALIDATE_LOG (NMB_LEVEL_LOG, "message %s: %s", NMB_MESSAGE_TYPE_NAME (message),
                    nmb::validate::structure_text_without_secrets (nmb_message_get_structure (message)).c_str ());

  switch (NMB_MESSAGE_TYPE (message)) {
    case NMB_MESSAGE_STREAMS_SELECTED:
      handle_streams_selected (scenario, message);
      break;
    case NMB_MESSAGE_ERROR:
      if (priv->allow_errors)
        handle_allowed_error (scenario, message, pipeline.get ());
      else
        handle_end (scenario, message);
      break;
    case NMB_MESSAGE_EOS:
      handle_end (scenario, message);
      break;
    case NMB_MESSAGE_BUFFERING: {
      gint percent = 100;
      nmb_message_parse_buffering (message, &percent);
      priv->buffering = percent < 100;
      break;
    }
    case NMB_MESSAGE_STATE_CHANGED:
      handle_state_changed (scenario, message, pipeline.get ());
      break;
    case NMB_MESSAGE_APPLICATION: {
      const NmbStructure *s = nmb_message_get_structure (message);
      if (s && nmb_structure_has_name (s, "validate-segment"))
        handle_segment (scenario, message);
      break;
    }
    case NMB_MESSAGE_LATENCY:
      nmb_validate_scenario_check_latency (scenario, pipeline.get ());
      break;
    case NMB_MESSAGE_ASYNC_DONE:
      handle_async_done (scenario);
      break;
    case NMB_MESSAGE_QOS: {
      // The largest value marks "not given". A QoS message without a count of dropped buffers then
      // leaves the last known number alone, which nmb_validate_scenario_check_dropped reads.
      guint64 dropped = static_cast<guint64> (-1);
      nmb_message_parse_qos_stats (message, nullptr, nullptr, &dropped);
      if (dropped != static_cast<guint64> (-1))
        priv->dropped = static_cast<gint> (dropped);
      break;
    }
    default:
      break;
  }
  check_waiting_for_message (scenario, message);
  execute_next_action_full (scenario, message);
  return G_SOURCE_REMOVE;
}

// An end sink has no parent, or carries the sink flag as does every ancestor below the top.
bool sink_is_end_sink (NmbElement *element)
{
  for (NmbObject *o = NMB_OBJECT_CAST (element); o; o = NMB_OBJECT_PARENT (o)) {
    if (!NMB_OBJECT_PARENT (o))
      return true;
    if (!NMB_ELEMENT_IS_SINK (o))
      return false;
  }
  return true;
}

// Applies waiting set-property actions to a new element. The walk stops at the first action that
// has a playback time or another type, so what follows it is left alone. An action leaves the list
// once it has succeeded, unless it has a boolean "on-all-instances" field, which keeps it for
// later elements. Runs with the scenario's lock held by element_added_cb.
void apply_on_addition_actions (NmbValidateScenario *scenario, NmbElement *element)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  GList *l = priv->on_addition_actions;
  while (l) {
    auto *action = static_cast<NmbValidateAction *> (l->data);
    // Read before the action runs, as the link may be deleted further down.
    GList *next = l->next;
    if (NMB_CLOCK_TIME_IS_VALID (action->playback_time) || g_strcmp0 (action->type, "set-property") != 0)
      break;
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Checking action #%d %p (%s)", action->action_number, action, action->type);
    if (nmb_validate_element_matches_target (element, action->structure)) {
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Executing set-property action");
      NmbValidateActionType *type = nmb::validate::find_action_type (action->type);
      NmbValidateActionReturn result =
          type ? nmb_validate_execute_action (type, action) : NMB_VALIDATE_EXECUTE_ACTION_ERROR;
      if (result != NMB_VALIDATE_EXECUTE_ACTION_ERROR &&
          !nmb_structure_has_field_typed (action->structure, "on-all-instances", G_TYPE_BOOLEAN)) {
        priv->on_addition_actions = g_list_delete_link (priv->on_addition_actions, l);
        nmb_validate_action_unref (action);
      }
    }
    l = next;
  }
}

} // namespace

// Hands the message over to the scenario's context instead of handling it in place. If this thread
// owns that context, or can acquire it, GLib may run the handler before this call returns.
void nmb::validate::scenario_bus_message_cb (NmbBus *, NmbMessage *message, NmbValidateScenario *scenario)
{
  auto *data = new BusMessageData{NMB_VALIDATE_SCENARIO (g_object_ref (scenario)), nmb_message_ref (message)};
  g_main_context_invoke_full (scenario->priv->context, kIdlePriority, handle_bus_message, data, free_bus_message_data);
}

// Handles a new element and, for a bin, its contents at any depth: iterate_children calls back
// into this function for each child. The lock's scope closes before that, since the nested calls
// take the same lock.
void nmb::validate::element_added_cb (NmbBin *, NmbElement *element, NmbValidateScenario *scenario)
{
  NmbValidateScenarioPrivate *priv = scenario->priv;
  {
    nmb::ScopedLock lock (&priv->lock);
    apply_on_addition_actions (scenario, element);
    if (NMB_IS_BASE_SINK (element) && sink_is_end_sink (element)) {
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Adding %s to list of tracked sinks", NMB_OBJECT_NAME (element));
      auto *sink = new NmbValidateSinkInformation{};
      // The record owns this reference; element_removed_cb releases it together with the record.
      sink->sink = NMB_ELEMENT (nmb_object_ref (element));
      nmb_segment_init (&sink->segment, NMB_FORMAT_UNDEFINED);
      priv->sinks = g_list_append (priv->sinks, sink);
    }
  }

  if (NMB_IS_BIN (element)) {
    // The handlers are connected before the children are walked, so that one added in between is
    // not missed. Connecting with the scenario as object removes them when the scenario goes away.
    g_signal_connect_object (element, "element-added", G_CALLBACK (nmb::validate::element_added_cb), scenario,
                             static_cast<GConnectFlags> (0));
    g_signal_connect_object (element, "element-removed", G_CALLBACK (nmb::validate::element_removed_cb), scenario,
                             static_cast<GConnectFlags> (0));
    nmb::validate::iterate_children (scenario, NMB_BIN (element));
  }
}

void nmb::validate::element_removed_cb (NmbBin *, NmbElement *element, NmbValidateScenario *scenario)
{
  if (!NMB_IS_BASE_SINK (element))
    return;
  NmbValidateScenarioPrivate *priv = scenario->priv;
  nmb::ScopedLock lock (&priv->lock);
  for (GList *l = priv->sinks; l; l = l->next) {
    auto *sink = static_cast<NmbValidateSinkInformation *> (l->data);
    if (sink->sink != element)
      continue;
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Removing sink information for %s", NMB_OBJECT_NAME (element));
    priv->sinks = g_list_delete_link (priv->sinks, l);
    nmb_object_unref (sink->sink);
    delete sink;
    break;
  }
}

// Passes the children that the bin already has to element_added_cb, which otherwise sees only
// later ones. If the bin changes during the walk, the iterator starts over, and the set of handled
// children keeps those already passed on from being tracked and connected twice.
void nmb::validate::iterate_children (NmbValidateScenario *scenario, NmbBin *bin)
{
  std::set<gpointer> handled;
  NmbIterator *it = nmb_bin_iterate_elements (bin);
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (nmb_iterator_next (it, &item)) {
      case NMB_ITERATOR_OK: {
        auto *child = static_cast<NmbElement *> (g_value_get_object (&item));
        if (handled.insert (child).second)
          nmb::validate::element_added_cb (bin, child, scenario);
        g_value_unset (&item);
        break;
      }
      case NMB_ITERATOR_RESYNC:
        nmb_iterator_resync (it);
        break;
      // The end of the iteration and an iterator error both stop the walk.
      default:
        done = true;
        break;
    }
  }
  g_value_unset (&item);
  nmb_iterator_free (it);
}
