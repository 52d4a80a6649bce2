/*
 * Keeps a gapless list of packets in file order and answers seek questions by walking it from the
 * front. add() extends the list at end_, and covers() tells whether enough is known before
 * start_offsets() is asked about a time. Nothing here locks, so callers must keep calls from
 * overlapping.
 */
#include "toydemuxindex.h"

#include <algorithm>

namespace nmb::toy {

void PacketIndex::reset (uint64_t data_start)
{
  entries_.clear ();
  data_start_ = end_ = data_start;
  complete_ = false;
}

void PacketIndex::add (uint64_t offset, const PacketHeader &h)
{
  // Only the packet starting at end_ is taken: with end_ at 500, a packet reread at 300 and one at
  // 900 are both ignored.
  if (offset != end_)
    return;
  entries_.push_back ({offset, h.pts, h.duration, h.stream, (h.flags & kFlagDelta) == 0});
  end_ = offset + kPacketHeaderSize + h.size;
}

bool PacketIndex::covers (uint64_t t) const
{
  // Packets are stored in time order: one that starts after `t` closes the range before it.
  return complete_ || (!entries_.empty () && entries_.back ().pts > t);
}

uint32_t PacketIndex::reference_stream () const
{
  for (const IndexEntry &e : entries_)
    if (!e.key)
      return e.stream;
  return 0;
}

std::optional<uint64_t> PacketIndex::snap (uint64_t t, Snap direction) const
{
  const uint32_t ref = reference_stream ();
  std::optional<uint64_t> before, after;
  for (const IndexEntry &e : entries_) {
    if (e.stream != ref || !e.key)
      continue;
    if (e.pts <= t)
      before = e.pts;
    if (e.pts >= t && !after)
      after = e.pts;
  }
  switch (direction) {
    case Snap::kBefore:
      return before ? before : after;
    case Snap::kAfter:
      return after ? after : before;
    case Snap::kNearest:
      // A tie goes to the earlier key unit: with keys at 2 and 6, a `t` of 4 gives 2.
      if (before && after)
        return (t - *before <= *after - t) ? before : after;
      return before ? before : after;
  }
  return before;
}

std::vector<uint64_t> PacketIndex::start_offsets (uint32_t n_streams, uint64_t t) const
{
  std::vector<std::optional<uint64_t>> last_key (n_streams), first_key (n_streams);
  for (const IndexEntry &e : entries_) {
    if (e.stream >= n_streams || !e.key)
      continue;
    if (!first_key[e.stream])
      first_key[e.stream] = e.offset;
    // Later matches overwrite earlier ones: with key units at 0, 40 and 80, a `t` of 50 leaves the
    // offset of the one at 40.
    if (e.pts <= t)
      last_key[e.stream] = e.offset;
  }
  std::vector<uint64_t> out (n_streams, data_start_);
  for (uint32_t s = 0; s < n_streams; s++) {
    if (last_key[s])
      out[s] = *last_key[s];
    else if (first_key[s])
      out[s] = *first_key[s];
  }
  return out;
}

uint64_t PacketIndex::start_offset (uint32_t n_streams, uint64_t t) const
{
  std::vector<uint64_t> all = start_offsets (n_streams, t);
  return all.empty () ? data_start_ : *std::min_element (all.begin (), all.end ());
}

} // namespace nmb::toy
