/* NmbStreamSelector ("streamselector"): each "sink_%u" request pad feeds the "src_%u" pad of the
 * same number. Every stream whose caps become known is announced in a new stream collection (a
 * STREAM_COLLECTION message and event); a SELECT_STREAMS event chooses which streams pass, and
 * the choice is confirmed with a STREAMS_SELECTED message. All streams pass until one is sent. */
#pragma once
#include <nmb/element.h>

G_BEGIN_DECLS

#define NMB_TYPE_STREAM_SELECTOR (nmb_stream_selector_get_type ())
GType nmb_stream_selector_get_type (void);

G_END_DECLS
