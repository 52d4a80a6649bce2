/* The output's state that only the library itself reads or resets. */
#pragma once

#include <nmb/clocktime.h>

#include "nmb/validate/enums.h"

namespace nmb::validate {

/* Undoes nmb_validate_report_init(); the next set-up starts afresh. */
void report_deinit ();

/* Current NmbValidateDebugFlags: FATAL_CRITICALS | PRINT_ISSUES unless NMB_VALIDATE says
 * otherwise. */
NmbValidateDebugFlags get_debug_flags ();

/* Monotonic time of the first set-up; report timestamps count from it. */
NmbClockTime report_start_time ();

} // namespace nmb::validate
