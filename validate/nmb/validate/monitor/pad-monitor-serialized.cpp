/*
 * Tracks the serialized events a pad still has to send. Entries wait in arrival order in the
 * pending array; when an event leaves, it settles its own entries and moves the ones it overtook
 * to the expired list. Both containers hold a reference on their events.
 */
#include "nmb/validate/monitor/pad-monitor-serialized.h"

#include <nmb/structure.h>

#include "nmb/validate/base/private.h"

namespace nmb::validate::pad {

namespace {

void pending_event_free (gpointer data)
{
  auto *entry = static_cast<NmbValidatePadMonitorPendingEvent *> (data);
  nmb_event_unref (entry->event);
  g_free (entry);
}

NmbValidatePadMonitorPendingEvent *entry_at (GPtrArray *pending, guint i)
{
  return static_cast<NmbValidatePadMonitorPendingEvent *> (g_ptr_array_index (pending, i));
}

} // namespace

GPtrArray *pending_events_new ()
{
  return g_ptr_array_new_with_free_func (pending_event_free);
}

void pending_events_add (GPtrArray *pending, NmbClockTime timestamp, NmbEvent *event)
{
  auto *entry = g_new0 (NmbValidatePadMonitorPendingEvent, 1);
  entry->timestamp = timestamp;
  entry->event = nmb_event_ref (event);
  g_ptr_array_add (pending, entry);
}

std::string event_text (NmbEvent *event)
{
  if (const NmbStructure *s = nmb_event_get_structure (event)) {
    GCharPtr text{nmb_structure_to_string (s)};
    return text.get ();
  }
  return nmb_event_type_get_name (NMB_EVENT_TYPE (event));
}

bool serialized_event_pushed (GPtrArray *pending, GList **expired, NmbEvent *event)
{
  // The list's own reference is dropped here; the caller's is untouched.
  if (GList *link = g_list_find (*expired, event)) {
    *expired = g_list_delete_link (*expired, link);
    nmb_event_unref (event);
    return true;
  }
  const NmbEventType type = NMB_EVENT_TYPE (event);
  guint match = 0;
  for (; match < pending->len; match++) {
    NmbEvent *candidate = entry_at (pending, match)->event;
    if (candidate == event || NMB_EVENT_TYPE (candidate) == type)
      break;
  }
  if (match == pending->len)
    return false;
  // Only the unbroken run of this type is settled. With TAG, TOC, TOC, EOS pending, a leaving TOC
  // removes both TOC entries, moves TAG to expired and leaves EOS.
  guint end = match;
  while (end < pending->len && NMB_EVENT_TYPE (entry_at (pending, end)->event) == type)
    end++;
  g_ptr_array_remove_range (pending, match, end - match);
  // The new reference must be taken before the range is removed, since removal frees the entries
  // and drops theirs.
  for (guint i = 0; i < match; i++)
    *expired = g_list_append (*expired, nmb_event_ref (entry_at (pending, i)->event));
  g_ptr_array_remove_range (pending, 0, match);
  return false;
}

std::vector<LateEvent> take_late_events (GPtrArray *pending, NmbClockTime pts)
{
  std::vector<LateEvent> late;
  if (!NMB_CLOCK_TIME_IS_VALID (pts))
    return late;
  guint n = 0;
  for (; n < pending->len; n++) {
    auto *entry = entry_at (pending, n);
    // An entry due exactly at the buffer's time is not late: with 10, 20 and 30 pending, a pts of
    // 20 takes only 10.
    if (!NMB_CLOCK_TIME_IS_VALID (entry->timestamp) || entry->timestamp >= pts)
      break;
    late.push_back ({event_text (entry->event), entry->timestamp});
  }
  g_ptr_array_remove_range (pending, 0, n);
  return late;
}

} // namespace nmb::validate::pad
