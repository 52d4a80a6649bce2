/* Buffers compared with the frames a media descriptor expects: where to start after a segment and
 * what differs. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>

#include <string>
#include <vector>

namespace nmb::validate::pad {

/* The expected buffer (a link of @buffers) to compare next after a segment starting at @start: the
 * last key unit at or before the start, or the first buffer when there is none. */
GList *expected_cursor_for_segment (GList *buffers, guint64 start);

/* Each difference of @buffer from @expected (PTS, DTS, duration, delta-unit flag, checksum of the
 * bytes against the expected content) as the message of one report. */
std::vector<std::string> compare_with_expected (NmbBuffer *buffer, NmbBuffer *expected);

} // namespace nmb::validate::pad
