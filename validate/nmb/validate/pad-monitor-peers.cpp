/* What the pad monitor learns from the monitors around it and from the media descriptor. */
#include "nmb/validate/media-descriptor.h"
#include "nmb/validate/pad-monitor-private.h"

namespace nmb::validate::pad {

ElementKind element_kind (NmbValidatePadMonitor *)
{
  return {};
}

bool claim_flow_error (NmbValidatePadMonitor *)
{
  return false;
}

bool descriptor_frames (NmbValidatePadMonitor *monitor, NmbPad *pad, GList **out)
{
  NmbValidateMediaDescriptor *descriptor = NMB_VALIDATE_MONITOR (monitor)->media_descriptor;
  if (!descriptor || !nmb_validate_media_descriptor_detects_frames (descriptor))
    return false;
  return nmb_validate_media_descriptor_get_buffers (descriptor, pad, nullptr, out);
}

}  // namespace nmb::validate::pad
