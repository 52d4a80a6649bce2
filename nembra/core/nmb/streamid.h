/* Stream ids for STREAM_START events. */
#pragma once

#include <nmb/element.h>
#include <nmb/pad.h>

G_BEGIN_DECLS

/* The id of a stream leaving `pad` of `parent`, stable across runs of the same media.
 *
 * The upstream part is, in order: the SHA-256 (lower-case hex) of the URI when `parent` is a URI
 * handler with a URI; the id of the STREAM_START already received on one of `parent`'s sink pads
 * (a demuxer or parser keeps its input's id); the SHA-256 of the URI that upstream answers to a URI
 * query on a sink pad (a parser pulling from a file); otherwise a random 64-digit hex id.
 * A non-NULL `stream_id` is appended after a "/" (a demuxer's per-stream part, e.g. "video" or
 * "002"). Newly allocated. */
gchar *nmb_pad_create_stream_id (NmbPad *pad, NmbElement *parent, const gchar *stream_id);

/* Same, with the appended part built from a printf format (NULL format: nothing appended). */
gchar *nmb_pad_create_stream_id_printf (NmbPad *pad, NmbElement *parent, const gchar *stream_id, ...)
    G_GNUC_PRINTF (3, 4);

G_END_DECLS
