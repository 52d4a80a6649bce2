/* The toy demuxer's packet index: where each packet of a toy container starts, with its stream,
 * time and whether it is a key unit. It grows as packets are read (or their headers scanned for
 * a seek), always from the first packet on, and answers where playback from a time must start
 * reading so every stream begins on a key unit. */
#pragma once

#include "toycontainer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace nmb::toy {

struct IndexEntry {
  uint64_t offset = 0; /* of the packet header */
  uint64_t pts = 0;
  uint64_t duration = 0;
  uint32_t stream = 0;
  bool key = true;
};

enum class Snap { kBefore, kAfter, kNearest };

class PacketIndex {
public:
  /* Forgets everything; packets start at `data_start`. */
  void reset (uint64_t data_start);
  /* Records the packet whose header starts at `offset` when it is the next one not known yet;
   * packets read again after a seek are already known and change nothing. */
  void add (uint64_t offset, const PacketHeader &h);
  /* Offset after the last packet known: where a scan goes on. */
  uint64_t end () const { return end_; }
  /* The whole file is known. */
  void set_complete () { complete_ = true; }
  bool complete () const { return complete_; }
  /* Every packet that starts at or before `t` is known. */
  bool covers (uint64_t t) const;
  /* The time of the key unit of the reference stream (the first stream with delta units, else
   * stream 0) nearest `t` in the direction asked; none when that stream has no key unit known. */
  std::optional<uint64_t> snap (uint64_t t, Snap direction) const;
  /* Per stream, the offset of the key unit from which the stream must be read so that `t` plays:
   * the last key unit at or before the stream's last packet starting at or before `t`. A stream
   * with no such packet starts at its first key unit (`data_start` when none is known). */
  std::vector<uint64_t> start_offsets (uint32_t n_streams, uint64_t t) const;
  /* The earliest of `start_offsets`. */
  uint64_t start_offset (uint32_t n_streams, uint64_t t) const;
  const std::vector<IndexEntry> &entries () const { return entries_; }

private:
  uint32_t reference_stream () const;

  std::vector<IndexEntry> entries_;
  uint64_t data_start_ = 0;
  uint64_t end_ = 0;
  bool complete_ = false;
};

} // namespace nmb::toy
