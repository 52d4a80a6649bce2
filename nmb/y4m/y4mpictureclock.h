/* When the pictures of a YUV4MPEG2 stream start, by picture number. A stream header may change
 * the frame rate in the middle of the stream: the pictures after it go on from where the last
 * one before it ended, at the new rate. Each rate is kept with the picture it starts at, so a
 * time is exact for every picture (never a sum of rounded durations) and times only go forward. */
#pragma once

#include <nmb/clocktime.h>

#include <optional>
#include <vector>

namespace nmb::y4m {

class PictureClock {
public:
  /* Forgets every rate. */
  void clear () { spans_.clear (); }
  bool empty () const { return spans_.empty (); }

  /* From `picture` on, pictures follow at fps_n / fps_d (both above 0). The first rate given
   * starts the stream's time at 0 whatever its picture; a later one starts where `picture`
   * starts at the rates known so far. */
  void set_rate (guint64 picture, guint fps_n, guint fps_d);

  /* Start time of `picture`; none before any rate is known. */
  std::optional<NmbClockTime> time_of (guint64 picture) const;
  /* The picture whose interval [time_of (n), time_of (n + 1)) holds `time` (picture 0 and what
   * comes before it for times before the first picture). None before any rate is known. */
  std::optional<guint64> picture_of (NmbClockTime time) const;

private:
  struct Span {
    guint64 picture;   /* first picture at this rate */
    NmbClockTime time; /* its start */
    guint fps_n, fps_d;
  };
  /* The span with the greatest first picture not above `picture`, or the first span. */
  const Span &governing (guint64 picture) const;
  static NmbClockTime time_in (const Span &s, guint64 picture);

  std::vector<Span> spans_; /* sorted by picture, and so by time */
};

} // namespace nmb::y4m
