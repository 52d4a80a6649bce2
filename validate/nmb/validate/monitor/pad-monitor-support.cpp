/*
 * Gives the pad monitor its locks, its way to the pad it watches and to the real pad upstream, its
 * calls into overrides and the clearing of its stream state. The overrides_*() functions share one
 * walk over the override list, which costs a single atomic read while the list is empty. flush()
 * drops what belongs to the running stream; reset() builds on it and also forgets seqnums, seek
 * records and buffer counts, both for a new monitor and on pad deactivation.
 */
#include <nmb/nmb.h>

#include <cstdarg>

#include "nmb/validate/override.h"
#include "nmb/validate/monitor/pad-monitor-private.h"
#include "nmb/validate/monitor/pad-monitor-seeks.h"
#include "nmb/validate/monitor/pad-monitor-serialized.h"
#include "nmb/validate/reporter.h"

namespace nmb::validate::pad {

// A monitor without a parent only logs and goes on unlocked. The parent is read afresh here and in
// unlock_parent(), so it must not change between the two calls, or they would not balance.
void CheckLocks::lock_parent ()
{
  if (monitor_->parent)
    NMB_VALIDATE_MONITOR_LOCK (monitor_->parent);
  else
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "No parent found, can't lock");
}

void CheckLocks::unlock_parent ()
{
  if (monitor_->parent)
    NMB_VALIDATE_MONITOR_UNLOCK (monitor_->parent);
  else
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "No parent found, can't unlock");
}

OwnLock::OwnLock (NmbValidatePadMonitor *monitor) : monitor_ (NMB_VALIDATE_MONITOR_CAST (monitor))
{
  lock ();
}

OwnLock::~OwnLock ()
{
  unlock ();
}

// held_ makes repeated calls harmless: a second lock() does not take the monitor lock again, and
// the destructor releases nothing after an early unlock(). The flag has no protection of its own,
// so a guard belongs to one thread.
void OwnLock::lock ()
{
  if (!held_)
    NMB_VALIDATE_MONITOR_LOCK (monitor_);
  held_ = true;
}

void OwnLock::unlock ()
{
  if (held_)
    NMB_VALIDATE_MONITOR_UNLOCK (monitor_);
  held_ = false;
}

// The result owns a reference, so the pad stays valid while the caller holds it. It is null once
// the target is gone, which callers have to check.
PadPtr monitor_pad (NmbValidatePadMonitor *monitor)
{
  NmbObject *target = nmb_validate_monitor_get_target (NMB_VALIDATE_MONITOR (monitor));
  return PadPtr{target ? NMB_PAD (target) : nullptr};
}

// Looked up once and then reused, as wrappers need it on each call. It names the same entry as
// g_object_get_data() with the string key, which unwrap_pad() uses to clear it.
GQuark monitor_quark ()
{
  static const GQuark quark = g_quark_from_static_string (NMB_VALIDATE_MONITOR_DATA_KEY);
  return quark;
}

PadPtr upstream_work_pad (NmbPad *pad)
{
  /* Each step moves upstream: a ghost source pad to the pad it shows, a ghost sink pad to what
   * feeds it, the inner pad of a ghost sink pad to that ghost pad, the inner pad of a ghost
   * source pad to the pad that feeds it. A bin in a bin adds steps; a loop would be a broken
   * graph, so the walk gives up after a bounded number of them. */
  constexpr int kMaxSteps = 64;
  // Takes a reference of its own, so the caller keeps its reference to the pad and a pad that is
  // no proxy comes back as it is.
  PadPtr current{NMB_PAD (nmb_object_ref (pad))};
  for (int step = 0; current && NMB_IS_PROXY_PAD (current.get ()); step++) {
    NmbPad *p = current.get ();
    NmbPad *next = nullptr;
    if (step == kMaxSteps) {
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Proxy pads lead round in a loop");
      return PadPtr{};
    }
    if (NMB_IS_GHOST_PAD (p))
      next = NMB_PAD_IS_SRC (p) ? nmb_ghost_pad_get_target (NMB_GHOST_PAD (p)) : nmb_pad_get_peer (p);
    else if (NMB_PAD_IS_SRC (p))
      next = NMB_PAD (nmb_proxy_pad_get_internal (NMB_PROXY_PAD (p)));
    else
      next = nmb_pad_get_peer (p);
    if (!next) {
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Does not have a target yet");
      return PadPtr{};
    }
    // Releases the pad just left, which is why the next one is fetched, with its own reference,
    // before this point.
    current.reset (next);
  }
  return current;
}

void report (NmbValidatePadMonitor *monitor, const char *issue, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  nmb_validate_report_valist (NMB_VALIDATE_REPORTER (monitor), NMB_VALIDATE_ISSUE_ID (issue), format, args);
  va_end (args);
}

namespace {

template <typename Call>
void foreach_override (NmbValidatePadMonitor *monitor, Call &&call)
{
  NmbValidateMonitor *base = NMB_VALIDATE_MONITOR_CAST (monitor);
  // Read without the lock to keep the common case cheap. An override added at this very moment may
  // miss the current call and is seen from the next one on.
  if (g_atomic_int_get (&base->overrides_count) == 0)
    return;
  // Stays held while the handlers run, so the list cannot change under the walk.
  MonitorOverridesLock lock (base);
  for (GList *l = base->overrides.head; l; l = l->next)
    call (static_cast<NmbValidateOverride *> (l->data));
}

} // namespace

// The chain wrapper calls this after giving up its check locks and before the pad's own chain
// function, so handlers run without those locks.
void overrides_buffer (NmbValidatePadMonitor *monitor, NmbBuffer *buffer)
{
  foreach_override (monitor, [&] (NmbValidateOverride *o) {
    nmb_validate_override_buffer_handler (o, NMB_VALIDATE_MONITOR_CAST (monitor), buffer);
  });
}

void overrides_buffer_probe (NmbValidatePadMonitor *monitor, NmbBuffer *buffer)
{
  foreach_override (monitor, [&] (NmbValidateOverride *o) {
    nmb_validate_override_buffer_probe_handler (o, NMB_VALIDATE_MONITOR_CAST (monitor), buffer);
  });
}

void overrides_event (NmbValidatePadMonitor *monitor, NmbEvent *event)
{
  foreach_override (monitor, [&] (NmbValidateOverride *o) {
    nmb_validate_override_event_handler (o, NMB_VALIDATE_MONITOR_CAST (monitor), event);
  });
}

void overrides_query (NmbValidatePadMonitor *monitor, NmbQuery *query)
{
  foreach_override (monitor, [&] (NmbValidateOverride *o) {
    nmb_validate_override_query_handler (o, NMB_VALIDATE_MONITOR_CAST (monitor), query);
  });
}

void overrides_setcaps (NmbValidatePadMonitor *monitor, NmbCaps *caps)
{
  foreach_override (monitor, [&] (NmbValidateOverride *o) {
    nmb_validate_override_setcaps_handler (o, NMB_VALIDATE_MONITOR_CAST (monitor), caps);
  });
}

// Leaves the expected and last seen seqnums and flush_stop_expected alone, since they must outlast
// a flush; reset() clears those.
void flush (NmbValidatePadMonitor *monitor)
{
  nmb_caps_replace (&monitor->last_caps, nullptr);
  monitor->awaiting_first_buffer = TRUE;
  monitor->segment_received = FALSE;
  monitor->caps_audio = FALSE;
  monitor->caps_video = FALSE;
  monitor->caps_raw = FALSE;
  monitor->eos_received = FALSE;
  monitor->discont_expected = TRUE;
  if (monitor->expected_segment)
    nmb_event_unref (std::exchange (monitor->expected_segment, nullptr));
  // Empties the array but keeps it allocated for the events to come.
  if (monitor->pending_serialized_events)
    g_ptr_array_set_size (monitor->pending_serialized_events, 0);
  g_list_free_full (std::exchange (monitor->expired_serialized_events, nullptr),
                    [] (gpointer e) { nmb_event_unref (static_cast<NmbEvent *> (e)); });
  nmb_segment_init (&monitor->segment, NMB_FORMAT_TIME);
  monitor->last_buffer_pts = NMB_CLOCK_TIME_NONE;
  monitor->last_buffer_duration = NMB_CLOCK_TIME_NONE;
  // With unknown bounds timestamp_in_received_range() accepts any timestamp, so nothing is judged
  // against the old range.
  monitor->received_range_start = NMB_CLOCK_TIME_NONE;
  monitor->received_range_end = NMB_CLOCK_TIME_NONE;
}

// Works on a new monitor too, where the pointers are still null. On deactivation the wrapper holds
// the monitor's own lock around it.
void reset (NmbValidatePadMonitor *monitor)
{
  flush (monitor);
  monitor->flush_stop_expected = FALSE;
  monitor->segment_seqnum_expected = 0;
  monitor->eos_seqnum_expected = 0;
  monitor->eos_seqnum_known = FALSE;
  monitor->last_flush_seqnum = 0;
  monitor->last_segment_seqnum = 0;
  if (monitor->pending_setcaps_fields)
    nmb_structure_free (monitor->pending_setcaps_fields);
  // Replaced by an empty structure and not by null, so there is one to add fields to after each
  // reset.
  monitor->pending_setcaps_fields = nmb_structure_new_empty ("pending-fields");
  free_seek_records (monitor);
  nmb_segment_init (&monitor->segment, NMB_FORMAT_TIME);
  /* The configured minimum rate and its start delay stay: the pad is checked again each time it
   * streams (a pipeline stopped to READY and played again). Only the counting starts over. */
  monitor->frequency_buffer_count = 0;
  monitor->frequency_last_count = 0;
  monitor->frequency_last_check = NMB_CLOCK_TIME_NONE;
  monitor->frequency_first_buffer = NMB_CLOCK_TIME_NONE;
}

} // namespace nmb::validate::pad
