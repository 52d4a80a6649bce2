/* Umbrella header of nmbvalidate-1.0. */
#pragma once

#include <nmb/validate/action-type.h>
#include <nmb/validate/action.h>
#include <nmb/validate/bin-monitor.h>
#include <nmb/validate/config.h>
#include <nmb/validate/element-monitor.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/expression.h>
#include <nmb/validate/init.h>
#include <nmb/validate/issue.h>
#include <nmb/validate/monitor-factory.h>
#include <nmb/validate/monitor.h>
#include <nmb/validate/output.h>
#include <nmb/validate/override-registry.h>
#include <nmb/validate/override.h>
#include <nmb/validate/pipeline-monitor.h>
#include <nmb/validate/plugins.h>
#include <nmb/validate/report.h>
#include <nmb/validate/reporter.h>
#include <nmb/validate/runner.h>
#include <nmb/validate/scenario.h>
#include <nmb/validate/server-link.h>
#include <nmb/validate/structure-file.h>
#include <nmb/validate/utils.h>
#include <nmb/validate/variables.h>
