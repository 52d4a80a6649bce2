/* NmbVideoFrame: a buffer mapped as a picture, giving each plane's data and stride. With a video
 * meta on the buffer the meta's layout (and its map function) wins over the info's default
 * layout, so strided or per-plane memories map correctly. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>
#include <nmb/video/video-info.h>

G_BEGIN_DECLS

/* Interlacing and view flags of one picture (also carried by the video meta). */
typedef enum {
  NMB_VIDEO_FRAME_FLAG_NONE = 0,
  NMB_VIDEO_FRAME_FLAG_INTERLACED = (1 << 0),
  NMB_VIDEO_FRAME_FLAG_TFF = (1 << 1),
  NMB_VIDEO_FRAME_FLAG_RFF = (1 << 2),
  NMB_VIDEO_FRAME_FLAG_ONEFIELD = (1 << 3),
  NMB_VIDEO_FRAME_FLAG_MULTIPLE_VIEW = (1 << 4),
  NMB_VIDEO_FRAME_FLAG_FIRST_IN_BUNDLE = (1 << 5),
  NMB_VIDEO_FRAME_FLAG_TOP_FIELD = (NMB_VIDEO_FRAME_FLAG_TFF | NMB_VIDEO_FRAME_FLAG_ONEFIELD),
  NMB_VIDEO_FRAME_FLAG_BOTTOM_FIELD = NMB_VIDEO_FRAME_FLAG_ONEFIELD,
} NmbVideoFrameFlags;

/* The video buffer flags, above the core buffer flags; the core's NmbBufferFlags type prints
 * them ("interlaced", "tff", "rff", "onefield", "multiple-view", "first-in-bundle"). */
typedef enum {
  NMB_VIDEO_BUFFER_FLAG_INTERLACED = (NMB_BUFFER_FLAG_LAST << 0),
  NMB_VIDEO_BUFFER_FLAG_TFF = (NMB_BUFFER_FLAG_LAST << 1),
  NMB_VIDEO_BUFFER_FLAG_RFF = (NMB_BUFFER_FLAG_LAST << 2),
  NMB_VIDEO_BUFFER_FLAG_ONEFIELD = (NMB_BUFFER_FLAG_LAST << 3),
  NMB_VIDEO_BUFFER_FLAG_MULTIPLE_VIEW = (NMB_BUFFER_FLAG_LAST << 4),
  NMB_VIDEO_BUFFER_FLAG_FIRST_IN_BUNDLE = (NMB_BUFFER_FLAG_LAST << 5),
  NMB_VIDEO_BUFFER_FLAG_TOP_FIELD = (NMB_VIDEO_BUFFER_FLAG_TFF | NMB_VIDEO_BUFFER_FLAG_ONEFIELD),
  NMB_VIDEO_BUFFER_FLAG_BOTTOM_FIELD = NMB_VIDEO_BUFFER_FLAG_ONEFIELD,
  NMB_VIDEO_BUFFER_FLAG_LAST = (NMB_BUFFER_FLAG_LAST << 8),
} NmbVideoBufferFlags;

/* Extra map flags: NO_REF maps without holding a reference to the buffer (the caller keeps it
 * alive), so a writable map leaves the buffer's writability as it was. */
typedef enum {
  NMB_VIDEO_FRAME_MAP_FLAG_NO_REF = (NMB_MAP_FLAG_LAST << 0),
  NMB_VIDEO_FRAME_MAP_FLAG_LAST = (NMB_MAP_FLAG_LAST << 8),
} NmbVideoFrameMapFlags;

typedef struct _NmbVideoFrame NmbVideoFrame;

struct _NmbVideoFrame {
  /* The info the frame was mapped with, its format, size and layout replaced by the video
   * meta's when the buffer has one. */
  NmbVideoInfo info;
  NmbVideoFrameFlags flags;
  NmbBuffer *buffer;
  /* The video meta used for mapping, or NULL. */
  gpointer meta;
  gint id;
  gpointer data[NMB_VIDEO_MAX_PLANES];
  NmbMapInfo map[NMB_VIDEO_MAX_PLANES];
  /*< private >*/
  guint map_flags;
  gpointer _nmb_reserved[4];
};

#define NMB_VIDEO_FRAME_FORMAT(f) NMB_VIDEO_INFO_FORMAT (&(f)->info)
#define NMB_VIDEO_FRAME_WIDTH(f) NMB_VIDEO_INFO_WIDTH (&(f)->info)
#define NMB_VIDEO_FRAME_HEIGHT(f) NMB_VIDEO_INFO_HEIGHT (&(f)->info)
#define NMB_VIDEO_FRAME_SIZE(f) NMB_VIDEO_INFO_SIZE (&(f)->info)
#define NMB_VIDEO_FRAME_FLAGS(f) ((f)->flags)
#define NMB_VIDEO_FRAME_FLAG_IS_SET(f, fl) (((f)->flags & (fl)) == (fl))
#define NMB_VIDEO_FRAME_IS_INTERLACED(f) NMB_VIDEO_FRAME_FLAG_IS_SET (f, NMB_VIDEO_FRAME_FLAG_INTERLACED)
#define NMB_VIDEO_FRAME_IS_TFF(f) NMB_VIDEO_FRAME_FLAG_IS_SET (f, NMB_VIDEO_FRAME_FLAG_TFF)
#define NMB_VIDEO_FRAME_IS_ONEFIELD(f) NMB_VIDEO_FRAME_FLAG_IS_SET (f, NMB_VIDEO_FRAME_FLAG_ONEFIELD)
#define NMB_VIDEO_FRAME_N_PLANES(f) NMB_VIDEO_INFO_N_PLANES (&(f)->info)
#define NMB_VIDEO_FRAME_PLANE_DATA(f, p) ((f)->data[p])
#define NMB_VIDEO_FRAME_PLANE_OFFSET(f, p) NMB_VIDEO_INFO_PLANE_OFFSET (&(f)->info, p)
#define NMB_VIDEO_FRAME_PLANE_STRIDE(f, p) NMB_VIDEO_INFO_PLANE_STRIDE (&(f)->info, p)
#define NMB_VIDEO_FRAME_N_COMPONENTS(f) NMB_VIDEO_INFO_N_COMPONENTS (&(f)->info)
#define NMB_VIDEO_FRAME_COMP_DEPTH(f, c) NMB_VIDEO_INFO_COMP_DEPTH (&(f)->info, c)
#define NMB_VIDEO_FRAME_COMP_PSTRIDE(f, c) NMB_VIDEO_INFO_COMP_PSTRIDE (&(f)->info, c)
#define NMB_VIDEO_FRAME_COMP_STRIDE(f, c) NMB_VIDEO_INFO_COMP_STRIDE (&(f)->info, c)
#define NMB_VIDEO_FRAME_COMP_WIDTH(f, c) NMB_VIDEO_INFO_COMP_WIDTH (&(f)->info, c)
#define NMB_VIDEO_FRAME_COMP_HEIGHT(f, c) NMB_VIDEO_INFO_COMP_HEIGHT (&(f)->info, c)
#define NMB_VIDEO_FRAME_COMP_PLANE(f, c) NMB_VIDEO_INFO_COMP_PLANE (&(f)->info, c)
#define NMB_VIDEO_FRAME_COMP_POFFSET(f, c) NMB_VIDEO_INFO_COMP_POFFSET (&(f)->info, c)
#define NMB_VIDEO_FRAME_COMP_DATA(f, c)                                                                                \
  ((gpointer)(((guint8 *)(f)->data[(f)->info.finfo->plane[c]]) + (f)->info.finfo->poffset[c]))

/* Maps buffer as a picture described by info. Flags are NmbMapFlags (READ, WRITE) or'ed with
 * NmbVideoFrameMapFlags. Without a video meta the buffer must hold at least info's size. FALSE
 * (frame cleared) when the buffer cannot be mapped like that. */
gboolean nmb_video_frame_map (NmbVideoFrame *frame, const NmbVideoInfo *info, NmbBuffer *buffer, guint flags);
/* Same, using the video meta with this id (-1: the first one, or the default layout). */
gboolean nmb_video_frame_map_id (NmbVideoFrame *frame, const NmbVideoInfo *info, NmbBuffer *buffer, gint id,
                                 guint flags);
void nmb_video_frame_unmap (NmbVideoFrame *frame);

/* Copies the picture (same format and size) plane by plane, honouring both frames' strides.
 * FALSE when the frames do not describe the same picture. */
gboolean nmb_video_frame_copy (NmbVideoFrame *dest, const NmbVideoFrame *src);
gboolean nmb_video_frame_copy_plane (NmbVideoFrame *dest, const NmbVideoFrame *src, guint plane);

G_END_DECLS
