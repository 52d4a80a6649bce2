/*
 * Keeps two records of seeks: a list on each pad monitor, and a ring shared by the whole process.
 * record_seek feeds both, find_seek and the removal functions work on the pad's list, and
 * seek_seen reads the ring. Only the ring has a mutex here; the pad's list relies on its callers
 * for locking.
 */
#include "nmb/validate/monitor/pad-monitor-seeks.h"

#include <array>
#include <mutex>
#include <utility>

#include "nmb/validate/base/private.h"

namespace nmb::validate::pad {

namespace {

/* Seqnums come from one counter and are never reused, so the seeks of every pipeline of the
 * process can share the memory. The latest ones are enough: an answer comes soon after its seek. */
struct SeenSeek {
  guint32 seqnum;
  NmbSeekFlags flags;
};
constexpr std::size_t kSeenSeeks = 64;
std::mutex seen_mutex;
std::array<SeenSeek, kSeenSeeks> seen{};
// The slot written next. The ring wraps after slot 63, so the 65th distinct seek overwrites the
// first.
std::size_t seen_next = 0;

void note_seen (guint32 seqnum, NmbSeekFlags flags)
{
  std::lock_guard<std::mutex> lock (seen_mutex);
  // Copies of one seek sent through several branches share a slot, so they do not push out older
  // seeks.
  for (const SeenSeek &s : seen)
    if (s.seqnum == seqnum)
      return;
  seen[seen_next] = {seqnum, flags};
  seen_next = (seen_next + 1) % kSeenSeeks;
}

} // namespace

NmbValidatePadSeekData *find_seek (NmbValidatePadMonitor *monitor, guint32 seqnum)
{
  for (GList *l = monitor->seek_records; l; l = l->next) {
    auto *seek = static_cast<NmbValidatePadSeekData *> (l->data);
    if (seek->seqnum == seqnum)
      return seek;
  }
  return nullptr;
}

void remove_seek (NmbValidatePadMonitor *monitor, NmbValidatePadSeekData *seek)
{
  monitor->seek_records = g_list_remove (monitor->seek_records, seek);
  // active_seek points into the list without owning the record, so it must be cleared before the
  // free.
  if (monitor->active_seek == seek)
    monitor->active_seek = nullptr;
  g_free (seek);
}

// The list is oldest first because record_seek appends. If the given seek is not in it, the whole
// list is dropped.
void drop_seeks_before (NmbValidatePadMonitor *monitor, NmbValidatePadSeekData *seek)
{
  while (monitor->seek_records && monitor->seek_records->data != seek)
    remove_seek (monitor, static_cast<NmbValidatePadSeekData *> (monitor->seek_records->data));
}

void free_seek_records (NmbValidatePadMonitor *monitor)
{
  g_list_free_full (std::exchange (monitor->seek_records, nullptr), g_free);
  monitor->active_seek = nullptr;
}

NmbValidatePadSeekData *record_seek (NmbValidatePadMonitor *monitor, NmbEvent *event)
{
  auto *seek = g_new0 (NmbValidatePadSeekData, 1);
  seek->seqnum = nmb_event_get_seqnum (event);
  nmb_event_parse_seek (event, &seek->rate, &seek->format, &seek->flags, &seek->start_type, &seek->start,
                        &seek->stop_type, &seek->stop);
  // Noted before the early return below, so that seek_seen also knows a seek that is not recorded
  // on this pad.
  note_seen (seek->seqnum, seek->flags);
  if (seek->seqnum != 0 &&
      (seek->seqnum == monitor->last_flush_seqnum || seek->seqnum == monitor->last_segment_seqnum)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Seek %u already answered on this pad, not waiting for it", seek->seqnum);
    g_free (seek);
    return nullptr;
  }
  monitor->seek_records = g_list_append (monitor->seek_records, seek);
  return seek;
}

bool seek_seen (guint32 seqnum, NmbSeekFlags *flags)
{
  std::lock_guard<std::mutex> lock (seen_mutex);
  for (const SeenSeek &s : seen) {
    // Unused slots hold seqnum 0, so 0 must never count as a match.
    if (s.seqnum == seqnum && seqnum != 0) {
      *flags = s.flags;
      return true;
    }
  }
  return false;
}

} // namespace nmb::validate::pad
