/* Where the configuration actions report: the "core" configuration entries that name an action
 * run at initialisation, before any scenario or runner exists. */
#pragma once

#include <nmb/validate/reporter.h>

namespace nmb::validate {

/* The reporter of the configuration actions, named "configuration"; made at the first call. */
NmbValidateReporter *config_reporter ();

/* Forgets what an earlier initialisation reported and the runner it reported to. */
void config_reporter_reset ();

} // namespace nmb::validate
