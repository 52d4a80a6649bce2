/* NmbURIDecodeBin ("uridecodebin"): plays a URI up to raw streams. The source comes from the
 * URI handlers, a "typefind" names the stream, and demuxers, parsers and decoders of the registry
 * (by klass, sink pad template caps and rank) are chained until a stream's caps match "caps"
 * (raw video, audio and text by default); each such stream is exposed as a ghost "src_%u" pad
 * carrying its stream-start and caps. "no-more-pads" follows the last one, and the bin completes
 * its change to PAUSED then (it answers ASYNC). A stream no element can handle emits
 * "unknown-type" (pad, caps), posts a "missing-plugin" element message and a stream
 * CODEC_NOT_FOUND error. */
#pragma once
#include <nmb/bin.h>

G_BEGIN_DECLS

#define NMB_TYPE_URI_DECODE_BIN (nmb_uri_decode_bin_get_type ())
GType nmb_uri_decode_bin_get_type (void);

/* The caps "uridecodebin" stops at unless told otherwise. */
#define NMB_URI_DECODE_BIN_RAW_CAPS "video/x-raw; audio/x-raw; text/x-raw; text/plain"

G_END_DECLS
