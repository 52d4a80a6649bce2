/* NmbSegment: the part of a stream being played, and the conversions between stream positions,
 * stream time and running time that synchronisation is built on. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/format.h>

G_BEGIN_DECLS

typedef enum { NMB_SEEK_TYPE_NONE = 0, NMB_SEEK_TYPE_SET = 1, NMB_SEEK_TYPE_END = 2 } NmbSeekType;

typedef enum {
  NMB_SEEK_FLAG_NONE = 0,
  NMB_SEEK_FLAG_FLUSH = (1 << 0),
  NMB_SEEK_FLAG_ACCURATE = (1 << 1),
  NMB_SEEK_FLAG_KEY_UNIT = (1 << 2),
  NMB_SEEK_FLAG_SEGMENT = (1 << 3),
  NMB_SEEK_FLAG_TRICKMODE = (1 << 4),
  NMB_SEEK_FLAG_SKIP = (1 << 4),
  NMB_SEEK_FLAG_SNAP_BEFORE = (1 << 5),
  NMB_SEEK_FLAG_SNAP_AFTER = (1 << 6),
  NMB_SEEK_FLAG_SNAP_NEAREST = NMB_SEEK_FLAG_SNAP_BEFORE | NMB_SEEK_FLAG_SNAP_AFTER,
  NMB_SEEK_FLAG_TRICKMODE_KEY_UNITS = (1 << 7),
  NMB_SEEK_FLAG_TRICKMODE_NO_AUDIO = (1 << 8),
  NMB_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED = (1 << 9),
  NMB_SEEK_FLAG_INSTANT_RATE_CHANGE = (1 << 10)
} NmbSeekFlags;

/* The seek flags a segment keeps (same bits as the seek flags). */
typedef enum {
  NMB_SEGMENT_FLAG_NONE = NMB_SEEK_FLAG_NONE,
  NMB_SEGMENT_FLAG_RESET = NMB_SEEK_FLAG_FLUSH,
  NMB_SEGMENT_FLAG_SEGMENT = NMB_SEEK_FLAG_SEGMENT,
  NMB_SEGMENT_FLAG_TRICKMODE = NMB_SEEK_FLAG_TRICKMODE,
  NMB_SEGMENT_FLAG_SKIP = NMB_SEEK_FLAG_TRICKMODE,
  NMB_SEGMENT_FLAG_TRICKMODE_KEY_UNITS = NMB_SEEK_FLAG_TRICKMODE_KEY_UNITS,
  NMB_SEGMENT_FLAG_TRICKMODE_NO_AUDIO = NMB_SEEK_FLAG_TRICKMODE_NO_AUDIO,
  NMB_SEGMENT_FLAG_TRICKMODE_FORWARD_PREDICTED = NMB_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED
} NmbSegmentFlags;

#define NMB_TYPE_SEEK_TYPE (nmb_seek_type_get_type ())
#define NMB_TYPE_SEEK_FLAGS (nmb_seek_flags_get_type ())
#define NMB_TYPE_SEGMENT_FLAGS (nmb_segment_flags_get_type ())
/* "NmbSeekType" (nicks "none", "set", "end"), "NmbSeekFlags" (nicks "none", "flush", "accurate",
 * "key-unit", "segment", "trickmode", "skip", "snap-before", "snap-after", "snap-nearest",
 * "trickmode-key-units", "trickmode-no-audio", "trickmode-forward-predicted",
 * "instant-rate-change"), "NmbSegmentFlags". */
GType nmb_seek_type_get_type (void);
GType nmb_seek_flags_get_type (void);
GType nmb_segment_flags_get_type (void);

typedef struct _NmbSegment NmbSegment;
struct _NmbSegment {
  NmbSegmentFlags flags;
  gdouble rate;         /* playback rate, never 0 */
  gdouble applied_rate; /* rate already applied upstream */
  NmbFormat format;
  guint64 base;   /* running time of the segment's start (or stop, in reverse) */
  guint64 offset; /* amount of the segment already played from start (stop in reverse) */
  guint64 start;
  guint64 stop;     /* -1: open */
  guint64 time;     /* stream time of start */
  guint64 position; /* last known position */
  guint64 duration; /* -1: unknown */
  /*< private >*/
  gpointer _nmb_reserved[4];
};

#define NMB_TYPE_SEGMENT (nmb_segment_get_type ())
/* Boxed "NmbSegment": copying a GValue copies the segment. */
GType nmb_segment_get_type (void);

NmbSegment *nmb_segment_new (void);
NmbSegment *nmb_segment_copy (const NmbSegment *segment);
void nmb_segment_copy_into (const NmbSegment *src, NmbSegment *dest);
void nmb_segment_free (NmbSegment *segment);

/* rate and applied rate 1, start, base, offset, time and position 0, stop and duration -1. */
void nmb_segment_init (NmbSegment *segment, NmbFormat format);
/* Every field equal (rates compared exactly). */
gboolean nmb_segment_is_equal (const NmbSegment *s0, const NmbSegment *s1);

/* Applies a seek. A flushing seek restarts running time at 0; a non-flushing one continues from
 * the running time of the current position. The position moves to the new start (to the new stop
 * in reverse); *update (may be NULL) tells whether it moved. FALSE, segment unchanged, when the
 * seek cannot apply: different format, rate 0, start after stop, or an END seek without a known
 * duration. */
gboolean nmb_segment_do_seek (NmbSegment *segment, gdouble rate, NmbFormat format, NmbSeekFlags flags,
                              NmbSeekType start_type, guint64 start, NmbSeekType stop_type, guint64 stop,
                              gboolean *update);

/* Clips [start, stop) to the segment. FALSE when it lies wholly outside: a range ending exactly
 * at the segment's start, or starting exactly at its stop, is outside (an empty range at the
 * start is inside). -1 bounds are open. */
gboolean nmb_segment_clip (const NmbSegment *segment, NmbFormat format, guint64 start, guint64 stop,
                           guint64 *clip_start, guint64 *clip_stop);

/* Running time of a position; -1 when outside the segment or not in its format. */
guint64 nmb_segment_to_running_time (const NmbSegment *segment, NmbFormat format, guint64 position);
/* Without clipping: 1 with *running_time the value, -1 with its magnitude when it is negative, 0
 * when it cannot be computed. */
gint nmb_segment_to_running_time_full (const NmbSegment *segment, NmbFormat format, guint64 position,
                                       guint64 *running_time);
/* Stream time of a position; -1 when outside the segment. */
guint64 nmb_segment_to_stream_time (const NmbSegment *segment, NmbFormat format, guint64 position);
gint nmb_segment_to_stream_time_full (const NmbSegment *segment, NmbFormat format, guint64 position,
                                      guint64 *stream_time);
/* Position for a running time; -1 when it falls outside the segment. */
guint64 nmb_segment_position_from_running_time (const NmbSegment *segment, NmbFormat format, guint64 running_time);
gint nmb_segment_position_from_running_time_full (const NmbSegment *segment, NmbFormat format, guint64 running_time,
                                                  guint64 *position);
/* Older name of nmb_segment_position_from_running_time. */
guint64 nmb_segment_to_position (const NmbSegment *segment, NmbFormat format, guint64 running_time);
/* Moves the segment so that running_time maps to the current position. */
gboolean nmb_segment_set_running_time (NmbSegment *segment, NmbFormat format, guint64 running_time);
/* Shifts running times by offset: positive grows base, negative eats into base and then into the
 * played part (offset). FALSE when the shift cannot be represented. */
gboolean nmb_segment_offset_running_time (NmbSegment *segment, NmbFormat format, gint64 offset);

/* The text "%p\aB" prints:
 *   "segment format=TIME, start=0:00:00.000000000, offset=..., stop=99:99:99.999999999,
 *    rate=1.000000, applied_rate=1.000000, flags=0x00, time=..., base=..., position=...,
 *    duration=..."
 * (times as h:mm:ss.nnnnnnnnn in TIME format, else signed decimal so -1 reads as -1). Newly
 * allocated; "(NULL)" for NULL. */
gchar *nmb_segment_to_string (const NmbSegment *segment);

G_END_DECLS
