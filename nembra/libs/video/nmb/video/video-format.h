/* Raw video formats: one table row per pixel layout, telling how many planes and components it
 * has, where each component lives (plane, byte offset inside a pixel group, pixel stride), its
 * bit depth and how it is subsampled. Everything else in the library computes layouts from it. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define NMB_VIDEO_MAX_PLANES 4
#define NMB_VIDEO_MAX_COMPONENTS 4

/* The names (NMB_VIDEO_FORMAT_I420 is "I420") are the "format" values of raw video caps. The
 * numbers are this library's own and stable. */
typedef enum {
  NMB_VIDEO_FORMAT_UNKNOWN = 0,
  NMB_VIDEO_FORMAT_ENCODED = 1,
  NMB_VIDEO_FORMAT_I420 = 2,
  NMB_VIDEO_FORMAT_YV12 = 3,
  NMB_VIDEO_FORMAT_YUY2 = 4,
  NMB_VIDEO_FORMAT_UYVY = 5,
  NMB_VIDEO_FORMAT_AYUV = 6,
  NMB_VIDEO_FORMAT_RGBx = 7,
  NMB_VIDEO_FORMAT_BGRx = 8,
  NMB_VIDEO_FORMAT_xRGB = 9,
  NMB_VIDEO_FORMAT_xBGR = 10,
  NMB_VIDEO_FORMAT_RGBA = 11,
  NMB_VIDEO_FORMAT_BGRA = 12,
  NMB_VIDEO_FORMAT_ARGB = 13,
  NMB_VIDEO_FORMAT_ABGR = 14,
  NMB_VIDEO_FORMAT_RGB = 15,
  NMB_VIDEO_FORMAT_BGR = 16,
  NMB_VIDEO_FORMAT_Y41B = 17,
  NMB_VIDEO_FORMAT_Y42B = 18,
  NMB_VIDEO_FORMAT_Y444 = 19,
  NMB_VIDEO_FORMAT_NV12 = 20,
  NMB_VIDEO_FORMAT_NV21 = 21,
  NMB_VIDEO_FORMAT_GRAY8 = 22,
  NMB_VIDEO_FORMAT_GRAY16_BE = 23,
  NMB_VIDEO_FORMAT_GRAY16_LE = 24,
  NMB_VIDEO_FORMAT_A444 = 25,
  NMB_VIDEO_FORMAT_I420_10LE = 26,
  NMB_VIDEO_FORMAT_I422_10LE = 27,
  NMB_VIDEO_FORMAT_Y444_10LE = 28,
  NMB_VIDEO_FORMAT_I420_12LE = 29,
  NMB_VIDEO_FORMAT_I422_12LE = 30,
  NMB_VIDEO_FORMAT_Y444_12LE = 31,
  NMB_VIDEO_FORMAT_GRAY10_LE16 = 32,
} NmbVideoFormat;

/* One past the highest format number. */
#define NMB_VIDEO_FORMAT_LAST 33

typedef enum {
  NMB_VIDEO_FORMAT_FLAG_YUV = (1 << 0),
  NMB_VIDEO_FORMAT_FLAG_RGB = (1 << 1),
  NMB_VIDEO_FORMAT_FLAG_GRAY = (1 << 2),
  NMB_VIDEO_FORMAT_FLAG_ALPHA = (1 << 3),
  /* Components wider than 8 bits are stored little-endian. */
  NMB_VIDEO_FORMAT_FLAG_LE = (1 << 4),
} NmbVideoFormatFlags;

/* Component indices: Y, U, V (or R, G, B), then alpha. */
enum {
  NMB_VIDEO_COMP_Y = 0,
  NMB_VIDEO_COMP_U = 1,
  NMB_VIDEO_COMP_V = 2,
  NMB_VIDEO_COMP_R = 0,
  NMB_VIDEO_COMP_G = 1,
  NMB_VIDEO_COMP_B = 2,
  NMB_VIDEO_COMP_A = 3,
};

typedef struct _NmbVideoFormatInfo NmbVideoFormatInfo;

struct _NmbVideoFormatInfo {
  NmbVideoFormat format;
  const gchar *name;
  const gchar *description;
  NmbVideoFormatFlags flags;
  /* Significant bits of the deepest component. */
  guint bits;
  guint n_components;
  /* Bits each component is shifted left inside its storage unit. */
  guint shift[NMB_VIDEO_MAX_COMPONENTS];
  guint depth[NMB_VIDEO_MAX_COMPONENTS];
  /* Bytes from one sample of the component to the next in a row. */
  gint pixel_stride[NMB_VIDEO_MAX_COMPONENTS];
  guint n_planes;
  /* Plane holding each component, and the byte offset of its first sample in that plane. */
  guint plane[NMB_VIDEO_MAX_COMPONENTS];
  guint poffset[NMB_VIDEO_MAX_COMPONENTS];
  /* Subsampling as a power of two: a component is (width >> w_sub) wide, rounded up. */
  guint w_sub[NMB_VIDEO_MAX_COMPONENTS];
  guint h_sub[NMB_VIDEO_MAX_COMPONENTS];
};

#define NMB_VIDEO_FORMAT_INFO_FORMAT(info) ((info)->format)
#define NMB_VIDEO_FORMAT_INFO_NAME(info) ((info)->name)
#define NMB_VIDEO_FORMAT_INFO_FLAGS(info) ((info)->flags)
#define NMB_VIDEO_FORMAT_INFO_IS_YUV(info) (((info)->flags & NMB_VIDEO_FORMAT_FLAG_YUV) != 0)
#define NMB_VIDEO_FORMAT_INFO_IS_RGB(info) (((info)->flags & NMB_VIDEO_FORMAT_FLAG_RGB) != 0)
#define NMB_VIDEO_FORMAT_INFO_IS_GRAY(info) (((info)->flags & NMB_VIDEO_FORMAT_FLAG_GRAY) != 0)
#define NMB_VIDEO_FORMAT_INFO_HAS_ALPHA(info) (((info)->flags & NMB_VIDEO_FORMAT_FLAG_ALPHA) != 0)
#define NMB_VIDEO_FORMAT_INFO_IS_LE(info) (((info)->flags & NMB_VIDEO_FORMAT_FLAG_LE) != 0)
#define NMB_VIDEO_FORMAT_INFO_BITS(info) ((info)->bits)
#define NMB_VIDEO_FORMAT_INFO_N_COMPONENTS(info) ((info)->n_components)
#define NMB_VIDEO_FORMAT_INFO_SHIFT(info, c) ((info)->shift[c])
#define NMB_VIDEO_FORMAT_INFO_DEPTH(info, c) ((info)->depth[c])
#define NMB_VIDEO_FORMAT_INFO_PSTRIDE(info, c) ((info)->pixel_stride[c])
#define NMB_VIDEO_FORMAT_INFO_N_PLANES(info) ((info)->n_planes)
#define NMB_VIDEO_FORMAT_INFO_PLANE(info, c) ((info)->plane[c])
#define NMB_VIDEO_FORMAT_INFO_POFFSET(info, c) ((info)->poffset[c])
#define NMB_VIDEO_FORMAT_INFO_W_SUB(info, c) ((info)->w_sub[c])
#define NMB_VIDEO_FORMAT_INFO_H_SUB(info, c) ((info)->h_sub[c])
/* Size of a component for a picture of width w / height h: rounded up, so an odd 4:2:0 picture
 * still has chroma for its last column and row. */
#define NMB_VIDEO_SUB_SCALE(sub, val) (-((-((gint)(val))) >> (sub)))
#define NMB_VIDEO_FORMAT_INFO_SCALE_WIDTH(info, c, w) NMB_VIDEO_SUB_SCALE ((info)->w_sub[c], (w))
#define NMB_VIDEO_FORMAT_INFO_SCALE_HEIGHT(info, c, h) NMB_VIDEO_SUB_SCALE ((info)->h_sub[c], (h))

/* The row of a format; NULL for a number outside the table. UNKNOWN and ENCODED have rows with
 * no planes. */
const NmbVideoFormatInfo *nmb_video_format_get_info (NmbVideoFormat format);
/* Exact, case-sensitive name; UNKNOWN for anything else (also NULL). */
NmbVideoFormat nmb_video_format_from_string (const gchar *format);
/* Static name, or NULL for a number outside the table. */
const gchar *nmb_video_format_to_string (NmbVideoFormat format);
/* The components stored in a plane, in component order; the rest of components[] is set to -1.
 * components needs room for NMB_VIDEO_MAX_COMPONENTS entries. */
void nmb_video_format_info_component (const NmbVideoFormatInfo *info, guint plane, gint components[]);
/* Every raw format (not UNKNOWN or ENCODED) in table order; n_formats receives the count. */
const NmbVideoFormat *nmb_video_formats_raw (guint *n_formats);

/* Enum type "NmbVideoFormat" whose nicks are the format names. */
#define NMB_TYPE_VIDEO_FORMAT (nmb_video_format_get_type ())
GType nmb_video_format_get_type (void);

G_END_DECLS
