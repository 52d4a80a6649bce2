/* What the pad monitor learns from the monitors around it and from the media descriptor. */
#include "nmb/validate/element-monitor.h"
#include "nmb/validate/monitor/monitor-hooks.h"
#include "nmb/validate/monitor/pad-monitor-private.h"
#include "nmb/validate/pipeline-monitor.h"

#include <atomic>

namespace {
// Null until a hook is set; descriptor_frames then answers false.
std::atomic<nmb::validate::DescriptorFramesHook> frames_hook{nullptr};
} // namespace

namespace nmb::validate {

void set_descriptor_frames_hook (DescriptorFramesHook hook)
{
  frames_hook.store (hook, std::memory_order_release);
}

} // namespace nmb::validate

namespace nmb::validate::pad {

// KIND_KNOWN tells a plain element, which gives 1, from no element monitor at all, which gives 0.
// A decoder gives 1 | 2 = 3 and a demuxer 1 | 8 = 9.
guint element_kind_of_parent (NmbValidateMonitor *parent)
{
  if (!parent || !NMB_IS_VALIDATE_ELEMENT_MONITOR (parent))
    return 0;
  const auto *element = NMB_VALIDATE_ELEMENT_MONITOR (parent);
  return KIND_KNOWN | (element->is_decoder ? KIND_DECODER : 0u) | (element->is_encoder ? KIND_ENCODER : 0u) |
         (element->is_demuxer ? KIND_DEMUXER : 0u) | (element->is_converter ? KIND_CONVERTER : 0u) |
         (element->is_sink ? KIND_SINK : 0u);
}

// Climbs to the topmost monitor, because the error flag is shared by all pads of a pipeline.
bool claim_flow_error (NmbValidatePadMonitor *monitor)
{
  NmbValidateMonitor *top = NMB_VALIDATE_MONITOR_CAST (monitor);
  while (top->parent)
    top = top->parent;
  if (!NMB_IS_VALIDATE_PIPELINE_MONITOR (top))
    return false;
  auto *pipeline = NMB_VALIDATE_PIPELINE_MONITOR (top);
  // Test and set happen under one lock, so of several streaming threads failing together only one
  // gets true.
  MonitorLock lock (top);
  if (pipeline->got_error)
    return false;
  pipeline->got_error = TRUE;
  return true;
}

bool descriptor_frames (NmbValidatePadMonitor *monitor, NmbPad *pad, GList **out)
{
  NmbValidateMediaDescriptor *descriptor = NMB_VALIDATE_MONITOR_CAST (monitor)->media_descriptor;
  // The acquire pairs with the release in the setter, so whatever was written before the hook was
  // set is visible when it is called.
  DescriptorFramesHook frames = frames_hook.load (std::memory_order_acquire);
  return descriptor && frames && frames (descriptor, pad, out);
}

} // namespace nmb::validate::pad
