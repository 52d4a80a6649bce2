/* NmbVideoBufferPool: a buffer pool for raw video. Its configuration's caps give the picture;
 * buffers have at least the picture's size, and with the video-meta option each carries a video
 * meta describing its layout (with the alignment option, a padded and stride-aligned layout). */
#pragma once

#include <glib-object.h>
#include <nmb/base/bufferpool.h>
#include <nmb/video/video-info.h>

G_BEGIN_DECLS

/* Buffers carry a video meta (consumers must map through it). */
#define NMB_BUFFER_POOL_OPTION_VIDEO_META "NmbBufferPoolOptionVideoMeta"
/* The configuration carries an NmbVideoAlignment (nmb_buffer_pool_config_set_video_alignment). */
#define NMB_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT "NmbBufferPoolOptionVideoAlignment"

#define NMB_TYPE_VIDEO_BUFFER_POOL (nmb_video_buffer_pool_get_type ())
#define NMB_VIDEO_BUFFER_POOL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VIDEO_BUFFER_POOL, NmbVideoBufferPool))
#define NMB_IS_VIDEO_BUFFER_POOL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VIDEO_BUFFER_POOL))

typedef struct _NmbVideoBufferPool NmbVideoBufferPool;
typedef struct _NmbVideoBufferPoolClass NmbVideoBufferPoolClass;
typedef struct _NmbVideoBufferPoolPrivate NmbVideoBufferPoolPrivate;

struct _NmbVideoBufferPool {
  NmbBufferPool bufferpool;
  /*< private >*/
  NmbVideoBufferPoolPrivate *priv;
};

struct _NmbVideoBufferPoolClass {
  NmbBufferPoolClass parent_class;
};

GType nmb_video_buffer_pool_get_type (void);
NmbBufferPool *nmb_video_buffer_pool_new (void);

void nmb_buffer_pool_config_set_video_alignment (NmbStructure *config, const NmbVideoAlignment *align);
/* FALSE (align reset) when the configuration has none. */
gboolean nmb_buffer_pool_config_get_video_alignment (NmbStructure *config, NmbVideoAlignment *align);

G_END_DECLS
