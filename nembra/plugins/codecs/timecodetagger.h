/* NmbTimeCodeTagger ("timecodetagger", klass "Filter/Video"): stamps every video buffer with a
 * time-code meta at the stream's framerate. The code is the buffer's stream time counted in
 * pictures (so a picture keeps its code after a seek); buffers without a time stamp continue the
 * count from the previous one. Variable-rate streams (framerate 0/1) get no code. */
#pragma once

#include <nmb/base/basetransform.h>

G_BEGIN_DECLS

#define NMB_TYPE_TIME_CODE_TAGGER (nmb_time_code_tagger_get_type ())
GType nmb_time_code_tagger_get_type (void);

G_END_DECLS
