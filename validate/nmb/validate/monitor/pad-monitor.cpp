#include "nmb/validate/pad-monitor.h"

#include <nmb/nmb.h>

#include <cstdarg>

#include "nmb/validate/config.h"
#include "nmb/validate/monitor/monitor-lifetime.h"
#include "nmb/validate/monitor/pad-monitor-lookup.h"
#include "nmb/validate/monitor/pad-monitor-private.h"
#include "nmb/validate/monitor/pad-monitor-seeks.h"
#include "nmb/validate/monitor/pad-monitor-serialized.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/utils.h"

using namespace nmb::validate;
using namespace nmb::validate::pad;

namespace {

NmbValidateReporterInterface *parent_reporter_iface = nullptr;

/* A reporter name for the pad as "element:pad". */
gchar *pad_reporter_name (NmbPad *pad)
{
  NmbObject *parent = NMB_OBJECT_PARENT (pad);
  const gchar *pad_name = NMB_OBJECT_NAME (pad);
  const gchar *parent_name = parent ? NMB_OBJECT_NAME (parent) : "''";
  return g_strdup_printf ("%s:%s", parent_name ? parent_name : "(NULL)", pad_name ? pad_name : "(NULL)");
}

/* "min-buffer-frequency" as a double, or an integer written without a decimal point. */
bool configured_frequency (const NmbStructure *s, gdouble *frequency)
{
  if (nmb_structure_get_double (s, "min-buffer-frequency", frequency))
    return true;
  gint value = 0;
  if (!nmb_structure_get_int (s, "min-buffer-frequency", &value))
    return false;
  *frequency = value;
  return true;
}

void read_min_buffer_frequency (NmbValidatePadMonitor *monitor, NmbPad *pad)
{
  NmbElement *element = nmb_pad_get_parent_element (pad);
  for (GList *l = nmb_validate_plugin_get_config (nullptr); l; l = l->next) {
    auto *s = static_cast<NmbStructure *> (l->data);
    gdouble frequency = 0;
    if (!configured_frequency (s, &frequency))
      continue;
    const gchar *name = nmb_structure_get_string (s, "name");
    if (g_strcmp0 (name ? name : "src", NMB_OBJECT_NAME (pad)) != 0)
      continue;
    if (!element || !nmb_validate_element_matches_target (element, s))
      continue;
    monitor->min_buffer_frequency = frequency;
    NmbClockTime start = NMB_CLOCK_TIME_NONE;
    if (nmb_validate_utils_get_clocktime (s, "buffer-frequency-start", &start))
      monitor->frequency_start = start;
  }
  if (element)
    nmb_object_unref (element);
}

gboolean pad_monitor_do_setup (NmbValidateMonitor *base)
{
  auto *monitor = NMB_VALIDATE_PAD_MONITOR (base);
  NmbObject *target = nmb_validate_monitor_get_target (base);
  if (!target || !NMB_IS_PAD (target)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Trying to create pad monitor with other type of object");
    if (target)
      nmb_object_unref (target);
    return FALSE;
  }
  PadPtr pad{NMB_PAD (target)};
  if (nmb_validate_lookup_monitor (target)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Pad already has a validate-monitor associated");
    return FALSE;
  }
  NmbPad *p = pad.get ();
  monitor->pad = p;
  monitor->element_kind = element_kind_of_parent (base->parent);
  /* Set before the wrappers, which find their monitor under this key from their first call. */
  g_object_set_qdata (G_OBJECT (target), monitor_quark (), monitor);
  monitor_publication_changed ();

  gpointer event_data, query_data, activatemode_data, chain_data, getrange_data;
  GDestroyNotify event_notify, query_notify, activatemode_notify, chain_notify, getrange_notify;
  {
    NMB_OBJECT_LOCK (p);
    monitor->orig_event = p->eventfunc;
    monitor->orig_event_full = p->eventfullfunc;
    event_data = p->eventdata;
    event_notify = p->eventnotify;
    monitor->orig_chain = p->chainfunc;
    chain_data = p->chaindata;
    chain_notify = p->chainnotify;
    monitor->orig_query = p->queryfunc;
    query_data = p->querydata;
    query_notify = p->querynotify;
    monitor->orig_activatemode = p->activatemodefunc;
    activatemode_data = p->activatemodedata;
    activatemode_notify = p->activatemodenotify;
    monitor->orig_getrange = p->getrangefunc;
    getrange_data = p->getrangedata;
    getrange_notify = p->getrangenotify;
    NMB_OBJECT_UNLOCK (p);
  }

  /* The replaced functions keep their data and notify: they move to the wrappers, which still
   * call them, so replacing a slot does not destroy them. */
  if (NMB_PAD_IS_SINK (p)) {
    if (monitor->orig_chain)
      nmb_pad_set_chain_function_full (p, nmb_validate_pad_monitor_chain_func, chain_data, chain_notify);
    if (monitor->orig_event_full)
      nmb_pad_set_event_full_function_full (p, nmb_validate_pad_monitor_sink_event_full_func, event_data, event_notify);
    else
      nmb_pad_set_event_function_full (p, nmb_validate_pad_monitor_sink_event_func, event_data, event_notify);
  } else {
    nmb_pad_set_event_function_full (p, nmb_validate_pad_monitor_src_event_func, event_data, event_notify);
    /* The probe reaches the monitor through a link it owns: a buffer already on its way through
     * the probe when the monitor goes finds the link empty. */
    auto *link = monitor_link_new (monitor);
    monitor->probe_link = link;
    monitor->probe_id = nmb_pad_add_probe (p,
                                           static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_BUFFER |
                                                                         NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                                         NMB_PAD_PROBE_TYPE_EVENT_FLUSH),
                                           nmb_validate_pad_monitor_pad_probe, link, monitor_link_free);
  }
  nmb_pad_set_query_function_full (p, nmb_validate_pad_monitor_query_func, query_data, query_notify);
  nmb_pad_set_activatemode_function_full (p, nmb_validate_pad_monitor_activatemode_func, activatemode_data,
                                          activatemode_notify);
  if (NMB_PAD_IS_SRC (p))
    nmb_pad_set_getrange_function_full (p, nmb_validate_pad_monitor_getrange_func, getrange_data, getrange_notify);

  nmb_validate_reporter_set_name (NMB_VALIDATE_REPORTER (monitor), pad_reporter_name (p));
  if (!NMB_OBJECT_PARENT (p))
    NMB_VALIDATE_LOG (NMB_LEVEL_FIXME, "Saw a pad not belonging to any object");

  if (NMB_PAD_IS_SRC (p))
    read_min_buffer_frequency (monitor, p);
  return TRUE;
}

NmbElement *pad_monitor_get_element (NmbValidateMonitor *base)
{
  PadPtr pad = monitor_pad (NMB_VALIDATE_PAD_MONITOR (base));
  return pad ? nmb_pad_get_parent_element (pad.get ()) : nullptr;
}

/* A report that the same issue already raised upstream is kept here as its repeat instead of
 * reaching the runner twice. @pad is the neighbour to look behind, @self the reporting pad. */
bool find_master_report_on_pad (NmbPad *pad, NmbPad *self, NmbValidateReport *report)
{
  PadPtr upstream = upstream_work_pad (pad);
  if (!upstream || upstream.get () == self)
    return false;
  NmbValidatePadMonitor *other = pad_monitor_of (upstream.get ());
  if (!other)
    return false;
  NmbValidateReport *prev =
      nmb_validate_reporter_get_report (NMB_VALIDATE_REPORTER (other), nmb_validate_report_get_issue_id (report));
  if (!prev)
    return false;
  // A master filed at the "monitor" or "all" details refuses the copy, which then goes on to the
  // runner on its own.
  return nmb_validate_report_set_master_report (report, prev->master_report ? prev->master_report : prev);
}

bool find_master_report_for_src_pad (NmbPad *pad, NmbValidateReport *report)
{
  bool found = false;
  foreach_internal_link (
      pad, [&] (NmbPad *other) { found = found || find_master_report_on_pad (other, pad, report); }, [] {});
  return found;
}

NmbValidateInterceptionReturn pad_monitor_intercept_report (NmbValidateReporter *reporter, NmbValidateReport *report)
{
  if (parent_reporter_iface && parent_reporter_iface->intercept_report)
    parent_reporter_iface->intercept_report (reporter, report);

  /* Reports come from calls on the pad and from elsewhere (overrides, other code): the monitor
   * must not go while its neighbours are asked. */
  MonitorCall call;
  auto *monitor = NMB_VALIDATE_PAD_MONITOR (reporter);
  const NmbValidateReportingDetails level = NMB_VALIDATE_MONITOR (monitor)->level;
  NmbValidateInterceptionReturn result = NMB_VALIDATE_REPORTER_REPORT;
  if (level == NMB_VALIDATE_SHOW_NONE) {
    result = NMB_VALIDATE_REPORTER_DROP;
  } else if (level == NMB_VALIDATE_SHOW_UNKNOWN) {
    if (PadPtr pad = monitor_pad (monitor)) {
      bool found = false;
      if (NMB_PAD_IS_SINK (pad.get ())) {
        if (PadPtr peer{nmb_pad_get_peer (pad.get ())})
          found = find_master_report_on_pad (peer.get (), pad.get (), report);
      } else {
        found = find_master_report_for_src_pad (pad.get (), report);
      }
      if (found)
        result = NMB_VALIDATE_REPORTER_KEEP;
    }
  }
  nmb_validate_report_set_reporting_level (report, level);
  return result;
}

void reporter_iface_init (NmbValidateReporterInterface *iface)
{
  parent_reporter_iface = static_cast<NmbValidateReporterInterface *> (g_type_interface_peek_parent (iface));
  iface->intercept_report = pad_monitor_intercept_report;
}

} // namespace

G_DEFINE_TYPE_WITH_CODE (NmbValidatePadMonitor, nmb_validate_pad_monitor, NMB_TYPE_VALIDATE_MONITOR,
                         G_IMPLEMENT_INTERFACE (NMB_TYPE_VALIDATE_REPORTER, reporter_iface_init))

namespace {

/* Gives the pad back the functions the monitor replaced, where the monitor's wrappers are still
 * installed. The wrappers find their monitor through the pad, so a pad that outlives its monitor
 * would otherwise call into a released object. */
void unwrap_pad (NmbValidatePadMonitor *monitor, NmbPad *pad)
{
  NMB_OBJECT_LOCK (pad);
  const bool chain = pad->chainfunc == nmb_validate_pad_monitor_chain_func;
  const bool event = pad->eventfullfunc == nmb_validate_pad_monitor_sink_event_full_func ||
                     pad->eventfunc == nmb_validate_pad_monitor_sink_event_func ||
                     pad->eventfunc == nmb_validate_pad_monitor_src_event_func;
  const bool query = pad->queryfunc == nmb_validate_pad_monitor_query_func;
  const bool activatemode = pad->activatemodefunc == nmb_validate_pad_monitor_activatemode_func;
  const bool getrange = pad->getrangefunc == nmb_validate_pad_monitor_getrange_func;
  gpointer chain_data = pad->chaindata, event_data = pad->eventdata, query_data = pad->querydata,
           activatemode_data = pad->activatemodedata, getrange_data = pad->getrangedata;
  GDestroyNotify chain_notify = pad->chainnotify, event_notify = pad->eventnotify, query_notify = pad->querynotify,
                 activatemode_notify = pad->activatemodenotify, getrange_notify = pad->getrangenotify;
  NMB_OBJECT_UNLOCK (pad);

  /* The same data and notify go back with each function, so nothing is destroyed here. */
  if (chain)
    nmb_pad_set_chain_function_full (pad, monitor->orig_chain, chain_data, chain_notify);
  if (event && monitor->orig_event_full)
    nmb_pad_set_event_full_function_full (pad, monitor->orig_event_full, event_data, event_notify);
  else if (event)
    nmb_pad_set_event_function_full (pad, monitor->orig_event, event_data, event_notify);
  if (query)
    nmb_pad_set_query_function_full (pad, monitor->orig_query, query_data, query_notify);
  if (activatemode)
    nmb_pad_set_activatemode_function_full (pad, monitor->orig_activatemode, activatemode_data, activatemode_notify);
  if (getrange)
    nmb_pad_set_getrange_function_full (pad, monitor->orig_getrange, getrange_data, getrange_notify);
  if (g_object_get_data (G_OBJECT (pad), NMB_VALIDATE_MONITOR_DATA_KEY) == monitor)
    g_object_set_data (G_OBJECT (pad), NMB_VALIDATE_MONITOR_DATA_KEY, nullptr);
}

void pad_monitor_dispose (GObject *object)
{
  auto *monitor = NMB_VALIDATE_PAD_MONITOR (object);
  /* Calls already inside keep this monitor (and its state) alive until they leave; new ones find
   * no monitor: the probe's link is emptied, the pad gets its own functions back. */
  if (PadPtr pad = monitor_pad (monitor)) {
    /* The pad's probe owns the link: it lives as long as the pad holds the probe. */
    monitor_link_clear (static_cast<MonitorLink *> (monitor->probe_link));
    if (monitor->probe_id)
      nmb_pad_remove_probe (pad.get (), monitor->probe_id);
    /* Only a monitor that wrapped the pad unwraps it: one refused at set-up never touched it. */
    if (nmb_validate_lookup_monitor (NMB_OBJECT (pad.get ())) == NMB_VALIDATE_MONITOR (monitor))
      unwrap_pad (monitor, pad.get ());
  }
  /* Even with the pad gone: a new pad may come to the same address. */
  monitor_publication_changed ();
  monitor->probe_id = 0;
  monitor->probe_link = nullptr;
  G_OBJECT_CLASS (nmb_validate_pad_monitor_parent_class)->dispose (object);
}

/* The per-pad state goes only here: a call that was inside when the monitor was released may
 * still read it until it leaves. */
void pad_monitor_finalize (GObject *object)
{
  auto *monitor = NMB_VALIDATE_PAD_MONITOR (object);
  if (monitor->expected_segment)
    nmb_event_unref (std::exchange (monitor->expected_segment, nullptr));
  if (monitor->pending_setcaps_fields)
    nmb_structure_free (std::exchange (monitor->pending_setcaps_fields, nullptr));
  if (monitor->pending_serialized_events)
    g_ptr_array_unref (std::exchange (monitor->pending_serialized_events, nullptr));
  g_list_free_full (std::exchange (monitor->expired_serialized_events, nullptr),
                    [] (gpointer e) { nmb_event_unref (static_cast<NmbEvent *> (e)); });
  g_list_free_full (std::exchange (monitor->expected_buffers, nullptr),
                    [] (gpointer b) { nmb_buffer_unref (static_cast<NmbBuffer *> (b)); });
  monitor->expected_buffer_cursor = nullptr;
  nmb_caps_replace (&monitor->last_caps, nullptr);
  nmb_caps_replace (&monitor->caps_query_result, nullptr);
  nmb_caps_replace (&monitor->caps_query_filter, nullptr);
  nmb_caps_replace (&monitor->refused_caps, nullptr);
  free_seek_records (monitor);
  G_OBJECT_CLASS (nmb_validate_pad_monitor_parent_class)->finalize (object);
}

/* A call that entered a wrapper after the monitor let go of the pad goes on to what the pad
 * holds now, its own function again. */
template <typename Func>
Func current_function (NmbPad *pad, Func NmbPad::*slot)
{
  NMB_OBJECT_LOCK (pad);
  Func func = pad->*slot;
  NMB_OBJECT_UNLOCK (pad);
  return func;
}

NmbFlowReturn unwrapped_chain (NmbPad *pad, NmbObject *parent, NmbBuffer *buffer)
{
  NmbPadChainFunction func = current_function (pad, &NmbPad::chainfunc);
  if (func && func != nmb_validate_pad_monitor_chain_func)
    return func (pad, parent, buffer);
  nmb_buffer_unref (buffer);
  return NMB_FLOW_FLUSHING;
}

NmbFlowReturn unwrapped_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  NmbPadEventFullFunction full = current_function (pad, &NmbPad::eventfullfunc);
  if (full && full != nmb_validate_pad_monitor_sink_event_full_func)
    return full (pad, parent, event);
  NmbPadEventFunction func = current_function (pad, &NmbPad::eventfunc);
  if (func && func != nmb_validate_pad_monitor_sink_event_func && func != nmb_validate_pad_monitor_src_event_func)
    return func (pad, parent, event) ? NMB_FLOW_OK : NMB_FLOW_ERROR;
  return nmb_pad_event_default (pad, parent, event) ? NMB_FLOW_OK : NMB_FLOW_ERROR;
}

gboolean unwrapped_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  NmbPadQueryFunction func = current_function (pad, &NmbPad::queryfunc);
  if (func && func != nmb_validate_pad_monitor_query_func)
    return func (pad, parent, query);
  return nmb_pad_query_default (pad, parent, query);
}

} // namespace

static void nmb_validate_pad_monitor_class_init (NmbValidatePadMonitorClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = pad_monitor_dispose;
  G_OBJECT_CLASS (klass)->finalize = pad_monitor_finalize;
  auto *monitor_class = NMB_VALIDATE_MONITOR_CLASS (klass);
  monitor_class->setup = pad_monitor_do_setup;
  monitor_class->get_element = pad_monitor_get_element;
}

static void nmb_validate_pad_monitor_init (NmbValidatePadMonitor *monitor)
{
  monitor->pending_serialized_events = pending_events_new ();
  nmb_segment_init (&monitor->segment, NMB_FORMAT_TIME);
  reset (monitor);
  /* Not configuration: unset until the set-up reads it. */
  monitor->min_buffer_frequency = 0;
  monitor->frequency_start = NMB_CLOCK_TIME_NONE;
}

NmbValidatePadMonitor *nmb_validate_pad_monitor_new (NmbPad *pad, NmbValidateRunner *runner, NmbValidateMonitor *parent)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  g_return_val_if_fail (runner != nullptr, nullptr);
  NmbValidateMonitor *monitor =
      nmb::validate::monitor_create (NMB_TYPE_VALIDATE_PAD_MONITOR, pad, runner, parent, nullptr);
  return monitor ? NMB_VALIDATE_PAD_MONITOR (monitor) : nullptr;
}

/* Wrappers. Each one is a MonitorCall: whoever releases the monitor meanwhile, it stays valid
 * until the wrapper returns. */

NmbFlowReturn nmb_validate_pad_monitor_chain_func (NmbPad *pad, NmbObject *parent, NmbBuffer *buffer)
{
  MonitorCall call;
  NmbValidatePadMonitor *monitor = wrapped_pad_monitor (pad);
  if (G_UNLIKELY (!monitor))
    return unwrapped_chain (pad, parent, buffer);
  CheckLocks locks (monitor, buffer_lock_scope (monitor));
  chain_buffer_checks (monitor, buffer);
  locks.unlock ();

  overrides_buffer (monitor, buffer);
  const NmbFlowReturn ret = monitor->orig_chain (pad, parent, buffer);
  /* The locks are taken again only for what reads the stream state afterwards: most buffers
   * come back OK through an element that is no demuxer. */
  if (G_UNLIKELY (ret != NMB_FLOW_OK)) {
    check_flow_error (monitor, ret);
    locks.lock ();
    note_eos_return (monitor, ret);
  }
  if (monitor->element_kind & KIND_DEMUXER) {
    locks.lock ();
    check_aggregated_return (monitor, parent, ret);
  }
  return ret;
}

NmbFlowReturn nmb_validate_pad_monitor_sink_event_full_func (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  MonitorCall call;
  NmbValidatePadMonitor *monitor = wrapped_pad_monitor (pad);
  if (G_UNLIKELY (!monitor))
    return unwrapped_event (pad, parent, event);
  CheckLocks locks (monitor);
  if (NMB_EVENT_IS_SERIALIZED (event) && NMB_EVENT_TYPE (event) != NMB_EVENT_TAG)
    add_pending_serialized_event (monitor, event);
  /* A pad without a handler of its own forwarded through the default one, and still does. */
  NmbPadEventFunction handler = monitor->orig_event;
  if (!handler && !monitor->orig_event_full)
    handler = nmb_pad_event_default;
  return downstream_event_check (monitor, parent, event, handler, monitor->orig_event_full, locks);
}

gboolean nmb_validate_pad_monitor_sink_event_func (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  return nmb_validate_pad_monitor_sink_event_full_func (pad, parent, event) == NMB_FLOW_OK;
}

gboolean nmb_validate_pad_monitor_src_event_func (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  MonitorCall call;
  NmbValidatePadMonitor *monitor = wrapped_pad_monitor (pad);
  if (G_UNLIKELY (!monitor))
    return unwrapped_event (pad, parent, event) == NMB_FLOW_OK;
  return src_event (monitor, parent, event);
}

gboolean nmb_validate_pad_monitor_query_func (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  MonitorCall call;
  NmbValidatePadMonitor *monitor = wrapped_pad_monitor (pad);
  if (G_UNLIKELY (!monitor))
    return unwrapped_query (pad, parent, query);
  overrides_query (monitor, query);
  const gboolean ret =
      monitor->orig_query ? monitor->orig_query (pad, parent, query) : nmb_pad_query_default (pad, parent, query);
  if (!ret)
    return FALSE;
  query_checks (monitor, query);
  return TRUE;
}

gboolean nmb_validate_pad_monitor_activatemode_func (NmbPad *pad, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  MonitorCall call;
  NmbValidatePadMonitor *monitor = wrapped_pad_monitor (pad);
  if (G_UNLIKELY (!monitor)) {
    NmbPadActivateModeFunction func = current_function (pad, &NmbPad::activatemodefunc);
    return func && func != nmb_validate_pad_monitor_activatemode_func ? func (pad, parent, mode, active) : TRUE;
  }
  if (monitor->orig_activatemode && !monitor->orig_activatemode (pad, parent, mode, active))
    return FALSE;
  if (!active) {
    OwnLock lock (monitor);
    reset (monitor);
  }
  return TRUE;
}

NmbFlowReturn nmb_validate_pad_monitor_getrange_func (NmbPad *pad, NmbObject *parent, guint64 offset, guint size,
                                                      NmbBuffer **buffer)
{
  MonitorCall call;
  NmbValidatePadMonitor *monitor = wrapped_pad_monitor (pad);
  if (G_UNLIKELY (!monitor)) {
    NmbPadGetRangeFunction func = current_function (pad, &NmbPad::getrangefunc);
    return func && func != nmb_validate_pad_monitor_getrange_func ? func (pad, parent, offset, size, buffer)
                                                                  : NMB_FLOW_FLUSHING;
  }
  if (!monitor->orig_getrange)
    return NMB_FLOW_NOT_SUPPORTED;
  if (PadPtr peer{nmb_pad_get_peer (pad)}) {
    NmbTask *task = nullptr;
    NMB_OBJECT_LOCK (peer.get ());
    if (peer->task)
      task = NMB_TASK (nmb_object_ref (peer->task));
    NMB_OBJECT_UNLOCK (peer.get ());
    if (task) {
      GThread *thread = nullptr;
      bool started = false;
      NMB_OBJECT_LOCK (task);
      started = task->state == NMB_TASK_STARTED;
      thread = task->thread;
      NMB_OBJECT_UNLOCK (task);
      if (started && thread && thread != g_thread_self ())
        report (monitor, "threading::pull-range-from-wrong-thread",
                "Pulling from wrong thread, expected pad thread: %p, got %p", static_cast<void *> (thread),
                static_cast<void *> (g_thread_self ()));
      nmb_object_unref (task);
    }
  }
  return monitor->orig_getrange (pad, parent, offset, size, buffer);
}

NmbPadProbeReturn nmb_validate_pad_monitor_pad_probe (NmbPad *, NmbPadProbeInfo *info, gpointer user_data)
{
  MonitorCall call;
  auto *monitor = static_cast<NmbValidatePadMonitor *> (monitor_link_get (static_cast<MonitorLink *> (user_data)));
  if (G_UNLIKELY (!monitor))
    return NMB_PAD_PROBE_OK;
  if (info->type & NMB_PAD_PROBE_TYPE_BUFFER) {
    buffer_probe (monitor, NMB_PAD_PROBE_INFO_BUFFER (info), (info->type & NMB_PAD_PROBE_TYPE_PULL) != 0);
  } else if (info->type & (NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | NMB_PAD_PROBE_TYPE_EVENT_FLUSH)) {
    NmbEvent *event = NMB_PAD_PROBE_INFO_EVENT (info);
    if (NMB_EVENT_IS_DOWNSTREAM (event))
      event_probe (monitor, event);
  }
  return NMB_PAD_PROBE_OK;
}
