/*
 * Checks the buffers that cross a monitored pad and reports those that break the rules of the data
 * flow. chain_buffer_checks and buffer_probe are the two ways in for a buffer, and they share the
 * small checks for discontinuity, first buffer, timestamps and end of stream. Those checks pass
 * state on through the monitor: flags that one buffer sets or clears, the range of time received
 * so far, and a cursor into the expected frames. The functions at the end judge the flow return
 * that comes back instead of the buffer itself.
 */
#include <nmb/nmb.h>

#include "nmb/validate/monitor/pad-monitor-expected.h"
#include "nmb/validate/monitor/pad-monitor-private.h"
#include "nmb/validate/monitor/pad-monitor-timing.h"

namespace nmb::validate::pad {

namespace {

// Looks for a monitored pad, among those linked inside the element, whose received range holds
// both ends of the buffer. A buffer starting at 960 ms and lasting 40 ms needs 960 and 1000 ms to
// fit the same pad, give or take the tolerance. Encoders and buffers without a timestamp or
// duration are passed over.
void check_received_range (NmbValidatePadMonitor *monitor, NmbPad *pad, NmbBuffer *buffer, NmbClockTime tolerance)
{
  if (element_kind (monitor).encoder) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Skipping timestamp in range check for encoder pad");
    return;
  }
  if (!NMB_BUFFER_PTS_IS_VALID (buffer) || !NMB_BUFFER_DURATION_IS_VALID (buffer))
    return;
  const NmbClockTime start = NMB_BUFFER_PTS (buffer);
  const NmbClockTime end = start + NMB_BUFFER_DURATION (buffer);
  bool examined = false;
  bool found = false;
  // Our own lock is given up before the lock of another pad is taken below, so two pads that check
  // each other do not wait for one another.
  OwnUnlocked unlocked (monitor);
  foreach_internal_link (
      pad,
      [&] (NmbPad *other) {
        // Once one pad matches, the rest are skipped, so a later mismatch cannot overwrite the
        // result.
        NmbValidatePadMonitor *m = found ? nullptr : pad_monitor_of (other);
        if (!m)
          return;
        examined = true;
        OwnLock lock (m);
        found = timestamp_in_received_range (start, m->received_range_start, m->received_range_end, tolerance) &&
                timestamp_in_received_range (end, m->received_range_start, m->received_range_end, tolerance);
      },
      [&] {
        // The set of links changed during the walk and it starts again, so what was learnt from
        // the old set is dropped.
        examined = false;
        found = false;
      });
  // Without a single monitored pad there is no range to compare with, and nothing is reported.
  if (examined && !found)
    report (monitor, "buffer::timestamp-out-of-received-range",
            "Timestamp " NMB_TIME_FORMAT " - " NMB_TIME_FORMAT " is out of range of received input",
            NMB_TIME_ARGS (start), NMB_TIME_ARGS (end));
}

// Limited to decoders, and needs both timestamp and duration to place the buffer against the
// segment.
void check_out_of_segment (NmbValidatePadMonitor *monitor, NmbBuffer *buffer)
{
  if (!element_kind (monitor).decoder || !NMB_BUFFER_PTS_IS_VALID (buffer) || !NMB_BUFFER_DURATION_IS_VALID (buffer))
    return;
  const NmbClockTime pts = NMB_BUFFER_PTS (buffer);
  const NmbClockTime duration = NMB_BUFFER_DURATION (buffer);
  if (buffer_is_out_of_segment (&monitor->segment, pts, duration, monitor->caps_raw))
    report (monitor, "buffer::is-out-of-segment",
            "buffer is out of segment and shouldn't be pushed. Timestamp: " NMB_TIME_FORMAT
            " - Duration: " NMB_TIME_FORMAT ". Range: " NMB_TIME_FORMAT " - " NMB_TIME_FORMAT,
            NMB_TIME_ARGS (pts), NMB_TIME_ARGS (duration), NMB_TIME_ARGS (monitor->segment.start),
            NMB_TIME_ARGS (monitor->segment.stop));
}

void check_buffer_frequency (NmbValidatePadMonitor *monitor)
{
  // The step works on a copy of the counters and advances it. The copy is written back whatever
  // the verdict, otherwise the next buffer would be counted from old values.
  BufferFrequency state{monitor->frequency_buffer_count, monitor->frequency_last_count, monitor->frequency_last_check,
                        monitor->frequency_first_buffer};
  const FrequencyVerdict verdict =
      buffer_frequency_step (state, monitor->min_buffer_frequency, monitor->frequency_start, nmb_util_get_timestamp ());
  monitor->frequency_buffer_count = state.buffer_count;
  monitor->frequency_last_count = state.last_count;
  monitor->frequency_last_check = state.last_check;
  monitor->frequency_first_buffer = state.first_buffer;
  if (verdict.too_low)
    report (monitor, "config::buffer-frequency-too-low",
            "Buffers are not pushed fast enough on this pad: %.2f/sec (minimum: %.2f)", verdict.frequency,
            monitor->min_buffer_frequency);
  else if (verdict.evaluated && verdict.frequency < monitor->min_buffer_frequency)
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Buffer frequency %.2f/sec is low, but the check has not started yet",
                      verdict.frequency);
}

} // namespace

void check_discont (NmbValidatePadMonitor *monitor, NmbBuffer *buffer)
{
  // The expectation is used up by the next buffer, flagged or not, so one missing flag gives one
  // report and not one for each later buffer.
  if (monitor->discont_expected && !NMB_BUFFER_IS_DISCONT (buffer))
    report (monitor, "buffer::missing-discont", "Buffer is missing a DISCONT flag");
  monitor->discont_expected = FALSE;
}

// Acts once for each time the flag is set. A missing segment is reported in push mode only.
void check_first_buffer (NmbValidatePadMonitor *monitor, NmbBuffer *)
{
  if (!monitor->awaiting_first_buffer)
    return;
  monitor->awaiting_first_buffer = FALSE;
  if (!monitor->segment_received && nmb_pad_get_mode (monitor->pad) == NMB_PAD_MODE_PUSH)
    report (monitor, "buffer::before-segment", "Received buffer before Segment event");
}

// Widens the received range that check_received_range compares with. Buffers at 0 and 40 ms, each
// lasting 40 ms, give a range of 0 to 80 ms. A buffer without a duration can lower the start but
// leaves the end alone, and one without a timestamp changes only the last-buffer fields.
void update_buffer_data (NmbValidatePadMonitor *monitor, NmbBuffer *buffer)
{
  monitor->last_buffer_pts = NMB_BUFFER_PTS (buffer);
  monitor->last_buffer_duration = NMB_BUFFER_DURATION (buffer);
  if (!NMB_BUFFER_PTS_IS_VALID (buffer))
    return;
  const NmbClockTime pts = NMB_BUFFER_PTS (buffer);
  /* NONE is the largest clock time, so an unset start always gives way. */
  if (pts < monitor->received_range_start)
    monitor->received_range_start = pts;
  if (NMB_BUFFER_DURATION_IS_VALID (buffer)) {
    const NmbClockTime end = pts + NMB_BUFFER_DURATION (buffer);
    // An unset end needs its own test: NONE is the largest value, so no real end would ever
    // compare greater.
    if (!NMB_CLOCK_TIME_IS_VALID (monitor->received_range_end) || end > monitor->received_range_end)
      monitor->received_range_end = end;
  }
}

void check_after_eos (NmbValidatePadMonitor *monitor, NmbBuffer *buffer)
{
  if (monitor->eos_received)
    report (monitor, "buffer::after-eos", "Received buffer %p\aA after EOS", static_cast<void *> (buffer));
}

// Decides at the first buffer, or when forced, whether buffers are compared with the expected
// frames, and answers from the stored result afterwards. It applies to a decoder's sink pad with
// video caps, normal playback rate and a descriptor that supplies frames.
bool should_check_buffers (NmbValidatePadMonitor *monitor, bool force)
{
  if (!monitor->awaiting_first_buffer && !force)
    return monitor->checking_buffers;
  // Switched off first, so that each early return below leaves the comparison off.
  monitor->checking_buffers = FALSE;
  if (monitor->segment.rate != 1.0) {
    NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "We do not support buffer checking for trick modes");
    return false;
  }
  if (!element_kind (monitor).decoder || !NMB_PAD_IS_SINK (monitor->pad) || !monitor->caps_video)
    return false;
  // The frames are fetched once and reused when the decision is made again.
  if (!monitor->expected_buffers) {
    if (!descriptor_frames (monitor, monitor->pad, &monitor->expected_buffers)) {
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Getting frames from the pad did not work");
      return false;
    }
  }
  if (!monitor->expected_buffers)
    return false;
  // A cursor already placed for a segment is kept; otherwise the comparison starts at the first
  // expected frame.
  if (!monitor->expected_buffer_cursor)
    monitor->expected_buffer_cursor = monitor->expected_buffers;
  monitor->checking_buffers = TRUE;
  return true;
}

void place_expected_cursor (NmbValidatePadMonitor *monitor)
{
  monitor->expected_buffer_cursor = expected_cursor_for_segment (monitor->expected_buffers, monitor->segment.start);
}

void check_right_buffer (NmbValidatePadMonitor *monitor, NmbBuffer *buffer)
{
  if (!should_check_buffers (monitor, false))
    return;
  // The cursor is NULL after the last expected frame, so further buffers are logged and not
  // compared.
  if (!monitor->expected_buffer_cursor) {
    NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "No current buffer one pad, Why?");
    return;
  }
  auto *expected = static_cast<NmbBuffer *> (monitor->expected_buffer_cursor->data);
  // One buffer can differ in several ways, and each difference becomes a report of its own. The
  // cursor moves on either way, so a mismatch does not stop the comparison.
  for (const std::string &message : compare_with_expected (buffer, expected))
    report (monitor, "buffer::not-expected-one", "%s", message.c_str ());
  monitor->expected_buffer_cursor = monitor->expected_buffer_cursor->next;
}

void chain_buffer_checks (NmbValidatePadMonitor *monitor, NmbBuffer *buffer)
{
  check_discont (monitor, buffer);
  /* Comparing with the expected frames is decided at the first buffer: most pads never do. */
  if (monitor->awaiting_first_buffer || monitor->checking_buffers)
    check_right_buffer (monitor, buffer);
  // Has to follow the comparison above, because it clears the flag that makes should_check_buffers
  // take its decision.
  check_first_buffer (monitor, buffer);
  update_buffer_data (monitor, buffer);
  check_after_eos (monitor, buffer);
}

// Runs the checks under the monitor's locks. Pulled buffers skip the discontinuity check, and
// frames are not compared here. The range check allows 100 ms of slack for audio and none for
// other caps.
void buffer_probe (NmbValidatePadMonitor *monitor, NmbBuffer *buffer, bool pulled)
{
  CheckLocks locks (monitor, buffer_lock_scope (monitor));
  if (!pulled)
    check_discont (monitor, buffer);
  check_first_buffer (monitor, buffer);
  update_buffer_data (monitor, buffer);
  check_after_eos (monitor, buffer);
  const ElementKind kind = element_kind (monitor);
  if (kind.decoder || kind.encoder)
    check_received_range (monitor, monitor->pad, buffer, monitor->caps_audio ? 100 * NMB_MSECOND : 0);
  if (monitor->pending_serialized_events->len > 0)
    check_late_serialized_events (monitor, NMB_BUFFER_PTS (buffer));
  check_out_of_segment (monitor, buffer);
  if (monitor->min_buffer_frequency != 0 && NMB_PAD_IS_SRC (monitor->pad))
    check_buffer_frequency (monitor);
  // The locks are released first, so the code of an override does not run while they are held.
  locks.unlock ();
  overrides_buffer_probe (monitor, buffer);
}

void check_flow_error (NmbValidatePadMonitor *monitor, NmbFlowReturn ret)
{
  // The claim is made only for an error return, since the test on the left ends the condition for
  // other values.
  if (ret == NMB_FLOW_ERROR && claim_flow_error (monitor))
    report (monitor, "buffer::flow-error-without-error-message",
            "Pad return NMB_FLOW_ERROR but no NMB_MESSAGE_ERROR was received on the bus");
}

// An EOS return means downstream wants no more data, so this pad and the monitored pad behind its
// peer are both marked. check_after_eos then reports a buffer that still arrives on either.
void note_eos_return (NmbValidatePadMonitor *monitor, NmbFlowReturn ret)
{
  if (ret != NMB_FLOW_EOS)
    return;
  monitor->eos_received = TRUE;
  PadPtr peer{nmb_pad_get_peer (monitor->pad)};
  if (!peer)
    return;
  if (PadPtr real = upstream_work_pad (peer.get ()))
    if (NmbValidatePadMonitor *other = pad_monitor_of (real.get ()))
      other->eos_received = TRUE;
}

// Compares what the element returned with the combination of the last returns seen by the pads it
// feeds. The combination starts at NOT_LINKED and takes in one peer at a time; with no peer there
// is nothing to compare.
void check_aggregated_return (NmbValidatePadMonitor *monitor, NmbObject *parent, NmbFlowReturn ret)
{
  NmbPad *pad = monitor->pad;
  NmbFlowReturn combined = NMB_FLOW_NOT_LINKED;
  bool any_peer = false;
  foreach_internal_link (
      pad,
      [&] (NmbPad *other) {
        PadPtr peer{nmb_pad_get_peer (other)};
        if (!peer)
          return;
        any_peer = true;
        combined = combine_flow_return (combined, nmb_pad_get_last_flow_return (peer.get ()));
      },
      [&] {
        combined = NMB_FLOW_NOT_LINKED;
        any_peer = false;
      });
  if (!any_peer)
    return;

  // Filled by position, so the order must match the fields of the struct. The two states stay
  // VOID_PENDING when the parent is not an element.
  AggregatedFlowContext ctx{ret,
                            combined,
                            static_cast<bool> (NMB_PAD_IS_FLUSHING (pad)),
                            NMB_STATE_VOID_PENDING,
                            NMB_STATE_VOID_PENDING,
                            static_cast<bool> (monitor->eos_received),
                            element_kind (monitor).demuxer};
  if (parent && NMB_IS_ELEMENT (parent)) {
    // Both states are read under one lock, so they belong to the same moment of a state change.
    NMB_OBJECT_LOCK (parent);
    ctx.current = NMB_STATE (parent);
    ctx.pending = NMB_STATE_PENDING (parent);
    NMB_OBJECT_UNLOCK (parent);
  }
  // An element returning OK while the combination is EOS is reported, unless its state, flushing
  // or another part of the context excuses it.
  if (aggregated_flow_is_exempt (ctx) || ret == combined)
    return;
  report (monitor, "buffer::wrong-flow-return", "Wrong combined flow return %s(%d). Expected: %s(%d)",
          nmb_flow_get_name (ret), ret, nmb_flow_get_name (combined), combined);
}

} // namespace nmb::validate::pad
