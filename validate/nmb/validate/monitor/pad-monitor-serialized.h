/* Serialized events that entered an element on one pad and must leave it on another: when they
 * are due, and whether they leave in the order they came. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/event.h>

#include <string>
#include <vector>

G_BEGIN_DECLS

/* One serialized event awaited on a pad: it must leave before @timestamp. Owns @event. */
typedef struct {
  NmbClockTime timestamp;
  NmbEvent *event;
} NmbValidatePadMonitorPendingEvent;

G_END_DECLS

namespace nmb::validate::pad {

/* An array of NmbValidatePadMonitorPendingEvent pointers that frees its entries. */
GPtrArray *pending_events_new ();
void pending_events_add (GPtrArray *pending, NmbClockTime timestamp, NmbEvent *event);

/* Text of an event for messages: its structure, or its type name when it has none. */
std::string event_text (NmbEvent *event);

/* Bookkeeping for @event leaving the pad. Returns true when it had been overtaken before (it was
 * in @expired, from which it is taken). Otherwise the first pending entry of the same event or
 * type is matched: the entries of that type from there on are done, and the ones before it are
 * overtaken and move to @expired (with a reference each). */
bool serialized_event_pushed (GPtrArray *pending, GList **expired, NmbEvent *event);

/* Takes the pending entries due before @pts, from the first on, stopping at the first entry
 * without a timestamp or not yet due. */
struct LateEvent {
  std::string event;
  NmbClockTime timestamp;
};
std::vector<LateEvent> take_late_events (GPtrArray *pending, NmbClockTime pts);

} // namespace nmb::validate::pad
