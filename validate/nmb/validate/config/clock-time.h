// Reading clock times from structure fields, with the place to blame when a value cannot be a time.
#pragma once

#include <glib.h>
#include <nmb/clocktime.h>
#include <nmb/structure.h>

#include <string>
#include <string_view>

namespace nmb::validate {

enum class ClockTextResult {
  kTime,     // a clock time
  kNotATime, // not written as a clock time at all (an expression, maybe)
  kRefused,  // written as one, but negative or too large to be one
};

// "h:mm:ss.f": hours, minutes and seconds of at most two digits each, then a decimal fraction of
// one to nine digits. Text after the fraction is allowed. @why tells what made a text refused.
ClockTextResult parse_clock_text (std::string_view text, NmbClockTime *out, std::string *why);

// Seconds as a clock time: -1 is "no time". A negative value or one past the largest time has no
// clock time: false, with @why set.
bool seconds_to_clock_time (double seconds, NmbClockTime *out, std::string *why);

// nmb_validate_utils_get_clocktime, with the run ended through a located structure error naming
// @source (an action, a scenario or a structure) when the field holds a value no time can have.
gboolean clock_time_field (gpointer source, NmbStructure *structure, const gchar *name, NmbClockTime *out);

} // namespace nmb::validate
