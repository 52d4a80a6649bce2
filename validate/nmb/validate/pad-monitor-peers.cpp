/* What the pad monitor learns from the monitors around it and from the media descriptor. */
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

bool descriptor_frames (NmbValidatePadMonitor *, NmbPad *, GList **)
{
  return false;
}

}  // namespace nmb::validate::pad
