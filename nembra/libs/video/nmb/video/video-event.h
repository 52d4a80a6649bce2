/* Force-key-unit events: a request for a key unit (and, optionally, the stream headers) at a
 * running time. Upstream they ask an encoder for one; downstream they travel, serialized, in
 * front of the data where the key unit is wanted. Both are custom events whose structure is
 * named "NmbForceKeyUnit" with the fields "timestamp", "stream-time", "running-time" (clock
 * times, NONE for as soon as possible), "all-headers" (boolean) and "count" (uint); the upstream
 * one has only the last three. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/event.h>

G_BEGIN_DECLS

#define NMB_VIDEO_FORCE_KEY_UNIT_EVENT_NAME "NmbForceKeyUnit"

NmbEvent *nmb_video_event_new_downstream_force_key_unit (NmbClockTime timestamp, NmbClockTime stream_time,
                                                         NmbClockTime running_time, gboolean all_headers, guint count);
NmbEvent *nmb_video_event_new_upstream_force_key_unit (NmbClockTime running_time, gboolean all_headers, guint count);
/* TRUE for either direction. */
gboolean nmb_video_event_is_force_key_unit (NmbEvent *event);
/* FALSE when event is not a force-key-unit event of that direction. Every out-parameter may be
 * NULL; a field the event lacks reads as NONE, FALSE or 0. */
gboolean nmb_video_event_parse_downstream_force_key_unit (NmbEvent *event, NmbClockTime *timestamp,
                                                          NmbClockTime *stream_time, NmbClockTime *running_time,
                                                          gboolean *all_headers, guint *count);
gboolean nmb_video_event_parse_upstream_force_key_unit (NmbEvent *event, NmbClockTime *running_time,
                                                        gboolean *all_headers, guint *count);

G_END_DECLS
