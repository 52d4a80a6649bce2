/* NmbY4mEncode ("y4menc"): writes raw video as a YUV4MPEG2 stream, the stream header once and
 * then a "FRAME" line and the packed picture for every frame. The packed layout, and where it
 * differs on purpose from simpler formulas, is written down in y4mlayout.md. */
#pragma once

#include <nmb/video/videoencoder.h>
#include <nmb/video/video-info.h>

G_BEGIN_DECLS

#define NMB_TYPE_Y4M_ENCODE (nmb_y4m_encode_get_type ())
#define NMB_Y4M_ENCODE(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_Y4M_ENCODE, NmbY4mEncode))
#define NMB_IS_Y4M_ENCODE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_Y4M_ENCODE))

typedef struct _NmbY4mEncode NmbY4mEncode;
typedef struct _NmbY4mEncodeClass NmbY4mEncodeClass;

struct _NmbY4mEncode {
  NmbVideoEncoder parent;
  NmbVideoInfo info;     /* the negotiated input */
  NmbVideoInfo out_info; /* its packed layout in the stream */
  const gchar *colorspace;
  gboolean header; /* the stream header is out */
  gboolean padded; /* input without a video meta is not laid out as the stream */
};

struct _NmbY4mEncodeClass {
  NmbVideoEncoderClass parent_class;
};

GType nmb_y4m_encode_get_type (void);

G_END_DECLS
