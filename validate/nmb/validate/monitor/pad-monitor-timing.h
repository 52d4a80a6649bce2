/* Time and flow rules of the pad monitor that need no monitor: received ranges, segment clipping
 * and comparison, buffer rates and the combination of flow returns. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/element.h>
#include <nmb/flow.h>
#include <nmb/segment.h>

#include <string>
#include <vector>

namespace nmb::validate::pad {

/* Whether @ts lies in [@start, @end] widened by @tolerance on both sides. A range with an unknown
 * bound contains everything. */
bool timestamp_in_received_range (NmbClockTime ts, NmbClockTime start, NmbClockTime end, NmbClockTime tolerance);

/* Whether a decoded buffer [@pts, @pts + @duration] must not be pushed in @segment. Raw media
 * ending before the segment start is out too, even where clipping would keep a compressed frame. */
bool buffer_is_out_of_segment (const NmbSegment *segment, NmbClockTime pts, NmbClockTime duration, bool raw);

/* The differences of @segment from @expected (rate × applied rate, start, stop, position), as the
 * messages of a segment mismatch. */
std::vector<std::string> segment_mismatches (const NmbSegment *segment, const NmbSegment *expected);

/* Whether a new segment starts a new timeline, so the next buffer must be DISCONT. */
bool segment_needs_discont (const NmbSegment *previous, const NmbSegment *segment);

/* The flow return an element should give upstream after its outputs returned @a and @b. */
NmbFlowReturn combine_flow_return (NmbFlowReturn a, NmbFlowReturn b);

/* What a demuxer's sink pad may return (@ret) when its outputs combine to @combined, or whether the
 * situation excuses any value. */
struct AggregatedFlowContext {
  NmbFlowReturn ret;
  NmbFlowReturn combined;
  bool pad_flushing;
  NmbState current;
  NmbState pending;
  bool eos_received;
  bool is_demuxer;
};
bool aggregated_flow_is_exempt (const AggregatedFlowContext &ctx);

/* Counters of the minimum buffer rate check, advanced by one buffer seen at @now. */
struct BufferFrequency {
  gint buffer_count = 0;
  gint last_count = 0;
  NmbClockTime last_check = NMB_CLOCK_TIME_NONE;
  NmbClockTime first_buffer = NMB_CLOCK_TIME_NONE;
};
struct FrequencyVerdict {
  bool evaluated = false; /* a second or more passed since the last evaluation */
  double frequency = 0.0; /* buffers per whole second since the last evaluation */
  bool too_low = false;   /* below the minimum and past the start delay */
};
FrequencyVerdict buffer_frequency_step (BufferFrequency &state, double min_frequency, NmbClockTime start_delay,
                                        NmbClockTime now);

} // namespace nmb::validate::pad
