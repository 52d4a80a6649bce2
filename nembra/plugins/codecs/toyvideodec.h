/* NmbToyVideoDec ("toyvideodec", klass "Codec/Decoder/Video"): the toy codec back into raw video.
 * Delta units before the first key unit (after a start or a flush) have nothing to apply to and
 * are released without output; damaged units count against the decoder's error budget. */
#pragma once

#include <nmb/video/videodecoder.h>

G_BEGIN_DECLS

#define NMB_TYPE_TOY_VIDEO_DEC (nmb_toy_video_dec_get_type ())
GType nmb_toy_video_dec_get_type (void);

G_END_DECLS
