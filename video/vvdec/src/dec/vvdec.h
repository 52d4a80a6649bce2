/* NmbVVdeC ("vvdec"): decodes VVC/H.266 access units with libvvdec into raw video, on the video
 * decoder base. */
#pragma once

#include <nmb/video/videodecoder.h>

G_BEGIN_DECLS

#define NMB_TYPE_VVDEC (nmb_vvdec_get_type ())
#define NMB_VVDEC(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VVDEC, NmbVVdeC))

typedef struct _NmbVVdeC NmbVVdeC;
typedef struct _NmbVVdeCClass NmbVVdeCClass;

struct _NmbVVdeC {
  NmbVideoDecoder parent;
};

struct _NmbVVdeCClass {
  NmbVideoDecoderClass parent_class;
};

/* Registers the type the first time; 0 when another "NmbVVdeC" type exists already (registration
 * is then refused). */
GType nmb_vvdec_get_type (void);

G_END_DECLS
