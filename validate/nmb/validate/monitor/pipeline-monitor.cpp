/*
 * Watches a pipeline through its bus and turns what happens there into reports, printed text and
 * buffering updates. The constructor creates the monitor, lets the scenario hook act on it and
 * then connects to the bus; dispose undoes this. Messages are handled synchronously in the thread
 * that posts them, while a timer prints the position. The timer id, the buffering and error flags
 * and the stream lists are therefore changed under the monitor lock, and reports, queries and the
 * release of old objects happen outside it.
 */
#include "nmb/validate/pipeline-monitor.h"

#include <json-glib/json-glib.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/error.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/query.h>
#include <nmb/stream.h>
#include <nmb/structure.h>
#include <nmb/taglist.h>
#include <nmb/value.h>

#include <atomic>
#include <string>

#include "nmb/validate/config.h"
#include "nmb/validate/output.h"
#include "nmb/validate/monitor/monitor-hooks.h"
#include "nmb/validate/monitor/monitor-lifetime.h"
#include "nmb/validate/monitor/pipeline-monitor-negotiation.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/base/secrets.h"
#include "nmb/validate/server-link.h"

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::MonitorLock;
using nmb::validate::ObjectPtr;

constexpr guint kPositionIntervalMs = 250;

// Null until a hook is set; the constructor then frees the scenario structures itself.
std::atomic<nmb::validate::PipelineScenarioHook> scenario_hook{nullptr};

enum {
  PROP_0,
  PROP_VERBOSITY,
};

// Zeroed at creation except for the position flag. The bus reference is held from construction to
// dispose and is null if the pipeline gave no bus.
struct PipelineMonitorPrivate {
  // Whether the position timer may start when the pipeline reaches PAUSED.
  gboolean print_position_enabled;
  // The bus whose "sync-message" this monitor listens to, the handler's id and its link to this
  // monitor (owned by the connection).
  NmbBus *bus;
  gulong sync_message_id;
  nmb::validate::MonitorLink *bus_link;
};

} // namespace

typedef PipelineMonitorPrivate NmbValidatePipelineMonitorPrivate;

namespace nmb::validate {

void set_pipeline_scenario_hook (PipelineScenarioHook hook)
{
  // Release pairs with the acquire load in the constructor, so a thread that sees the hook also
  // sees what was written before it was set.
  scenario_hook.store (hook, std::memory_order_release);
}

} // namespace nmb::validate

G_DEFINE_TYPE_WITH_PRIVATE (NmbValidatePipelineMonitor, nmb_validate_pipeline_monitor, NMB_TYPE_VALIDATE_BIN_MONITOR)

namespace {

PipelineMonitorPrivate *get_priv (NmbValidatePipelineMonitor *monitor)
{
  return static_cast<PipelineMonitorPrivate *> (nmb_validate_pipeline_monitor_get_instance_private (monitor));
}

NmbValidateMonitor *as_monitor (NmbValidatePipelineMonitor *monitor)
{
  return NMB_VALIDATE_MONITOR (monitor);
}

NmbValidateReporter *as_reporter (NmbValidatePipelineMonitor *monitor)
{
  return NMB_VALIDATE_REPORTER (monitor);
}

/* Position printing: the timer and the EOS case. */
void print_position (NmbValidatePipelineMonitor *monitor)
{
  // The timer does not depend on this flag: it keeps ticking while the flag is off, and printing
  // resumes as soon as it is set again.
  if (!(as_monitor (monitor)->verbosity & NMB_VALIDATE_VERBOSITY_POSITION))
    return;
  ObjectPtr<NmbPipeline> pipeline (nmb_validate_monitor_get_pipeline (as_monitor (monitor)));
  if (!pipeline)
    return;
  auto *element = NMB_ELEMENT (pipeline.get ());

  gint64 position = 0, duration = 0;
  if (!nmb_element_query_position (element, NMB_FORMAT_TIME, &position)) {
    NMB_CAT_DEBUG_OBJECT (nmb_validate_debug, monitor, "Could not query position");
    return;
  }
  if (!nmb_element_query_duration (element, NMB_FORMAT_TIME, &duration)) {
    NMB_CAT_DEBUG_OBJECT (nmb_validate_debug, monitor, "Could not query duration");
    return;
  }
  auto pos = static_cast<NmbClockTime> (position);
  auto dur = static_cast<NmbClockTime> (duration);
  // An unknown time is kept out of the comparison. With a position of 5 s and a duration of 4 s
  // the issue is reported, and the position is still printed below.
  if (NMB_CLOCK_TIME_IS_VALID (pos) && NMB_CLOCK_TIME_IS_VALID (dur) && pos > dur)
    nmb_validate_report (as_reporter (monitor), NMB_VALIDATE_ISSUE_ID ("query::position-superior-duration"),
                         "Reported position " NMB_TIME_FORMAT " > reported duration " NMB_TIME_FORMAT,
                         NMB_TIME_ARGS (pos), NMB_TIME_ARGS (dur));

  // Stays at normal speed if the pipeline does not answer the segment query.
  gdouble rate = 1.0;
  NmbQuery *query = nmb_query_new_segment (NMB_FORMAT_DEFAULT);
  if (nmb_element_query (element, query))
    nmb_query_parse_segment (query, &rate, nullptr, nullptr, nullptr);
  nmb_query_unref (query);

  nmb_validate_print_position (pos, dur, rate, nullptr);
}

// Destroy function of the timer, which runs however the source ends. The weak reference has to be
// cleared before its memory is freed, because the monitor's object data may still point to it.
void weak_ref_free (gpointer data)
{
  auto *ref = static_cast<GWeakRef *> (data);
  g_weak_ref_clear (ref);
  g_free (ref);
}

gboolean position_tick (gpointer data)
{
  // The timer holds only a weak reference: the monitor may go while the timer is pending.
  ObjectPtr<NmbValidatePipelineMonitor> monitor (
      static_cast<NmbValidatePipelineMonitor *> (g_weak_ref_get (static_cast<GWeakRef *> (data))));
  if (!monitor)
    return G_SOURCE_REMOVE;
  // The strong reference obtained above keeps the monitor alive during the queries and is dropped
  // when the function returns.
  print_position (monitor.get ());
  return G_SOURCE_CONTINUE;
}

/* Called with the monitor lock held. */
void start_position_timer_locked (NmbValidatePipelineMonitor *monitor)
{
  // Replaces a running timer, so there is at most one. This happens, for example, if the pipeline
  // reaches PAUSED again before the old timer was stopped.
  if (monitor->print_position_source)
    g_source_remove (monitor->print_position_source);
  auto *ref = g_new0 (GWeakRef, 1);
  // The timer data owns this weak reference, and weak_ref_free releases it when the source is
  // destroyed.
  g_weak_ref_init (ref, monitor);
  monitor->print_position_source =
      g_timeout_add_full (G_PRIORITY_DEFAULT, kPositionIntervalMs, position_tick, ref, weak_ref_free);
}

/* Called with the monitor lock held. */
void stop_position_timer_locked (NmbValidatePipelineMonitor *monitor)
{
  if (monitor->print_position_source)
    g_source_remove (monitor->print_position_source);
  // Zero means that no timer is set. A stale id would make the next call remove a source that no
  // longer exists, or one that has since been given the same id.
  monitor->print_position_source = 0;
}

void print_message (NmbMessage *message)
{
  std::string text;
  // The source may be missing and need not be an element, so the cases go from the specific types
  // to any object and then to none. A pad is shown with its parent, since pad names repeat between
  // elements.
  GObject *src = G_OBJECT (NMB_MESSAGE_SRC (message));
  guint32 seqnum = NMB_MESSAGE_SEQNUM (message);
  const gchar *type_name = NMB_MESSAGE_TYPE_NAME (message);
  if (src && NMB_IS_ELEMENT (src)) {
    text =
        nmb::validate::format ("Got message #%u from element \"%s\" (%s): ", seqnum, NMB_OBJECT_NAME (src), type_name);
  } else if (src && NMB_IS_PAD (src)) {
    NmbObject *parent = NMB_OBJECT_PARENT (src);
    const gchar *pad_name = NMB_OBJECT_NAME (src);
    text = nmb::validate::format ("Got message #%u from pad \"%s:%s\" (%s): ", seqnum,
                                  parent ? NMB_OBJECT_NAME (parent) : "''", pad_name ? pad_name : "(NULL)", type_name);
  } else if (src && NMB_IS_OBJECT (src)) {
    text =
        nmb::validate::format ("Got message #%u from object \"%s\" (%s): ", seqnum, NMB_OBJECT_NAME (src), type_name);
  } else {
    text = nmb::validate::format ("Got message #%u (%s): ", seqnum, type_name);
  }
  if (const NmbStructure *structure = nmb_message_get_structure (message)) {
    GCharPtr details (nmb_structure_to_string (structure));
    text += details.get ();
    text += "\n";
  } else {
    text += "no message details\n";
  }
  // Passed as an argument and not as the format, because the message details may contain percent
  // signs.
  nmb_validate_printf (nullptr, "%s", text.c_str ());
}

// Sorts an error into one of three outcomes: a missing plugin, which is a report or a skipped test
// depending on the configuration; a failed negotiation, reported with a diagnosis; or a plain
// error on the bus. All of them set got_error at the end.
void handle_error (NmbValidatePipelineMonitor *monitor, NmbMessage *message)
{
  GError *error = nullptr;
  gchar *debug = nullptr;
  const NmbStructure *details = nullptr;
  nmb_message_parse_error (message, &error, &debug);
  // The details belong to the message and are not freed here, unlike the error and the debug text.
  nmb_message_parse_error_details (message, &details);
  GCharPtr debug_owned (debug);

  if (error && g_error_matches (error, NMB_CORE_ERROR, NMB_CORE_ERROR_MISSING_PLUGIN)) {
    if (nmb_validate_fail_on_missing_plugin ())
      nmb_validate_report (as_reporter (monitor), NMB_VALIDATE_ISSUE_ID ("runtime::missing-plugin"),
                           "Error: %s -- Debug message: %s", error->message, debug);
    else
      nmb_validate_skip_test ("missing plugin: %s -- Debug message: %s\n", error->message, debug);
  } else if (error && error->domain == NMB_STREAM_ERROR &&
             ((error->code == NMB_STREAM_ERROR_FAILED && details &&
               nmb::validate::details_say_not_negotiated (details)) ||
              error->code == NMB_STREAM_ERROR_FORMAT)) {
    GObject *src = G_OBJECT (NMB_MESSAGE_SRC (message));
    // A source that is not an element, such as a pad, is passed as null, so the text then has no
    // walk behind it.
    std::string diagnosis =
        nmb::validate::not_negotiated_diagnosis (src && NMB_IS_ELEMENT (src) ? NMB_ELEMENT (src) : nullptr);
    nmb_validate_report (as_reporter (monitor), NMB_VALIDATE_ISSUE_ID ("runtime::not-negotiated"), "%s",
                         diagnosis.c_str ());
  } else {
    nmb_validate_report (as_reporter (monitor), NMB_VALIDATE_ISSUE_ID ("runtime::error-on-bus"),
                         "Got error: %s -- Debug message: %s (%p\aA)", error ? error->message : "(NULL)", debug,
                         details);
  }
  if (error)
    g_error_free (error);

  // Locked only now, since the diagnosis above takes the locks of pad monitors and sends queries
  // through the pipeline.
  MonitorLock lock (as_monitor (monitor));
  monitor->got_error = TRUE;
}

// Only reports the warning; unlike handle_error it leaves got_error alone.
void handle_warning (NmbValidatePipelineMonitor *monitor, NmbMessage *message)
{
  GError *error = nullptr;
  gchar *debug = nullptr;
  nmb_message_parse_warning (message, &error, &debug);
  GCharPtr debug_owned (debug);
  nmb_validate_report (as_reporter (monitor), NMB_VALIDATE_ISSUE_ID ("runtime::warning-on-bus"),
                       "Got warning: %s -- Debug message: %s", error ? error->message : "(NULL)", debug);
  if (error)
    g_error_free (error);
}

// Sends one JSON object, for example type "buffering", state "progress" and position 42.
void send_buffering (const gchar *state, gint percent)
{
  JsonBuilder *builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "buffering");
  json_builder_set_member_name (builder, "state");
  json_builder_add_string_value (builder, state);
  json_builder_set_member_name (builder, "position");
  json_builder_add_int_value (builder, percent);
  json_builder_end_object (builder);
  // The root is a node of its own, so the builder can be released right after it is sent.
  nmb_validate_send (json_builder_get_root (builder));
  g_object_unref (builder);
}

// Follows one round of buffering. Percentages 30, 60 and 100 send "started", "progress" and
// "done"; the position timer stops at 30 and starts again at 100.
void handle_buffering (NmbValidatePipelineMonitor *monitor, NmbMessage *message)
{
  gint percent = 0;
  nmb_message_parse_buffering (message, &percent);
  const gchar *state;
  if (percent == 100) {
    nmb_validate_printf (nullptr, "\nDone buffering\n");
    state = "done";
    MonitorLock lock (as_monitor (monitor));
    // A message of 100 without an earlier lower one still sends "done", but must not touch the
    // timer, as no round had stopped it.
    if (monitor->buffering) {
      start_position_timer_locked (monitor);
      monitor->buffering = FALSE;
    }
  } else {
    bool started = false;
    {
      // The flag is tested and set under one lock, so only one message of a round counts as its
      // start. The lock ends before the printing and sending.
      MonitorLock lock (as_monitor (monitor));
      if (!monitor->buffering) {
        monitor->buffering = TRUE;
        started = true;
        stop_position_timer_locked (monitor);
      }
    }
    if (started)
      nmb_validate_printf (nullptr, "\nStart buffering\n");
    state = started ? "started" : "progress";
    // The carriage return lets the next percentage overwrite this one on a terminal.
    nmb_validate_printf (nullptr, "%s %d%%  \r", "Buffering...", percent);
  }
  send_buffering (state, percent);
}

void handle_state_changed (NmbValidatePipelineMonitor *monitor, NmbMessage *message)
{
  ObjectPtr<NmbPipeline> pipeline (nmb_validate_monitor_get_pipeline (as_monitor (monitor)));
  // Elements inside the pipeline post their own state changes on the same bus; only those of the
  // pipeline itself control the timer.
  if (!pipeline || NMB_MESSAGE_SRC (message) != NMB_OBJECT (pipeline.get ()))
    return;
  NmbState oldstate, newstate, pending;
  nmb_message_parse_state_changed (message, &oldstate, &newstate, &pending);
  MonitorLock lock (as_monitor (monitor));
  // Changes between PAUSED and PLAYING match neither branch, so the timer runs on through them.
  if (oldstate == NMB_STATE_READY && newstate == NMB_STATE_PAUSED) {
    if (get_priv (monitor)->print_position_enabled)
      start_position_timer_locked (monitor);
  } else if ((oldstate == NMB_STATE_PAUSED || oldstate == NMB_STATE_PLAYING) &&
             (newstate == NMB_STATE_READY || newstate == NMB_STATE_NULL)) {
    stop_position_timer_locked (monitor);
    // The next run starts without the error of this one.
    monitor->got_error = FALSE;
  }
}

std::string value_text (const GValue *value)
{
  if (!value)
    return "(no value)";
  GCharPtr text;
  // Strings are returned as they are, because serializing could add quotes and escapes.
  if (G_VALUE_HOLDS_STRING (value))
    return g_value_get_string (value) ? g_value_get_string (value) : "(NULL)";
  if (NMB_VALUE_HOLDS_CAPS (value))
    text.reset (nmb_caps_to_string (static_cast<const NmbCaps *> (g_value_get_boxed (value))));
  else if (G_VALUE_HOLDS (value, NMB_TYPE_TAG_LIST))
    text.reset (nmb_tag_list_to_string (static_cast<const NmbTagList *> (g_value_get_boxed (value))));
  else if (G_VALUE_HOLDS (value, NMB_TYPE_STRUCTURE))
    text.reset (nmb_structure_to_string (static_cast<const NmbStructure *> (g_value_get_boxed (value))));
  else
    text.reset (nmb_value_serialize (value));
  return text ? text.get () : "(NULL)";
}

void handle_property_notify (NmbValidatePipelineMonitor *monitor, NmbMessage *message)
{
  // Checked again here because the watch may still deliver a message after the flag was cleared,
  // and the application can add watches of its own.
  if (!(as_monitor (monitor)->verbosity & NMB_VALIDATE_VERBOSITY_PROPS_CHANGES))
    return;
  NmbObject *object = nullptr;
  const gchar *name = nullptr;
  const GValue *value = nullptr;
  nmb_message_parse_property_notify (message, &object, &name, &value);
  GCharPtr path (object ? nmb_object_get_path_string (object) : nullptr);
  // If the property counts as secret, value_text is not called at all and the fixed text is
  // printed in place of the value.
  const bool secret = name && nmb::validate::property_is_secret (G_OBJECT (object), name);
  nmb_validate_printf (nullptr, "%s: %s = %s\n", path ? path.get () : "(NULL)", name,
                       secret ? nmb::validate::kHiddenSecret : value_text (value).c_str ());
}

void handle_stream_collection (NmbValidatePipelineMonitor *monitor, NmbMessage *message)
{
  NmbStreamCollection *collection = nullptr;
  nmb_message_parse_stream_collection (message, &collection);
  NmbStreamCollection *previous;
  {
    MonitorLock lock (as_monitor (monitor));
    // The new collection, whose reference comes from the message, is swapped in under the lock.
    // The old one is released after it, since dropping a last reference can run other code.
    previous = monitor->stream_collection;
    monitor->stream_collection = collection;
  }
  if (previous)
    g_object_unref (previous);
}

void handle_streams_selected (NmbValidatePipelineMonitor *monitor, NmbMessage *message)
{
  GList *selected = nullptr;
  // Prepending avoids walking the list for each stream, and the reversal restores the order: A, B,
  // C is built as C, B, A and then turned round. The list takes over the reference of each stream.
  for (guint i = 0, n = nmb_message_streams_selected_get_size (message); i < n; ++i)
    if (NmbStream *stream = nmb_message_streams_selected_get_stream (message, i))
      selected = g_list_prepend (selected, stream);
  selected = g_list_reverse (selected);
  GList *previous;
  {
    MonitorLock lock (as_monitor (monitor));
    previous = monitor->streams_selected;
    monitor->streams_selected = selected;
  }
  g_list_free_full (previous, g_object_unref);
}

void bus_handler (NmbBus *, NmbMessage *message, gpointer data)
{
  // Messages come from streaming threads: the monitor may be going meanwhile.
  nmb::validate::MonitorCall call;
  // The call object above lives until the handler returns, so it covers this lookup and the whole
  // dispatch. Null means that the monitor has been disposed of, and the message is ignored.
  auto *monitor = static_cast<NmbValidatePipelineMonitor *> (
      nmb::validate::monitor_link_get (static_cast<nmb::validate::MonitorLink *> (data)));
  if (!monitor)
    return;
  // Property changes are left to their own handler, because print_message would write the details
  // out without hiding secret values.
  if ((as_monitor (monitor)->verbosity & NMB_VALIDATE_VERBOSITY_MESSAGES) &&
      NMB_MESSAGE_TYPE (message) != NMB_MESSAGE_PROPERTY_NOTIFY)
    print_message (message);

  switch (NMB_MESSAGE_TYPE (message)) {
    case NMB_MESSAGE_EOS:
      // Prints the final position, which could otherwise fall between two ticks of the timer.
      print_position (monitor);
      break;
    case NMB_MESSAGE_ERROR:
      handle_error (monitor, message);
      break;
    case NMB_MESSAGE_WARNING:
      handle_warning (monitor, message);
      break;
    case NMB_MESSAGE_BUFFERING:
      handle_buffering (monitor, message);
      break;
    case NMB_MESSAGE_STATE_CHANGED:
      handle_state_changed (monitor, message);
      break;
    case NMB_MESSAGE_PROPERTY_NOTIFY:
      handle_property_notify (monitor, message);
      break;
    case NMB_MESSAGE_STREAM_COLLECTION:
      handle_stream_collection (monitor, message);
      break;
    case NMB_MESSAGE_STREAMS_SELECTED:
      handle_streams_selected (monitor, message);
      break;
    default:
      break;
  }
}

/* Adds or removes the deep property watch so that it follows the PROPS_CHANGES flag. */
void update_property_watch (NmbValidatePipelineMonitor *monitor)
{
  ObjectPtr<NmbPipeline> pipeline (nmb_validate_monitor_get_pipeline (as_monitor (monitor)));
  if (!pipeline)
    return;
  bool wanted = as_monitor (monitor)->verbosity & NMB_VALIDATE_VERBOSITY_PROPS_CHANGES;
  // A nonzero id means that a watch is installed, so repeated calls with the same flag neither add
  // a second watch nor remove one twice.
  if (wanted && !monitor->deep_notify_id) {
    // No property name is given, so changes are not filtered by name. TRUE asks for the new value
    // in the message, which handle_property_notify prints.
    monitor->deep_notify_id = nmb_element_add_property_deep_notify_watch (NMB_ELEMENT (pipeline.get ()), nullptr, TRUE);
  } else if (!wanted && monitor->deep_notify_id) {
    nmb_element_remove_property_notify_watch (NMB_ELEMENT (pipeline.get ()), monitor->deep_notify_id);
    monitor->deep_notify_id = 0;
  }
}

void pipeline_monitor_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *monitor = NMB_VALIDATE_PIPELINE_MONITOR (object);
  switch (prop_id) {
    case PROP_VERBOSITY:
      as_monitor (monitor)->verbosity = static_cast<NmbValidateVerbosityFlags> (g_value_get_flags (value));
      // The watch has to follow at once, since the flag can change while the pipeline is running.
      update_property_watch (monitor);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

void pipeline_monitor_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_VERBOSITY:
      g_value_set_flags (value, NMB_VALIDATE_MONITOR (object)->verbosity);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

// Can run more than once, so each resource is reset as it is released and a second pass finds
// nothing to do.
void pipeline_monitor_dispose (GObject *object)
{
  auto *monitor = NMB_VALIDATE_PIPELINE_MONITOR (object);
  auto *priv = get_priv (monitor);
  // The bus and the timer may outlive this monitor: neither may call it afterwards.
  if (priv->bus) {
    // Must come before the disconnect: the connection owns the link and may free it there.
    // Clearing it first also makes a handler that is about to start find no monitor.
    nmb::validate::monitor_link_clear (priv->bus_link);
    priv->bus_link = nullptr;
    if (priv->sync_message_id)
      g_signal_handler_disconnect (priv->bus, priv->sync_message_id);
    // Balances the enable call in the constructor, as the bus may be in use elsewhere.
    nmb_bus_disable_sync_message_emission (priv->bus);
    g_object_unref (priv->bus);
    priv->bus = nullptr;
    priv->sync_message_id = 0;
  }
  if (monitor->deep_notify_id) {
    // If the pipeline can no longer be reached there is nothing to remove the watch from, and only
    // the id is reset.
    if (ObjectPtr<NmbPipeline> pipeline{nmb_validate_monitor_get_pipeline (as_monitor (monitor))})
      nmb_element_remove_property_notify_watch (NMB_ELEMENT (pipeline.get ()), monitor->deep_notify_id);
    monitor->deep_notify_id = 0;
  }
  NmbStreamCollection *collection;
  GList *selected;
  {
    // The timer and both stream fields are taken away in one locked step; the references are
    // dropped after it.
    MonitorLock lock (as_monitor (monitor));
    stop_position_timer_locked (monitor);
    collection = monitor->stream_collection;
    monitor->stream_collection = nullptr;
    selected = monitor->streams_selected;
    monitor->streams_selected = nullptr;
  }
  if (collection)
    g_object_unref (collection);
  g_list_free_full (selected, g_object_unref);
  // The parent class comes last, because the steps above still ask the monitor for its pipeline.
  G_OBJECT_CLASS (nmb_validate_pipeline_monitor_parent_class)->dispose (object);
}

} // namespace

static void nmb_validate_pipeline_monitor_class_init (NmbValidatePipelineMonitorClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = pipeline_monitor_set_property;
  gobject_class->get_property = pipeline_monitor_get_property;
  gobject_class->dispose = pipeline_monitor_dispose;
  // The property must already be declared by a parent class or an interface; this only routes it
  // to the two functions above.
  g_object_class_override_property (gobject_class, PROP_VERBOSITY, "verbosity");
}

static void nmb_validate_pipeline_monitor_init (NmbValidatePipelineMonitor *monitor)
{
  // Printing is on by default; the scenario hook receives the address of this flag and can turn it
  // off.
  get_priv (monitor)->print_position_enabled = TRUE;
}

NmbValidatePipelineMonitor *nmb_validate_pipeline_monitor_new (NmbPipeline *pipeline, NmbValidateRunner *runner,
                                                               NmbValidateMonitor *parent)
{
  return nmb_validate_pipeline_monitor_new_full (pipeline, runner, parent, nullptr, nullptr, FALSE);
}

// Returns a reference to a new monitor, or to the existing one if the pipeline already has it.
// Once the argument checks have passed, the structures no longer belong to the caller: they go to
// the scenario hook or are freed here, also when creation fails.
NmbValidatePipelineMonitor *nmb_validate_pipeline_monitor_new_full (NmbPipeline *pipeline, NmbValidateRunner *runner,
                                                                    NmbValidateMonitor *parent,
                                                                    const gchar *scenario_name, GList *structs,
                                                                    gboolean force)
{
  g_return_val_if_fail (NMB_IS_PIPELINE (pipeline), nullptr);
  g_return_val_if_fail (runner != NULL, nullptr);

  if (NmbValidateMonitor *existing = nmb_validate_lookup_monitor (NMB_OBJECT (pipeline))) {
    NMB_CAT_INFO_OBJECT (nmb_validate_debug, pipeline, "Is already monitored by %p\aA", existing);
    g_list_free_full (structs, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
    // The caller gets its own reference, as with a new monitor. The scenario name and structures
    // have no effect in this case.
    return NMB_VALIDATE_PIPELINE_MONITOR (g_object_ref (existing));
  }
  auto *monitor = NMB_VALIDATE_PIPELINE_MONITOR (
      nmb::validate::monitor_create (NMB_TYPE_VALIDATE_PIPELINE_MONITOR, pipeline, runner, parent, pipeline));
  if (!monitor) {
    g_list_free_full (structs, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
    return nullptr;
  }

  // Runs before the bus is connected, so the position flag is settled before a state change can
  // start the timer. The hook takes over the structures.
  if (nmb::validate::PipelineScenarioHook create_scenarios = scenario_hook.load (std::memory_order_acquire))
    create_scenarios (monitor, &get_priv (monitor)->print_position_enabled, scenario_name, structs, force);
  else
    g_list_free_full (structs, reinterpret_cast<GDestroyNotify> (nmb_structure_free));

  auto *priv = get_priv (monitor);
  // This reference is kept until dispose, which needs the same bus to disconnect the handler.
  priv->bus = nmb_pipeline_get_bus (pipeline);
  if (priv->bus) {
    // The bus emits "sync-message" only while this is enabled. The signal comes in the posting
    // thread, before the message is handled in a main loop.
    nmb_bus_enable_sync_message_emission (priv->bus);
    priv->bus_link = nmb::validate::monitor_link_new (monitor);
    // The connection owns the link and frees it through the closure function when the handler is
    // disconnected.
    priv->sync_message_id =
        g_signal_connect_data (priv->bus, "sync-message", G_CALLBACK (bus_handler), priv->bus_link,
                               nmb::validate::monitor_link_free_closure, static_cast<GConnectFlags> (0));
  }
  // Applies a verbosity that was set while the pipeline could not be reached; if the watch already
  // exists, this changes nothing.
  update_property_watch (monitor);

  const gchar *type_name = G_OBJECT_TYPE_NAME (pipeline);
  // Compares the exact type name, so a type derived from either one sets neither flag.
  if (g_strcmp0 (type_name, "NmbPlayBin") == 0)
    monitor->is_playbin = TRUE;
  else if (g_strcmp0 (type_name, "NmbPlayBin3") == 0)
    monitor->is_playbin3 = TRUE;
  return monitor;
}
