/* NmbPlayBin3 ("playbin3"): the playbin driven by stream selection. Once every track of the URI
 * is known it posts one STREAM_COLLECTION of them (from itself; the collections of the elements
 * inside stay inside), and the first track of each type plays, confirmed by a STREAMS_SELECTED
 * message. A SELECT_STREAMS event sent to it makes the named streams the ones that play and is
 * confirmed the same way; a selection naming a stream the collection lacks is refused. */
#pragma once
#include "playbin.h"

G_BEGIN_DECLS

#define NMB_TYPE_PLAY_BIN3 (nmb_play_bin3_get_type ())
GType nmb_play_bin3_get_type (void);

G_END_DECLS
