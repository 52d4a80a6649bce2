/*
 * Builds, recognises and reads force-key-unit events. The constructors pack their arguments into a
 * named structure inside a custom event, and the parsers unpack it again. The event type alone
 * tells the two directions apart, since the structure name is the same, so each parser first
 * passes through one shared check of type and name. Field names and value types must stay equal
 * between the constructors and the read helpers.
 */
#include <nmb/video/video-event.h>

#include <nmb/structure.h>

namespace {

// Gives the event's structure when both the direction and the name match, otherwise null; callers
// use null as "not such an event".
const NmbStructure *force_key_unit_structure (NmbEvent *event, NmbEventType type)
{
  if (!event || NMB_EVENT_TYPE (event) != type)
    return nullptr;
  const NmbStructure *s = nmb_event_get_structure (event);
  if (!s || !nmb_structure_has_name (s, NMB_VIDEO_FORCE_KEY_UNIT_EVENT_NAME))
    return nullptr;
  return s;
}

void read_time (const NmbStructure *s, const char *field, NmbClockTime *out)
{
  if (!out)
    return;
  // v is used only when the getter succeeds. A missing field becomes NONE, which stays distinct
  // from a real time of 0.
  guint64 v;
  *out = nmb_structure_get_uint64 (s, field, &v) ? v : NMB_CLOCK_TIME_NONE;
}

// Reads the three fields that both directions carry; the two extra downstream times are read by
// the downstream parser itself.
void read_common (const NmbStructure *s, NmbClockTime *running_time, gboolean *all_headers, guint *count)
{
  read_time (s, "running-time", running_time);
  // The getter runs only when the caller wants the value, and its failure is turned into a
  // definite FALSE.
  if (all_headers && !nmb_structure_get_boolean (s, "all-headers", all_headers))
    *all_headers = FALSE;
  if (count && !nmb_structure_get_uint (s, "count", count))
    *count = 0;
}

} // namespace

extern "C" {

NmbEvent *nmb_video_event_new_downstream_force_key_unit (NmbClockTime timestamp, NmbClockTime stream_time,
                                                         NmbClockTime running_time, gboolean all_headers, guint count)
{
  // The arguments are name, type, value triples ended by NULL. Being variadic, they are not
  // converted: each value must already have the width its type names, as NmbClockTime does for
  // G_TYPE_UINT64.
  NmbStructure *s =
      nmb_structure_new (NMB_VIDEO_FORCE_KEY_UNIT_EVENT_NAME, "timestamp", G_TYPE_UINT64, timestamp, "stream-time",
                         G_TYPE_UINT64, stream_time, "running-time", G_TYPE_UINT64, running_time, "all-headers",
                         G_TYPE_BOOLEAN, all_headers, "count", G_TYPE_UINT, count, NULL);
  return nmb_event_new_custom (NMB_EVENT_CUSTOM_DOWNSTREAM, s);
}

NmbEvent *nmb_video_event_new_upstream_force_key_unit (NmbClockTime running_time, gboolean all_headers, guint count)
{
  NmbStructure *s = nmb_structure_new (NMB_VIDEO_FORCE_KEY_UNIT_EVENT_NAME, "running-time", G_TYPE_UINT64, running_time,
                                       "all-headers", G_TYPE_BOOLEAN, all_headers, "count", G_TYPE_UINT, count, NULL);
  return nmb_event_new_custom (NMB_EVENT_CUSTOM_UPSTREAM, s);
}

gboolean nmb_video_event_is_force_key_unit (NmbEvent *event)
{
  g_return_val_if_fail (event != nullptr, FALSE);
  return force_key_unit_structure (event, NMB_EVENT_CUSTOM_DOWNSTREAM) != nullptr ||
         force_key_unit_structure (event, NMB_EVENT_CUSTOM_UPSTREAM) != nullptr;
}

gboolean nmb_video_event_parse_downstream_force_key_unit (NmbEvent *event, NmbClockTime *timestamp,
                                                          NmbClockTime *stream_time, NmbClockTime *running_time,
                                                          gboolean *all_headers, guint *count)
{
  g_return_val_if_fail (event != nullptr, FALSE);
  const NmbStructure *s = force_key_unit_structure (event, NMB_EVENT_CUSTOM_DOWNSTREAM);
  // On a mismatch the out-parameters are left untouched, so callers must test the result before
  // using them.
  if (!s)
    return FALSE;
  read_time (s, "timestamp", timestamp);
  read_time (s, "stream-time", stream_time);
  read_common (s, running_time, all_headers, count);
  return TRUE;
}

gboolean nmb_video_event_parse_upstream_force_key_unit (NmbEvent *event, NmbClockTime *running_time,
                                                        gboolean *all_headers, guint *count)
{
  g_return_val_if_fail (event != nullptr, FALSE);
  // A downstream event fails here even though it has all the fields read below.
  const NmbStructure *s = force_key_unit_structure (event, NMB_EVENT_CUSTOM_UPSTREAM);
  if (!s)
    return FALSE;
  read_common (s, running_time, all_headers, count);
  return TRUE;
}

} // extern "C"
