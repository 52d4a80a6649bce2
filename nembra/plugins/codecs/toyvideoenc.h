/* NmbToyVideoEnc ("toyvideoenc", klass "Codec/Encoder/Video"): raw video into the toy codec.
 * Every "key-int-max"-th picture (and the first, and any picture a force-key-unit request asks
 * for) is a key unit; the others are delta units flagged DELTA_UNIT. */
#pragma once

#include <nmb/video/videoencoder.h>

G_BEGIN_DECLS

#define NMB_TYPE_TOY_VIDEO_ENC (nmb_toy_video_enc_get_type ())
GType nmb_toy_video_enc_get_type (void);

G_END_DECLS
