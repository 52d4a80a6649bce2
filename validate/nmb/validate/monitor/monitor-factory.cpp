/*
 * Gives a framework object its monitor. An object that is already monitored gets the existing
 * monitor back with one more reference for the caller. Otherwise the kind of the object picks the
 * monitor type, and the runner and parent go to its constructor.
 */
#include "nmb/validate/monitor-factory.h"

#include <nmb/pad.h>
#include <nmb/pipeline.h>

#include "nmb/validate/bin-monitor.h"
#include "nmb/validate/element-monitor.h"
#include "nmb/validate/pad-monitor.h"
#include "nmb/validate/pipeline-monitor.h"
#include "nmb/validate/base/private.h"

NmbValidateMonitor *nmb_validate_monitor_factory_create (NmbObject *target, NmbValidateRunner *runner,
                                                         NmbValidateMonitor *parent)
{
  g_return_val_if_fail (target != NULL, nullptr);

  if (NmbValidateMonitor *existing = nmb_validate_lookup_monitor (target)) {
    NMB_CAT_INFO_OBJECT (nmb_validate_debug, target, "Is already monitored by %p\aA", existing);
    return NMB_VALIDATE_MONITOR (g_object_ref (existing));
  }

  if (NMB_IS_PAD (target))
    return NMB_VALIDATE_MONITOR_CAST (nmb_validate_pad_monitor_new (NMB_PAD (target), runner, parent));
  // Specific kinds are tested before general ones: a pipeline is also a bin and a bin is also an
  // element, so another order would give a pipeline a plainer monitor.
  if (NMB_IS_PIPELINE (target))
    return NMB_VALIDATE_MONITOR_CAST (nmb_validate_pipeline_monitor_new (NMB_PIPELINE (target), runner, parent));
  if (NMB_IS_BIN (target))
    return NMB_VALIDATE_MONITOR_CAST (nmb_validate_bin_monitor_new (NMB_BIN (target), runner, parent));
  g_return_val_if_fail (NMB_IS_ELEMENT (target), nullptr);
  return NMB_VALIDATE_MONITOR_CAST (nmb_validate_element_monitor_new (NMB_ELEMENT (target), runner, parent));
}
