/* Library-internal declarations shared between the validation library's sources. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/debug.h>

#include <string>

#include "nmb/validate/base/owned.h"
#include "nmb/validate/enums.h"

extern "C" {
/* "validate": the library's general category. */
NMB_DEBUG_CATEGORY_EXTERN (nmb_validate_debug);
/* "nmbvalidatereport": reports, printing and the report server. */
NMB_DEBUG_CATEGORY_EXTERN (nmb_validate_report_debug);
}

#define NMB_VALIDATE_LOG(level, ...) NMB_CAT_LEVEL_LOG (nmb_validate_debug, level, NULL, __VA_ARGS__)
#define NMB_VALIDATE_REPORT_LOG(level, ...) NMB_CAT_LEVEL_LOG (nmb_validate_report_debug, level, NULL, __VA_ARGS__)

namespace nmb::validate {

/* Formats with the framework's printf extensions ("%p\aA", "%p\aB", "%p\aT"). The argument list
 * is copied, so the caller's list stays usable. */
std::string vformat (const char *format, va_list args);
std::string format (const char *format, ...) G_GNUC_PRINTF (1, 2);

/* Texts of values in messages: a clock time as hours, minutes, seconds and nanoseconds (NONE
 * prints as all nines), and caps as their serialization, "(NULL)" for none. */
std::string time_text (NmbClockTime t);
std::string caps_text (const NmbCaps *caps);

/* The colour sequences of error texts: red and reset when @fd supports colour, else empty. */
std::string red_color (int fd);
std::string reset_color (int fd);

/* Creates the library's debug categories (idempotent). */
void ensure_debug_categories ();

/* Monotonic time taken when the library was initialised (dot-file names count from it). */
NmbClockTime library_start_time ();

} // namespace nmb::validate
