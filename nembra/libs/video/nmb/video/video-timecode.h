/* SMPTE-style time codes (hours:minutes:seconds:frames at a framerate, optionally drop-frame)
 * and the time-code meta that stamps a buffer with one. Checks compare the frame count since
 * the daily jam, so that count is the meta's main accessor. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>
#include <nmb/meta.h>

G_BEGIN_DECLS

typedef enum {
  NMB_VIDEO_TIME_CODE_FLAGS_NONE = 0,
  /* 29.97 and 59.94 fps codes skip frame numbers 0 and 1 (0 to 3) of every minute that is not a
   * multiple of ten, so that the code keeps pace with the clock. */
  NMB_VIDEO_TIME_CODE_FLAGS_DROP_FRAME = (1 << 0),
  NMB_VIDEO_TIME_CODE_FLAGS_INTERLACED = (1 << 1),
} NmbVideoTimeCodeFlags;

typedef struct {
  gint fps_n;
  gint fps_d;
  NmbVideoTimeCodeFlags flags;
  /* Owned (referenced) by the time code; may be NULL. */
  GDateTime *latest_daily_jam;
} NmbVideoTimeCodeConfig;

typedef struct {
  NmbVideoTimeCodeConfig config;
  guint hours;
  guint minutes;
  guint seconds;
  guint frames;
  /* 0 for progressive codes, 1 or 2 for the field of an interlaced one. */
  guint field_count;
} NmbVideoTimeCode;

#define NMB_TYPE_VIDEO_TIME_CODE (nmb_video_time_code_get_type ())
GType nmb_video_time_code_get_type (void);

void nmb_video_time_code_init (NmbVideoTimeCode *tc, guint fps_n, guint fps_d, GDateTime *latest_daily_jam,
                               NmbVideoTimeCodeFlags flags, guint hours, guint minutes, guint seconds, guint frames,
                               guint field_count);
/* Drops the daily-jam reference and zeroes the code. */
void nmb_video_time_code_clear (NmbVideoTimeCode *tc);
NmbVideoTimeCode *nmb_video_time_code_new (guint fps_n, guint fps_d, GDateTime *latest_daily_jam,
                                           NmbVideoTimeCodeFlags flags, guint hours, guint minutes, guint seconds,
                                           guint frames, guint field_count);
NmbVideoTimeCode *nmb_video_time_code_copy (const NmbVideoTimeCode *tc);
void nmb_video_time_code_free (NmbVideoTimeCode *tc);

/* A real framerate, fields in range, frames below the rounded framerate, and drop-frame only at
 * 30000/1001 or 60000/1001 and never on a dropped number. */
gboolean nmb_video_time_code_is_valid (const NmbVideoTimeCode *tc);
/* Frames counted from 00:00:00:00 (dropped numbers not counted). 0 for an invalid code. */
guint64 nmb_video_time_code_frames_since_daily_jam (const NmbVideoTimeCode *tc);
/* That frame count in nanoseconds at the code's framerate. */
guint64 nmb_video_time_code_nsec_since_daily_jam (const NmbVideoTimeCode *tc);
/* Moves on by one frame (wrapping after 23:59:59); invalid codes stay unchanged. */
void nmb_video_time_code_increment_frame (NmbVideoTimeCode *tc);
void nmb_video_time_code_add_frames (NmbVideoTimeCode *tc, gint64 frames);
/* "hh:mm:ss:ff", with ';' before the frames of drop-frame codes. Newly allocated. */
gchar *nmb_video_time_code_to_string (const NmbVideoTimeCode *tc);
/* -1, 0, 1 by position; codes at different framerates compare by time. */
gint nmb_video_time_code_compare (const NmbVideoTimeCode *tc1, const NmbVideoTimeCode *tc2);

typedef struct {
  NmbMeta meta;
  NmbVideoTimeCode tc;
} NmbVideoTimeCodeMeta;

/* API "NmbVideoTimeCodeMetaAPI", implementation "NmbVideoTimeCodeMeta". */
#define NMB_VIDEO_TIME_CODE_META_API_TYPE (nmb_video_time_code_meta_api_get_type ())
GType nmb_video_time_code_meta_api_get_type (void);
const NmbMetaInfo *nmb_video_time_code_meta_get_info (void);

#define nmb_buffer_get_video_time_code_meta(b)                                                                         \
  ((NmbVideoTimeCodeMeta *)nmb_buffer_get_meta ((b), NMB_VIDEO_TIME_CODE_META_API_TYPE))
/* NULL (nothing added) when the code is invalid. */
NmbVideoTimeCodeMeta *nmb_buffer_add_video_time_code_meta (NmbBuffer *buffer, const NmbVideoTimeCode *tc);
NmbVideoTimeCodeMeta *nmb_buffer_add_video_time_code_meta_full (NmbBuffer *buffer, guint fps_n, guint fps_d,
                                                                GDateTime *latest_daily_jam,
                                                                NmbVideoTimeCodeFlags flags, guint hours, guint minutes,
                                                                guint seconds, guint frames, guint field_count);

G_END_DECLS
