/*
 * Converts between hours:minutes:seconds:frames and a count of frames since midnight, and carries
 * time codes on buffers as a meta. Arithmetic goes through the count:
 * nmb_video_time_code_add_frames turns the time code into a number, wraps it within one day and
 * writes the fields back with set_from_frame_count. Drop-frame codes skip some frame numbers, not
 * frames, so both directions must apply the same correction. The helpers divide by the frame rate,
 * so validity is checked before they are used. Each time code holds its own reference to the daily
 * jam.
 */
#include <nmb/video/video-timecode.h>

#include <nmb/clocktime.h>
#include <nmb/utils.h>

namespace {

// Nearest whole rate, which is how many frame numbers a second has: 30000/1001 gives 30500 / 1001
// = 30. fps_d must not be 0.
guint64 rounded_fps (const NmbVideoTimeCode *tc)
{
  return ((guint64)tc->config.fps_n + (guint64)tc->config.fps_d / 2) / (guint64)tc->config.fps_d;
}

bool is_drop_frame_rate (const NmbVideoTimeCode *tc)
{
  // Compares the exact fraction, so an unreduced equivalent such as 60000/2002 does not qualify.
  return tc->config.fps_d == 1001 && (tc->config.fps_n == 30000 || tc->config.fps_n == 60000);
}

bool is_drop_frame (const NmbVideoTimeCode *tc)
{
  return (tc->config.flags & NMB_VIDEO_TIME_CODE_FLAGS_DROP_FRAME) != 0;
}

/* Frame numbers skipped at the start of each minute that is not a multiple of ten. */
guint64 dropped_per_minute (const NmbVideoTimeCode *tc)
{
  // 30 / 15 = 2 numbers at 30000/1001, and 60 / 15 = 4 at 60000/1001.
  return rounded_fps (tc) / 15;
}

// A day has 144 ten-minute blocks, and nine minutes of each block skip numbers. At 30000/1001 a
// block is 18000 - 18 = 17982 frames and a day 2589408, against 2592000 without dropping.
guint64 frames_per_day (const NmbVideoTimeCode *tc)
{
  guint64 fps = rounded_fps (tc);
  if (is_drop_frame (tc))
    return 24 * 6 * (fps * 600 - dropped_per_minute (tc) * 9);
  return fps * 86400;
}

void set_from_frame_count (NmbVideoTimeCode *tc, guint64 n)
{
  guint64 fps = rounded_fps (tc);
  if (is_drop_frame (tc)) {
    /* Put the skipped numbers back, then count as if nothing was dropped. */
    guint64 drop = dropped_per_minute (tc);
    guint64 per_ten = fps * 600 - drop * 9;
    guint64 per_minute = fps * 60 - drop;
    guint64 tens = n / per_ten, rest = n % per_ten;
    // Each complete ten-minute block skipped numbers in nine of its minutes.
    n += drop * 9 * tens;
    // The first minute of a block skips nothing and is longer by drop, hence the subtraction; the
    // test keeps it from wrapping below zero. At 30000/1001, frame 1799 adds nothing and gives
    // 00:00:59;29, while frame 1800 adds 2 and gives 00:01:00;02.
    if (rest > drop)
      n += drop * ((rest - drop) / per_minute);
  }
  tc->frames = (guint)(n % fps);
  guint64 secs = n / fps;
  tc->seconds = (guint)(secs % 60);
  tc->minutes = (guint)((secs / 60) % 60);
  tc->hours = (guint)((secs / 3600) % 24);
}

gboolean time_code_meta_init (NmbMeta *meta, gpointer, NmbBuffer *)
{
  auto *tmeta = (NmbVideoTimeCodeMeta *)meta;
  // The null daily jam lets time_code_meta_free run on a meta that was never filled.
  tmeta->tc = NmbVideoTimeCode{};
  return TRUE;
}

void time_code_meta_free (NmbMeta *meta, NmbBuffer *)
{
  nmb_video_time_code_clear (&((NmbVideoTimeCodeMeta *)meta)->tc);
}

// Goes through the validating add function, so the copy takes its own daily jam reference, and an
// invalid time code makes the transform fail.
gboolean time_code_meta_transform (NmbBuffer *dest, NmbMeta *meta, NmbBuffer *, GQuark type, gpointer)
{
  if (!NMB_META_TRANSFORM_IS_COPY (type))
    return FALSE;
  return nmb_buffer_add_video_time_code_meta (dest, &((NmbVideoTimeCodeMeta *)meta)->tc) != nullptr;
}

} // namespace

extern "C" {

GType nmb_video_time_code_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id,
                       g_boxed_type_register_static ("NmbVideoTimeCode", (GBoxedCopyFunc)nmb_video_time_code_copy,
                                                     (GBoxedFreeFunc)nmb_video_time_code_free));
  return (GType)type_id;
}

// Fills the fields without validating them. Old contents are overwritten, not released, so a time
// code already holding a daily jam must be cleared first.
void nmb_video_time_code_init (NmbVideoTimeCode *tc, guint fps_n, guint fps_d, GDateTime *latest_daily_jam,
                               NmbVideoTimeCodeFlags flags, guint hours, guint minutes, guint seconds, guint frames,
                               guint field_count)
{
  g_return_if_fail (tc != nullptr);
  // The config fields are signed; an unclamped value above G_MAXINT would turn negative.
  tc->config.fps_n = (gint)MIN (fps_n, (guint)G_MAXINT);
  tc->config.fps_d = (gint)MIN (fps_d, (guint)G_MAXINT);
  tc->config.flags = flags;
  tc->config.latest_daily_jam = latest_daily_jam ? g_date_time_ref (latest_daily_jam) : nullptr;
  tc->hours = hours;
  tc->minutes = minutes;
  tc->seconds = seconds;
  tc->frames = frames;
  tc->field_count = field_count;
}

// Zeroing the struct also nulls the daily jam, so a second clear does not drop the reference
// again.
void nmb_video_time_code_clear (NmbVideoTimeCode *tc)
{
  g_return_if_fail (tc != nullptr);
  if (tc->config.latest_daily_jam)
    g_date_time_unref (tc->config.latest_daily_jam);
  *tc = NmbVideoTimeCode{};
}

NmbVideoTimeCode *nmb_video_time_code_new (guint fps_n, guint fps_d, GDateTime *latest_daily_jam,
                                           NmbVideoTimeCodeFlags flags, guint hours, guint minutes, guint seconds,
                                           guint frames, guint field_count)
{
  auto *tc = g_new0 (NmbVideoTimeCode, 1);
  nmb_video_time_code_init (tc, fps_n, fps_d, latest_daily_jam, flags, hours, minutes, seconds, frames, field_count);
  return tc;
}

NmbVideoTimeCode *nmb_video_time_code_copy (const NmbVideoTimeCode *tc)
{
  g_return_val_if_fail (tc != nullptr, nullptr);
  return nmb_video_time_code_new ((guint)tc->config.fps_n, (guint)tc->config.fps_d, tc->config.latest_daily_jam,
                                  tc->config.flags, tc->hours, tc->minutes, tc->seconds, tc->frames, tc->field_count);
}

// Only for time codes allocated by nmb_video_time_code_new or copy; null is accepted here, unlike
// in clear.
void nmb_video_time_code_free (NmbVideoTimeCode *tc)
{
  if (!tc)
    return;
  nmb_video_time_code_clear (tc);
  g_free (tc);
}

gboolean nmb_video_time_code_is_valid (const NmbVideoTimeCode *tc)
{
  g_return_val_if_fail (tc != nullptr, FALSE);
  // Must come before rounded_fps, which divides by fps_d.
  if (tc->config.fps_n <= 0 || tc->config.fps_d <= 0)
    return FALSE;
  guint64 fps = rounded_fps (tc);
  // The rounded rate can be 0 for very slow streams: 1/3 gives (1 + 1) / 3 = 0.
  if (fps == 0 || tc->hours >= 24 || tc->minutes >= 60 || tc->seconds >= 60 || tc->frames >= fps)
    return FALSE;
  if (tc->field_count > 2)
    return FALSE;
  if (is_drop_frame (tc)) {
    if (!is_drop_frame_rate (tc))
      return FALSE;
    // These are the skipped numbers. At 30000/1001, 00:01:00;00 and 00:01:00;01 do not exist, but
    // 00:10:00;00 does.
    if (tc->minutes % 10 != 0 && tc->seconds == 0 && tc->frames < dropped_per_minute (tc))
      return FALSE;
  }
  return TRUE;
}

// Inverse of set_from_frame_count. An invalid time code gives 0, the same as midnight.
guint64 nmb_video_time_code_frames_since_daily_jam (const NmbVideoTimeCode *tc)
{
  g_return_val_if_fail (tc != nullptr, 0);
  if (!nmb_video_time_code_is_valid (tc))
    return 0;
  guint64 fps = rounded_fps (tc);
  guint64 secs = (guint64)tc->hours * 3600 + (guint64)tc->minutes * 60 + tc->seconds;
  guint64 frames = secs * fps + tc->frames;
  if (is_drop_frame (tc)) {
    guint64 minutes = (guint64)tc->hours * 60 + tc->minutes;
    // Counts the minutes begun so far except every tenth. For 00:01:00;02 at 30000/1001, 1802 - 2
    // * (1 - 0) = 1800.
    frames -= dropped_per_minute (tc) * (minutes - minutes / 10);
  }
  return frames;
}

// Gives real elapsed time, not the displayed clock: 1800 frames at 30000/1001 last 60.06 seconds.
guint64 nmb_video_time_code_nsec_since_daily_jam (const NmbVideoTimeCode *tc)
{
  g_return_val_if_fail (tc != nullptr, 0);
  if (!nmb_video_time_code_is_valid (tc))
    return 0;
  return nmb_util_uint64_scale (nmb_video_time_code_frames_since_daily_jam (tc), (guint64)tc->config.fps_d * NMB_SECOND,
                                (guint64)tc->config.fps_n);
}

void nmb_video_time_code_add_frames (NmbVideoTimeCode *tc, gint64 frames)
{
  g_return_if_fail (tc != nullptr);
  if (!nmb_video_time_code_is_valid (tc))
    return;
  gint64 day = (gint64)frames_per_day (tc);
  // frames may be negative or span several days; the remainder plus day is never below zero. At
  // 25/1, adding -1 at midnight gives 2159999, which is 23:59:59:24. The daily jam is not moved
  // when the day wraps.
  gint64 n = ((gint64)nmb_video_time_code_frames_since_daily_jam (tc) + frames % day + day) % day;
  set_from_frame_count (tc, (guint64)n);
}

void nmb_video_time_code_increment_frame (NmbVideoTimeCode *tc)
{
  nmb_video_time_code_add_frames (tc, 1);
}

// A semicolon before the frames marks drop-frame. The field count is left out, and the caller
// frees the string with g_free.
gchar *nmb_video_time_code_to_string (const NmbVideoTimeCode *tc)
{
  g_return_val_if_fail (tc != nullptr, nullptr);
  return g_strdup_printf ("%02u:%02u:%02u%c%02u", tc->hours, tc->minutes, tc->seconds, is_drop_frame (tc) ? ';' : ':',
                          tc->frames);
}

gint nmb_video_time_code_compare (const NmbVideoTimeCode *tc1, const NmbVideoTimeCode *tc2)
{
  g_return_val_if_fail (tc1 != nullptr && tc2 != nullptr, 0);
  auto cmp = [] (guint64 a, guint64 b) { return a < b ? -1 : (a > b ? 1 : 0); };
  // With identical rate fractions, frame counts compare exactly and the field count breaks ties.
  // Otherwise elapsed time decides and fields are ignored. The daily jam plays no part in either
  // case.
  if (tc1->config.fps_n == tc2->config.fps_n && tc1->config.fps_d == tc2->config.fps_d) {
    if (gint r =
            cmp (nmb_video_time_code_frames_since_daily_jam (tc1), nmb_video_time_code_frames_since_daily_jam (tc2)))
      return r;
    return cmp (tc1->field_count, tc2->field_count);
  }
  return cmp (nmb_video_time_code_nsec_since_daily_jam (tc1), nmb_video_time_code_nsec_since_daily_jam (tc2));
}

GType nmb_video_time_code_meta_api_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const gchar *tags[] = {nullptr};
    g_once_init_leave (&type_id, nmb_meta_api_type_register ("NmbVideoTimeCodeMetaAPI", tags));
  }
  return (GType)type_id;
}

const NmbMetaInfo *nmb_video_time_code_meta_get_info (void)
{
  static const NmbMetaInfo *info = nullptr;
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    info = nmb_meta_register (NMB_VIDEO_TIME_CODE_META_API_TYPE, "NmbVideoTimeCodeMeta", sizeof (NmbVideoTimeCodeMeta),
                              time_code_meta_init, time_code_meta_free, time_code_meta_transform);
    g_once_init_leave (&once, 1);
  }
  return info;
}

NmbVideoTimeCodeMeta *nmb_buffer_add_video_time_code_meta (NmbBuffer *buffer, const NmbVideoTimeCode *tc)
{
  g_return_val_if_fail (buffer != nullptr && tc != nullptr, nullptr);
  // Needed before the casts below: a rate of -1 would become a huge unsigned number, be clamped to
  // G_MAXINT and then pass the later check.
  if (!nmb_video_time_code_is_valid (tc))
    return nullptr;
  return nmb_buffer_add_video_time_code_meta_full (buffer, (guint)tc->config.fps_n, (guint)tc->config.fps_d,
                                                   tc->config.latest_daily_jam, tc->config.flags, tc->hours,
                                                   tc->minutes, tc->seconds, tc->frames, tc->field_count);
}

NmbVideoTimeCodeMeta *nmb_buffer_add_video_time_code_meta_full (NmbBuffer *buffer, guint fps_n, guint fps_d,
                                                                GDateTime *latest_daily_jam,
                                                                NmbVideoTimeCodeFlags flags, guint hours, guint minutes,
                                                                guint seconds, guint frames, guint field_count)
{
  g_return_val_if_fail (buffer != nullptr, nullptr);
  NmbVideoTimeCode tc{};
  nmb_video_time_code_init (&tc, fps_n, fps_d, latest_daily_jam, flags, hours, minutes, seconds, frames, field_count);
  if (!nmb_video_time_code_is_valid (&tc)) {
    // Releases the daily jam reference taken by the init call above.
    nmb_video_time_code_clear (&tc);
    return nullptr;
  }
  auto *meta = (NmbVideoTimeCodeMeta *)nmb_buffer_add_meta (buffer, nmb_video_time_code_meta_get_info (), nullptr);
  if (!meta) {
    nmb_video_time_code_clear (&tc);
    return nullptr;
  }
  // The struct copy hands the daily jam reference to the meta, so tc must not be cleared here;
  // time_code_meta_free releases it.
  meta->tc = tc;
  return meta;
}

} // extern "C"
