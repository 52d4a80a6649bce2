/* NmbToyDemux ("toydemux", klass "Codec/Demuxer"): splits a toy container (toycontainer.h) into
 * one "src_%u" pad per stream. Each pad gets its stream-start (with an NmbStream), caps and a TIME
 * segment before any packet; the streams are announced in one stream collection. Upstream that
 * can be pulled from is read by the element's own task, and then TIME seeks (flushing or not) are
 * answered; pushed data is parsed as it comes. */
#pragma once
#include <nmb/element.h>

G_BEGIN_DECLS

#define NMB_TYPE_TOY_DEMUX (nmb_toy_demux_get_type ())
GType nmb_toy_demux_get_type (void);

G_END_DECLS
