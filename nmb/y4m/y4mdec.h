/* NmbY4mDec ("y4mdec"): cuts a YUV4MPEG2 byte stream into raw video pictures. Pictures go
 * downstream as slices of the input when their layout can be described to the peer, and are
 * copied into buffers of a negotiated pool otherwise. The stream's picture layout, and where it
 * differs on purpose from simpler formulas, is written down in y4mlayout.md. */
#pragma once

#include <nmb/base/baseparse.h>
#include <nmb/base/bufferpool.h>
#include <nmb/video/video-info.h>

G_BEGIN_DECLS

#define NMB_TYPE_Y4M_DEC (nmb_y4m_dec_get_type ())
#define NMB_Y4M_DEC(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_Y4M_DEC, NmbY4mDec))
#define NMB_IS_Y4M_DEC(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_Y4M_DEC))

typedef enum {
  NMB_Y4M_DEC_STATE_HEADER = 1,   /* expecting the stream header */
  NMB_Y4M_DEC_STATE_PARSED = 2,   /* header parsed, no picture yet */
  NMB_Y4M_DEC_STATE_PICTURES = 4, /* inside the picture sequence */
} NmbY4mDecState;

typedef struct _NmbY4mDec NmbY4mDec;
typedef struct _NmbY4mDecClass NmbY4mDecClass;
typedef struct _NmbY4mDecPrivate NmbY4mDecPrivate;

struct _NmbY4mDec {
  NmbBaseParse parent;
  NmbY4mDecState state;
  NmbVideoInfo y4m_info; /* packed layout: its size is the picture's size in the stream */
  NmbVideoInfo out_info; /* what goes downstream */
  gboolean has_video_meta;
  gboolean passthrough; /* the packed layout is the default layout of out_info */
  gboolean in_picture;  /* the frame line is consumed, the picture comes next */
  NmbBufferPool *pool;  /* for copied pictures, owned */
  /*< private >*/
  NmbY4mDecPrivate *priv; /* picture positions and numbering, for timestamps and seeks */
};

struct _NmbY4mDecClass {
  NmbBaseParseClass parent_class;
};

GType nmb_y4m_dec_get_type (void);

G_END_DECLS
