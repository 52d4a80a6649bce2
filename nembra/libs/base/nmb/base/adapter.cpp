/*
 * Keeps pushed buffers in a queue and hands out byte ranges from its front. Reading goes through
 * copy_out, get_buffer or an in-place mapping; removal goes through do_flush, which drops used-up
 * buffers and moves skip inside the first one. Two counts must agree: size equals the sizes of the
 * queued buffers minus skip. As bytes leave, reach_head and consumed keep the remembered
 * timestamps and their distances up to date. A mapping is released before the front of the queue
 * changes.
 */
#include <nmb/base/adapter.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace {

/* Timestamps and offset of a buffer start, with the bytes consumed since. */
struct Mark {
  NmbClockTime pts = NMB_CLOCK_TIME_NONE;
  NmbClockTime dts = NMB_CLOCK_TIME_NONE;
  guint64 offset = NMB_BUFFER_OFFSET_NONE;
  guint64 pts_distance = 0;
  guint64 dts_distance = 0;
  guint64 offset_distance = 0;
};

} // namespace

struct _NmbAdapter {
  GObject parent;

  // Held by pointer, like scratch, because GObject allocates the struct without running C++
  // constructors; nmb_adapter_init creates both and nmb_adapter_finalize deletes them.
  std::deque<nmb::BufferRef> *bufs;
  /* Bytes of the first buffer already consumed. */
  gsize skip;
  // Total unread bytes. Empty buffers are not queued, so this is 0 exactly when bufs is empty, and
  // a check against it is enough before front is used.
  gsize size;

  Mark prev;
  NmbClockTime pts_at_discont;
  NmbClockTime dts_at_discont;
  guint64 distance_from_discont;
  /* The next buffer to reach the head starts after a discontinuity (or a clear). */
  bool discont_pending;
  /* Was the head buffer's first byte already accounted for? */
  bool head_seen;

  /* The current mapping: either the first buffer mapped in place, or the scratch copy. */
  bool mapped_in_place;
  // Holds a live mapping only while mapped_in_place is set.
  NmbMapInfo map_info;
  std::vector<guint8> *scratch;
};

struct _NmbAdapterClass {
  GObjectClass parent_class;
};

G_DEFINE_TYPE (NmbAdapter, nmb_adapter, G_TYPE_OBJECT)

namespace {

/* The head buffer's first byte is reached: remember its timestamps (those it has). */
void reach_head (NmbAdapter *a)
{
  // Without head_seen a repeated call would set the distances back to 0 in the middle of a buffer.
  if (a->head_seen || a->bufs->empty ())
    return;
  a->head_seen = true;
  NmbBuffer *b = a->bufs->front ().get ();
  // A missing value leaves the older one in place with its distance running. After a timed 10-byte
  // buffer followed by an untimed one, flushing 12 bytes gives the first buffer's PTS with
  // distance 12.
  if (NMB_BUFFER_PTS_IS_VALID (b)) {
    a->prev.pts = NMB_BUFFER_PTS (b);
    a->prev.pts_distance = 0;
  }
  if (NMB_BUFFER_DTS_IS_VALID (b)) {
    a->prev.dts = NMB_BUFFER_DTS (b);
    a->prev.dts_distance = 0;
  }
  if (NMB_BUFFER_OFFSET_IS_VALID (b)) {
    a->prev.offset = NMB_BUFFER_OFFSET (b);
    a->prev.offset_distance = 0;
  }
  if (a->discont_pending || NMB_BUFFER_IS_DISCONT (b)) {
    a->discont_pending = false;
    // Copied even when NONE, so that an untimed discontinuity does not report the times of an
    // earlier one.
    a->pts_at_discont = NMB_BUFFER_PTS (b);
    a->dts_at_discont = NMB_BUFFER_DTS (b);
    a->distance_from_discont = 0;
  }
}

void do_unmap (NmbAdapter *a)
{
  // Has to run while the mapped buffer is still at the front, hence before a pop or a clear of the
  // queue.
  if (a->mapped_in_place && !a->bufs->empty ())
    nmb_buffer_unmap (a->bufs->front ().get (), &a->map_info);
  a->mapped_in_place = false;
}

void consumed (NmbAdapter *a, gsize n)
{
  a->prev.pts_distance += n;
  a->prev.dts_distance += n;
  a->prev.offset_distance += n;
  a->distance_from_discont += n;
}

// Drops bytes from the front, buffer by buffer. With buffers of 10 and 6 bytes and skip at 4, a
// flush of 8 takes the 6 left in the first, pops it, and leaves skip at 2 in the second and size
// at 4.
void do_flush (NmbAdapter *a, gsize n)
{
  do_unmap (a);
  n = std::min (n, a->size);
  while (n > 0) {
    // Comes before consumed: reaching a buffer's start resets the distances, and its own bytes are
    // added after that.
    reach_head (a);
    NmbBuffer *b = a->bufs->front ().get ();
    gsize left = nmb_buffer_get_size (b) - a->skip;
    gsize step = std::min (left, n);
    consumed (a, step);
    a->size -= step;
    n -= step;
    if (step == left) {
      a->bufs->pop_front ();
      a->skip = 0;
      a->head_seen = false;
    } else {
      a->skip += step;
    }
  }
  // The byte now at the front may start another buffer, whose times must show before any of it is
  // consumed.
  reach_head (a);
}

/* Bytes [offset, offset + size) into dest; the range is available. */
void copy_out (NmbAdapter *a, guint8 *dest, gsize offset, gsize size)
{
  gsize pos = offset + a->skip;
  for (auto &ref : *a->bufs) {
    if (size == 0)
      break;
    gsize bsize = nmb_buffer_get_size (ref.get ());
    if (pos >= bsize) {
      pos -= bsize;
      continue;
    }
    gsize n = std::min (bsize - pos, size);
    nmb_buffer_extract (ref.get (), pos, dest, n);
    dest += n;
    size -= n;
    pos = 0;
  }
}

/* The first nbytes as one buffer, without removing them. */
NmbBuffer *get_buffer (NmbAdapter *a, gsize nbytes, bool merge)
{
  if (nbytes == 0 || nbytes > a->size)
    return nullptr;
  NmbBuffer *head = a->bufs->front ().get ();
  gsize head_size = nmb_buffer_get_size (head);
  // An exact whole buffer goes out as itself with one more reference, so nothing about it needs
  // copying.
  if (a->skip == 0 && nbytes == head_size)
    return nmb_buffer_ref (head);
  if (head_size - a->skip >= nbytes) {
    /* Flags such as DISCONT belong to the buffer's first byte only. */
    auto flags = a->skip == 0
                     ? NMB_BUFFER_COPY_ALL
                     : (NmbBufferCopyFlags)(NMB_BUFFER_COPY_MEMORY | NMB_BUFFER_COPY_TIMESTAMPS | NMB_BUFFER_COPY_META);
    return nmb_buffer_copy_region (head, flags, a->skip, nbytes);
  }
  NmbBuffer *out;
  if (merge) {
    out = nmb_buffer_new_allocate (nullptr, nbytes, nullptr);
    if (!out)
      return nullptr;
    NmbMapInfo info;
    if (!nmb_buffer_map (out, &info, NMB_MAP_WRITE)) {
      nmb_buffer_unref (out);
      return nullptr;
    }
    copy_out (a, info.data, 0, nbytes);
    nmb_buffer_unmap (out, &info);
  } else {
    out = nmb_buffer_new ();
    // pos is the start within the current buffer: skip for the first one and 0 from then on.
    gsize pos = a->skip, left = nbytes;
    for (auto &ref : *a->bufs) {
      if (left == 0)
        break;
      gsize n = std::min (nmb_buffer_get_size (ref.get ()) - pos, left);
      nmb_buffer_copy_into (out, ref.get (), NMB_BUFFER_COPY_MEMORY, pos, n);
      left -= n;
      pos = 0;
    }
  }
  /* Timestamps only mean something for a range that starts where its buffer started. */
  if (a->skip == 0) {
    NMB_BUFFER_PTS (out) = NMB_BUFFER_PTS (head);
    NMB_BUFFER_DTS (out) = NMB_BUFFER_DTS (head);
    NMB_BUFFER_OFFSET (out) = NMB_BUFFER_OFFSET (head);
    // Keeps the bits from NMB_MINI_OBJECT_FLAG_LAST upward. The lower ones describe the object
    // itself rather than its data, and must not move to another buffer.
    const guint mask = ~(guint)(NMB_MINI_OBJECT_FLAG_LAST - 1);
    NMB_BUFFER_FLAGS (out) |= NMB_BUFFER_FLAGS (head) & mask;
  }
  return out;
}

gssize scan (NmbAdapter *a, guint32 mask, guint32 pattern, gsize offset, gsize size, guint32 *value)
{
  // Written as a subtraction so that a huge offset plus size cannot wrap round and pass. Fewer
  // than 4 bytes cannot hold a word.
  if (size < 4 || offset > a->size || size > a->size - offset)
    return -1;
  /* Walk the buffers once, keeping the last four bytes in a rolling word. */
  guint32 state = 0;
  gsize seen = 0; /* bytes of the range fed into state */
  gsize pos = offset + a->skip;
  for (auto &ref : *a->bufs) {
    NmbBuffer *b = ref.get ();
    gsize bsize = nmb_buffer_get_size (b);
    if (pos >= bsize) {
      pos -= bsize;
      continue;
    }
    NmbMapInfo info;
    if (!nmb_buffer_map (b, &info, NMB_MAP_READ))
      return -1;
    const guint8 *p = info.data + pos;
    gsize n = std::min (bsize - pos, size - seen);
    for (gsize i = 0; i < n; i++) {
      // The newest byte enters at the low end, so the word reads big-endian. It carries over from
      // one buffer to the next, which is how a pattern split across two of them is found.
      state = (state << 8) | p[i];
      seen++;
      if (seen >= 4 && (state & mask) == pattern) {
        nmb_buffer_unmap (b, &info);
        if (value)
          *value = state;
        // seen counts up to the word's last byte. With offset 2 and a match after 7 bytes, the
        // word starts at 2 + 7 - 4 = 5.
        return (gssize)(offset + seen - 4);
      }
    }
    nmb_buffer_unmap (b, &info);
    pos = 0;
    if (seen == size)
      break;
  }
  return -1;
}

void reset (NmbAdapter *a)
{
  do_unmap (a);
  a->bufs->clear ();
  a->skip = 0;
  a->size = 0;
  // GObject hands out zeroed memory, and zero is a valid time; this assignment brings in the NONE
  // defaults.
  a->prev = Mark{};
  a->pts_at_discont = NMB_CLOCK_TIME_NONE;
  a->dts_at_discont = NMB_CLOCK_TIME_NONE;
  a->distance_from_discont = 0;
  a->discont_pending = true;
  a->head_seen = false;
}

} // namespace

static void nmb_adapter_finalize (GObject *object)
{
  auto *a = NMB_ADAPTER (object);
  reset (a);
  delete a->bufs;
  delete a->scratch;
  G_OBJECT_CLASS (nmb_adapter_parent_class)->finalize (object);
}

static void nmb_adapter_class_init (NmbAdapterClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_adapter_finalize;
}

static void nmb_adapter_init (NmbAdapter *a)
{
  a->bufs = new std::deque<nmb::BufferRef> ();
  a->scratch = new std::vector<guint8> ();
  // reset reads this flag through do_unmap, so it is set first.
  a->mapped_in_place = false;
  reset (a);
}

extern "C" {

NmbAdapter *nmb_adapter_new (void)
{
  return NMB_ADAPTER (g_object_new (NMB_TYPE_ADAPTER, nullptr));
}

void nmb_adapter_clear (NmbAdapter *adapter)
{
  g_return_if_fail (NMB_IS_ADAPTER (adapter));
  reset (adapter);
}

void nmb_adapter_push (NmbAdapter *adapter, NmbBuffer *buf)
{
  g_return_if_fail (NMB_IS_ADAPTER (adapter));
  g_return_if_fail (buf != nullptr);
  // Takes over the caller's reference, so the early return for an empty buffer releases it.
  nmb::BufferRef ref (buf);
  gsize n = nmb_buffer_get_size (buf);
  if (n == 0) {
    if (NMB_BUFFER_IS_DISCONT (buf))
      adapter->discont_pending = true;
    return;
  }
  adapter->size += n;
  adapter->bufs->push_back (std::move (ref));
  // Has an effect when the queue was empty before; otherwise the head has been seen already.
  reach_head (adapter);
}

gsize nmb_adapter_available (NmbAdapter *adapter)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), 0);
  return adapter->size;
}

gsize nmb_adapter_available_fast (NmbAdapter *adapter)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), 0);
  if (adapter->bufs->empty ())
    return 0;
  return nmb_buffer_get_size (adapter->bufs->front ().get ()) - adapter->skip;
}

gconstpointer nmb_adapter_map (NmbAdapter *adapter, gsize size)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), nullptr);
  do_unmap (adapter);
  if (size == 0 || size > adapter->size)
    return nullptr;
  NmbBuffer *head = adapter->bufs->front ().get ();
  // If mapping in place fails, the copy below takes over, as it does for a range that spans
  // buffers.
  if (nmb_buffer_get_size (head) - adapter->skip >= size && nmb_buffer_map (head, &adapter->map_info, NMB_MAP_READ)) {
    adapter->mapped_in_place = true;
    return adapter->map_info.data + adapter->skip;
  }
  // The memory stays the adapter's, and the next copy made here may move or overwrite it.
  adapter->scratch->resize (size);
  copy_out (adapter, adapter->scratch->data (), 0, size);
  return adapter->scratch->data ();
}

void nmb_adapter_unmap (NmbAdapter *adapter)
{
  g_return_if_fail (NMB_IS_ADAPTER (adapter));
  do_unmap (adapter);
}

void nmb_adapter_copy (NmbAdapter *adapter, gpointer dest, gsize offset, gsize size)
{
  g_return_if_fail (NMB_IS_ADAPTER (adapter));
  g_return_if_fail (dest != nullptr || size == 0);
  g_return_if_fail (offset <= adapter->size && size <= adapter->size - offset);
  copy_out (adapter, static_cast<guint8 *> (dest), offset, size);
}

void nmb_adapter_flush (NmbAdapter *adapter, gsize flush)
{
  g_return_if_fail (NMB_IS_ADAPTER (adapter));
  do_flush (adapter, flush);
}

guint8 *nmb_adapter_take (NmbAdapter *adapter, gsize nbytes)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), nullptr);
  if (nbytes == 0 || nbytes > adapter->size)
    return nullptr;
  do_unmap (adapter);
  auto *data = static_cast<guint8 *> (g_malloc (nbytes));
  // Copied before the flush, which may release the buffers the bytes come from.
  copy_out (adapter, data, 0, nbytes);
  do_flush (adapter, nbytes);
  return data;
}

NmbBuffer *nmb_adapter_get_buffer (NmbAdapter *adapter, gsize nbytes)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), nullptr);
  do_unmap (adapter);
  return get_buffer (adapter, nbytes, true);
}

NmbBuffer *nmb_adapter_get_buffer_fast (NmbAdapter *adapter, gsize nbytes)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), nullptr);
  do_unmap (adapter);
  return get_buffer (adapter, nbytes, false);
}

NmbBuffer *nmb_adapter_take_buffer (NmbAdapter *adapter, gsize nbytes)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), nullptr);
  do_unmap (adapter);
  // A null answer, for an impossible size or a failed allocation, removes nothing, so the caller
  // can try again.
  NmbBuffer *out = get_buffer (adapter, nbytes, true);
  if (out)
    do_flush (adapter, nbytes);
  return out;
}

NmbBuffer *nmb_adapter_take_buffer_fast (NmbAdapter *adapter, gsize nbytes)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), nullptr);
  do_unmap (adapter);
  NmbBuffer *out = get_buffer (adapter, nbytes, false);
  if (out)
    do_flush (adapter, nbytes);
  return out;
}

NmbClockTime nmb_adapter_prev_pts (NmbAdapter *adapter, guint64 *distance)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), NMB_CLOCK_TIME_NONE);
  // The distance is written even when the value returned is NONE.
  if (distance)
    *distance = adapter->prev.pts_distance;
  return adapter->prev.pts;
}

NmbClockTime nmb_adapter_prev_dts (NmbAdapter *adapter, guint64 *distance)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), NMB_CLOCK_TIME_NONE);
  if (distance)
    *distance = adapter->prev.dts_distance;
  return adapter->prev.dts;
}

guint64 nmb_adapter_prev_offset (NmbAdapter *adapter, guint64 *distance)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), NMB_BUFFER_OFFSET_NONE);
  if (distance)
    *distance = adapter->prev.offset_distance;
  return adapter->prev.offset;
}

NmbClockTime nmb_adapter_pts_at_discont (NmbAdapter *adapter)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), NMB_CLOCK_TIME_NONE);
  return adapter->pts_at_discont;
}

NmbClockTime nmb_adapter_dts_at_discont (NmbAdapter *adapter)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), NMB_CLOCK_TIME_NONE);
  return adapter->dts_at_discont;
}

guint64 nmb_adapter_distance_from_discont (NmbAdapter *adapter)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), 0);
  return adapter->distance_from_discont;
}

gssize nmb_adapter_masked_scan_uint32 (NmbAdapter *adapter, guint32 mask, guint32 pattern, gsize offset, gsize size)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), -1);
  return scan (adapter, mask, pattern, offset, size, nullptr);
}

gssize nmb_adapter_masked_scan_uint32_peek (NmbAdapter *adapter, guint32 mask, guint32 pattern, gsize offset,
                                            gsize size, guint32 *value)
{
  g_return_val_if_fail (NMB_IS_ADAPTER (adapter), -1);
  return scan (adapter, mask, pattern, offset, size, value);
}

} // extern "C"
