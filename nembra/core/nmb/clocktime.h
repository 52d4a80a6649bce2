/* Clock times: unsigned nanoseconds, with all bits set meaning "none". */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef guint64 NmbClockTime;
typedef gint64 NmbClockTimeDiff;

#define NMB_CLOCK_TIME_NONE ((NmbClockTime)-1)
#define NMB_CLOCK_TIME_IS_VALID(time) (((NmbClockTime)(time)) != NMB_CLOCK_TIME_NONE)

/* Signed times (differences, running times that may be negative) use the most negative value. */
#define NMB_CLOCK_STIME_NONE ((NmbClockTimeDiff)G_MININT64)
#define NMB_CLOCK_STIME_IS_VALID(time) (((NmbClockTimeDiff)(time)) != NMB_CLOCK_STIME_NONE)

#define NMB_SECOND ((NmbClockTimeDiff)G_GINT64_CONSTANT (1000000000))
#define NMB_MSECOND ((NmbClockTimeDiff)G_GINT64_CONSTANT (1000000))
#define NMB_USECOND ((NmbClockTimeDiff)G_GINT64_CONSTANT (1000))
#define NMB_NSECOND ((NmbClockTimeDiff)G_GINT64_CONSTANT (1))

#define NMB_TIME_AS_SECONDS(t) ((t) / NMB_SECOND)
#define NMB_TIME_AS_MSECONDS(t) ((t) / G_GINT64_CONSTANT (1000000))
#define NMB_TIME_AS_USECONDS(t) ((t) / G_GINT64_CONSTANT (1000))
#define NMB_TIME_AS_NSECONDS(t) (t)

#define NMB_CLOCK_DIFF(s, e) ((NmbClockTimeDiff)((e) - (s)))

/* NMB_TIME_FORMAT is a complete conversion, leading '%' included:
 *   g_print ("position " NMB_TIME_FORMAT "\n", NMB_TIME_ARGS (pos));
 * It takes the four arguments NMB_TIME_ARGS expands to; NONE prints as 99:99:99.999999999. */
#define NMB_TIME_FORMAT "%u:%02u:%02u.%09u"
#define NMB_TIME_ARGS(t)                                                                                               \
  NMB_CLOCK_TIME_IS_VALID (t) ? (guint)(((NmbClockTime)(t)) / (NMB_SECOND * 60 * 60)) : 99u,                           \
      NMB_CLOCK_TIME_IS_VALID (t) ? (guint)((((NmbClockTime)(t)) / (NMB_SECOND * 60)) % 60) : 99u,                     \
      NMB_CLOCK_TIME_IS_VALID (t) ? (guint)((((NmbClockTime)(t)) / NMB_SECOND) % 60) : 99u,                            \
      NMB_CLOCK_TIME_IS_VALID (t) ? (guint)(((NmbClockTime)(t)) % NMB_SECOND) : 999999999u

/* Signed form: a sign character ('+', '-', or ' ' for none) and then the unsigned form of the
 * magnitude; NMB_CLOCK_STIME_NONE prints as " 99:99:99.999999999". */
#define NMB_STIME_FORMAT "%c" NMB_TIME_FORMAT
#define NMB_STIME_ARGS(t)                                                                                              \
  (NMB_CLOCK_STIME_IS_VALID (t) ? ((t) >= 0 ? '+' : '-') : ' '),                                                       \
      NMB_TIME_ARGS (NMB_CLOCK_STIME_IS_VALID (t)                                                                      \
                         ? ((t) >= 0 ? (NmbClockTime)(t) : (NmbClockTime)0 - (NmbClockTime)(t))                        \
                         : NMB_CLOCK_TIME_NONE)

G_END_DECLS
