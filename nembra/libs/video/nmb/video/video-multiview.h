/* Stereo and multiview layouts: how several views share one stream, and flags about each view.
 * The flags travel in caps as a flag set of the type nmb_video_multiview_flagset_get_type. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef enum {
  NMB_VIDEO_MULTIVIEW_MODE_NONE = -1,
  NMB_VIDEO_MULTIVIEW_MODE_MONO = 0,
  NMB_VIDEO_MULTIVIEW_MODE_LEFT = 1,
  NMB_VIDEO_MULTIVIEW_MODE_RIGHT = 2,
  NMB_VIDEO_MULTIVIEW_MODE_SIDE_BY_SIDE = 3,
  NMB_VIDEO_MULTIVIEW_MODE_SIDE_BY_SIDE_QUINCUNX = 4,
  NMB_VIDEO_MULTIVIEW_MODE_COLUMN_INTERLEAVED = 5,
  NMB_VIDEO_MULTIVIEW_MODE_ROW_INTERLEAVED = 6,
  NMB_VIDEO_MULTIVIEW_MODE_TOP_BOTTOM = 7,
  NMB_VIDEO_MULTIVIEW_MODE_CHECKERBOARD = 8,
  NMB_VIDEO_MULTIVIEW_MODE_FRAME_BY_FRAME = 32,
  NMB_VIDEO_MULTIVIEW_MODE_MULTIVIEW_FRAME_BY_FRAME = 33,
  NMB_VIDEO_MULTIVIEW_MODE_SEPARATED = 34,
} NmbVideoMultiviewMode;

typedef enum {
  NMB_VIDEO_MULTIVIEW_FLAGS_NONE = 0,
  NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_VIEW_FIRST = (1 << 0),
  NMB_VIDEO_MULTIVIEW_FLAGS_LEFT_FLIPPED = (1 << 1),
  NMB_VIDEO_MULTIVIEW_FLAGS_LEFT_FLOPPED = (1 << 2),
  NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_FLIPPED = (1 << 3),
  NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_FLOPPED = (1 << 4),
  NMB_VIDEO_MULTIVIEW_FLAGS_HALF_ASPECT = (1 << 14),
  NMB_VIDEO_MULTIVIEW_FLAGS_MIXED_MONO = (1 << 15),
} NmbVideoMultiviewFlags;

/* Caps text of a mode ("mono", "side-by-side", ...); NULL for NONE or an unknown number. */
const gchar *nmb_video_multiview_mode_to_caps_string (NmbVideoMultiviewMode mview_mode);
/* NONE for unknown text. */
NmbVideoMultiviewMode nmb_video_multiview_mode_from_caps_string (const gchar *caps_mview_mode);

#define NMB_TYPE_VIDEO_MULTIVIEW_MODE (nmb_video_multiview_mode_get_type ())
GType nmb_video_multiview_mode_get_type (void);
#define NMB_TYPE_VIDEO_MULTIVIEW_FLAGS (nmb_video_multiview_flags_get_type ())
GType nmb_video_multiview_flags_get_type (void);
/* The flag-set subtype tied to NmbVideoMultiviewFlags ("NmbVideoMultiviewFlagsSet"): its text
 * form may use the flags' nicks, e.g. "half-aspect+mixed-mono:0xffffffff". */
#define NMB_TYPE_VIDEO_MULTIVIEW_FLAGSET (nmb_video_multiview_flagset_get_type ())
GType nmb_video_multiview_flagset_get_type (void);

G_END_DECLS
