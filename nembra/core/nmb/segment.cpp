/*
 * Keeps the playback window of a stream and converts between positions in it, running time and
 * stream time. nmb_segment_do_seek rewrites the window from a seek request, and the conversion
 * functions then read rate, base, offset, start, stop and time from it. The conversions come in
 * pairs: a "_full" variant returns a sign and a magnitude, and the plain variant wraps it and
 * returns NONE for results that are negative or outside the segment. Registration with the type
 * and value systems also lets a segment be copied, compared, and written to or read from text.
 */
#include <nmb/segment.h>
#include <nmb/typeregistration-private.h>
#include <nmb/structure.h>
#include <nmb/utils.h>
#include <nmb/value.h>

#include <cmath>
#include <string>

namespace {

// Marks an unknown or open value in every unsigned field and result here. It is also what -1
// becomes when cast to guint64.
constexpr guint64 NONE = G_MAXUINT64;

// Turns a distance in stream units into running time: 1000 at rate 2.0 gives 500. abs_rate must be
// positive, so callers pass the absolute value and rule out zero first.
guint64 scale_by_rate (guint64 value, gdouble abs_rate)
{
  // Skipping the division keeps the value exact, because a double cannot hold every 64-bit integer
  // above 2^53.
  if (abs_rate == 1.0)
    return value;
  gdouble r = (gdouble)value / abs_rate;
  // Converting an out-of-range double to an integer is undefined, so large results are capped. The
  // cap is one below the maximum so that it cannot be mistaken for NONE.
  return r >= (gdouble)G_MAXUINT64 ? G_MAXUINT64 - 1 : (guint64)r;
}

guint64 unscale_by_rate (guint64 value, gdouble abs_rate)
{
  if (abs_rate == 1.0)
    return value;
  gdouble r = (gdouble)value * abs_rate;
  return r >= (gdouble)G_MAXUINT64 ? G_MAXUINT64 - 1 : (guint64)r;
}

/* a + s * b with s = +1 or -1, as sign and magnitude. */
gint signed_add (guint64 a, gint sign, guint64 b, guint64 *res)
{
  if (sign > 0) {
    *res = a + b;
    return 1;
  }
  // A difference of exactly zero counts as positive, so the result is 1 or -1 and callers can keep
  // 0 for "cannot be computed". For example, 10 - 30 stores 20 and returns -1.
  if (a >= b) {
    *res = a - b;
    return 1;
  }
  *res = b - a;
  return -1;
}

std::string value_text (const NmbSegment *s, guint64 v)
{
  char buf[64];
  if (s->format == NMB_FORMAT_TIME)
    g_snprintf (buf, sizeof buf, NMB_TIME_FORMAT, NMB_TIME_ARGS (v));
  else
    g_snprintf (buf, sizeof buf, "%" G_GINT64_FORMAT, (gint64)v);
  return buf;
}

/* In structures a segment reads and prints as the text of a "segment" structure. */
gchar *segment_serialize (const GValue *v)
{
  auto *seg = static_cast<const NmbSegment *> (g_value_get_boxed (v));
  // A boxed value may hold no segment, in which case there is no text to produce.
  if (seg == nullptr)
    return nullptr;
  NmbStructure *s = nmb_structure_new ("segment", "flags", NMB_TYPE_SEGMENT_FLAGS, (guint)seg->flags, "rate",
                                       G_TYPE_DOUBLE, seg->rate, "applied-rate", G_TYPE_DOUBLE, seg->applied_rate,
                                       "format", NMB_TYPE_FORMAT, (gint)seg->format, "base", G_TYPE_UINT64, seg->base,
                                       "offset", G_TYPE_UINT64, seg->offset, "start", G_TYPE_UINT64, seg->start, "stop",
                                       G_TYPE_UINT64, seg->stop, "time", G_TYPE_UINT64, seg->time, "position",
                                       G_TYPE_UINT64, seg->position, "duration", G_TYPE_UINT64, seg->duration, nullptr);
  gchar *text = nmb_structure_to_string (s);
  nmb_structure_free (s);
  return text;
}

// Reads back what segment_serialize writes. The structure must be named "segment" and contain
// every field with a readable type, and the rate must not be zero; otherwise dest is left as it
// was.
gboolean segment_deserialize (GValue *dest, const gchar *text)
{
  NmbStructure *s = nmb_structure_from_string (text, nullptr);
  if (s == nullptr)
    return FALSE;
  NmbSegment seg;
  nmb_segment_init (&seg, NMB_FORMAT_UNDEFINED);
  // Flags and format are read into plain integers because the structure getters take guint and
  // gint pointers, and are cast to their enum types once parsing has succeeded.
  guint flags = 0;
  gint format = 0;
  bool ok =
      nmb_structure_has_name (s, "segment") && nmb_structure_get_flags (s, "flags", NMB_TYPE_SEGMENT_FLAGS, &flags) &&
      nmb_structure_get_double (s, "rate", &seg.rate) &&
      nmb_structure_get_double (s, "applied-rate", &seg.applied_rate) &&
      nmb_structure_get_enum (s, "format", NMB_TYPE_FORMAT, &format) &&
      nmb_structure_get_uint64 (s, "base", &seg.base) && nmb_structure_get_uint64 (s, "offset", &seg.offset) &&
      nmb_structure_get_uint64 (s, "start", &seg.start) && nmb_structure_get_uint64 (s, "stop", &seg.stop) &&
      nmb_structure_get_uint64 (s, "time", &seg.time) && nmb_structure_get_uint64 (s, "position", &seg.position) &&
      nmb_structure_get_uint64 (s, "duration", &seg.duration) && seg.rate != 0.0;
  nmb_structure_free (s);
  if (!ok)
    return FALSE;
  seg.flags = (NmbSegmentFlags)flags;
  seg.format = (NmbFormat)format;
  // g_value_set_boxed stores a copy, so passing the address of a local is fine.
  g_value_set_boxed (dest, &seg);
  return TRUE;
}

// Segments have no order, so two that differ are reported as unordered rather than as less or
// greater. Two null values are equal, and a null never equals a segment.
gint segment_compare (const GValue *a, const GValue *b)
{
  auto *sa = static_cast<const NmbSegment *> (g_value_get_boxed (a));
  auto *sb = static_cast<const NmbSegment *> (g_value_get_boxed (b));
  if (sa == nullptr || sb == nullptr)
    return sa == sb ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
  return nmb_segment_is_equal (sa, sb) ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
}

} // namespace

extern "C" {

GType nmb_seek_type_get_type (void)
{
  // GLib's static enum registration keeps a pointer to such a table instead of copying it, so the
  // array needs static storage. The same goes for the flag tables below.
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_SEEK_TYPE_NONE, "none"),
                                      NMB_ENUM_VALUE (NMB_SEEK_TYPE_SET, "set"),
                                      NMB_ENUM_VALUE (NMB_SEEK_TYPE_END, "end"), NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbSeekType", values);
}

GType nmb_seek_flags_get_type (void)
{
  // "trickmode" and "skip" name the same bit, and "snap-nearest" is the union of the two other
  // snap bits, so several names can match one value.
  static const GFlagsValue values[] = {
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_NONE, "none"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_FLUSH, "flush"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_ACCURATE, "accurate"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_KEY_UNIT, "key-unit"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_SEGMENT, "segment"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_TRICKMODE, "trickmode"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_SKIP, "skip"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_SNAP_BEFORE, "snap-before"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_SNAP_AFTER, "snap-after"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_SNAP_NEAREST, "snap-nearest"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_TRICKMODE_KEY_UNITS, "trickmode-key-units"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_TRICKMODE_NO_AUDIO, "trickmode-no-audio"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED, "trickmode-forward-predicted"),
      NMB_ENUM_VALUE (NMB_SEEK_FLAG_INSTANT_RATE_CHANGE, "instant-rate-change"),
      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::flags_type_once (id, "NmbSeekFlags", values);
}

GType nmb_segment_flags_get_type (void)
{
  static const GFlagsValue values[] = {
      NMB_ENUM_VALUE (NMB_SEGMENT_FLAG_NONE, "none"),
      NMB_ENUM_VALUE (NMB_SEGMENT_FLAG_RESET, "reset"),
      NMB_ENUM_VALUE (NMB_SEGMENT_FLAG_SEGMENT, "segment"),
      NMB_ENUM_VALUE (NMB_SEGMENT_FLAG_TRICKMODE, "trickmode"),
      NMB_ENUM_VALUE (NMB_SEGMENT_FLAG_SKIP, "skip"),
      NMB_ENUM_VALUE (NMB_SEGMENT_FLAG_TRICKMODE_KEY_UNITS, "trickmode-key-units"),
      NMB_ENUM_VALUE (NMB_SEGMENT_FLAG_TRICKMODE_NO_AUDIO, "trickmode-no-audio"),
      NMB_ENUM_VALUE (NMB_SEGMENT_FLAG_TRICKMODE_FORWARD_PREDICTED, "trickmode-forward-predicted"),
      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::flags_type_once (id, "NmbSegmentFlags", values);
}

GType nmb_segment_get_type (void)
{
  // The initialiser of a function-local static runs once, even with several threads calling. The
  // compare and text functions are registered inside it, so they are in place before a caller
  // receives the type.
  static GType type = [] {
    GType t =
        g_boxed_type_register_static ("NmbSegment", (GBoxedCopyFunc)nmb_segment_copy, (GBoxedFreeFunc)nmb_segment_free);
    NmbValueTable table{};
    table.type = t;
    table.compare = segment_compare;
    table.serialize = segment_serialize;
    table.deserialize = segment_deserialize;
    nmb_value_register (&table);
    return t;
  }();
  return type;
}

NmbSegment *nmb_segment_new (void)
{
  NmbSegment *s = g_new0 (NmbSegment, 1);
  nmb_segment_init (s, NMB_FORMAT_UNDEFINED);
  return s;
}

NmbSegment *nmb_segment_copy (const NmbSegment *segment)
{
  if (segment == nullptr)
    return nullptr;
  // A flat byte copy is enough, since the public fields are plain values that own nothing. The
  // copy comes from the GLib allocator, which matches nmb_segment_free.
  return static_cast<NmbSegment *> (g_memdup2 (segment, sizeof (NmbSegment)));
}

void nmb_segment_copy_into (const NmbSegment *src, NmbSegment *dest)
{
  g_return_if_fail (src != nullptr && dest != nullptr);
  *dest = *src;
}

void nmb_segment_free (NmbSegment *segment)
{
  g_free (segment);
}

// Overwrites the whole struct, reserved fields included, so it also works on uninitialised stack
// memory, as segment_deserialize uses it.
void nmb_segment_init (NmbSegment *segment, NmbFormat format)
{
  g_return_if_fail (segment != nullptr);
  *segment = NmbSegment{};
  segment->flags = NMB_SEGMENT_FLAG_NONE;
  segment->rate = 1.0;
  segment->applied_rate = 1.0;
  segment->format = format;
  segment->stop = NONE;
  segment->duration = NONE;
}

gboolean nmb_segment_is_equal (const NmbSegment *s0, const NmbSegment *s1)
{
  g_return_val_if_fail (s0 != nullptr && s1 != nullptr, FALSE);
  return s0->format == s1->format && s0->flags == s1->flags && s0->rate == s1->rate &&
         s0->applied_rate == s1->applied_rate && s0->base == s1->base && s0->offset == s1->offset &&
         s0->start == s1->start && s0->stop == s1->stop && s0->time == s1->time && s0->position == s1->position &&
         s0->duration == s1->duration;
}

// Works in three stages: resolve start and stop against the old segment, derive base and position,
// then store everything. Nothing is written to the segment before the last check has passed, which
// is why a rejected seek leaves it unchanged.
gboolean nmb_segment_do_seek (NmbSegment *segment, gdouble rate, NmbFormat format, NmbSeekFlags flags,
                              NmbSeekType start_type, guint64 start, NmbSeekType stop_type, guint64 stop,
                              gboolean *update)
{
  g_return_val_if_fail (segment != nullptr, FALSE);
  // A zero rate would later be a divisor in the running time conversion, and NaN or infinity would
  // make every scaled value meaningless.
  if (rate == 0.0 || !std::isfinite (rate))
    return FALSE;
  if (segment->format != format)
    return FALSE;

  const guint64 duration = segment->duration;
  switch (start_type) {
    case NMB_SEEK_TYPE_NONE:
      start = segment->start;
      break;
    case NMB_SEEK_TYPE_SET:
      if (start == NONE)
        return FALSE; /* an open start makes no sense */
      break;
    case NMB_SEEK_TYPE_END:
      if (duration == NONE)
        return FALSE;
      /* Relative to the end: the value is a signed offset, normally <= 0. */
      if (signed_add (duration, (gint64)start < 0 ? -1 : 1, (gint64)start < 0 ? (guint64)0 - start : start, &start) < 0)
        start = 0;
      break;
    default:
      return FALSE;
  }
  // A start beyond a known duration is pulled back to it rather than refused. With an unknown
  // duration there is nothing to clamp against.
  if (duration != NONE && start > duration)
    start = duration;

  switch (stop_type) {
    case NMB_SEEK_TYPE_NONE:
      stop = segment->stop;
      break;
    case NMB_SEEK_TYPE_SET:
      break;
    case NMB_SEEK_TYPE_END:
      // Unlike for start, a missing duration is no error here: the stop just becomes open. The
      // value -1 also means open, so it cannot be used as an offset of one unit before the end.
      if (stop == NONE || duration == NONE)
        stop = NONE;
      else if (signed_add (duration, (gint64)stop < 0 ? -1 : 1, (gint64)stop < 0 ? (guint64)0 - stop : stop, &stop) < 0)
        stop = 0;
      break;
    default:
      return FALSE;
  }
  if (duration != NONE && stop != NONE && stop > duration)
    stop = duration;

  // start equal to stop is accepted and gives an empty segment.
  if (stop != NONE && start > stop)
    return FALSE;
  /* Reverse playback runs from the stop, which must be known. */
  if (rate < 0 && stop == NONE)
    return FALSE;

  guint64 base;
  if (flags & NMB_SEEK_FLAG_FLUSH) {
    base = 0;
  } else {
    /* Continue the running time from where playback is now. */
    base = nmb_segment_to_running_time (segment, format, segment->position);
    // The conversion fails when the position lies outside the old segment or its running time is
    // negative; the old base is then kept.
    if (base == NONE)
      base = segment->base;
  }

  // Playback begins at start when going forward and at stop in reverse. If that edge was not part
  // of the request and there is no flush, the current position is kept unless it lies beyond the
  // edge.
  guint64 position = segment->position;
  if (rate > 0) {
    if (start_type != NMB_SEEK_TYPE_NONE || (flags & NMB_SEEK_FLAG_FLUSH) || position < start)
      position = start;
  } else {
    if (stop_type != NMB_SEEK_TYPE_NONE || (flags & NMB_SEEK_FLAG_FLUSH) || position > stop)
      position = stop;
  }
  // Matters for a forward seek that moves only the stop: with position 500 and a new stop of 400,
  // the position becomes 400.
  if (stop != NONE && position > stop)
    position = stop;

  // Seek and segment flags share their bit values, so a mask is all the translation needed.
  // Accurate, key-unit, snap and instant-rate-change bits describe the request only and are
  // dropped. The skip flag survives because it is the trickmode bit.
  const guint keep = NMB_SEGMENT_FLAG_RESET | NMB_SEGMENT_FLAG_SEGMENT | NMB_SEGMENT_FLAG_TRICKMODE |
                     NMB_SEGMENT_FLAG_TRICKMODE_KEY_UNITS | NMB_SEGMENT_FLAG_TRICKMODE_NO_AUDIO |
                     NMB_SEGMENT_FLAG_TRICKMODE_FORWARD_PREDICTED;
  // Compared before the new position is stored below, as afterwards the two would be equal.
  if (update)
    *update = position != segment->position;

  segment->flags = (NmbSegmentFlags)((guint)flags & keep);
  segment->rate = rate;
  segment->applied_rate = 1.0;
  segment->base = base;
  segment->offset = 0;
  segment->start = start;
  segment->stop = stop;
  // With time equal to start and an applied rate of 1.0, stream time equals position throughout
  // the new segment.
  segment->time = start;
  segment->position = position;
  return TRUE;
}

// For a segment from 100 to 200, the range 50 to 100 is outside and 100 to 100 is inside, while 50
// to 150 is clipped to 100 to 150. The output pointers may be null and are not written when the
// result is FALSE.
gboolean nmb_segment_clip (const NmbSegment *segment, NmbFormat format, guint64 start, guint64 stop,
                           guint64 *clip_start, guint64 *clip_stop)
{
  g_return_val_if_fail (segment != nullptr, FALSE);
  if (segment->format != format)
    return FALSE;
  /* Ends before the segment, or exactly at its start while having a length. */
  if (stop != NONE && (stop < segment->start || (start != stop && stop == segment->start)))
    return FALSE;
  /* Starts after the segment, or exactly at its stop (unless the segment itself is empty). */
  if (segment->stop != NONE && start != NONE &&
      (start > segment->stop || (segment->start != segment->stop && start == segment->stop)))
    return FALSE;
  // An unknown start stays unknown instead of being replaced by the segment's start, whereas an
  // open stop below does take the segment's stop.
  if (clip_start)
    *clip_start = start == NONE ? NONE : MAX (start, segment->start);
  if (clip_stop) {
    if (stop == NONE)
      *clip_stop = segment->stop;
    else if (segment->stop == NONE)
      *clip_stop = stop;
    else
      *clip_stop = MIN (stop, segment->stop);
  }
  return TRUE;
}

// Computes base plus the distance from the origin divided by the absolute rate. With start 100,
// offset 0, base 50 and rate 2.0, position 300 gives 50 + 100 = 150. With base 10, position 40
// gives 10 - 30, returned as -1 with magnitude 20.
gint nmb_segment_to_running_time_full (const NmbSegment *segment, NmbFormat format, guint64 position,
                                       guint64 *running_time)
{
  g_return_val_if_fail (segment != nullptr, 0);
  guint64 result = 0;
  gint sign = 0;
  if (position != NONE && segment->format == format && segment->rate != 0.0) {
    const gdouble abs_rate = std::fabs (segment->rate);
    if (segment->rate > 0) {
      // offset moves the origin past the part that counts as already played, so the position at
      // start + offset is the one whose running time is base.
      const guint64 origin = segment->start + segment->offset;
      if (position >= origin)
        sign = signed_add (segment->base, 1, scale_by_rate (position - origin, abs_rate), &result);
      else
        sign = signed_add (segment->base, -1, scale_by_rate (origin - position, abs_rate), &result);
    } else if (segment->stop != NONE && segment->stop >= segment->offset) {
      // In reverse, running time grows as the position falls, so distances are measured down from
      // the stop. With an open stop, or an offset larger than the stop, there is no origin and the
      // sign stays 0.
      const guint64 origin = segment->stop - segment->offset;
      if (position <= origin)
        sign = signed_add (segment->base, 1, scale_by_rate (origin - position, abs_rate), &result);
      else
        sign = signed_add (segment->base, -1, scale_by_rate (position - origin, abs_rate), &result);
    }
  }
  if (running_time)
    *running_time = sign ? result : NONE;
  return sign;
}

guint64 nmb_segment_to_running_time (const NmbSegment *segment, NmbFormat format, guint64 position)
{
  g_return_val_if_fail (segment != nullptr, NONE);
  if (position == NONE || segment->format != format)
    return NONE;
  // Both ends are accepted here, so a position equal to stop converts, although nmb_segment_clip
  // treats a range starting there as outside.
  if (position < segment->start || (segment->stop != NONE && position > segment->stop))
    return NONE;
  guint64 rt;
  // A position inside the segment can still have a negative running time: with start 0, base 0,
  // offset 50 and rate 1.0, position 20 gives -30 and therefore NONE.
  return nmb_segment_to_running_time_full (segment, format, position, &rt) == 1 ? rt : NONE;
}

// Computes time plus the distance from start multiplied by the absolute applied rate; the playback
// rate plays no part. With start 100, time 1000 and applied rate 2.0, position 150 gives 1100. A
// negative applied rate flips the direction, giving 900.
gint nmb_segment_to_stream_time_full (const NmbSegment *segment, NmbFormat format, guint64 position,
                                      guint64 *stream_time)
{
  g_return_val_if_fail (segment != nullptr, 0);
  guint64 result = 0;
  gint sign = 0;
  if (position != NONE && segment->format == format && segment->time != NONE) {
    const gdouble abs_applied = std::fabs (segment->applied_rate);
    const bool forward = segment->applied_rate > 0;
    if (position >= segment->start)
      sign = signed_add (segment->time, forward ? 1 : -1, unscale_by_rate (position - segment->start, abs_applied),
                         &result);
    else
      sign = signed_add (segment->time, forward ? -1 : 1, unscale_by_rate (segment->start - position, abs_applied),
                         &result);
  }
  if (stream_time)
    *stream_time = sign ? result : NONE;
  return sign;
}

guint64 nmb_segment_to_stream_time (const NmbSegment *segment, NmbFormat format, guint64 position)
{
  g_return_val_if_fail (segment != nullptr, NONE);
  if (position == NONE || segment->format != format)
    return NONE;
  if (position < segment->start || (segment->stop != NONE && position > segment->stop))
    return NONE;
  guint64 st;
  return nmb_segment_to_stream_time_full (segment, format, position, &st) == 1 ? st : NONE;
}

// Inverse of nmb_segment_to_running_time_full. With start 100, offset 0, base 50 and rate 2.0,
// running time 150 is 100 after base, which is 200 stream units, so the position is 300. Running
// times before base step back from the origin, or up from it in reverse. No check against start
// and stop is made here.
gint nmb_segment_position_from_running_time_full (const NmbSegment *segment, NmbFormat format, guint64 running_time,
                                                  guint64 *position)
{
  g_return_val_if_fail (segment != nullptr, 0);
  guint64 result = 0;
  gint sign = 0;
  if (running_time != NONE && segment->format == format && segment->rate != 0.0) {
    const gdouble abs_rate = std::fabs (segment->rate);
    /* Distance from base in running time, then in stream units. */
    const bool after_base = running_time >= segment->base;
    const guint64 delta =
        unscale_by_rate (after_base ? running_time - segment->base : segment->base - running_time, abs_rate);
    if (segment->rate > 0) {
      const guint64 origin = segment->start + segment->offset;
      sign = signed_add (origin, after_base ? 1 : -1, delta, &result);
    } else if (segment->stop != NONE && segment->stop >= segment->offset) {
      const guint64 origin = segment->stop - segment->offset;
      sign = signed_add (origin, after_base ? -1 : 1, delta, &result);
    }
  }
  if (position)
    *position = sign ? result : NONE;
  return sign;
}

guint64 nmb_segment_position_from_running_time (const NmbSegment *segment, NmbFormat format, guint64 running_time)
{
  g_return_val_if_fail (segment != nullptr, NONE);
  guint64 pos;
  // Zero and negative signs both end here. The range check that follows is needed because the full
  // variant also yields positions beyond the segment.
  if (nmb_segment_position_from_running_time_full (segment, format, running_time, &pos) != 1)
    return NONE;
  if (pos < segment->start || (segment->stop != NONE && pos > segment->stop))
    return NONE;
  return pos;
}

guint64 nmb_segment_to_position (const NmbSegment *segment, NmbFormat format, guint64 running_time)
{
  return nmb_segment_position_from_running_time (segment, format, running_time);
}

gboolean nmb_segment_set_running_time (NmbSegment *segment, NmbFormat format, guint64 running_time)
{
  g_return_val_if_fail (segment != nullptr, FALSE);
  guint64 position = nmb_segment_position_from_running_time (segment, format, running_time);
  if (position == NONE)
    return FALSE;
  /* The segment now begins at that position, at that running time. */
  segment->time = nmb_segment_to_stream_time (segment, format, position);
  if (segment->rate > 0)
    segment->start = position;
  else
    segment->stop = position;
  // The new edge sits exactly at running_time, so base takes that value and offset, already
  // accounted for in the position, goes back to zero.
  segment->base = running_time;
  segment->offset = 0;
  return TRUE;
}

// A negative shift is taken from base first. With base 30, offset field 0, rate 2.0 and a shift of
// -50, base absorbs 30 and the other 20 become 40 stream units of offset. Position 40 from the
// start then maps to 0 instead of 50.
gboolean nmb_segment_offset_running_time (NmbSegment *segment, NmbFormat format, gint64 offset)
{
  g_return_val_if_fail (segment != nullptr, FALSE);
  if (segment->format != format)
    return FALSE;
  if (offset == 0)
    return TRUE;
  if (offset > 0) {
    segment->base += (guint64)offset;
    return TRUE;
  }
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest gint64, whose
  // signed negation would overflow.
  guint64 remaining = (guint64)0 - (guint64)offset;
  if (segment->base >= remaining) {
    segment->base -= remaining;
    return TRUE;
  }
  remaining -= segment->base;
  /* What base cannot absorb counts as part of the segment already played. */
  const guint64 played = unscale_by_rate (remaining, std::fabs (segment->rate));
  const guint64 length = segment->stop == NONE ? NONE : segment->stop - segment->start;
  if (segment->rate < 0 && segment->stop == NONE)
    return FALSE;
  // The played part cannot exceed the segment's length. base and offset are changed only after
  // this check, so a refusal leaves both as they were.
  if (length != NONE && segment->offset + played > length)
    return FALSE;
  segment->base = 0;
  segment->offset += played;
  return TRUE;
}

gchar *nmb_segment_to_string (const NmbSegment *segment)
{
  if (segment == nullptr)
    return g_strdup ("(NULL)");
  const gchar *format_name = nmb_format_get_name (segment->format);
  // The temporary strings behind each c_str() live until the end of this full expression, so their
  // pointers remain valid while the text is formatted.
  return g_strdup_printf ("segment format=%s, start=%s, offset=%s, stop=%s, rate=%f, applied_rate=%f, flags=0x%02x, "
                          "time=%s, base=%s, position=%s, duration=%s",
                          format_name ? format_name : "UNKNOWN", value_text (segment, segment->start).c_str (),
                          value_text (segment, segment->offset).c_str (), value_text (segment, segment->stop).c_str (),
                          segment->rate, segment->applied_rate, (guint)segment->flags,
                          value_text (segment, segment->time).c_str (), value_text (segment, segment->base).c_str (),
                          value_text (segment, segment->position).c_str (),
                          value_text (segment, segment->duration).c_str ());
}

} // extern "C"
