/* The actions that wait for something (a duration, a signal, a property value, a bus message, the
 * test clock, a sub-pipeline) or change what a pipeline plays (stream selection, track switching,
 * key-unit requests). Most finish later, from a timeout, a signal handler, a bus handler or a pad
 * probe, always through nmb_validate_action_set_done(). */
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/check/testclock.h>
#include <nmb/event.h>
#include <nmb/iterator.h>
#include <nmb/message.h>
#include <nmb/mutex-guard.h>
#include <nmb/pad.h>
#include <nmb/query.h>
#include <nmb/segment.h>
#include <nmb/stream.h>
#include <nmb/streamcollection.h>
#include <nmb/value.h>
#include <nmb/video/video-event.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/scenario/action-targets.h"
#include "nmb/validate/scenario/actions/builtin-actions-private.h"
#include "nmb/validate/monitor.h"
#include "nmb/validate/output.h"
#include "nmb/validate/pipeline-monitor.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/scenario/scenario-private.h"
#include "nmb/validate/utils.h"

using nmb::validate::GCharPtr;
using nmb::validate::ObjectPtr;
using nmb::validate::pipeline_or_report;
using nmb::validate::remove_execution_source;
using nmb::validate::remove_execution_source_locked;
using nmb::validate::report_action;

namespace {

// Asks with a timeout of 0, so it reads the states as they are now and never blocks. A pipeline
// still on its way to or from PLAYING has a pending state and counts as not playing.
bool pipeline_is_playing (NmbElement *pipeline)
{
  NmbState state = NMB_STATE_VOID_PENDING, pending = NMB_STATE_VOID_PENDING;
  nmb_element_get_state (pipeline, &state, &pending, 0);
  return state == NMB_STATE_PLAYING && pending == NMB_STATE_VOID_PENDING;
}

// Destroy notify for sources and pad probes that hold an action as their data. It drops their
// reference whether the source or probe ran to its end or was removed early.
void action_unref_destroy (gpointer action)
{
  nmb_validate_action_unref (static_cast<NmbValidateAction *> (action));
}

} // namespace

/* Duration form */

static gboolean stop_waiting (gpointer data)
{
  auto *action = static_cast<NmbValidateAction *> (data);
  ObjectPtr<NmbValidateScenario> scenario (nmb_validate_action_get_scenario (action));
  // With the scenario gone there is no execution left to resume, so the timeout just ends.
  if (!scenario)
    return G_SOURCE_REMOVE;
  {
    // The source is destroyed once this function returns G_SOURCE_REMOVE, so its id must be
    // forgotten first. A stale wait_id would name a source that no longer exists.
    nmb::ScopedLock lock (&scenario->priv->lock);
    scenario->priv->wait_id = 0;
  }
  // The action is marked done before execution is scheduled again, so that the next run of the
  // scenario finds this wait finished.
  nmb_validate_action_set_done (action);
  nmb::validate::add_execute_actions_gsource (scenario.get ());
  return G_SOURCE_REMOVE;
}

static NmbValidateActionReturn execute_timed_wait (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  gdouble multiplier = 1.0;
  if (const gchar *text = g_getenv ("NMB_VALIDATE_SCENARIO_WAIT_MULTIPLIER")) {
    // The conversion reports an out-of-range number through errno, which a successful call does
    // not reset, so it is cleared first. On such an error the multiplier stays 1.0.
    errno = 0;
    const gdouble value = g_ascii_strtod (text, nullptr);
    if (errno)
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Could not use the WAIT MULTIPLIER");
    else
      multiplier = value;
    // This returns before the duration is read, so with a multiplier of 0 a missing or malformed
    // duration goes unnoticed.
    if (multiplier == 0) {
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "I have been told not to wait...");
      return NMB_VALIDATE_EXECUTE_ACTION_OK;
    }
  }

  NmbClockTime duration = NMB_CLOCK_TIME_NONE;
  if (!nmb_validate_action_get_clocktime (scenario, action, "duration", &duration) ||
      !NMB_CLOCK_TIME_IS_VALID (duration)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Duration could not be parsed");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
  }
  // The product is computed as a double and then clamped, because converting a double that does
  // not fit the integer type is undefined behaviour. The upper bound, as a double, is exactly 2 to
  // the power 64.
  const gdouble scaled = static_cast<gdouble> (duration) * multiplier;
  /* A negative multiplier cannot make time run backwards: it waits for nothing. */
  /* Past the largest clock time the wait is as long as a timeout can be. */
  duration = scaled <= 0                        ? 0
             : scaled >= 18446744073709551615.0 ? NMB_CLOCK_TIME_NONE
                                                : static_cast<NmbClockTime> (scaled);

  // Stops the source that runs actions while this one waits; stop_waiting() adds it back. This
  // variant is called without the scenario lock held, unlike the _locked one used by the signal
  // wait, so it must stay above the lock.
  remove_execution_source (scenario->priv);
  // Held across both the creation of the timeout and the store of its id. stop_waiting() takes the
  // same lock before it resets wait_id, so even a timeout that fires at once cannot have its reset
  // overwritten by this store.
  nmb::ScopedLock lock (&scenario->priv->lock);
  // The source owns its own action reference and gives it back through action_unref_destroy(), so
  // the action outlives the wait even if everybody else lets go of it.
  scenario->priv->wait_id = g_timeout_add_full (G_PRIORITY_DEFAULT, nmb::validate::clock_time_to_timeout_ms (duration),
                                                stop_waiting, nmb_validate_action_ref (action), action_unref_destroy);
  return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
}

/* Message form */

static NmbValidateActionReturn execute_wait_for_message (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  // Nothing is connected here: the action is parked in wait_message_action, and whoever handles
  // the pipeline's messages compares them with it and finishes it.
  ObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;

  const gchar *message_type = nmb_structure_get_string (action->structure, "message-type");
  nmb_validate_printf (action, "Waiting for '%s' message\n", message_type ? message_type : "(NULL)");
  remove_execution_source (scenario->priv);
  // There is a single slot for a message wait. Overwriting an occupied one would leak its
  // reference and leave the earlier action waiting for ever, so a second wait is refused.
  g_return_val_if_fail (scenario->priv->wait_message_action == nullptr, NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  // The slot owns this reference; code that empties it must also drop the reference.
  scenario->priv->wait_message_action = nmb_validate_action_ref (action);
  return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
}

/* Sub-pipeline form */

namespace {

// Belongs to the signal connection on the sub-pipeline's bus, which frees it through
// sub_pipeline_wait_free().
struct SubPipelineWait {
  NmbValidateAction *action;
  // Goes from 0 to 1 once, atomically, because sync messages are emitted on whichever thread posts
  // them and two could arrive together.
  gint done;
};

// Runs when the handler is disconnected or the bus goes away, and not when the wait finishes, so
// the record stays valid for requests that come after the first.
void sub_pipeline_wait_free (gpointer data, GClosure *)
{
  auto *wait = static_cast<SubPipelineWait *> (data);
  nmb_validate_action_unref (wait->action);
  delete wait;
}

// The sub-pipeline counts as done when a scenario posts a request for the NULL state on its bus.
// Requests from other sources, or for other states, leave the wait in place.
void sub_pipeline_wait_request_state_cb (NmbBus *, NmbMessage *message, SubPipelineWait *wait)
{
  if (!NMB_IS_VALIDATE_SCENARIO (NMB_MESSAGE_SRC (message)))
    return;
  NmbState state = NMB_STATE_VOID_PENDING;
  nmb_message_parse_request_state (message, &state);
  if (state != NMB_STATE_NULL)
    return;
  /* The handler stays connected: a second request must not finish the action again. */
  if (g_atomic_int_compare_and_exchange (&wait->done, 0, 1))
    nmb_validate_action_set_done (wait->action);
}

} // namespace

// A sub-pipeline that cannot be found is taken as one that has already ended, so the action
// succeeds at once instead of waiting for a message that nobody would post.
static NmbValidateActionReturn execute_wait_for_sub_pipeline (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  const gchar *name = nmb_structure_get_string (action->structure, "subpipeline-done");
  ObjectPtr<NmbElement> sub_pipeline (nmb_validate_scenario_get_sub_pipeline (scenario, name));
  if (!sub_pipeline) {
    NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Could not find %s - considering done", name);
    return NMB_VALIDATE_EXECUTE_ACTION_OK;
  }
  ObjectPtr<NmbBus> bus (nmb_element_get_bus (sub_pipeline.get ()));
  if (!bus) {
    NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Could not find %s - considering done", name);
    return NMB_VALIDATE_EXECUTE_ACTION_OK;
  }
  // The bus emits the sync-message signal only when this has been asked for; without it the
  // handler below would never run.
  nmb_bus_enable_sync_message_emission (bus.get ());
  // The detail limits the handler to request-state messages. G_CONNECT_AFTER makes it run behind
  // the handlers connected without that flag, so they have seen the request before the action is
  // marked done.
  g_signal_connect_data (bus.get (), "sync-message::request-state", G_CALLBACK (sub_pipeline_wait_request_state_cb),
                         new SubPipelineWait{nmb_validate_action_ref (action), 0}, sub_pipeline_wait_free,
                         G_CONNECT_AFTER);
  return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
}

/* Signal, property and deep-property form */

namespace {

// State of one signal wait, shared by execute_wait_for_signal(), the signal connection and each
// running handler, which all hold a reference. The three names are set in the deep-property form
// alone and tell the handler which form it is serving.
struct WaitingSignalData {
  gint refcount;
  GObject *target;           /* one reference */
  NmbValidateAction *action; /* one reference */
  gulong handler_id;         /* set when the wait is non-blocking */
  // Guarded by the mutex and never reset once TRUE; it makes emissions that were already under way
  // on other threads harmless.
  gboolean done;
  // Whether an emission must also find the property at its expected value. The deep form ignores
  // this and looks for a property-value field instead.
  gboolean check_property;
  // NULL when the path names no parent; the object name alone then decides.
  gchar *parent_name;
  gchar *object_name;
  gchar *property_name;
  // Serialises handler runs with each other and with the first property check. It is taken before
  // the scenario's lock, never after it.
  GMutex mutex;
};

WaitingSignalData *waiting_signal_data_ref (WaitingSignalData *data)
{
  g_atomic_int_inc (&data->refcount);
  return data;
}

// The last reference frees the record. The action and the mutex are released unconditionally, so
// they must be set up before a new record can reach any exit.
void waiting_signal_data_unref (WaitingSignalData *data)
{
  if (!g_atomic_int_dec_and_test (&data->refcount))
    return;
  g_free (data->parent_name);
  g_free (data->object_name);
  g_free (data->property_name);
  // Still NULL when the action is rejected before its target is known, for instance for a deep
  // path without a property part.
  if (data->target)
    g_object_unref (data->target);
  nmb_validate_action_unref (data->action);
  _nmb_mutex_clear (&data->mutex);
  delete data;
}

} // namespace

/* The signal handler's destroy notify: drops the reference the connection held. */
static void waiting_signal_data_free (gpointer data, GClosure *)
{
  waiting_signal_data_unref (static_cast<WaitingSignalData *> (data));
}

// Finds the handler id in one of its two places, clears it there and disconnects. Callers hold the
// record's mutex and a reference of their own, since disconnecting gives up the one the connection
// held.
static void waiting_signal_data_disconnect (WaitingSignalData *data, NmbValidateScenario *scenario)
{
  gulong id = 0;
  if (scenario) {
    nmb::ScopedLock lock (&scenario->priv->lock);
    // A non-blocking wait keeps its id in the record, a blocking one in the scenario. The
    // scenario's id is cleared only in the blocking case, because otherwise it may belong to
    // another wait that is still going on.
    id = data->handler_id ? data->handler_id : scenario->priv->signal_handler_id;
    if (!data->handler_id)
      scenario->priv->signal_handler_id = 0;
    data->handler_id = 0;
  } else {
    id = data->handler_id;
    data->handler_id = 0;
  }
  // The handler may already have been disconnected elsewhere, and GLib warns about disconnecting
  // an unknown id, so the id is tested first.
  if (id && g_signal_handler_is_connected (data->target, id))
    g_signal_handler_disconnect (data->target, id);
  else if (!scenario)
    /* Without the scenario the blocking handler's id is lost with it; the record finds it. */
    g_signal_handlers_disconnect_matched (data->target, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
}

// Runs the optional check structure of a wait as an action of its own, with the waiting action as
// its parent. A missing field, or one that is not a structure, means there is nothing to check.
static void run_check_sub_action (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  const GValue *check = nmb_structure_get_value (action->structure, "check");
  if (!check || !G_VALUE_HOLDS (check, NMB_TYPE_STRUCTURE))
    return;
  auto *structure = static_cast<const NmbStructure *> (g_value_get_boxed (check));
  // The sub-action gets a copy, so the structure inside the waiting action stays whole.
  NmbValidateAction *sub =
      nmb::validate::create_sub_action (scenario, nullptr, action, nmb_structure_copy (structure), 0, 0);
  if (!sub)
    return;
  NmbValidateActionType *type = nmb::validate::find_action_type (sub->type);
  if (!type || !(type->flags & NMB_VALIDATE_ACTION_TYPE_CHECK))
    nmb_validate_error_structure (action, "`check` action %s is not marked as 'check'", sub->type);
  nmb_validate_execute_action (type, sub);
  nmb_validate_action_unref (sub);
}

/* The end of a signal wait, on the thread of the default main context where actions execute:
 * its check sub-action runs there (the signal may come from a streaming thread, which a check
 * must not hold up nor run on), then the wait finishes and the next actions may run. */
static gboolean finish_signal_wait (gpointer data)
{
  auto *action = static_cast<NmbValidateAction *> (data);
  // If the scenario has gone, the check is skipped and nothing is scheduled, but the action is
  // still marked done.
  ObjectPtr<NmbValidateScenario> scenario (nmb_validate_action_get_scenario (action));
  if (scenario)
    run_check_sub_action (scenario.get (), action);
  nmb_validate_action_set_done (action);
  if (scenario)
    nmb::validate::add_execute_actions_gsource (scenario.get ());
  return G_SOURCE_REMOVE;
}

// G_CONNECT_SWAPPED puts the record first and the signal's own arguments after it. For deep-notify
// these are the object that changed and its GParamSpec; other signals pass something else here, so
// emitter and pspec may be used only in the deep-property branch.
static void stop_waiting_signal_cb (WaitingSignalData *data, GObject *emitter, GParamSpec *pspec)
{
  // Disconnecting below drops the connection's reference. Without this one the record, and the
  // mutex that is still locked, could be freed in the middle of the function.
  waiting_signal_data_ref (data);
  NmbValidateAction *action = nmb_validate_action_ref (data->action);
  ObjectPtr<NmbValidateScenario> scenario (nmb_validate_action_get_scenario (action));

  bool finish = false;
  {
    nmb::ScopedLock lock (&data->mutex);
    // Another thread may have entered the handler before it was disconnected and then waited for
    // the mutex; it must not finish the action a second time.
    if (data->done) {
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Check already done, ignoring signal");
    } else {
      bool relevant = true;
      GObject *holder = data->target;
      const gchar *property = nmb_structure_get_string (action->structure, "property-name");
      bool compare = data->check_property;
      // In the deep form the property is read from the object that changed, not from the pipeline
      // the handler is connected to. Without a property-value field, any change of the named
      // property is enough.
      if (data->object_name) {
        holder = emitter;
        property = data->property_name;
        compare = nmb_structure_has_field (action->structure, "property-value");
        // The pipeline emits deep-notify for the objects inside it whatever their name, so
        // everything but the wanted object and property is filtered out here.
        relevant = NMB_IS_OBJECT (emitter) && pspec && g_strcmp0 (NMB_OBJECT_NAME (emitter), data->object_name) == 0 &&
                   g_strcmp0 (pspec->name, data->property_name) == 0;
        if (relevant && data->parent_name) {
          ObjectPtr<NmbObject> parent (nmb_object_get_parent (NMB_OBJECT (emitter)));
          // Rejects a parent with another name. An object that has no parent at all passes this
          // test.
          if (parent && g_strcmp0 (NMB_OBJECT_NAME (parent.get ()), data->parent_name) != 0)
            relevant = false;
        }
      }
      if (relevant) {
        const GValue *expected = nmb_structure_get_value (action->structure, "property-value");
        // Without a comparison the first relevant emission ends the wait. With one, a wrong value,
        // or a scenario that is gone, keeps the handler connected for the next emission.
        if (!compare || (scenario && nmb::validate::check_property (scenario.get (), action, holder, property, expected,
                                                                    FALSE) == NMB_VALIDATE_EXECUTE_ACTION_OK)) {
          // Set while the mutex is held and before disconnecting, so that a handler queued on the
          // mutex sees it as soon as it gets in.
          data->done = TRUE;
          finish = true;
          waiting_signal_data_disconnect (data, scenario.get ());
        } else {
          NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Property check failed, keep waiting");
        }
      }
    }
  }

  // Finishing happens after the mutex is released, because it runs the check sub-action and may
  // start other work that leads back to this record.
  if (finish) {
    GMainContext *main_context = g_main_context_default ();
    // The thread that owns the default context is already the right one and finishes directly; any
    // other thread hands the work over through a source.
    if (g_main_context_is_owner (main_context)) {
      finish_signal_wait (action);
    } else {
      // Not g_main_context_invoke(): that runs the function right here when nobody iterates the
      // context at this moment.
      GSource *source = g_idle_source_new ();
      // An idle source starts with a lower priority than timeouts and other default sources, which
      // could hold the end of the wait back while the loop is busy.
      g_source_set_priority (source, G_PRIORITY_DEFAULT);
      g_source_set_callback (source, finish_signal_wait, nmb_validate_action_ref (action), action_unref_destroy);
      g_source_attach (source, main_context);
      // The context keeps its own reference to the attached source, so the local one is dropped.
      g_source_unref (source);
    }
  }
  nmb_validate_action_unref (action);
  waiting_signal_data_unref (data);
}

// Fills in a record for one of three forms (deep property, plain signal, property notification),
// connects stop_waiting_signal_cb() and, for a plain property, checks the value once straight
// away. A deep path takes precedence over the other fields.
static NmbValidateActionReturn execute_wait_for_signal (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbStructure *s = action->structure;
  const gchar *signal_name = nmb_structure_get_string (s, "signal-name");
  const gchar *property_name = nmb_structure_get_string (s, "property-name");
  const GValue *property_value = nmb_structure_get_value (s, "property-value");
  const gchar *deep_path = nmb_structure_get_string (s, "deep-property-path");

  ObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;

  /* Our own reference: every exit drops it, the signal handler holds a second one. */
  nmb::validate::Owned<WaitingSignalData, waiting_signal_data_unref> data (new WaitingSignalData{});
  data->refcount = 1;
  // The action and the mutex are set before the first return below, since releasing the record
  // unrefs the one and clears the other without a test.
  data->action = nmb_validate_action_ref (action);
  g_mutex_init (&data->mutex);
  std::string signal;

  if (deep_path && *deep_path) {
    std::string_view path (deep_path);
    std::string_view rest = path;
    // Splits a path such as "bin0.src::pattern": the dot at 4 gives the parent "bin0", the rest is
    // "src::pattern", the separator at 3 gives the object "src", and the property "pattern" starts
    // at 5. Without a dot the parent name stays NULL.
    const size_t dot = path.find ('.');
    if (dot != std::string_view::npos) {
      data->parent_name = g_strndup (path.data (), dot);
      rest = path.substr (dot + 1);
    }
    const size_t sep = rest.find ("::");
    if (sep == std::string_view::npos) {
      report_action (scenario, action, nullptr, "Property specification %s is missing a `::propename` part", deep_path);
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    data->object_name = g_strndup (rest.data (), sep);
    data->property_name = g_strdup (std::string (rest.substr (sep + 2)).c_str ());
    // deep-notify is connected on the pipeline, which reports changes of the objects inside it, so
    // the named object need not exist yet.
    data->target = G_OBJECT (nmb_object_ref (pipeline.get ()));
    signal = "deep-notify";
    nmb_validate_printf (action, "Waiting for 'deep-notify::%s'\n", data->property_name);
  } else {
    // Applies even when a signal name is given too, since each emission would then be compared
    // with a value that is not there.
    if (property_name && !property_value) {
      report_action (scenario, action, nullptr, "`property-name` specified without a `property-value`");
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    if (!signal_name && !property_name) {
      report_action (scenario, action, nullptr, "No signal-name or property-name given for wait action");
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    GList *targets = nmb::validate::find_elements_defined_in_action (scenario, action);
    // The wait needs exactly one element; none and several are both refused, and the references in
    // the list are given back.
    if (!targets || targets->next) {
      g_list_free_full (targets, nmb_object_unref);
      report_action (scenario, action, nullptr, "Could not find target element.");
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    // The record takes over the reference the list held, which is why only the list nodes are
    // freed next.
    data->target = G_OBJECT (targets->data);
    g_list_free (targets);
    nmb_validate_printf (action, "Waiting for '%s'\n", signal_name ? signal_name : property_name);
    // A property "volume" alone becomes "notify::volume". When both names are given, the handler
    // listens to the signal and compares the property each time it is emitted.
    signal = signal_name ? std::string (signal_name) : std::string ("notify::") + property_name;
    data->check_property = property_name != nullptr;
  }

  guint signal_id = 0;
  GQuark detail = 0;
  // Looks the signal up on the target's type before connecting, so a misspelt name is reported as
  // an error of the action. Connecting to an unknown signal would only log a warning and leave the
  // wait without an end.
  if (!g_signal_parse_name (signal.c_str (), G_OBJECT_TYPE (data->target), &signal_id, &detail, TRUE)) {
    report_action (scenario, action, nullptr, "Could not find signal '%s' on %p\aA", signal.c_str (), data->target);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  // Only the plain property form can be fulfilled already, with no further notification to come. A
  // signal name, even together with a property, always waits for an emission.
  const bool property_wait = !signal_name && property_name && !data->object_name;
  // Held through the first check of a property wait, so that a change of the property cannot
  // finish the wait before that check has run.
  std::optional<nmb::ScopedLock<GMutex>> property_lock;
  // The lock lasts until the function returns. It is declared after the record, so it is released
  // before the record's reference is dropped; the other order could unlock a mutex that has been
  // cleared.
  if (property_wait)
    property_lock.emplace (&data->mutex);

  gboolean non_blocking = FALSE;
  nmb_structure_get_boolean (s, "non-blocking", &non_blocking);

  NmbValidateScenarioPrivate *priv = scenario->priv;
  {
    // Taken inside the record's mutex, as in the handler; the opposite order in any place could
    // deadlock. Holding it over the connection also means that a signal arriving at once from
    // another thread finds the id stored when it comes to disconnect.
    nmb::ScopedLock lock (&priv->lock);
    // The lock is already held here, hence the _locked variant.
    remove_execution_source_locked (priv);
    const gulong id =
        g_signal_connect_data (data->target, signal.c_str (), G_CALLBACK (stop_waiting_signal_cb),
                               waiting_signal_data_ref (data.get ()), waiting_signal_data_free, G_CONNECT_SWAPPED);
    priv->signal_handler_id = id;
    // The id moves from the scenario to the record, which leaves the scenario's single slot free
    // for a later blocking wait.
    if (non_blocking) {
      data->handler_id = id;
      priv->signal_handler_id = 0;
    }
  }

  NmbValidateActionReturn result =
      non_blocking ? NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING : NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
  // The check comes after the connection: a change just before it is seen by the check, and a
  // change after it by the handler. Checking first would lose a change that falls in between.
  if (property_wait) {
    if (nmb::validate::check_property (scenario, action, data->target, property_name, property_value, FALSE) ==
        NMB_VALIDATE_EXECUTE_ACTION_OK) {
      data->done = TRUE;
      // Takes the scenario's lock itself, so it must stay outside the block that held that lock
      // for connecting.
      waiting_signal_data_disconnect (data.get (), scenario);
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Property check done, returning OK");
      result = NMB_VALIDATE_EXECUTE_ACTION_OK;
    }
  }
  return result;
}

// Picks the form of the wait from the fields present, in a fixed order: signal or property,
// message, test clock, sub-pipeline, and otherwise a duration. When an action carries fields of
// several forms, the earliest one in this order wins and the rest are ignored.
NmbValidateActionReturn nmb::validate::execute_wait (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbStructure *s = action->structure;
  gboolean on_clock = FALSE;
  nmb_structure_get_boolean (s, "on-clock", &on_clock);

  if (nmb_structure_has_field (s, "signal-name") || nmb_structure_has_field (s, "deep-property-path") ||
      nmb_structure_has_field (s, "property-name"))
    return execute_wait_for_signal (scenario, action);
  if (nmb_structure_has_field (s, "message-type"))
    return execute_wait_for_message (scenario, action);
  if (on_clock) {
    if (!scenario->priv->clock || !NMB_IS_TEST_CLOCK (scenario->priv->clock)) {
      report_action (scenario, action, nullptr, "Can't wait on the clock: the scenario drives no test clock");
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    // Unlike the other forms this one blocks the calling thread until something waits on the test
    // clock. The bound turns a pipeline that never does so into a reported error instead of a
    // hang.
    const guint bound_ms = nmb::validate::action_time_bound_ms (action, NMB_VALIDATE_CLOCK_WAIT_BOUND_MS);
    if (!nmb_test_clock_timed_wait_for_next_pending_id (NMB_TEST_CLOCK (scenario->priv->clock), nullptr, bound_ms)) {
      report_action (scenario, action, nullptr, "Nothing waited on the clock within %u ms", bound_ms);
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    return NMB_VALIDATE_EXECUTE_ACTION_OK;
  }
  // Reads the field as a string, so a value of another type falls through to the duration form.
  if (nmb_structure_get_string (s, "subpipeline-done"))
    return execute_wait_for_sub_pipeline (scenario, action);
  return execute_timed_wait (scenario, action);
}

/* Stream selection */

namespace {

// Kept alive by its two signal connections, one on the bus and one on the scenario. Each new
// stream collection leads to one selection, and the action ends when the wanted number has been
// confirmed or the scenario stops.
struct StreamSelection {
  gint refcount;
  NmbValidateAction *action; /* one reference */
  // Recursive because a selector may post STREAMS_SELECTED from inside the event send, which
  // enters stream_selection_cb() again on the same thread while the lock is held.
  GRecMutex mutex;
  // Also serves as the mark that the wait is still open: it becomes 0 when the handlers are
  // disconnected.
  gulong sync_handler_id;
  gulong stopping_handler_id;
  // Weak, like the scenario below: the connections on these objects own the record, so strong
  // references would form cycles that keep all of them alive.
  GWeakRef bus;
  GWeakRef scenario;
  GList *selection; /* stream ids of the last selection sent */
  // How many selections are wanted, 1 by default; -1 accepts any number and leaves the end to the
  // scenario's stopping signal.
  gint n_calls;
  // Selections sent so far, counted when sent and not when confirmed.
  gint calls;
};

StreamSelection *stream_selection_ref (StreamSelection *record)
{
  g_atomic_int_inc (&record->refcount);
  return record;
}

void stream_selection_unref (StreamSelection *record)
{
  if (!g_atomic_int_dec_and_test (&record->refcount))
    return;
  nmb_validate_action_unref (record->action);
  g_list_free_full (record->selection, g_free);
  g_weak_ref_clear (&record->bus);
  g_weak_ref_clear (&record->scenario);
  _nmb_rec_mutex_clear (&record->mutex);
  delete record;
}

void stream_selection_closure_free (gpointer data, GClosure *)
{
  stream_selection_unref (static_cast<StreamSelection *> (data));
}

/* The stream ids of @indexes in @collection; FALSE after reporting an index without stream. */
bool selected_stream_ids (NmbValidateScenario *scenario, StreamSelection *record, NmbStreamCollection *collection,
                          GList **ids)
{
  NmbValidateAction *action = record->action;
  const GValue *indexes = nmb_structure_get_value (action->structure, "indexes");
  std::vector<gint> wanted;
  // The field may be one integer or an array of integers; 2 means the same as an array holding
  // just 2. The ids come out in the order of the indexes.
  if (indexes && G_VALUE_HOLDS_INT (indexes)) {
    wanted.push_back (g_value_get_int (indexes));
  } else if (indexes && NMB_VALUE_HOLDS_ARRAY (indexes)) {
    for (guint i = 0; i < nmb_value_array_get_size (indexes); ++i) {
      const GValue *item = nmb_value_array_get_value (indexes, i);
      if (!G_VALUE_HOLDS_INT (item))
        nmb_validate_error_structure (action, "Could not parse `indexes` in %p\aA", action->structure);
      wanted.push_back (g_value_get_int (item));
    }
  } else {
    nmb_validate_error_structure (action, "Could not parse `indexes` in %p\aA", action->structure);
  }
  for (gint index : wanted) {
    // A negative index is caught before the cast, which would turn -1 into 4294967295.
    NmbStream *stream = index < 0 ? nullptr : nmb_stream_collection_get_stream (collection, static_cast<guint> (index));
    if (!stream) {
      // Ids collected before the bad index are freed and the list is reset, because the caller
      // frees the list again in any case.
      g_list_free_full (*ids, g_free);
      *ids = nullptr;
      if (scenario)
        report_action (scenario, action, nullptr, "Could not find stream with index %d in %p\aA", index, collection);
      return false;
    }
    *ids = g_list_append (*ids, g_strdup (nmb_stream_get_stream_id (stream)));
  }
  return true;
}

// Called with the record's mutex held, by callers that own a reference, since each disconnection
// gives one up. Clearing the ids makes a second call do nothing.
void disconnect_selection_handlers (StreamSelection *record, NmbValidateScenario *scenario)
{
  if (record->sync_handler_id) {
    ObjectPtr<NmbBus> bus (static_cast<NmbBus *> (g_weak_ref_get (&record->bus)));
    // If the bus is gone its handlers went with it, and only the id is left to clear.
    if (bus) {
      // Balances the enabling done in execute_select_streams().
      nmb_bus_disable_sync_message_emission (bus.get ());
      g_signal_handler_disconnect (bus.get (), record->sync_handler_id);
    }
    record->sync_handler_id = 0;
  }
  if (record->stopping_handler_id && scenario)
    g_signal_handler_disconnect (scenario, record->stopping_handler_id);
  record->stopping_handler_id = 0;
}

} // namespace

// Runs on the thread that posts the message. A stream collection is answered at once with a
// selection; a STREAMS_SELECTED message is the confirmation that can end the action.
static void stream_selection_cb (NmbBus *, NmbMessage *message, StreamSelection *record)
{
  const NmbMessageType type = NMB_MESSAGE_TYPE (message);
  if (type != NMB_MESSAGE_STREAM_COLLECTION && type != NMB_MESSAGE_STREAMS_SELECTED)
    return;

  // The handlers may be disconnected further down, so this reference keeps the record and its
  // locked mutex until the end of the function.
  stream_selection_ref (record);
  ObjectPtr<NmbValidateScenario> scenario (static_cast<NmbValidateScenario *> (g_weak_ref_get (&record->scenario)));
  {
    nmb::ScopedLock lock (&record->mutex);
    if (type == NMB_MESSAGE_STREAM_COLLECTION) {
      NmbStreamCollection *collection = nullptr;
      nmb_message_parse_stream_collection (message, &collection);
      GList *ids = nullptr;
      if (collection && selected_stream_ids (scenario.get (), record, collection, &ids)) {
        // The pipeline is fetched only to make sure it still exists; the event itself goes to the
        // element that posted the collection.
        ObjectPtr<NmbElement> pipeline (scenario ? nmb_validate_scenario_get_pipeline (scenario.get ()) : nullptr);
        if (pipeline) {
          // Counted before sending: a selector may confirm the selection (STREAMS_SELECTED) from
          // inside the send, and that confirmation must find this selection counted.
          g_list_free_full (record->selection, g_free);
          // The record takes the list over, and clearing the local pointer turns the common free
          // at the end of this branch into a no-op.
          record->selection = ids;
          ids = nullptr;
          record->calls++;
          NmbObject *src = NMB_MESSAGE_SRC (message);
          const gboolean sent =
              src && NMB_IS_ELEMENT (src) &&
              nmb_element_send_event (NMB_ELEMENT (src), nmb_event_new_select_streams (record->selection));
          if (!sent)
            report_action (scenario.get (), record->action, nullptr, "Could not send `SELECT_STREAM` event!");
        } else if (scenario) {
          report_action (scenario.get (), record->action, nullptr,
                         "Can't execute a '%s' action after the pipeline has been destroyed.", record->action->type);
        }
      }
      g_list_free_full (ids, g_free);
      if (collection)
        nmb_object_unref (collection);
    } else if (record->sync_handler_id && record->n_calls > 0 && record->calls == record->n_calls) {
      // With n-calls at 2, the first collection makes calls 1, so its confirmation is ignored; the
      // second makes it 2 and the next confirmation finishes the action. Messages that arrive
      // after the disconnection fail the handler id test.
      nmb_validate_action_set_done (record->action);
      disconnect_selection_handlers (record, scenario.get ());
    }
  }
  stream_selection_unref (record);
}

// Last chance to finish the action when the scenario stops. The confirmation that ends a wait also
// disconnects this handler, so a positive n-calls seen here was not fulfilled and is reported.
static void select_streams_stopping_cb (NmbValidateScenario *scenario, StreamSelection *record)
{
  stream_selection_ref (record);
  {
    nmb::ScopedLock lock (&record->mutex);
    if ((record->n_calls == 0 && record->calls == 0) || (record->n_calls != 0 && record->n_calls != -1))
      report_action (scenario, record->action, nullptr, "Wrong number of calls: wanted %d got: %d", record->n_calls,
                     record->calls);
    nmb_validate_action_set_done (record->action);
    disconnect_selection_handlers (record, scenario);
  }
  stream_selection_unref (record);
}

NmbValidateActionReturn nmb::validate::execute_select_streams (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  ObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  ObjectPtr<NmbBus> bus (nmb_element_get_bus (pipeline.get ()));
  nmb_bus_enable_sync_message_emission (bus.get ());

  gint n_calls = 1;
  nmb_structure_get_int (action->structure, "n-calls", &n_calls);
  if (n_calls < -1)
    nmb_validate_error_structure (action, "`n-calls` in %p\aA can not be < -1, got %d", action->structure, n_calls);

  auto *record = new StreamSelection{};
  // This is the creator's own reference; it protects the record while the handlers are connected,
  // when a message on another thread could already finish and disconnect them.
  record->refcount = 1;
  record->action = nmb_validate_action_ref (action);
  g_rec_mutex_init (&record->mutex);
  g_weak_ref_init (&record->bus, bus.get ());
  g_weak_ref_init (&record->scenario, scenario);
  record->n_calls = n_calls;

  {
    // A message may arrive as soon as the first handler is connected. Its handler then waits here
    // until both ids are stored, so it cannot disconnect with an id that is still 0.
    nmb::ScopedLock lock (&record->mutex);
    record->sync_handler_id = g_signal_connect_data (bus.get (), "sync-message", G_CALLBACK (stream_selection_cb),
                                                     stream_selection_ref (record), stream_selection_closure_free,
                                                     static_cast<GConnectFlags> (0));
    record->stopping_handler_id = g_signal_connect_data (scenario, "stopping", G_CALLBACK (select_streams_stopping_cb),
                                                         stream_selection_ref (record), stream_selection_closure_free,
                                                         static_cast<GConnectFlags> (0));
  }
  // From here on the two connections are the owners, and the record goes away with the last of
  // them.
  stream_selection_unref (record);
  return NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING;
}

/* Track switching */

namespace {

// A wanted track, either as steps from the current one or as a position. The defaults stand for
// "+1", the next track.
struct TrackIndex {
  bool relative = true;
  gint64 value = 1;
};

TrackIndex read_track_index (NmbValidateAction *action)
{
  TrackIndex index;
  const GValue *value = nmb_structure_get_value (action->structure, "index");
  if (!value) {
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "No index given, defaulting to +1");
    return index;
  }
  if (G_VALUE_HOLDS_STRING (value)) {
    const gchar *text = g_value_get_string (value);
    // The sign decides: "+1" and "-1" are steps from the current track, while "1" is the position
    // 1. An integer field has no such sign and is always a position.
    index.relative = text && (text[0] == '+' || text[0] == '-');
    index.value = text ? g_ascii_strtoll (text, nullptr, 10) : 0;
    return index;
  }
  index.relative = false;
  GValue as_int64 = G_VALUE_INIT;
  g_value_init (&as_int64, G_TYPE_INT64);
  // Accepts any type GLib can convert to a 64-bit integer; a value that cannot be converted
  // selects track 0.
  if (g_value_type_transformable (G_VALUE_TYPE (value), G_TYPE_INT64) && g_value_transform (value, &as_int64))
    index.value = g_value_get_int64 (&as_int64);
  else
    index.value = 0;
  g_value_unset (&as_int64);
  return index;
}

/* @step tracks away from @from among @count, wrapping around both ways: one step back from the
 * first track is the last. @count must not be 0. */
guint wrap_index (gint64 from, gint64 step, guint count)
{
  // The count is widened to a signed type so that negative steps work. From 0, a step of -1 among
  // 3 gives -1, then 2; from 2, a step of 1 gives 0. Both terms are reduced before they are added,
  // so a huge step cannot overflow the sum.
  const gint64 n = count;
  const gint64 index = (from % n + step % n) % n;
  return static_cast<guint> (index < 0 ? index + n : index);
}

const gchar *track_type (NmbValidateAction *action)
{
  const gchar *type = nmb_structure_get_string (action->structure, "type");
  return type ? type : "audio";
}

/* The sink pad at @position in the selector's sink-pad order (new reference), or NULL; with
 * @active, the position of that pad instead (through @active_position). */
NmbPad *selector_sink_pad (NmbElement *selector, guint position, NmbPad *active, guint *active_position)
{
  // Pads may be added or removed during the walk. The iterator then asks for a resync, and the
  // whole walk starts again with the count at 0, since positions counted so far may be wrong.
  while (true) {
    NmbIterator *it = nmb_element_iterate_sink_pads (selector);
    GValue item = G_VALUE_INIT;
    guint count = 0;
    bool resync = false;
    NmbPad *found = nullptr;
    bool done = false;
    while (!done) {
      switch (nmb_iterator_next (it, &item)) {
        case NMB_ITERATOR_OK: {
          auto *pad = static_cast<NmbPad *> (g_value_get_object (&item));
          if (active) {
            // The position is written only on a match, so the caller sets it to a default
            // beforehand.
            if (pad == active) {
              *active_position = count;
              done = true;
            }
          } else if (count == position) {
            // Takes a reference of its own, because the one in the iterator's value is dropped a
            // few lines below.
            found = NMB_PAD (nmb_object_ref (pad));
            done = true;
          }
          count++;
          g_value_unset (&item);
          break;
        }
        case NMB_ITERATOR_RESYNC:
          resync = true;
          done = true;
          break;
        default:
          done = true;
          break;
      }
    }
    if (G_IS_VALUE (&item))
      g_value_unset (&item);
    nmb_iterator_free (it);
    if (!resync)
      return found;
    if (found)
      nmb_object_unref (found);
  }
}

} // namespace

// For pipelines not monitored as a playbin: finds the input selector for the track type, works out
// the new sink pad and makes it the active one.
static NmbValidateActionReturn execute_switch_track_default (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                             NmbElement *pipeline)
{
  const gchar *type = track_type (action);
  ObjectPtr<NmbElement> selector;
  if (NMB_IS_BIN (pipeline)) {
    NmbIterator *it = nmb_bin_iterate_recurse (NMB_BIN (pipeline));
    GValue found = G_VALUE_INIT;
    // The search stops at the first element for which find_input_selector() returns 0; the track
    // type is handed to it as its second argument.
    if (nmb_iterator_find_custom (it, reinterpret_cast<GCompareFunc> (nmb::validate::find_input_selector), &found,
                                  const_cast<gchar *> (type))) {
      selector.reset (NMB_ELEMENT (g_value_dup_object (&found)));
      g_value_unset (&found);
    }
    nmb_iterator_free (it);
  }
  if (!selector) {
    report_action (scenario, action, nullptr, "Could not find input selector for type %s", type);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  const TrackIndex index = read_track_index (action);
  guint position = static_cast<guint> (index.value);
  if (index.relative) {
    NmbPad *active = nullptr;
    guint n_pads = 0;
    g_object_get (selector.get (), "active-pad", &active, "n-pads", &n_pads, nullptr);
    if (active) {
      guint active_position = 0;
      selector_sink_pad (selector.get (), 0, active, &active_position);
      // Counts from the pad that is active now: with 3 pads, the last one active and "+1", this is
      // (2 + 1) modulo 3, the first pad.
      position = n_pads ? wrap_index (active_position, index.value, n_pads) : 0;
      // Reading an object property returns a new reference, which is given back here.
      nmb_object_unref (active);
    }
  }

  ObjectPtr<NmbPad> new_pad (selector_sink_pad (selector.get (), position, nullptr, nullptr));
  if (!new_pad) {
    report_action (scenario, action, nullptr, "Could not find sink pad %u of %p\aA", position, selector.get ());
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  NmbValidateActionReturn result = NMB_VALIDATE_EXECUTE_ACTION_OK;
  // Outside PLAYING no data may be flowing, and an action waiting for a buffer could then block
  // the scenario; the switch counts as done once it is set.
  if (pipeline_is_playing (pipeline)) {
    ObjectPtr<NmbPad> src (nmb_element_get_static_pad (selector.get (), "src"));
    if (src) {
      // Added before the active pad changes, so that the first buffer from the new track cannot
      // pass unobserved. check_discont_cb() finishes the action.
      nmb_pad_add_probe (src.get (),
                         static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_BUFFER_LIST),
                         reinterpret_cast<NmbPadProbeCallback> (nmb::validate::check_discont_cb),
                         nmb_validate_action_ref (action), action_unref_destroy);
      result = NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
    }
  }
  g_object_set (selector.get (), "active-pad", new_pad.get (), nullptr);
  return result;
}

// Appends the pad as "element:pad" for the log, with quoted empty names where the pad or its
// parent is missing.
static void print_pad (std::string &out, NmbPad *pad)
{
  if (!pad) {
    out += "'':''";
    return;
  }
  ObjectPtr<NmbElement> parent (nmb_pad_get_parent_element (pad));
  if (!parent)
    out += "''";
  else
    out += NMB_OBJECT_NAME (parent.get ()) ? NMB_OBJECT_NAME (parent.get ()) : "(NULL)";
  out += ":";
  out += NMB_PAD_NAME (pad) ? NMB_PAD_NAME (pad) : "(NULL)";
}

// Works through the playbin's per-type properties: for audio these are n-audio, current-audio and
// the matching bit in flags. The new values are set in one call at the end, after any probe is in
// place.
static NmbValidateActionReturn execute_switch_track_pb (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                        NmbElement *pipeline)
{
  const gchar *type = track_type (action);
  GType flags_type = g_type_from_name ("NmbPlayFlags");
  // The flags type can be looked up by name only once it is registered; otherwise the bit is 0 and
  // flags is written back unchanged.
  const guint type_flag = flags_type ? nmb_validate_utils_flags_from_str (flags_type, type) : 0;

  GCharPtr n_name (g_strdup_printf ("n-%s", type));
  GCharPtr current_name (g_strdup_printf ("current-%s", type));
  // The names are built from the type given in the scenario, so they are verified before they are
  // read or written.
  if (!g_object_class_find_property (G_OBJECT_GET_CLASS (pipeline), n_name.get ()) ||
      !g_object_class_find_property (G_OBJECT_GET_CLASS (pipeline), current_name.get ())) {
    report_action (scenario, action, nullptr, "Unknown track type %s", type);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  guint flags = 0;
  gint n = 0, current = 0;
  g_object_get (pipeline, "flags", &flags, n_name.get (), &n, current_name.get (), &current, nullptr);
  // A current track of -1 means none is chosen; steps are then counted from the first track.
  if (current == -1)
    current = 0;

  gint index = 0;
  NmbValidateActionReturn result = NMB_VALIDATE_EXECUTE_ACTION_OK;
  if (nmb_structure_has_field (action->structure, "disable")) {
    // Disabling needs no probe: the index goes to -1, the type's bit is removed, and the action is
    // done as soon as both are set.
    index = -1;
    flags &= ~type_flag;
    nmb_validate_printf (action, "Disabling track type %s", type);
  } else {
    const TrackIndex requested = read_track_index (action);
    // Besides explaining the problem, this keeps a count of 0 away from wrap_index(), which
    // divides by it.
    if (requested.relative && n == 0) {
      report_action (scenario, action, nullptr,
                     "Trying to execute a relative %s for %s track when there is no track of this "
                     "type available on current stream.",
                     action->type, type);
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    // A relative request wraps, so "+1" from track 1 of 2 goes to track 0. An absolute one is
    // passed on as given.
    index = requested.relative ? static_cast<gint> (wrap_index (current, requested.value, static_cast<guint> (n)))
                               : static_cast<gint> (requested.value);

    GCharPtr getter (g_strdup_printf ("get-%s-pad", type));
    NmbPad *old_pad = nullptr, *new_pad = nullptr;
    g_signal_emit_by_name (pipeline, getter.get (), current, &old_pad);
    g_signal_emit_by_name (pipeline, getter.get (), index, &new_pad);
    // The pads returned by the signal are owned references; the guards drop them on every way out.
    ObjectPtr<NmbPad> old_guard (old_pad), new_guard (new_pad);
    std::string from, to;
    print_pad (from, old_pad);
    print_pad (to, new_pad);
    nmb_validate_printf (action, "Switching to track number: %i, (from %s to %s)\n", index, from.c_str (), to.c_str ());
    // Turns the type back on in case an earlier action disabled it.
    flags |= type_flag;

    if (pipeline_is_playing (pipeline)) {
      ObjectPtr<NmbPad> watched;
      // When both tracks share one pad, the new stream is awaited on that pad's peer; otherwise on
      // the source pad of the element that owns the new pad.
      if (new_pad && new_pad == old_pad) {
        watched.reset (nmb_pad_get_peer (old_pad));
      } else if (new_pad) {
        ObjectPtr<NmbElement> parent (nmb_pad_get_parent_element (new_pad));
        if (parent)
          watched.reset (nmb_element_get_static_pad (parent.get (), "src"));
      }
      if (watched) {
        // Must be in place before the properties change, or the stream-start event of the new
        // track could pass before anyone watches for it.
        nmb_pad_add_probe (watched.get (), NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                           reinterpret_cast<NmbPadProbeCallback> (nmb::validate::check_stream_start_cb),
                           nmb_validate_action_ref (action), action_unref_destroy);
        result = NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
      } else {
        result = NMB_VALIDATE_EXECUTE_ACTION_ERROR;
      }
    }
  }
  g_object_set (pipeline, "flags", flags, current_name.get (), index, nullptr);
  return result;
}

// Builds the full list of stream ids to select: the selected streams of other types are kept, and
// those of the wanted type are replaced by a single new one.
static void switch_stream (NmbValidateAction *action, NmbStreamType stype, NmbStreamCollection *collection,
                           GList *selected, GList **selection)
{
  const gchar *current_id = nullptr;
  for (GList *l = selected; l; l = l->next) {
    auto *stream = static_cast<NmbStream *> (l->data);
    if (nmb_stream_get_stream_type (stream) == stype) {
      if (!current_id)
        current_id = nmb_stream_get_stream_id (stream);
    } else {
      *selection = g_list_append (*selection, g_strdup (nmb_stream_get_stream_id (stream)));
    }
  }

  constexpr guint kMaxStreams = 256;
  NmbStream *streams[kMaxStreams];
  guint count = 0, position = 0;
  const guint size = nmb_stream_collection_get_size (collection);
  for (guint i = 0; i < size && count < kMaxStreams; ++i) {
    NmbStream *stream = nmb_stream_collection_get_stream (collection, i);
    if (!stream || nmb_stream_get_stream_type (stream) != stype)
      continue;
    // The position is counted among streams of the wanted type, not in the whole collection, so
    // that steps move from one such track to the next.
    if (current_id && g_strcmp0 (nmb_stream_get_stream_id (stream), current_id) == 0)
      position = count;
    streams[count++] = stream;
  }
  // Leaves the selection with the other types only and avoids calling wrap_index() with a count of
  // 0.
  if (count == 0) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "No streams available of the required type");
    return;
  }
  const TrackIndex index = read_track_index (action);
  // Absolute positions wrap as well: with 3 tracks, position 5 picks index 2. A step of +1 from
  // position 1 picks index 2 too.
  const guint chosen = wrap_index (index.relative ? position : 0, index.value, count);
  const gchar *new_id = nmb_stream_get_stream_id (streams[chosen]);
  nmb_validate_printf (action, "Switching from stream %s to %s", current_id ? current_id : "", new_id ? new_id : "");
  *selection = g_list_append (*selection, g_strdup (new_id));
}

static void free_id_list (gpointer list)
{
  g_list_free_full (static_cast<GList *> (list), g_free);
}

// Relies on the collection and the selected streams that the monitor has recorded, sends a
// complete new selection, and leaves the expected ids on the action so the answer can be compared
// with them.
static NmbValidateActionReturn execute_switch_track_pb3 (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                         NmbElement *pipeline, NmbValidatePipelineMonitor *monitor)
{
  if (!monitor->stream_collection) {
    report_action (scenario, action, nullptr,
                   "No stream collection message received on the bus, can not switch track.");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  if (!monitor->streams_selected) {
    report_action (scenario, action, nullptr, "No streams selected message received on the bus");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  const gchar *type = nmb_structure_get_string (action->structure, "type");
  // A missing type, or one other than video and text, is treated as audio.
  const NmbStreamType stype = g_strcmp0 (type, "video") == 0  ? NMB_STREAM_TYPE_VIDEO
                              : g_strcmp0 (type, "text") == 0 ? NMB_STREAM_TYPE_TEXT
                                                              : NMB_STREAM_TYPE_AUDIO;
  GList *selection = nullptr;
  if (nmb_structure_has_field (action->structure, "disable")) {
    nmb_validate_printf (action, "Disabling track type %s", type ? type : "audio");
    for (GList *l = monitor->streams_selected; l; l = l->next) {
      auto *stream = static_cast<NmbStream *> (l->data);
      if (nmb_stream_get_stream_type (stream) != stype)
        selection = g_list_append (selection, g_strdup (nmb_stream_get_stream_id (stream)));
    }
  } else {
    switch_stream (action, stype, monitor->stream_collection, monitor->streams_selected, &selection);
  }

  // A second copy, since the selection is freed right after the event is sent while the expected
  // ids must last until the answer comes.
  GList *expected = nullptr;
  for (GList *l = selection; l; l = l->next)
    expected = g_list_append (expected, g_strdup (static_cast<const gchar *> (l->data)));
  // Attached before the event is sent, because the confirmation may arrive while the send is still
  // going on. The action owns the list and frees it through free_id_list().
  nmb_mini_object_set_qdata (NMB_MINI_OBJECT_CAST (action), g_quark_from_static_string ("ACTION_EXPECTED_STREAM_QUARK"),
                             expected, free_id_list);

  const gboolean sent = nmb_element_send_event (pipeline, nmb_event_new_select_streams (selection));
  g_list_free_full (selection, g_free);
  if (!sent) {
    report_action (scenario, action, nullptr, "select-streams event not handled");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  scenario->priv->select_streams_action = action;
  // At PAUSED or below the action does not block, so a later action, such as one that starts
  // playback, can still run.
  if (scenario->priv->target_state > NMB_STATE_PAUSED)
    return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
  // select_streams_action is a plain pointer; this extra reference keeps the action alive behind
  // it while the scenario moves on.
  nmb_validate_action_ref (action);
  return NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING;
}

// The pipeline's monitor tells which kind of player it is. Without a pipeline monitor, or for any
// other pipeline, the switch is made directly on an input selector.
NmbValidateActionReturn nmb::validate::execute_switch_track (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  ObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  NmbValidateMonitor *monitor = nmb_validate_lookup_monitor (NMB_OBJECT_CAST (pipeline.get ()));
  if (monitor && NMB_IS_VALIDATE_PIPELINE_MONITOR (monitor)) {
    auto *pipeline_monitor = NMB_VALIDATE_PIPELINE_MONITOR (monitor);
    if (pipeline_monitor->is_playbin)
      return execute_switch_track_pb (scenario, action, pipeline.get ());
    if (pipeline_monitor->is_playbin3)
      return execute_switch_track_pb3 (scenario, action, pipeline.get (), pipeline_monitor);
  }
  return execute_switch_track_default (scenario, action, pipeline.get ());
}

/* Key-unit requests */

NmbValidateActionReturn nmb::validate::execute_request_key_unit (NmbValidateScenario *scenario,
                                                                 NmbValidateAction *action)
{
  NmbStructure *s = action->structure;
  GList *elements = nullptr;
  if (nmb_structure_has_field (s, "target-element-name")) {
    NmbElement *target = nmb::validate::get_target_element (scenario, action);
    if (!target)
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
    elements = g_list_append (nullptr, target);
  } else {
    if (!nmb_structure_has_field (s, "target-element-klass") &&
        !nmb_structure_has_field (s, "target-element-factory-name"))
      nmb_structure_set (s, "target-element-klass", G_TYPE_STRING, "Video/Encoder", nullptr);
    elements = nmb::validate::get_target_elements_by_klass_or_factory_name (scenario, action);
  }
  if (!elements) {
    report_action (scenario, action, nullptr, "Could not find any element from action: %p\aA", s);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // Releases the list and its element references on each of the returns that follow.
  struct ListGuard {
    GList *list;
    ~ListGuard () { g_list_free_full (list, nmb_object_unref); }
  } guard{elements};

  // Read once: "running-time" may name the position, which moves on.
  NmbClockTime running_time = NMB_CLOCK_TIME_NONE;
  nmb_validate_action_get_clocktime (scenario, action, "running-time", &running_time);
  gboolean all_headers = FALSE;
  nmb_structure_get_boolean (s, "all-headers", &all_headers);
  guint count = 0;
  gint signed_count = 0;
  // Accepts the count as an unsigned or a signed integer; if neither is present it stays 0.
  if (!nmb_structure_get_uint (s, "count", &count) && nmb_structure_get_int (s, "count", &signed_count))
    count = static_cast<guint> (signed_count);
  const gchar *pad_name = nmb_structure_get_string (s, "pad");
  if (!pad_name)
    pad_name = "sink";
  const gchar *srcpad_name = nmb_structure_get_string (s, "srcpad");
  if (!srcpad_name)
    srcpad_name = "src";
  const gchar *direction = nmb_structure_get_string (s, "direction");
  const bool upstream = g_strcmp0 (direction, "upstream") == 0;

  // Every element is checked before the request goes to any of them.
  struct Target {
    ObjectPtr<NmbPad> srcpad;
    ObjectPtr<NmbPad> request_pad;
  };
  std::vector<Target> targets;
  for (GList *l = elements; l; l = l->next) {
    auto *element = static_cast<NmbElement *> (l->data);
    Target target;
    target.srcpad.reset (nmb_element_get_static_pad (element, srcpad_name));
    if (!target.srcpad) {
      report_action (scenario, action, nullptr, "Could not find pad %s", srcpad_name);
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    if (upstream) {
      target.request_pad.reset (NMB_PAD (nmb_object_ref (target.srcpad.get ())));
    } else if (g_strcmp0 (direction, "downstream") == 0) {
      target.request_pad.reset (nmb_element_get_static_pad (element, pad_name));
      if (!target.request_pad) {
        report_action (scenario, action, nullptr, "Could not find pad %s", pad_name);
        return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
      }
    } else {
      report_action (scenario, action, nullptr,
                     "request keyunit direction %s invalid (should be in [downstrean, upstream]",
                     direction ? direction : "(NULL)");
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    targets.push_back (std::move (target));
  }

  NmbClockTime timestamp = NMB_CLOCK_TIME_NONE, stream_time = NMB_CLOCK_TIME_NONE;
  // These two times belong to the downstream event alone; when they are not given they stay
  // NMB_CLOCK_TIME_NONE.
  if (!upstream) {
    nmb_validate_action_get_clocktime (scenario, action, "timestamp", &timestamp);
    nmb_validate_action_get_clocktime (scenario, action, "stream-time", &stream_time);
  }
  NmbValidateKeyUnitRequest *request = nmb::validate::key_unit_request_new (action, running_time);
  std::vector<NmbValidateKeyUnitWatch *> watches;
  bool sent = true;
  for (Target &target : targets) {
    NmbValidateKeyUnitWatch *watch = nmb::validate::key_unit_watch_new (request, target.srcpad.get ());
    // Remembered before the event is sent, so the watch whose send fails is cancelled and released
    // with the others.
    watches.push_back (watch);
    // Both probes go in before the event, since the element may handle it, and even push its
    // result, before the send returns.
    nmb::validate::key_unit_watch_add_probe (watch, target.request_pad.get (),
                                             upstream ? NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM
                                                      : NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    nmb::validate::key_unit_watch_add_probe (
        watch, target.srcpad.get (),
        static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM));
    NmbEvent *event = upstream ? nmb_video_event_new_upstream_force_key_unit (running_time, all_headers, count)
                               : nmb_video_event_new_downstream_force_key_unit (timestamp, stream_time, running_time,
                                                                                all_headers, count);
    nmb_validate_printf (action, "Sending a \"force key unit\" event %s\n", direction);
    if (!nmb_pad_send_event (target.request_pad.get (), event)) {
      report_action (scenario, action, nullptr, "Could not send \"force key unit\" event %s", direction);
      sent = false;
      break;
    }
    nmb::validate::key_unit_watch_taken (watch);
  }
  if (sent) {
    // The request is armed only when each element has accepted its event. After a failure the
    // watches made so far are cancelled and the request is dropped, so that a key unit from an
    // earlier element cannot finish an action already reported as failed.
    nmb::validate::key_unit_request_arm (request);
  } else {
    for (NmbValidateKeyUnitWatch *watch : watches)
      nmb::validate::key_unit_watch_cancel (watch);
    nmb::validate::key_unit_request_drop (request);
  }
  // Gives back this function's own references in both outcomes.
  for (NmbValidateKeyUnitWatch *watch : watches)
    nmb::validate::key_unit_watch_unref (watch);
  if (!sent)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  return NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
}
