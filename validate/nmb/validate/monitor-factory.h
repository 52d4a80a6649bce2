/* The one entry point that puts a monitor on a pad, element, bin or pipeline. */
#pragma once

#include <nmb/object.h>
#include <nmb/validate/export.h>
#include <nmb/validate/monitor.h>
#include <nmb/validate/runner.h>

G_BEGIN_DECLS

/* The monitor of @target (new reference): the one it already carries, else a new pad, pipeline,
 * bin or element monitor reporting to @runner under @parent (NULL for a top-level monitor). Transfer full: free with
 * nmb_object_unref. */
NMB_VALIDATE_API NmbValidateMonitor *nmb_validate_monitor_factory_create (NmbObject *target, NmbValidateRunner *runner,
                                                                          NmbValidateMonitor *parent);

G_END_DECLS
