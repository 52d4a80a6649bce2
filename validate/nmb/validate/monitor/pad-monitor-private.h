/* What the pad monitor's sources share: locking, lookups and the checks each wrapper runs. */
#pragma once

#include <nmb/nmb.h>

#include <utility>

#include "nmb/validate/pad-monitor.h"
#include "nmb/validate/base/private.h"

namespace nmb::validate::pad {

/* The parent element monitor's lock, then the pad monitor's own; released in reverse. Wrappers
 * drop both around the pad's own functions and override handlers, so neither is held while
 * another element's code runs.
 *
 * Each pad monitor's state is kept under its own lock; the element's lock only keeps the checks
 * of its pads apart where one pad's check reads its siblings. A buffer's checks do that only for
 * decoders, encoders and demuxers: on any other element they take the pad's own lock alone
 * (`Scope::pad`), which spares two lock operations per pad and buffer. They never take the
 * element's lock while holding their own, so the order stays element first. */
class CheckLocks {
public:
  enum class Scope { element, pad };
  explicit CheckLocks (NmbValidatePadMonitor *monitor, Scope scope = Scope::element)
      : monitor_ (NMB_VALIDATE_MONITOR_CAST (monitor)), scope_ (scope)
  {
    lock ();
  }
  ~CheckLocks () { unlock (); }
  CheckLocks (const CheckLocks &) = delete;
  CheckLocks &operator= (const CheckLocks &) = delete;
  /* Inline: taken and given back on every buffer. */
  void lock ()
  {
    if (held_)
      return;
    if (scope_ == Scope::element)
      lock_parent ();
    NMB_VALIDATE_MONITOR_LOCK (monitor_);
    held_ = true;
  }
  void unlock ()
  {
    if (!held_)
      return;
    NMB_VALIDATE_MONITOR_UNLOCK (monitor_);
    if (scope_ == Scope::element)
      unlock_parent ();
    held_ = false;
  }

private:
  void lock_parent ();
  void unlock_parent ();
  NmbValidateMonitor *monitor_;
  Scope scope_;
  bool held_ = false;
};

/* The pad monitor's own lock only. */
class OwnLock {
public:
  explicit OwnLock (NmbValidatePadMonitor *monitor);
  ~OwnLock ();
  OwnLock (const OwnLock &) = delete;
  OwnLock &operator= (const OwnLock &) = delete;
  void lock ();
  void unlock ();

private:
  NmbValidateMonitor *monitor_;
  bool held_ = false;
};

/* Gives up the pad monitor's own lock for a scope, keeping the parent element monitor's: used
 * while another pad monitor of the same element is locked, so that two pads of one element never
 * hold each other's locks in both orders. The element lock still keeps the element's checks
 * apart. */
class OwnUnlocked {
public:
  explicit OwnUnlocked (NmbValidatePadMonitor *monitor) : monitor_ (NMB_VALIDATE_MONITOR_CAST (monitor))
  {
    NMB_VALIDATE_MONITOR_UNLOCK (monitor_);
  }
  ~OwnUnlocked () { NMB_VALIDATE_MONITOR_LOCK (monitor_); }
  OwnUnlocked (const OwnUnlocked &) = delete;
  OwnUnlocked &operator= (const OwnUnlocked &) = delete;

private:
  NmbValidateMonitor *monitor_;
};

using PadPtr = NmbObjectPtr<NmbPad>;

/* The watched pad (new reference), or none once it is gone. A call on the pad reads the pad it
 * was given, or the monitor's `pad`, instead. */
PadPtr monitor_pad (NmbValidatePadMonitor *monitor);

/* The object data key of monitors, as a quark: looked up on every buffer. */
GQuark monitor_quark ();
/* The pad monitor stored on @pad, or NULL (no reference). Read within a MonitorCall, the monitor
 * stays valid for the whole call. */
inline NmbValidatePadMonitor *pad_monitor_of (NmbPad *pad)
{
  return static_cast<NmbValidatePadMonitor *> (
      g_object_get_qdata (reinterpret_cast<GObject *> (pad), monitor_quark ()));
}

/* The upstream pad that does the work behind @pad, the peer of a sink pad or a pad internally
 * linked to a source pad: ghost and proxy pads are followed through to it. NULL when the walk
 * ends nowhere (a ghost pad without target). */
PadPtr upstream_work_pad (NmbPad *pad);

/* What the parent element monitor knows of its element, kept in the pad monitor's
 * `element_kind` at set-up. */
enum ElementKindBits : guint {
  KIND_KNOWN = 1u << 0,
  KIND_DECODER = 1u << 1,
  KIND_ENCODER = 1u << 2,
  KIND_DEMUXER = 1u << 3,
  KIND_CONVERTER = 1u << 4,
  KIND_SINK = 1u << 5,
};
struct ElementKind {
  explicit ElementKind (guint bits)
      : known (bits & KIND_KNOWN), decoder (bits & KIND_DECODER), encoder (bits & KIND_ENCODER),
        demuxer (bits & KIND_DEMUXER), converter (bits & KIND_CONVERTER), sink (bits & KIND_SINK)
  {
  }
  bool known, decoder, encoder, demuxer, converter, sink;
};
inline ElementKind element_kind (NmbValidatePadMonitor *monitor)
{
  return ElementKind (monitor->element_kind);
}
/* The locks a buffer's checks on @monitor's pad take (see CheckLocks). */
inline CheckLocks::Scope buffer_lock_scope (NmbValidatePadMonitor *monitor)
{
  return (monitor->element_kind & (KIND_DECODER | KIND_ENCODER | KIND_DEMUXER)) ? CheckLocks::Scope::element
                                                                                : CheckLocks::Scope::pad;
}
/* The bits for a pad monitor whose parent monitor is @parent (or none). */
guint element_kind_of_parent (NmbValidateMonitor *parent);

/* Whether an ERROR flow return is the first since the pipeline last saw an error (message or
 * return); it then counts as seen. False when the pad is not in a watched pipeline. */
bool claim_flow_error (NmbValidatePadMonitor *monitor);

/* Fills @out with the frames the monitor's media descriptor expects on @pad. */
bool descriptor_frames (NmbValidatePadMonitor *monitor, NmbPad *pad, GList **out);

void report (NmbValidatePadMonitor *monitor, const char *issue, const char *format, ...) G_GNUC_PRINTF (3, 4);

/* Calls @func (NmbPad *) for every pad internally linked to @pad; @restart runs on a resync before
 * the walk starts again. Returns false when the pad has no iterator or the walk failed. */
template <typename Func, typename Restart>
bool foreach_internal_link (NmbPad *pad, Func &&func, Restart &&restart)
{
  NmbIterator *it = nmb_pad_iterate_internal_links (pad);
  if (!it)
    return false;
  bool ok = true;
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (nmb_iterator_next (it, &item)) {
      case NMB_ITERATOR_OK:
        func (NMB_PAD (g_value_get_object (&item)));
        g_value_unset (&item);
        break;
      case NMB_ITERATOR_RESYNC:
        restart ();
        nmb_iterator_resync (it);
        break;
      case NMB_ITERATOR_ERROR:
        NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Internal links pad iteration error");
        ok = false;
        done = true;
        break;
      case NMB_ITERATOR_DONE:
        done = true;
        break;
    }
  }
  g_value_unset (&item);
  nmb_iterator_free (it);
  return ok;
}

template <typename Func>
bool foreach_internal_link (NmbPad *pad, Func &&func)
{
  return foreach_internal_link (pad, std::forward<Func> (func), [] {});
}

/* Stream state back to "first buffer awaited, DISCONT expected" (flush-stop). */
void flush (NmbValidatePadMonitor *monitor);
/* Everything back to the state of a new monitor (deactivation), except what the configuration
 * set. */
void reset (NmbValidatePadMonitor *monitor);

/* Overrides' handlers, each under the monitor's overrides lock. */
void overrides_buffer (NmbValidatePadMonitor *monitor, NmbBuffer *buffer);
void overrides_buffer_probe (NmbValidatePadMonitor *monitor, NmbBuffer *buffer);
void overrides_event (NmbValidatePadMonitor *monitor, NmbEvent *event);
void overrides_query (NmbValidatePadMonitor *monitor, NmbQuery *query);
void overrides_setcaps (NmbValidatePadMonitor *monitor, NmbCaps *caps);

/* Buffer checks (both locks held). */
void check_discont (NmbValidatePadMonitor *monitor, NmbBuffer *buffer);
void check_first_buffer (NmbValidatePadMonitor *monitor, NmbBuffer *buffer);
void update_buffer_data (NmbValidatePadMonitor *monitor, NmbBuffer *buffer);
void check_after_eos (NmbValidatePadMonitor *monitor, NmbBuffer *buffer);
void check_right_buffer (NmbValidatePadMonitor *monitor, NmbBuffer *buffer);
bool should_check_buffers (NmbValidatePadMonitor *monitor, bool force);
void place_expected_cursor (NmbValidatePadMonitor *monitor);
/* The checks of a buffer about to enter the pad's chain function, in one call since every buffer
 * runs them. */
void chain_buffer_checks (NmbValidatePadMonitor *monitor, NmbBuffer *buffer);
void buffer_probe (NmbValidatePadMonitor *monitor, NmbBuffer *buffer, bool pulled);
/* Flow checks after the saved chain function returned. */
void check_flow_error (NmbValidatePadMonitor *monitor, NmbFlowReturn ret);
void note_eos_return (NmbValidatePadMonitor *monitor, NmbFlowReturn ret);
void check_aggregated_return (NmbValidatePadMonitor *monitor, NmbObject *parent, NmbFlowReturn ret);

/* Event checks. */
void add_pending_serialized_event (NmbValidatePadMonitor *monitor, NmbEvent *event);
NmbFlowReturn downstream_event_check (NmbValidatePadMonitor *monitor, NmbObject *parent, NmbEvent *event,
                                      NmbPadEventFunction handler, NmbPadEventFullFunction full_handler,
                                      CheckLocks &locks);
void event_probe (NmbValidatePadMonitor *monitor, NmbEvent *event);
gboolean src_event (NmbValidatePadMonitor *monitor, NmbObject *parent, NmbEvent *event);
void check_late_serialized_events (NmbValidatePadMonitor *monitor, NmbClockTime pts);

/* Caps and query checks. */
void setcaps_pre (NmbValidatePadMonitor *monitor, NmbCaps *caps);
void setcaps_post (NmbValidatePadMonitor *monitor, NmbCaps *caps, NmbFlowReturn ret);
void query_checks (NmbValidatePadMonitor *monitor, NmbQuery *query);

} // namespace nmb::validate::pad
