/* What monitors ask of the layers above them: a new pipeline monitor the scenario that drives its
 * pipeline, a pad monitor the frames its media descriptor expects. The library's initialisation
 * fills in the first, before any runner (which every pipeline monitor needs) exists; the media
 * descriptor fills in the second when its class is made, before any descriptor exists. */
#pragma once

#include <glib.h>
#include <nmb/pad.h>
#include <nmb/validate/monitor.h>
#include <nmb/validate/pipeline-monitor.h>

namespace nmb::validate {

/* Creates the scenario of @monitor, which takes over @structs; sets *@print_position_enabled as
 * the source of the scenario asks. */
using PipelineScenarioHook = void (*) (NmbValidatePipelineMonitor *monitor, gboolean *print_position_enabled,
                                       const gchar *name, GList *structs, gboolean force);
void set_pipeline_scenario_hook (PipelineScenarioHook hook);

/* Appends the frames @descriptor expects on @pad to *@out; false when it detects no frames or
 * holds none for @pad. */
using DescriptorFramesHook = bool (*) (NmbValidateMediaDescriptor *descriptor, NmbPad *pad, GList **out);
void set_descriptor_frames_hook (DescriptorFramesHook hook);

} // namespace nmb::validate
