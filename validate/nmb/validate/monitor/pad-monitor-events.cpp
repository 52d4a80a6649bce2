/*
 * Checks the events passing through a pad against the seqnums and the order that earlier events
 * and seeks led it to expect, and reports differences. A downstream event is checked under the
 * locks, goes through the override hook and the pad's handler with the locks released, and then
 * updates the stored state with the locks held again. An event on its way upstream takes a shorter
 * path, where a seek is recorded before it is forwarded so that the flushes and segments answering
 * it can be matched. Monitors of internally linked pads are told which segments and serialized
 * events to expect. The paths share the monitor's seek records, expected seqnums and flush flag.
 */
#include <nmb/nmb.h>

#include "nmb/validate/monitor/pad-monitor-private.h"
#include "nmb/validate/monitor/pad-monitor-seeks.h"
#include "nmb/validate/monitor/pad-monitor-serialized.h"
#include "nmb/validate/monitor/pad-monitor-timing.h"

namespace nmb::validate::pad {

namespace {

// Zero also marks a stored expectation that has nothing to compare with, so comparisons against it
// are skipped instead of giving a second report.
constexpr guint32 kInvalidSeqnum = 0;

guint32 first_seek_seqnum (NmbValidatePadMonitor *monitor)
{
  // The head is read without a test, so the list must not be empty; both callers check
  // seek_records first.
  return static_cast<NmbValidatePadSeekData *> (monitor->seek_records->data)->seqnum;
}

/* Whether @seqnum belongs to a seek this pad, or any pad, saw; *@flags gets the seek's flags. */
bool known_seek (NmbValidatePadMonitor *monitor, guint32 seqnum, NmbSeekFlags *flags)
{
  // The pad's own record is asked first, so its flags win when the wider lookup knows the seqnum
  // as well.
  if (NmbValidatePadSeekData *seek = find_seek (monitor, seqnum)) {
    *flags = seek->flags;
    return true;
  }
  return seek_seen (seqnum, flags);
}

void check_flush_start (NmbValidatePadMonitor *monitor, guint32 seqnum)
{
  /* Only a pad that sent a seek up expects its flush; others take flushes as they come. */
  if (!monitor->seek_records || seqnum == kInvalidSeqnum)
    return;
  NmbSeekFlags flags = NMB_SEEK_FLAG_NONE;
  if (!known_seek (monitor, seqnum, &flags))
    report (monitor, "event::flush-start-has-wrong-seqnum", "Got: %u Expected: %u", seqnum,
            first_seek_seqnum (monitor));
  else if (!(flags & NMB_SEEK_FLAG_FLUSH))
    report (monitor, "event::flush-start-unexpected", "Received flush-start for a non-flushing seek");
}

void seqnum_and_flush_checks (NmbValidatePadMonitor *monitor, NmbEvent *event)
{
  const guint32 seqnum = nmb_event_get_seqnum (event);
  /* An invalid seqnum is one fault: it is not compared with what was expected as well. */
  if (seqnum == kInvalidSeqnum)
    report (monitor, "event::invalid-seqnum", "Event %p (%s) has an invalid SEQNUM", static_cast<void *> (event),
            nmb_event_type_get_name (NMB_EVENT_TYPE (event)));

  NmbSeekFlags flags = NMB_SEEK_FLAG_NONE;
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_FLUSH_START:
      check_flush_start (monitor, seqnum);
      // This test must come before the flag is set below. A second flush-start with no flush-stop
      // in between finds the flag still set and is reported; one later flush-stop then closes
      // both.
      if (monitor->flush_stop_expected)
        report (monitor, "event::flush-start-unexpected", "Received flush-start from when flush-stop was expected");
      monitor->flush_stop_expected = TRUE;
      monitor->last_flush_seqnum = seqnum;
      if (monitor->active_seek)
        remove_seek (monitor, monitor->active_seek);
      break;
    case NMB_EVENT_FLUSH_STOP:
      if (monitor->seek_records && seqnum != kInvalidSeqnum && !known_seek (monitor, seqnum, &flags))
        report (monitor, "event::flush-stop-has-wrong-seqnum", "Got: %u Expected: %u", seqnum,
                first_seek_seqnum (monitor));
      /* The seek being flushed for supersedes the ones sent before it. */
      if (NmbValidatePadSeekData *seek = find_seek (monitor, seqnum))
        drop_seeks_before (monitor, seek);
      // The next segment and EOS are expected to carry the seqnum of this flush-stop. If it is 0,
      // the expectations become 0 too and later comparisons are skipped. Because eos_seqnum_known
      // is set as well, an EOS that follows the flush directly is not reported as coming before a
      // segment.
      monitor->segment_seqnum_expected = seqnum;
      monitor->eos_seqnum_expected = seqnum;
      monitor->eos_seqnum_known = TRUE;
      monitor->last_flush_seqnum = seqnum;
      if (!monitor->flush_stop_expected)
        report (monitor, "event::flush-stop-unexpected", "Unexpected flush-stop %s", event_text (event).c_str ());
      monitor->flush_stop_expected = FALSE;
      monitor->discont_expected = TRUE;
      flush (monitor);
      break;
    default:
      break;
  }
}

/* Gives the segment to every internally linked pad, which must pass it on unchanged. */
void add_expected_newsegment (NmbPad *pad, NmbEvent *event)
{
  const bool iterated = foreach_internal_link (pad, [&] (NmbPad *other) {
    NmbValidatePadMonitor *m = pad_monitor_of (other);
    if (!m)
      return;
    // The expectation lives in the other pad's monitor, so it is swapped under that monitor's
    // lock. The replace holds a reference to the new event and drops one that was never claimed,
    // so only the latest segment is expected.
    OwnLock lock (m);
    nmb_event_replace (&m->expected_segment, event);
  });
  if (!iterated)
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "No internally linked pad");
}

void segment_pre_checks (NmbValidatePadMonitor *monitor, NmbPad *pad, NmbEvent *event)
{
  const guint32 seqnum = nmb_event_get_seqnum (event);
  const NmbSegment *segment = nullptr;
  nmb_event_parse_segment (event, &segment);
  NmbValidatePadSeekData *seek = find_seek (monitor, seqnum);

  /* The segment of any seek known here is right, whatever seek was flushed for last: seeks with
   * and without flush may follow each other. */
  NmbSeekFlags flags = NMB_SEEK_FLAG_NONE;
  // With 7 expected and 9 arriving, the expectation moves to 9 if a known seek has that seqnum;
  // otherwise the pair is reported. With 0 expected, an unknown seqnum passes.
  if (seqnum != kInvalidSeqnum && monitor->segment_seqnum_expected != seqnum) {
    if (known_seek (monitor, seqnum, &flags))
      monitor->segment_seqnum_expected = seqnum;
    else if (monitor->segment_seqnum_expected != 0)
      report (monitor, "event::segment-has-wrong-seqnum", "Got: %u Expected: %u", seqnum,
              monitor->segment_seqnum_expected);
  }

  // The start is checked only while the seek is not yet the active one, which it becomes at the
  // end of this function. Further segments with the same seqnum may then begin elsewhere without a
  // report.
  if (seek && seek != monitor->active_seek && (seek->flags & NMB_SEEK_FLAG_ACCURATE) &&
      segment->time != static_cast<guint64> (seek->start))
    report (monitor, "event::segment-has-wrong-start",
            "After an accurate seek, got: " NMB_TIME_FORMAT " Expected: " NMB_TIME_FORMAT,
            NMB_TIME_ARGS (segment->time), NMB_TIME_ARGS (static_cast<NmbClockTime> (seek->start)));

  // EOS is held against the latest segment even if that segment's seqnum was just reported, so one
  // wrong seqnum does not lead to another report at EOS.
  monitor->eos_seqnum_expected = seqnum;
  monitor->eos_seqnum_known = TRUE;
  monitor->last_segment_seqnum = seqnum;

  // A segment arriving on a sink pad becomes the expectation of the linked pads; on a source pad
  // it is compared with the expectation stored there. The own lock is let go for the first case
  // because each linked monitor's lock is taken in turn, and holding both could deadlock.
  if (NMB_PAD_IS_SINK (pad)) {
    OwnUnlocked unlocked (monitor);
    add_expected_newsegment (pad, event);
  } else if (monitor->expected_segment) {
    // The very same event needs no comparison. A different one is compared only within the same
    // format, since positions in bytes and in time have no common measure.
    if (monitor->expected_segment != event) {
      const NmbSegment *expected = nullptr;
      nmb_event_parse_segment (monitor->expected_segment, &expected);
      if (expected->format == segment->format)
        for (const std::string &message : segment_mismatches (segment, expected))
          report (monitor, "event::segment-mismatch", "%s", message.c_str ());
    }
    // The expectation is used up whatever the comparison gave, and its reference is dropped. A
    // further segment is not compared until a linked pad stores a new one.
    nmb_event_unref (std::exchange (monitor->expected_segment, nullptr));
  }

  if (seek)
    drop_seeks_before (monitor, seek);
  // Null when this pad has no record for the seqnum, in which case the next flush-start has no
  // active seek to remove.
  monitor->active_seek = seek;
}

void post_segment_message (NmbValidatePadMonitor *monitor, NmbEvent *event)
{
  NmbValidateMonitor *parent = NMB_VALIDATE_MONITOR_CAST (monitor)->parent;
  if (!parent)
    return;
  NmbElement *element = nmb_validate_monitor_get_element (parent);
  if (!element)
    return;
  const NmbSegment *segment = nullptr;
  nmb_event_parse_segment (event, &segment);
  NMB_VALIDATE_LOG (NMB_LEVEL_LOG, "Posting application message for seqnum:%u %p\aB", nmb_event_get_seqnum (event),
                    static_cast<const void *> (segment));
  NmbStructure *s = nmb_structure_new ("validate-segment", "segment", NMB_TYPE_SEGMENT, segment, nullptr);
  NmbMessage *message = nmb_message_new_application (NMB_OBJECT (element), s);
  /* A broken element's segment may carry no seqnum, which no message can take. */
  if (nmb_event_get_seqnum (event) != kInvalidSeqnum)
    nmb_message_set_seqnum (message, nmb_event_get_seqnum (event));
  nmb_element_post_message (element, message);
  // Gives back the reference that came with the element, which had to last until the message was
  // posted.
  nmb_object_unref (element);
}

void segment_post_steps (NmbValidatePadMonitor *monitor, NmbEvent *event)
{
  const NmbSegment *segment = nullptr;
  nmb_event_parse_segment (event, &segment);
  // Must run before the copy below: the monitor still holds the previous segment here, and
  // afterwards both sides would be the same.
  if (segment_needs_discont (&monitor->segment, segment))
    monitor->discont_expected = TRUE;
  nmb_segment_copy_into (segment, &monitor->segment);
  monitor->segment_received = TRUE;
  if (should_check_buffers (monitor, true))
    place_expected_cursor (monitor);
  if (element_kind (monitor).sink)
    post_segment_message (monitor, event);
}

} // namespace

void add_pending_serialized_event (NmbValidatePadMonitor *monitor, NmbEvent *event)
{
  // A last buffer at 2 s lasting 40 ms makes the event due at 2.04 s. Without a duration it is due
  // at 2 s, and before any timed buffer it has no due time. This is worked out before the lock is
  // let go, as the buffer fields belong to this monitor.
  NmbClockTime due = NMB_CLOCK_TIME_NONE;
  if (NMB_CLOCK_TIME_IS_VALID (monitor->last_buffer_pts))
    due = NMB_CLOCK_TIME_IS_VALID (monitor->last_buffer_duration)
              ? monitor->last_buffer_pts + monitor->last_buffer_duration
              : monitor->last_buffer_pts;
  OwnUnlocked unlocked (monitor);
  const bool iterated = foreach_internal_link (monitor->pad, [&] (NmbPad *other) {
    NmbValidatePadMonitor *m = pad_monitor_of (other);
    if (!m)
      return;
    OwnLock lock (m);
    pending_events_add (m->pending_serialized_events, due, event);
  });
  if (!iterated)
    NMB_VALIDATE_LOG (NMB_LEVEL_FIXME, "No iterator");
}

NmbFlowReturn downstream_event_check (NmbValidatePadMonitor *monitor, NmbObject *parent, NmbEvent *event,
                                      NmbPadEventFunction handler, NmbPadEventFullFunction full_handler,
                                      CheckLocks &locks)
{
  NmbPad *pad = monitor->pad;
  const NmbEventType type = NMB_EVENT_TYPE (event);
  NmbCaps *caps = nullptr;

  seqnum_and_flush_checks (monitor, event);
  switch (type) {
    case NMB_EVENT_STREAM_START:
      monitor->discont_expected = TRUE;
      break;
    case NMB_EVENT_CAPS:
      nmb_event_parse_caps (event, &caps);
      setcaps_pre (monitor, caps);
      break;
    case NMB_EVENT_SEGMENT:
      segment_pre_checks (monitor, pad, event);
      break;
    case NMB_EVENT_EOS:
      monitor->eos_received = TRUE;
      // A separate flag is needed because a segment may carry seqnum 0: judged by the seqnum
      // alone, that segment would look as if it had never come.
      if (!monitor->eos_seqnum_known)
        report (monitor, "event::eos-without-segment", "EOS %p\aA received before a segment was received",
                static_cast<void *> (event));
      /* Against an invalid seqnum (already reported) there is nothing to compare. */
      else if (monitor->eos_seqnum_expected != kInvalidSeqnum && nmb_event_get_seqnum (event) != kInvalidSeqnum &&
               nmb_event_get_seqnum (event) != monitor->eos_seqnum_expected)
        report (monitor, "event::eos-has-wrong-seqnum", "Got: %u. Expected: %u", nmb_event_get_seqnum (event),
                monitor->eos_seqnum_expected);
      break;
    default:
      break;
  }

  // A handler can push to other monitored pads or come back to this one, so it must run without
  // the locks. Monitor state read above may have changed by the time they are taken again.
  locks.unlock ();
  overrides_event (monitor, event);

  /* The handler consumes the event; the checks after it still read it. */
  NmbFlowReturn ret = NMB_FLOW_OK;
  // The parsed caps belong to the event, so this reference also keeps them alive for setcaps_post.
  // Without a handler nothing consumes the event, and the reference is simply given back at the
  // end.
  nmb_event_ref (event);
  if (full_handler)
    ret = full_handler (pad, parent, event);
  else if (handler)
    ret = handler (pad, parent, event) ? NMB_FLOW_OK : NMB_FLOW_ERROR;
  locks.lock ();

  // The caps step gets the result even on failure, whereas a segment is stored only when it was
  // accepted; after a refused segment the previous one stays in force.
  if (type == NMB_EVENT_CAPS)
    setcaps_post (monitor, caps, ret);
  else if (type == NMB_EVENT_SEGMENT && ret == NMB_FLOW_OK)
    segment_post_steps (monitor, event);
  nmb_event_unref (event);
  return ret;
}

void event_probe (NmbValidatePadMonitor *monitor, NmbEvent *event)
{
  CheckLocks locks (monitor);
  if (NMB_EVENT_IS_SERIALIZED (event) &&
      serialized_event_pushed (monitor->pending_serialized_events, &monitor->expired_serialized_events, event))
    report (monitor, "event::serialized-out-of-order", "Serialized event was pushed out of order: %s",
            event_text (event).c_str ());
  // A probe has no handler to call, so the result stays OK and a segment is stored straight away.
  downstream_event_check (monitor, nullptr, event, nullptr, nullptr, locks);
}

void check_late_serialized_events (NmbValidatePadMonitor *monitor, NmbClockTime pts)
{
  NmbPad *pad = monitor->pad;
  for (const LateEvent &late : take_late_events (monitor->pending_serialized_events, pts)) {
    // A pad outside any element has no parent, so a pair of quotes is printed in place of the
    // name.
    NmbObject *parent = NMB_OBJECT_PARENT (pad);
    report (monitor, "event::serialized-event-wasnt-pushed-in-time",
            "Serialized event %s wasn't pushed before expected timestamp " NMB_TIME_FORMAT " on pad %s:%s",
            late.event.c_str (), NMB_TIME_ARGS (late.timestamp), parent ? NMB_OBJECT_NAME (parent) : "''",
            NMB_OBJECT_NAME (pad) ? NMB_OBJECT_NAME (pad) : "(NULL)");
  }
}

gboolean src_event (NmbValidatePadMonitor *monitor, NmbObject *parent, NmbEvent *event)
{
  NmbPad *pad = monitor->pad;
  overrides_event (monitor, event);

  OwnLock lock (monitor);
  seqnum_and_flush_checks (monitor, event);
  NmbValidatePadSeekData *seek = nullptr;
  // Recorded before forwarding, because a flushing seek can send its flush and segment back before
  // the handler returns, and those are matched against this record.
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK)
    seek = record_seek (monitor, event);
  lock.unlock ();
  gboolean ret;
  // Only an OK flow return counts as success; any other one is treated as a failed seek below.
  if (monitor->orig_event_full)
    ret = monitor->orig_event_full (pad, parent, event) == NMB_FLOW_OK;
  else if (monitor->orig_event)
    ret = monitor->orig_event (pad, parent, event);
  else /* a pad without a handler of its own still forwards through the default one */
    ret = nmb_pad_event_default (pad, parent, event);
  lock.lock ();
  // The record may have been dropped while the lock was released, for instance by a flush-stop for
  // a later seek. The search compares pointers only, so a record that is gone is neither read nor
  // removed twice. A seek that succeeded keeps its record for the events still to come.
  if (seek && !ret && g_list_find (monitor->seek_records, seek)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_LOG, "Failed seek, removing stored seek data");
    remove_seek (monitor, seek);
  }
  return ret;
}

} // namespace nmb::validate::pad
