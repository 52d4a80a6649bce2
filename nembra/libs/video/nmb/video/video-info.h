/* NmbVideoInfo: everything needed to lay out and describe one raw video stream (format, size,
 * interlacing, chroma siting, framerate, pixel aspect, and the plane strides and offsets of its
 * buffers), read from and written to "video/x-raw" caps.
 *
 * Default layout (nmb_video_info_set_format, nmb_video_info_from_caps): planes follow one another
 * without gaps in the format's plane order; every row of every plane starts at a multiple of
 * NMB_VIDEO_INFO_ROW_ALIGN (4) bytes, i.e. a plane's stride is the bytes of one row rounded up to
 * 4; a plane holds as many rows as its first component has (heights of subsampled components are
 * rounded up). In ALTERNATE interlace mode a buffer holds one field, so the layout is that of a
 * picture of the field height, (height + 1) / 2. */
#pragma once

#include <glib-object.h>
#include <nmb/caps.h>
#include <nmb/video/video-chroma.h>
#include <nmb/video/video-format.h>
#include <nmb/video/video-multiview.h>

G_BEGIN_DECLS

#define NMB_VIDEO_INFO_ROW_ALIGN 4

/* Caps text: "progressive", "interleaved", "mixed", "fields", "alternate". */
typedef enum {
  NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE = 0,
  /* Both fields interleaved in one buffer. */
  NMB_VIDEO_INTERLACE_MODE_INTERLEAVED = 1,
  /* Progressive and interleaved buffers in one stream, told apart by buffer flags. */
  NMB_VIDEO_INTERLACE_MODE_MIXED = 2,
  NMB_VIDEO_INTERLACE_MODE_FIELDS = 3,
  /* One field per buffer; caps carry the full frame height. */
  NMB_VIDEO_INTERLACE_MODE_ALTERNATE = 4,
} NmbVideoInterlaceMode;

/* Caps text ("field-order"): "unknown", "top-field-first", "bottom-field-first". */
typedef enum {
  NMB_VIDEO_FIELD_ORDER_UNKNOWN = 0,
  NMB_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST = 1,
  NMB_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST = 2,
} NmbVideoFieldOrder;

typedef enum {
  NMB_VIDEO_FLAG_NONE = 0,
  NMB_VIDEO_FLAG_VARIABLE_FPS = (1 << 0),
  NMB_VIDEO_FLAG_PREMULTIPLIED_ALPHA = (1 << 1),
} NmbVideoFlags;

/* Extra room around the picture and per-plane stride alignment (a mask: 15 aligns strides to 16
 * bytes). Video metas and pools carry it. */
typedef struct {
  guint padding_top;
  guint padding_bottom;
  guint padding_left;
  guint padding_right;
  guint stride_align[NMB_VIDEO_MAX_PLANES];
} NmbVideoAlignment;

void nmb_video_alignment_reset (NmbVideoAlignment *align);

typedef struct _NmbVideoInfo NmbVideoInfo;

struct _NmbVideoInfo {
  const NmbVideoFormatInfo *finfo;
  NmbVideoInterlaceMode interlace_mode;
  NmbVideoFlags flags;
  gint width;
  gint height;
  /* Bytes of one buffer (one field in ALTERNATE mode). */
  gsize size;
  gint views;
  NmbVideoChromaSite chroma_site;
  gint par_n;
  gint par_d;
  gint fps_n;
  gint fps_d;
  gsize offset[NMB_VIDEO_MAX_PLANES];
  gint stride[NMB_VIDEO_MAX_PLANES];
  NmbVideoMultiviewMode multiview_mode;
  NmbVideoMultiviewFlags multiview_flags;
  NmbVideoFieldOrder field_order;
};

#define NMB_VIDEO_INFO_FORMAT(i) ((i)->finfo->format)
#define NMB_VIDEO_INFO_NAME(i) ((i)->finfo->name)
#define NMB_VIDEO_INFO_IS_YUV(i) NMB_VIDEO_FORMAT_INFO_IS_YUV ((i)->finfo)
#define NMB_VIDEO_INFO_IS_RGB(i) NMB_VIDEO_FORMAT_INFO_IS_RGB ((i)->finfo)
#define NMB_VIDEO_INFO_IS_GRAY(i) NMB_VIDEO_FORMAT_INFO_IS_GRAY ((i)->finfo)
#define NMB_VIDEO_INFO_HAS_ALPHA(i) NMB_VIDEO_FORMAT_INFO_HAS_ALPHA ((i)->finfo)
#define NMB_VIDEO_INFO_INTERLACE_MODE(i) ((i)->interlace_mode)
#define NMB_VIDEO_INFO_IS_INTERLACED(i) ((i)->interlace_mode != NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE)
#define NMB_VIDEO_INFO_FIELD_ORDER(i) ((i)->field_order)
#define NMB_VIDEO_INFO_FLAGS(i) ((i)->flags)
#define NMB_VIDEO_INFO_WIDTH(i) ((i)->width)
#define NMB_VIDEO_INFO_HEIGHT(i) ((i)->height)
/* Height of what one buffer holds. */
#define NMB_VIDEO_INFO_FIELD_HEIGHT(i)                                                                                 \
  ((i)->interlace_mode == NMB_VIDEO_INTERLACE_MODE_ALTERNATE ? ((i)->height + 1) / 2 : (i)->height)
#define NMB_VIDEO_INFO_SIZE(i) ((i)->size)
#define NMB_VIDEO_INFO_VIEWS(i) ((i)->views)
#define NMB_VIDEO_INFO_PAR_N(i) ((i)->par_n)
#define NMB_VIDEO_INFO_PAR_D(i) ((i)->par_d)
#define NMB_VIDEO_INFO_FPS_N(i) ((i)->fps_n)
#define NMB_VIDEO_INFO_FPS_D(i) ((i)->fps_d)
#define NMB_VIDEO_INFO_CHROMA_SITE(i) ((i)->chroma_site)
#define NMB_VIDEO_INFO_MULTIVIEW_MODE(i) ((i)->multiview_mode)
#define NMB_VIDEO_INFO_MULTIVIEW_FLAGS(i) ((i)->multiview_flags)
#define NMB_VIDEO_INFO_N_PLANES(i) ((i)->finfo->n_planes)
#define NMB_VIDEO_INFO_PLANE_OFFSET(i, p) ((i)->offset[p])
#define NMB_VIDEO_INFO_PLANE_STRIDE(i, p) ((i)->stride[p])
#define NMB_VIDEO_INFO_N_COMPONENTS(i) ((i)->finfo->n_components)
#define NMB_VIDEO_INFO_COMP_DEPTH(i, c) ((i)->finfo->depth[c])
#define NMB_VIDEO_INFO_COMP_PSTRIDE(i, c) ((i)->finfo->pixel_stride[c])
#define NMB_VIDEO_INFO_COMP_PLANE(i, c) ((i)->finfo->plane[c])
#define NMB_VIDEO_INFO_COMP_POFFSET(i, c) ((i)->finfo->poffset[c])
#define NMB_VIDEO_INFO_COMP_WIDTH(i, c) NMB_VIDEO_FORMAT_INFO_SCALE_WIDTH ((i)->finfo, c, (i)->width)
#define NMB_VIDEO_INFO_COMP_HEIGHT(i, c)                                                                               \
  NMB_VIDEO_FORMAT_INFO_SCALE_HEIGHT ((i)->finfo, c, NMB_VIDEO_INFO_FIELD_HEIGHT (i))
#define NMB_VIDEO_INFO_COMP_STRIDE(i, c) ((i)->stride[(i)->finfo->plane[c]])
#define NMB_VIDEO_INFO_COMP_OFFSET(i, c) ((i)->offset[(i)->finfo->plane[c]] + (i)->finfo->poffset[c])

/* Boxed type "NmbVideoInfo". */
#define NMB_TYPE_VIDEO_INFO (nmb_video_info_get_type ())
GType nmb_video_info_get_type (void);

/* A newly allocated info in the state nmb_video_info_init leaves. */
NmbVideoInfo *nmb_video_info_new (void);
/* NULL when the caps do not describe raw video (see nmb_video_info_from_caps). */
NmbVideoInfo *nmb_video_info_new_from_caps (const NmbCaps *caps);
NmbVideoInfo *nmb_video_info_copy (const NmbVideoInfo *info);
void nmb_video_info_free (NmbVideoInfo *info);

/* UNKNOWN format, no size, progressive, 1 view, par 1/1, framerate 0/1, chroma site UNKNOWN,
 * multiview NONE. */
void nmb_video_info_init (NmbVideoInfo *info);
/* Progressive picture of this format and size with the default layout; the chroma site becomes
 * the format's default (nmb_video_format_default_chroma_site). Other fields are reset as by
 * nmb_video_info_init. FALSE (info reset) for an unknown or encoded format, a size of 0 or less,
 * or a picture too large to address. */
gboolean nmb_video_info_set_format (NmbVideoInfo *info, NmbVideoFormat format, guint width, guint height);
gboolean nmb_video_info_set_interlaced_format (NmbVideoInfo *info, NmbVideoFormat format, NmbVideoInterlaceMode mode,
                                               guint width, guint height);

/* Reads the first structure of fixed "video/x-raw" caps: "format" (string), "width" and "height"
 * (int) are required; "framerate" (default 0/1), "pixel-aspect-ratio" (1/1), "interlace-mode"
 * (progressive), "field-order", "chroma-site" (the format's default), "views",
 * "multiview-mode" and "multiview-flags" are optional. FALSE, with info untouched, for anything
 * else. */
gboolean nmb_video_info_from_caps (NmbVideoInfo *info, const NmbCaps *caps);
/* Caps in the field order format, width, height, interlace-mode (when not progressive),
 * field-order (interleaved with a known order), multiview-mode and multiview-flags (when set),
 * pixel-aspect-ratio, chroma-site (when it is not the format's default), framerate. NULL for an
 * info without a raw format. */
NmbCaps *nmb_video_info_to_caps (const NmbVideoInfo *info);

/* Same description and the same layout (strides, offsets, size). */
gboolean nmb_video_info_is_equal (const NmbVideoInfo *info, const NmbVideoInfo *other);

/* Recomputes the layout with padding around the picture and strides aligned per plane; the
 * offsets then point at the first visible pixel. FALSE when the padded picture is too large. */
gboolean nmb_video_info_align (NmbVideoInfo *info, NmbVideoAlignment *align);

/* The chroma site a format has when caps do not say: JPEG siting (NONE) for YUV formats, so that
 * plain 4:2:0 caps map to the "420jpeg" YUV4MPEG2 tag, and UNKNOWN for gray and RGB formats,
 * which have no chroma. */
NmbVideoChromaSite nmb_video_format_default_chroma_site (NmbVideoFormat format);

const gchar *nmb_video_interlace_mode_to_string (NmbVideoInterlaceMode mode);
/* PROGRESSIVE for unknown text. */
NmbVideoInterlaceMode nmb_video_interlace_mode_from_string (const gchar *mode);
const gchar *nmb_video_field_order_to_string (NmbVideoFieldOrder order);
NmbVideoFieldOrder nmb_video_field_order_from_string (const gchar *order);

#define NMB_TYPE_VIDEO_INTERLACE_MODE (nmb_video_interlace_mode_get_type ())
GType nmb_video_interlace_mode_get_type (void);
#define NMB_TYPE_VIDEO_FIELD_ORDER (nmb_video_field_order_get_type ())
GType nmb_video_field_order_get_type (void);

G_END_DECLS
