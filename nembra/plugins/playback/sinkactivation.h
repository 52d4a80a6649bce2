/* Sink pad activation shared by the playback elements that read a stream themselves. */
#pragma once

#include <nmb/pad.h>

/* Activates the sink pad in pull mode when upstream can be read by offset (the element drives the
 * stream from its own task), in push mode otherwise. */
gboolean nmb_playback_activate_pull_or_push (NmbPad *pad);
