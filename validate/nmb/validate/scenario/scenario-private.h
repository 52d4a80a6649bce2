/* The private record of a scenario, shared by the sources of actions, loading and execution. */
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/message.h>
#include <nmb/clock.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/format.h>
#include <nmb/segment.h>

#include "nmb/validate/scenario.h"

struct NmbValidateSinkInformation {
  NmbElement *sink;
  guint32 segment_seqnum;
  NmbSegment segment;
};

struct NmbValidateSeekInformation {
  guint32 seqnum;
  gdouble rate;
  NmbFormat format;
  NmbSeekFlags flags;
  NmbSeekType start_type;
  NmbSeekType stop_type;
  gint64 start;
  gint64 stop;
  NmbValidateAction *action;
};

/* While a list of structures is loaded into a scenario: the last links of its action lists and
 * whether an action of its action list is timed, so that each new action is queued without walking
 * the lists. */
struct NmbValidateScenarioLoading {
  GList *actions_tail;
  GList *on_addition_tail;
  bool any_timed;
};

struct _NmbValidateScenarioPrivate {
  NmbBus *bus;
  gboolean execute_on_idle;
  /* Guards the three action lists (moves between them), sinks, seeks, current_seek,
   * current_seqnum and the source ids. */
  GMutex lock;

  GList *actions;
  GList *non_blocking_running_actions;
  GList *on_addition_actions;

  gboolean needs_playback_parsing;

  GList *sinks;
  GList *seeks;
  NmbValidateSeekInformation *current_seek;
  guint32 current_seqnum;

  NmbSeekFlags seek_flags;
  NmbFormat seek_format;
  NmbClockTime segment_start;
  NmbClockTime segment_stop;
  NmbClockTime seek_pos_tol;
  gboolean seeked_in_pause;

  gint num_actions;
  gboolean handles_states;

  guint execute_actions_source_id;
  guint wait_id;
  gulong signal_handler_id;
  guint action_execution_interval;
  gboolean execution_stopped;

  NmbValidateAction *wait_message_action;

  gboolean buffering;
  gboolean got_eos;
  gboolean changing_state;
  gboolean needs_async_done;
  gboolean ignore_eos;
  gboolean ignore_invalid_positions;
  gboolean allow_errors;
  NmbState target_state;

  GList *overrides;
  gchar *pipeline_name;
  NmbClockTime max_latency;
  gint dropped;
  gint max_dropped;

  NmbValidateAction *select_streams_action;

  NmbStructure *vars;
  GWeakRef pipeline;
  NmbClock *clock;
  GMainContext *context;
  GPtrArray *http_servers;

  /* Not part of the record's published layout: handler ids to undo at dispose. */
  gulong runner_stopping_id;
  gulong element_added_id;
  gulong element_removed_id;
  gulong bus_message_id;
  /* Set while structures are loaded (NULL otherwise). */
  NmbValidateScenarioLoading *loading;
  /* One weak reference to the scenario that all its actions share (a shared box; see
   * nmb::validate::scenario_anchor_release). GLib keeps an object's weak references in a list that
   * each release walks, so one per action would make releasing actions quadratic. */
  GWeakRef *anchor;
};

extern "C" {

/* One scheduling step; TRUE keeps a calling source. */
gboolean execute_next_action_full (NmbValidateScenario *scenario, NmbMessage *message);
gboolean nmb_validate_scenario_execute_next_or_restart_looping (NmbValidateScenario *scenario);
gboolean nmb_validate_parse_next_action_playback_time (NmbValidateScenario *scenario);

} // extern "C"

namespace nmb::validate {

/* Execution: starts the execution source unless one runs or a wait holds it; TRUE when started. */
gboolean add_execute_actions_gsource (NmbValidateScenario *scenario);

/* Following the pipeline: its bus and its element tree. */
void scenario_bus_message_cb (NmbBus *bus, NmbMessage *message, NmbValidateScenario *scenario);
void element_added_cb (NmbBin *bin, NmbElement *element, NmbValidateScenario *scenario);
void element_removed_cb (NmbBin *bin, NmbElement *element, NmbValidateScenario *scenario);
void iterate_children (NmbValidateScenario *scenario, NmbBin *bin);

/* Loading (a names list split on ':'); ends the process when a name cannot be loaded. */
void scenario_load (NmbValidateScenario *scenario, const gchar *scenario_name);

/* Inserts @data into *@list right after @link (at the head when @link is NULL) without walking the
 * list; returns the new link. */
inline GList *list_insert_after (GList **list, GList *link, gpointer data)
{
  GList *node = g_list_alloc ();
  node->data = data;
  GList *next = link ? link->next : *list;
  node->prev = link;
  node->next = next;
  if (next)
    next->prev = node;
  if (link)
    link->next = node;
  else
    *list = node;
  return node;
}

/* Drops a holder's share of a scenario's anchor. */
inline void scenario_anchor_release (GWeakRef *anchor)
{
  g_atomic_rc_box_release_full (anchor, reinterpret_cast<GDestroyNotify> (g_weak_ref_clear));
}

void scenario_emit_done (NmbValidateScenario *scenario);
/* The completion of an action declared done, run on the action's main context. */
void action_complete (NmbValidateAction *action);
void scenario_emit_action_done (NmbValidateScenario *scenario, NmbValidateAction *action);
void scenario_emit_stopping (NmbValidateScenario *scenario);

/* Sets the well-known variables "position" and "duration" from the pipeline's queries. */
void scenario_update_well_known_vars (NmbValidateScenario *scenario);

/* The action at the head of the scenario's queue, or NULL when it is empty. */
NmbValidateAction *head_action (NmbValidateScenario *scenario);

/* Drops the pending step of the action queue, if any: the variant without the suffix takes
 * priv->lock, the other expects the caller to hold it. */
void remove_execution_source (NmbValidateScenarioPrivate *priv);
void remove_execution_source_locked (NmbValidateScenarioPrivate *priv);

} // namespace nmb::validate
