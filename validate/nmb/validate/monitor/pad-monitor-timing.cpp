/*
 * Decides on timestamps, segments, flow returns and buffer rates from its arguments alone, without
 * a monitor or a lock. The functions keep no state between calls; the buffer rate check advances
 * counters that the caller owns and passes in again with the next buffer.
 */
#include "nmb/validate/monitor/pad-monitor-timing.h"

#include "nmb/validate/base/private.h"

namespace nmb::validate::pad {

// With start 100, end 200 and tolerance 20, 90 is inside (not below 80) and 230 is outside (210 is
// past 200). If start is smaller than the tolerance, the lower limit would be below zero and no
// timestamp can miss it.
bool timestamp_in_received_range (NmbClockTime ts, NmbClockTime start, NmbClockTime end, NmbClockTime tolerance)
{
  if (!NMB_CLOCK_TIME_IS_VALID (start) || !NMB_CLOCK_TIME_IS_VALID (end))
    return true;
  /* Compared as differences only where they cannot wrap below zero. */
  if (start >= tolerance && ts < start - tolerance)
    return false;
  if (ts >= tolerance && end < ts - tolerance)
    return false;
  return true;
}

// Both times must be known, as they are added without a check.
bool buffer_is_out_of_segment (const NmbSegment *segment, NmbClockTime pts, NmbClockTime duration, bool raw)
{
  guint64 clip_start = 0, clip_stop = 0;
  const NmbClockTime end = pts + duration;
  if (!nmb_segment_clip (segment, segment->format, pts, end, &clip_start, &clip_stop))
    return true;
  return raw && end < segment->start;
}

std::vector<std::string> segment_mismatches (const NmbSegment *segment, const NmbSegment *expected)
{
  std::vector<std::string> out;
  // Only the product counts: 2.0 × 1.0 matches 1.0 × 2.0, because the same speed may be reached by
  // either side.
  const double rate = segment->rate * segment->applied_rate;
  const double expected_rate = expected->rate * expected->applied_rate;
  if (rate != expected_rate)
    out.push_back (format ("Rate * applied_rate %f != expected %f", rate, expected_rate));
  auto compare = [&] (const char *what, guint64 got, guint64 want) {
    if (got != want)
      out.push_back (format ("%s " NMB_TIME_FORMAT " != expected " NMB_TIME_FORMAT, what, NMB_TIME_ARGS (got),
                             NMB_TIME_ARGS (want)));
  };
  compare ("Start", segment->start, expected->start);
  compare ("Stop", segment->stop, expected->stop);
  compare ("Position", segment->position, expected->position);
  return out;
}

// At rate 1.0 a change of the stop alone needs no DISCONT; at rate -1.0 it does. By the last line
// both rates are equal, so the previous one gives the direction for both.
bool segment_needs_discont (const NmbSegment *previous, const NmbSegment *segment)
{
  if (previous->rate != segment->rate || previous->applied_rate != segment->applied_rate ||
      previous->format != segment->format || previous->time != segment->time)
    return true;
  /* Playing forward the timeline restarts at the start, backwards at the stop. */
  return previous->rate > 0.0 ? previous->start != segment->start : previous->stop != segment->stop;
}

NmbFlowReturn combine_flow_return (NmbFlowReturn a, NmbFlowReturn b)
{
  // Relies on the numeric order of the flow returns, with the errors at or below NOT_NEGOTIATED.
  auto is_error = [] (NmbFlowReturn r) { return r <= NMB_FLOW_NOT_NEGOTIATED; };
  if (a == b || is_error (a))
    return a;
  if (is_error (b))
    return b;
  if (a == NMB_FLOW_FLUSHING || b == NMB_FLOW_FLUSHING)
    return NMB_FLOW_FLUSHING;
  // One output that still takes data keeps the whole going: OK with EOS gives OK.
  if (a == NMB_FLOW_OK || b == NMB_FLOW_OK)
    return NMB_FLOW_OK;
  return b;
}

bool aggregated_flow_is_exempt (const AggregatedFlowContext &ctx)
{
  const bool below_paused = ctx.current < NMB_STATE_PAUSED || ctx.pending < NMB_STATE_PAUSED;
  // Judged by the combined value first; a combined error or any other value not listed excuses
  // nothing.
  switch (ctx.combined) {
    case NMB_FLOW_FLUSHING:
      return below_paused;
    case NMB_FLOW_OK:
    case NMB_FLOW_EOS:
      if (ctx.ret == NMB_FLOW_FLUSHING && (ctx.pad_flushing || below_paused))
        return true;
      if (ctx.ret == NMB_FLOW_EOS && (ctx.eos_received || ctx.is_demuxer))
        return true;
      return false;
    default:
      return false;
  }
}

FrequencyVerdict buffer_frequency_step (BufferFrequency &state, double min_frequency, NmbClockTime start_delay,
                                        NmbClockTime now)
{
  FrequencyVerdict verdict;
  state.buffer_count++;
  if (!NMB_CLOCK_TIME_IS_VALID (state.first_buffer)) {
    state.first_buffer = now;
    state.last_check = now;
    return verdict;
  }
  const NmbClockTime elapsed = now - state.last_check;
  if (elapsed <= static_cast<NmbClockTime> (NMB_SECOND))
    return verdict;
  /* Whole seconds only: a rate over 1.5 s counts as over one second. */
  const guint64 seconds = MAX (elapsed / NMB_SECOND, static_cast<guint64> (1));
  verdict.evaluated = true;
  verdict.frequency = static_cast<double> (state.buffer_count - state.last_count) / seconds;
  verdict.too_low = min_frequency > verdict.frequency &&
                    (!NMB_CLOCK_TIME_IS_VALID (start_delay) || now - state.first_buffer >= start_delay);
  // The window moves on even during the start delay, so a slow start does not weigh on later
  // verdicts.
  state.last_count = state.buffer_count;
  state.last_check = now;
  return verdict;
}

} // namespace nmb::validate::pad
