/*
 * Maps picture numbers to byte offsets and back through a sparse sorted list, extrapolating by a
 * fixed stride after each entry. A header has to be added first, because add_picture takes the
 * stride from the governing entry and ignores a picture that has none. Lookups by number and by
 * offset both pick the last entry not above the key, so the list has to ascend in both.
 */
#include "y4mpictureindex.h"

#include <algorithm>

namespace nmb::y4m {

const PictureIndex::Entry *PictureIndex::governing (guint64 picture) const
{
  auto it = std::upper_bound (entries_.begin (), entries_.end (), picture,
                              [] (guint64 p, const Entry &e) { return p < e.picture; });
  return it == entries_.begin () ? nullptr : &*std::prev (it);
}

const PictureIndex::Entry *PictureIndex::governing_offset (guint64 offset) const
{
  auto it = std::upper_bound (entries_.begin (), entries_.end (), offset,
                              [] (guint64 o, const Entry &e) { return o < e.offset; });
  return it == entries_.begin () ? nullptr : &*std::prev (it);
}

void PictureIndex::put (const Entry &entry)
{
  auto it = std::lower_bound (entries_.begin (), entries_.end (), entry.picture,
                              [] (const Entry &e, guint64 p) { return e.picture < p; });
  if (it != entries_.end () && it->picture == entry.picture) {
    *it = entry;
    return;
  }
  entries_.insert (it, entry);
}

void PictureIndex::add_header (guint64 picture, guint64 offset, guint64 header_bytes, guint64 stride)
{
  // The stride becomes a divisor in picture_at and picture_before, so an entry must not hold zero.
  if (stride == 0)
    return;
  put (Entry{picture, offset, offset + header_bytes + stride, stride});
}

void PictureIndex::add_picture (guint64 picture, guint64 offset, guint64 bytes)
{
  const Entry *g = governing (picture);
  if (!g)
    return;
  // Only the next expected number advances the count; revisits and jumps ahead leave it as it is.
  if (picture == contiguous_)
    contiguous_++;
  if (bytes != g->stride)
    irregular_ = true;
  if (g->picture == picture) {
    // Its stream header's entry (or an earlier visit): only what follows may be new.
    entries_[(gsize)(g - entries_.data ())].next = offset + bytes;
    return;
  }
  if (predict (*g, picture) == offset && bytes == g->stride)
    return;
  put (Entry{picture, offset, offset + bytes, g->stride});
}

std::optional<guint64> PictureIndex::offset_of (guint64 picture) const
{
  const Entry *g = governing (picture);
  if (!g)
    return std::nullopt;
  return g->picture == picture ? g->offset : predict (*g, picture);
}

std::optional<guint64> PictureIndex::seek_offset (guint64 picture) const
{
  return offset_of (irregular_ ? std::min (picture, contiguous_) : picture);
}

std::optional<guint64> PictureIndex::picture_at (guint64 offset) const
{
  const Entry *g = governing_offset (offset);
  if (!g)
    return std::nullopt;
  if (offset == g->offset)
    return g->picture;
  // With a 60-byte header at 0 and a stride of 106, next is 166: offset 272 is picture 2, while
  // 200 gives none here and picture 1 in picture_before.
  if (offset < g->next || (offset - g->next) % g->stride != 0)
    return std::nullopt;
  return g->picture + 1 + (offset - g->next) / g->stride;
}

std::optional<guint64> PictureIndex::picture_before (guint64 offset) const
{
  const Entry *g = governing_offset (offset);
  if (!g)
    return std::nullopt;
  if (offset < g->next)
    return g->picture;
  return g->picture + 1 + (offset - g->next) / g->stride;
}

} // namespace nmb::y4m
