#include "y4mpictureclock.h"

#include <nmb/utils.h>

#include <algorithm>

namespace nmb::y4m {

const PictureClock::Span &PictureClock::governing (guint64 picture) const
{
  auto it = std::upper_bound (spans_.begin (), spans_.end (), picture,
                              [] (guint64 p, const Span &s) { return p < s.picture; });
  return it == spans_.begin () ? *it : *std::prev (it);
}

NmbClockTime PictureClock::time_in (const Span &s, guint64 picture)
{
  if (picture <= s.picture)
    return s.time;
  // Saturates like the scaling does: a time past what 64 bits count is no time.
  const guint64 elapsed = nmb_util_uint64_scale (picture - s.picture, NMB_SECOND * (guint64)s.fps_d, s.fps_n);
  return elapsed > NMB_CLOCK_TIME_NONE - s.time ? NMB_CLOCK_TIME_NONE : s.time + elapsed;
}

void PictureClock::set_rate (guint64 picture, guint fps_n, guint fps_d)
{
  g_return_if_fail (fps_n > 0 && fps_d > 0);
  if (spans_.empty ()) {
    spans_.push_back (Span{picture, 0, fps_n, fps_d});
    return;
  }
  auto it = std::lower_bound (spans_.begin (), spans_.end (), picture,
                              [] (const Span &s, guint64 p) { return s.picture < p; });
  if (it != spans_.end () && it->picture == picture && it->fps_n == fps_n && it->fps_d == fps_d)
    return; // read again after a seek back
  const Span span{picture, time_of (picture).value_or (0), fps_n, fps_d};
  // The times of later rates were counted from the rate replaced here; they are learnt again
  // when their headers are read again.
  spans_.erase (it, spans_.end ());
  spans_.push_back (span);
}

std::optional<NmbClockTime> PictureClock::time_of (guint64 picture) const
{
  if (spans_.empty ())
    return std::nullopt;
  return time_in (governing (picture), picture);
}

std::optional<guint64> PictureClock::picture_of (NmbClockTime time) const
{
  if (spans_.empty ())
    return std::nullopt;
  auto it = std::upper_bound (spans_.begin (), spans_.end (), time,
                              [] (NmbClockTime t, const Span &s) { return t < s.time; });
  const Span &s = it == spans_.begin () ? *it : *std::prev (it);
  if (time <= s.time)
    return s.picture;
  // Start times are rounded down, so the exact quotient is not enough: 33333333 ns at 30/1 is
  // picture 1's start, below a thirtieth of a second. The largest n with floor (n * k) <= t is
  // ceil ((t + 1) / k) - 1.
  const guint64 rel = time - s.time;
  if (rel == G_MAXUINT64)
    return G_MAXUINT64;
  const guint64 n = nmb_util_uint64_scale_ceil (rel + 1, s.fps_n, NMB_SECOND * (guint64)s.fps_d) - 1;
  return n > G_MAXUINT64 - s.picture ? G_MAXUINT64 : s.picture + n;
}

} // namespace nmb::y4m
