/* NmbVideoMeta: the picture layout of a buffer (format, size, per-plane offsets and strides) when
 * it differs from the default layout of its caps, e.g. a decoder's own strided planes or one
 * memory per plane. Consumers that announced support for it in the allocation query map such
 * buffers through nmb_video_frame_map, which uses the meta. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>
#include <nmb/meta.h>
#include <nmb/video/video-frame.h>
#include <nmb/video/video-info.h>

G_BEGIN_DECLS

typedef struct _NmbVideoMeta NmbVideoMeta;

struct _NmbVideoMeta {
  NmbMeta meta;
  /* The buffer carrying the meta (set when added, updated when copied). */
  NmbBuffer *buffer;
  NmbVideoFrameFlags flags;
  NmbVideoFormat format;
  gint id;
  guint width;
  guint height;
  guint n_planes;
  gsize offset[NMB_VIDEO_MAX_PLANES];
  gint stride[NMB_VIDEO_MAX_PLANES];
  /* Map one plane: *data points at its first pixel, *stride receives its stride. Replaceable
   * by producers whose memory needs special mapping. */
  gboolean (*map) (NmbVideoMeta *meta, guint plane, NmbMapInfo *info, gpointer *data, gint *stride, NmbMapFlags flags);
  gboolean (*unmap) (NmbVideoMeta *meta, guint plane, NmbMapInfo *info);
  /* Padding around the picture and the stride alignment the producer used. */
  NmbVideoAlignment alignment;
};

/* API "NmbVideoMetaAPI" (tags "memory", "colorspace", "size", "orientation", "video"),
 * implementation "NmbVideoMeta". */
#define NMB_VIDEO_META_API_TYPE (nmb_video_meta_api_get_type ())
GType nmb_video_meta_api_get_type (void);
const NmbMetaInfo *nmb_video_meta_get_info (void);

#define nmb_buffer_get_video_meta(b) ((NmbVideoMeta *)nmb_buffer_get_meta ((b), NMB_VIDEO_META_API_TYPE))
/* The video meta with this id, or NULL. */
NmbVideoMeta *nmb_buffer_get_video_meta_id (NmbBuffer *buffer, gint id);

/* A meta with the default layout of format and size (nmb_video_info_set_format). NULL when the
 * format or size is refused. The buffer must be writable. */
NmbVideoMeta *nmb_buffer_add_video_meta (NmbBuffer *buffer, NmbVideoFrameFlags flags, NmbVideoFormat format,
                                         guint width, guint height);
/* A meta with the given layout: n_planes must be the format's plane count; offset and stride
 * hold n_planes entries. NULL when refused. */
NmbVideoMeta *nmb_buffer_add_video_meta_full (NmbBuffer *buffer, NmbVideoFrameFlags flags, NmbVideoFormat format,
                                              guint width, guint height, guint n_planes,
                                              const gsize offset[NMB_VIDEO_MAX_PLANES],
                                              const gint stride[NMB_VIDEO_MAX_PLANES]);

gboolean nmb_video_meta_map (NmbVideoMeta *meta, guint plane, NmbMapInfo *info, gpointer *data, gint *stride,
                             NmbMapFlags flags);
gboolean nmb_video_meta_unmap (NmbVideoMeta *meta, guint plane, NmbMapInfo *info);
/* Records the producer's alignment; FALSE when the padded picture does not fit the meta's
 * strides. */
gboolean nmb_video_meta_set_alignment (NmbVideoMeta *meta, NmbVideoAlignment alignment);

G_END_DECLS
