/* Which scenario drives a pipeline: the caller's (sub-pipelines), the test file's, or the ones
 * named in NMB_VALIDATE_SCENARIO. */
#pragma once

#include <nmb/validate/pipeline-monitor.h>

#include <string>
#include <string_view>
#include <vector>

namespace nmb::validate {

/* Creates the scenario of @monitor and stores it in its bin monitor's "scenario" (a later one
 * replaces an earlier one). @structs is taken over. Sets *@print_position_enabled as the source
 * of the scenario asks. */
void pipeline_monitor_create_scenarios (NmbValidatePipelineMonitor *monitor, gboolean *print_position_enabled,
                                        const gchar *name, GList *structs, gboolean force);

/* The scenario names that NMB_VALIDATE_SCENARIO (@value) gives a pipeline named
 * @pipeline_name, in order. Entries are separated by ";", each "names" or
 * "names->pipeline-pattern" (glob: "*" any run, "?" one character); the first entry whose
 * pattern does not match ends the list. */
std::vector<std::string> scenario_names_for_pipeline (std::string_view value, const gchar *pipeline_name);

} // namespace nmb::validate
