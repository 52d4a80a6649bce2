/*
 * Implements a media buffer as one pooled record holding a fixed array of memory pointers and a
 * singly linked list of metas. Queries walk those structures, while edits require a writable
 * buffer and funnel through a few helpers: one merges several memories, one splices the array, one
 * detaches a shared memory before it is resized or written. Byte access goes memory by memory
 * through a common walker, whereas mapping several memories first merges them into one block. Each
 * memory pointer in the array owns one reference, released when the slot is replaced or the buffer
 * is freed. Copies build a new record and refill it through the same insert path.
 */
#include <nmb/blockpool-private.h>
#include <nmb/buffer.h>
#include <nmb/typeregistration-private.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// One list node and its meta in a single heap block. The declared size covers just the header;
// nmb_buffer_add_meta allocates offsetof (meta) + info->size, so nodes must not be copied by value
// or allocated with sizeof.
struct MetaItem {
  MetaItem *next;
  /* The meta struct of info->size bytes follows; NmbMeta is its header. */
  alignas (16) NmbMeta meta;
};

// Steps back from the public meta pointer to the node around it. This holds only for metas created
// by nmb_buffer_add_meta; another pointer would yield a bogus node address.
MetaItem *item_of (NmbMeta *meta)
{
  return reinterpret_cast<MetaItem *> (reinterpret_cast<guint8 *> (meta) - offsetof (MetaItem, meta));
}

// The public struct must stay the first member, because impl() and the mini-object callbacks cast
// between the two pointers without adjusting them.
struct BufferImpl {
  NmbBuffer buffer;
  // Slots mem[0] to mem[n_mem - 1] are valid and each owns a reference; what lies beyond is stale
  // after a removal and must not be read.
  guint n_mem;
  NmbMemory *mem[NMB_BUFFER_MEM_MAX];
  MetaItem *metas; /* in the order added */
};

// Valid just for buffers made by nmb_buffer_new, which allocates the larger record. A bare
// NmbBuffer put together elsewhere has no memory array or meta list behind it.
BufferImpl *impl (NmbBuffer *b)
{
  return reinterpret_cast<BufferImpl *> (b);
}

bool writable (const NmbBuffer *b)
{
  return nmb_mini_object_is_writable (NMB_MINI_OBJECT_CONST_CAST (b));
}

// Expects the node to be unlinked already, or the whole list to be going away. The free_func runs
// first, since it still needs the meta's contents.
void free_meta_item (NmbBuffer *buffer, MetaItem *item)
{
  if (item->meta.info->free_func)
    item->meta.info->free_func (&item->meta, buffer);
  g_free (item);
}

// Destroy callback installed by nmb_buffer_new. Metas go before memories, so a meta's free_func
// still finds the buffer's memories in place.
void buffer_free (NmbMiniObject *obj)
{
  auto *b = reinterpret_cast<NmbBuffer *> (obj);
  BufferImpl *bi = impl (b);
  for (MetaItem *m = bi->metas; m;) {
    // Read before the node is freed, as the link lives inside it.
    MetaItem *next = m->next;
    free_meta_item (b, m);
    m = next;
  }
  for (guint i = 0; i < bi->n_mem; i++)
    nmb_memory_unref (bi->mem[i]);
  // The size only selects the pool's size class, and rounding up is stable: 300 bytes fall in the
  // 512 class, and so do 512 bytes. The block therefore returns to the class that nmb_buffer_new
  // took it from.
  nmb::priv::block_free (bi, nmb::priv::block_size_for (sizeof (BufferImpl)));
}

// Copy callback installed by nmb_buffer_new; it gives the shallow copy, so memories are shared
// rather than duplicated.
NmbMiniObject *buffer_mini_copy (const NmbMiniObject *obj)
{
  return NMB_MINI_OBJECT_CAST (nmb_buffer_copy (reinterpret_cast<const NmbBuffer *> (obj)));
}

/* Copies the bytes of memories [idx, idx + length) into one new memory. */
NmbMemory *merge_memories (BufferImpl *bi, guint idx, guint length)
{
  // The result has to be one contiguous block, so the sizes are summed first and the allocation is
  // made once.
  gsize total = 0;
  for (guint i = idx; i < idx + length; i++)
    total += bi->mem[i]->size;
  NmbMemory *merged = nmb_allocator_alloc (nullptr, total, nullptr);
  if (merged == nullptr)
    return nullptr;
  NmbMapInfo out = NMB_MAP_INFO_INIT;
  if (!nmb_memory_map (merged, &out, NMB_MAP_WRITE)) {
    nmb_memory_unref (merged);
    return nullptr;
  }
  gsize pos = 0;
  for (guint i = idx; i < idx + length; i++) {
    // Sources are only read and keep their references, so on failure the buffer is unchanged and
    // just the new memory has to be dropped.
    NmbMapInfo in = NMB_MAP_INFO_INIT;
    if (!nmb_memory_map (bi->mem[i], &in, NMB_MAP_READ)) {
      nmb_memory_unmap (merged, &out);
      nmb_memory_unref (merged);
      return nullptr;
    }
    if (in.size)
      memcpy (out.data + pos, in.data, in.size);
    pos += in.size;
    nmb_memory_unmap (bi->mem[i], &in);
  }
  nmb_memory_unmap (merged, &out);
  return merged;
}

/* Replaces [idx, idx + length) by mem (reference taken; NULL only removes). */
void replace_range (BufferImpl *bi, guint idx, guint length, NmbMemory *mem)
{
  // The old references go first, so mem must carry a reference of its own, even when it was built
  // from the memories being replaced.
  for (guint i = idx; i < idx + length; i++)
    nmb_memory_unref (bi->mem[i]);
  guint insert = mem ? 1 : 0;
  // Closes the gap, leaving one slot when mem is given. With 5 memories, idx 1 and length 3, the
  // pointer in slot 4 moves to slot 2, mem lands in slot 1 and n_mem becomes 3.
  memmove (&bi->mem[idx + insert], &bi->mem[idx + length], (bi->n_mem - idx - length) * sizeof (NmbMemory *));
  if (mem)
    bi->mem[idx] = mem;
  bi->n_mem = bi->n_mem - length + insert;
}

// Checks a memory range and resolves length -1 to "up to the end", writing the real count back.
// With 3 memories, idx 1 and -1 give 2; idx 3 gives 0, which is accepted as an empty range.
bool range_ok (BufferImpl *bi, guint idx, gint *length)
{
  if (*length == -1) {
    if (idx > bi->n_mem)
      return false;
    *length = (gint)(bi->n_mem - idx);
  }
  // idx is compared before the subtraction, because n_mem - idx is unsigned and would wrap to a
  // huge value for an idx past the end.
  return *length >= 0 && idx <= bi->n_mem && (guint)*length <= bi->n_mem - idx;
}

/* Makes memory i exclusively ours, so that resizing (a new view is enough) or writing (a private
 * copy is needed: views share their bytes with their parent) cannot affect other buffers. */
bool own_memory (BufferImpl *bi, guint i, bool for_write)
{
  NmbMemory *m = bi->mem[i];
  // Being the sole holder is enough for a resize, which changes just the window. Writing also
  // needs a memory without a parent and without the read-only flag, or else the bytes could be
  // seen elsewhere or may not be changed.
  const bool exclusive = nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (m));
  if (exclusive && (!for_write || (m->parent == nullptr && !NMB_MEMORY_IS_READONLY (m))))
    return true;
  NmbMemory *mine = for_write ? nmb_memory_copy (m, 0, -1) : nmb_memory_share (m, 0, -1);
  if (mine == nullptr)
    return false;
  // The old reference is released only once the replacement exists, so after a failure the slot
  // still holds its former memory. Callers must fetch mem[i] again, as the pointer may have
  // changed.
  nmb_memory_unref (m);
  bi->mem[i] = mine;
  return true;
}

/* Calls func on every stretch of [offset, offset + size) inside the memories. */
template <typename F>
gsize walk (NmbBuffer *buffer, gsize offset, gsize size, NmbMapFlags flags, F func)
{
  BufferImpl *bi = impl (buffer);
  gsize done = 0;
  for (guint i = 0; i < bi->n_mem && done < size; i++) {
    NmbMemory *m = bi->mem[i];
    // Until the start is reached, offset shrinks by each skipped memory and so becomes relative to
    // the current one. With sizes 4 and 6, offset 5 and size 3, the first is skipped and func gets
    // byte 1 of the second with done 0 and n 3. Empty memories are skipped too.
    if (offset >= m->size) {
      offset -= m->size;
      continue;
    }
    // Detaching comes before mapping, since it may swap the memory in this slot. If it fails the
    // walk ends, and the caller sees a short count.
    if ((flags & NMB_MAP_WRITE) && !own_memory (bi, i, true))
      break;
    m = bi->mem[i];
    NmbMapInfo info = NMB_MAP_INFO_INIT;
    if (!nmb_memory_map (m, &info, flags))
      break;
    gsize n = std::min (info.size - offset, size - done);
    func (info.data + offset, done, n);
    nmb_memory_unmap (m, &info);
    done += n;
    // Later memories are visited from their first byte.
    offset = 0;
  }
  return done;
}

} // namespace

NMB_DEFINE_MINI_OBJECT_TYPE (NmbBuffer, nmb_buffer)

extern "C" {

// The table order is the order in which the flags are listed, and nmb/buffer.h documents it. The
// video entries spell out value, name and nick by hand because the core header declares no such
// constants; with NMB_BUFFER_FLAG_LAST at 0x100000, "tff" is 0x200000.
GType nmb_buffer_flags_get_type (void)
{
  static const GFlagsValue values[] = {
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_LIVE, "live"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_DECODE_ONLY, "decode-only"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_DISCONT, "discont"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_RESYNC, "resync"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_CORRUPTED, "corrupted"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_MARKER, "marker"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_HEADER, "header"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_GAP, "gap"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_DROPPABLE, "droppable"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_DELTA_UNIT, "delta-unit"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_TAG_MEMORY, "tag-memory"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_SYNC_AFTER, "sync-after"),
      NMB_ENUM_VALUE (NMB_BUFFER_FLAG_NON_DROPPABLE, "non-droppable"),
      /* The video library's flags, so that one type names every bit a buffer may carry. */
      {NMB_BUFFER_FLAG_LAST << 0, "NMB_VIDEO_BUFFER_FLAG_INTERLACED", "interlaced"},
      {NMB_BUFFER_FLAG_LAST << 1, "NMB_VIDEO_BUFFER_FLAG_TFF", "tff"},
      {NMB_BUFFER_FLAG_LAST << 2, "NMB_VIDEO_BUFFER_FLAG_RFF", "rff"},
      {NMB_BUFFER_FLAG_LAST << 3, "NMB_VIDEO_BUFFER_FLAG_ONEFIELD", "onefield"},
      {NMB_BUFFER_FLAG_LAST << 4, "NMB_VIDEO_BUFFER_FLAG_MULTIPLE_VIEW", "multiple-view"},
      {NMB_BUFFER_FLAG_LAST << 5, "NMB_VIDEO_BUFFER_FLAG_FIRST_IN_BUNDLE", "first-in-bundle"},
      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::flags_type_once (id, "NmbBufferFlags", values);
}

NmbBuffer *nmb_buffer_new (void)
{
  /* Buffer records are recycled: streaming makes and frees one per buffer, often in two threads. */
  auto *bi = static_cast<BufferImpl *> (nmb::priv::block_alloc (sizeof (BufferImpl)));
  // A recycled block still holds old contents, so the record is cleared: no pool, no memories, no
  // metas. Zero would be a real time or offset, which is why those fields are then set to NONE one
  // by one.
  memset (bi, 0, sizeof (BufferImpl));
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (&bi->buffer), 0, NMB_TYPE_BUFFER, buffer_mini_copy, nullptr, buffer_free);
  bi->buffer.pts = NMB_CLOCK_TIME_NONE;
  bi->buffer.dts = NMB_CLOCK_TIME_NONE;
  bi->buffer.duration = NMB_CLOCK_TIME_NONE;
  bi->buffer.offset = NMB_BUFFER_OFFSET_NONE;
  bi->buffer.offset_end = NMB_BUFFER_OFFSET_NONE;
  return &bi->buffer;
}

// The memory is obtained before the record, so a failed allocation leaves nothing to undo.
// Appending hands the memory's reference to the buffer.
NmbBuffer *nmb_buffer_new_allocate (NmbAllocator *allocator, gsize size, NmbAllocationParams *params)
{
  NmbMemory *mem = nmb_allocator_alloc (allocator, size, params);
  if (mem == nullptr)
    return nullptr;
  NmbBuffer *b = nmb_buffer_new ();
  nmb_buffer_append_memory (b, mem);
  return b;
}

NmbBuffer *nmb_buffer_new_wrapped_full (NmbMemoryFlags flags, gpointer data, gsize maxsize, gsize offset, gsize size,
                                        gpointer user_data, GDestroyNotify notify)
{
  NmbMemory *mem = nmb_memory_new_wrapped (flags, data, maxsize, offset, size, user_data, notify);
  if (mem == nullptr)
    return nullptr;
  NmbBuffer *b = nmb_buffer_new ();
  nmb_buffer_append_memory (b, mem);
  return b;
}

// Passing data as user_data with g_free as notify is what transfers ownership, so data must come
// from GLib's allocator. The whole block is visible: maxsize equals size and offset is 0.
NmbBuffer *nmb_buffer_new_wrapped (gpointer data, gsize size)
{
  return nmb_buffer_new_wrapped_full ((NmbMemoryFlags)0, data, size, 0, size, data, g_free);
}

NmbBuffer *nmb_buffer_new_memdup (gconstpointer data, gsize size)
{
  gpointer copy = g_memdup2 (data, size);
  return nmb_buffer_new_wrapped (copy, size);
}

// Adds the selected parts of src to dest; memories are appended after those dest already has. A
// FALSE from a failed memory step can leave dest with flags, timestamps and some memories already
// copied, so the copy functions here discard dest in that case.
gboolean nmb_buffer_copy_into (NmbBuffer *dest, NmbBuffer *src, NmbBufferCopyFlags flags, gsize offset, gsize size)
{
  // Copying a buffer into itself is refused: the memory loop reads src's count while inserting
  // into dest, and would chase its own additions.
  g_return_val_if_fail (dest != nullptr && src != nullptr && dest != src, FALSE);
  g_return_val_if_fail (writable (dest), FALSE);
  const gsize bufsize = nmb_buffer_get_size (src);
  if (offset > bufsize)
    return FALSE;
  if (size == (gsize)-1)
    size = bufsize - offset;
  // Written as a subtraction, which the earlier offset check keeps from wrapping; offset + size
  // could overflow.
  if (size > bufsize - offset)
    return FALSE;
  const bool region = offset != 0 || size != bufsize;

  if (flags & NMB_BUFFER_COPY_FLAGS) {
    // Selects the bits from NMB_MINI_OBJECT_FLAG_LAST upward. That constant is 0x10, so the mask
    // is 0xfffffff0 and the low four bits, which belong to dest as an object, stay as they are.
    const guint mask = ~(guint)(NMB_MINI_OBJECT_FLAG_LAST - 1);
    NMB_BUFFER_FLAGS (dest) = (NMB_BUFFER_FLAGS (dest) & ~mask) | (NMB_BUFFER_FLAGS (src) & mask);
  }
  if (flags & NMB_BUFFER_COPY_TIMESTAMPS) {
    // A region starting at byte 0 begins at the same moment as the source, so its start times
    // still hold. Duration and end offset describe the full data and are taken over only for a
    // full copy; a region starting later gets none of them.
    if (offset == 0) {
      dest->pts = src->pts;
      dest->dts = src->dts;
      dest->offset = src->offset;
      if (size == bufsize) {
        dest->duration = src->duration;
        dest->offset_end = src->offset_end;
      }
    } else {
      dest->pts = dest->dts = dest->duration = NMB_CLOCK_TIME_NONE;
      dest->offset = dest->offset_end = NMB_BUFFER_OFFSET_NONE;
    }
  }
  if (flags & NMB_BUFFER_COPY_MEMORY) {
    BufferImpl *si = impl (src);
    gsize skip = offset, left = size;
    for (guint i = 0; i < si->n_mem && left > 0; i++) {
      NmbMemory *m = si->mem[i];
      // Here skip is the distance to the region's start, counted from the current memory. With
      // sizes 4 and 6, offset 2 and size 5, the loop takes 2 bytes from byte 2 of the first and
      // then 3 bytes from byte 0 of the second.
      if (skip >= m->size) {
        skip -= m->size;
        continue;
      }
      gsize n = std::min (m->size - skip, left);
      NmbMemory *part = nullptr;
      // A memory used whole is just referenced, and part of one becomes a view. A deep copy leaves
      // part NULL, so the byte copy below handles it, as it does when sharing fails.
      if (!(flags & NMB_BUFFER_COPY_DEEP))
        part = (skip == 0 && n == m->size) ? nmb_memory_ref (m) : nmb_memory_share (m, (gssize)skip, (gssize)n);
      if (part == nullptr)
        part = nmb_memory_copy (m, (gssize)skip, (gssize)n);
      if (part == nullptr)
        return FALSE;
      nmb_buffer_insert_memory (dest, -1, part);
      left -= n;
      skip = 0;
    }
    // Folds the entire contents of dest, including memories it held before this call.
    if ((flags & NMB_BUFFER_COPY_MERGE) && impl (dest)->n_mem > 1) {
      NmbMemory *merged = merge_memories (impl (dest), 0, impl (dest)->n_mem);
      if (merged == nullptr)
        return FALSE;
      replace_range (impl (dest), 0, impl (dest)->n_mem, merged);
    }
  }
  if (flags & NMB_BUFFER_COPY_META) {
    // Tells the transform functions whether they see a part or the whole, so that a meta can adapt
    // or decline. A meta without a transform_func is not carried over.
    NmbMetaTransformCopy copy = {region ? TRUE : FALSE, offset, size};
    for (MetaItem *m = impl (src)->metas; m; m = m->next) {
      const NmbMetaInfo *info = m->meta.info;
      /* Metas tied to memory only follow when the memory itself was copied. */
      if (!(flags & NMB_BUFFER_COPY_MEMORY) &&
          nmb_meta_api_type_has_tag (info->api, g_quark_from_static_string (NMB_META_TAG_MEMORY_STR)))
        continue;
      if (info->transform_func)
        info->transform_func (dest, &m->meta, src, _nmb_meta_transform_copy, &copy);
    }
  }
  return TRUE;
}

// Shared by the shallow and the deep copy. The source is only read, which is why the const can be
// cast away.
static NmbBuffer *copy_with_flags (const NmbBuffer *buf, NmbBufferCopyFlags flags)
{
  g_return_val_if_fail (buf != nullptr, nullptr);
  NmbBuffer *copy = nmb_buffer_new ();
  if (!nmb_buffer_copy_into (copy, const_cast<NmbBuffer *> (buf), flags, 0, (gsize)-1)) {
    nmb_buffer_unref (copy);
    return nullptr;
  }
  /* A copy is a new stream object: it does not keep the source's "tag memory" mark. */
  NMB_BUFFER_FLAG_UNSET (copy, NMB_BUFFER_FLAG_TAG_MEMORY);
  return copy;
}

NmbBuffer *nmb_buffer_copy (const NmbBuffer *buf)
{
  return copy_with_flags (buf, NMB_BUFFER_COPY_ALL);
}

NmbBuffer *nmb_buffer_copy_deep (const NmbBuffer *buf)
{
  return copy_with_flags (buf, (NmbBufferCopyFlags)(NMB_BUFFER_COPY_ALL | NMB_BUFFER_COPY_DEEP));
}

// Unlike the whole-buffer copies, this keeps the "tag memory" flag when flags are copied.
NmbBuffer *nmb_buffer_copy_region (NmbBuffer *parent, NmbBufferCopyFlags flags, gsize offset, gsize size)
{
  g_return_val_if_fail (parent != nullptr, nullptr);
  NmbBuffer *copy = nmb_buffer_new ();
  if (!nmb_buffer_copy_into (copy, parent, flags, offset, size)) {
    nmb_buffer_unref (copy);
    return nullptr;
  }
  return copy;
}

guint nmb_buffer_get_flags (NmbBuffer *buffer)
{
  g_return_val_if_fail (buffer != nullptr, 0);
  return NMB_BUFFER_FLAGS (buffer);
}

gboolean nmb_buffer_set_flags (NmbBuffer *buffer, guint flags)
{
  g_return_val_if_fail (buffer != nullptr, FALSE);
  NMB_BUFFER_FLAG_SET (buffer, flags);
  return TRUE;
}

gboolean nmb_buffer_unset_flags (NmbBuffer *buffer, guint flags)
{
  g_return_val_if_fail (buffer != nullptr, FALSE);
  NMB_BUFFER_FLAG_UNSET (buffer, flags);
  return TRUE;
}

// True only if all the requested bits are set, so asking for 0 gives TRUE.
gboolean nmb_buffer_has_flags (NmbBuffer *buffer, guint flags)
{
  g_return_val_if_fail (buffer != nullptr, FALSE);
  return (NMB_BUFFER_FLAGS (buffer) & flags) == flags;
}

guint nmb_buffer_n_memory (NmbBuffer *buffer)
{
  g_return_val_if_fail (buffer != nullptr, 0);
  return impl (buffer)->n_mem;
}

// Takes over the caller's reference; the refusal for a read-only buffer and a failed merge both
// release mem, so the caller must not use its reference afterwards. Appending, prepending and
// copying come through here.
void nmb_buffer_insert_memory (NmbBuffer *buffer, gint idx, NmbMemory *mem)
{
  g_return_if_fail (buffer != nullptr && mem != nullptr);
  BufferImpl *bi = impl (buffer);
  g_return_if_fail (idx == -1 || (idx >= 0 && (guint)idx <= bi->n_mem));
  if (!writable (buffer)) {
    g_critical ("nmb_buffer_insert_memory: buffer %p is not writable", (void *)buffer);
    nmb_memory_unref (mem);
    return;
  }
  if (bi->n_mem == NMB_BUFFER_MEM_MAX) {
    /* Full: fold everything into one memory to make room. */
    NmbMemory *merged = merge_memories (bi, 0, bi->n_mem);
    if (merged == nullptr) {
      nmb_memory_unref (mem);
      return;
    }
    // Leaves a single memory, so the shift below has free slots in the fixed array.
    replace_range (bi, 0, bi->n_mem, merged);
    if (idx != -1 && idx > 1)
      idx = 1;
  }
  guint at = idx == -1 ? bi->n_mem : (guint)idx;
  // Opens a slot by moving the tail up one place; when appending, the tail is empty and nothing
  // moves.
  memmove (&bi->mem[at + 1], &bi->mem[at], (bi->n_mem - at) * sizeof (NmbMemory *));
  bi->mem[at] = mem;
  bi->n_mem++;
}

void nmb_buffer_append_memory (NmbBuffer *buffer, NmbMemory *mem)
{
  nmb_buffer_insert_memory (buffer, -1, mem);
}

void nmb_buffer_prepend_memory (NmbBuffer *buffer, NmbMemory *mem)
{
  nmb_buffer_insert_memory (buffer, 0, mem);
}

// The pointer lasts only while the slot keeps this memory: a write map, a resize or a merge may
// replace it, so take a reference to hold on to it.
NmbMemory *nmb_buffer_peek_memory (NmbBuffer *buffer, guint idx)
{
  g_return_val_if_fail (buffer != nullptr, nullptr);
  BufferImpl *bi = impl (buffer);
  return idx < bi->n_mem ? bi->mem[idx] : nullptr;
}

// One memory comes back as a new reference to the buffer's own memory, while several come back as
// a merged copy that is independent of the buffer, whose layout stays as it was. An empty range
// gives NULL, so nmb_buffer_get_all_memory returns NULL for a buffer without memories.
NmbMemory *nmb_buffer_get_memory_range (NmbBuffer *buffer, guint idx, gint length)
{
  g_return_val_if_fail (buffer != nullptr, nullptr);
  BufferImpl *bi = impl (buffer);
  if (!range_ok (bi, idx, &length) || length == 0)
    return nullptr;
  if (length == 1)
    return nmb_memory_ref (bi->mem[idx]);
  return merge_memories (bi, idx, (guint)length);
}

NmbMemory *nmb_buffer_get_memory (NmbBuffer *buffer, guint idx)
{
  return nmb_buffer_get_memory_range (buffer, idx, 1);
}

NmbMemory *nmb_buffer_get_all_memory (NmbBuffer *buffer)
{
  return nmb_buffer_get_memory_range (buffer, 0, -1);
}

// Owns mem from the call on, and releases it if the buffer is read-only or the range is invalid. A
// NULL mem turns this into the removal that the remove functions use.
void nmb_buffer_replace_memory_range (NmbBuffer *buffer, guint idx, gint length, NmbMemory *mem)
{
  g_return_if_fail (buffer != nullptr);
  BufferImpl *bi = impl (buffer);
  if (!writable (buffer) || !range_ok (bi, idx, &length)) {
    g_critical ("nmb_buffer_replace_memory_range: buffer not writable or range out of bounds");
    if (mem)
      nmb_memory_unref (mem);
    return;
  }
  replace_range (bi, idx, (guint)length, mem);
}

void nmb_buffer_replace_memory (NmbBuffer *buffer, guint idx, NmbMemory *mem)
{
  nmb_buffer_replace_memory_range (buffer, idx, 1, mem);
}

void nmb_buffer_replace_all_memory (NmbBuffer *buffer, NmbMemory *mem)
{
  nmb_buffer_replace_memory_range (buffer, 0, -1, mem);
}

void nmb_buffer_remove_memory_range (NmbBuffer *buffer, guint idx, gint length)
{
  nmb_buffer_replace_memory_range (buffer, idx, length, nullptr);
}

void nmb_buffer_remove_memory (NmbBuffer *buffer, guint idx)
{
  nmb_buffer_remove_memory_range (buffer, idx, 1);
}

void nmb_buffer_remove_all_memory (NmbBuffer *buffer)
{
  nmb_buffer_remove_memory_range (buffer, 0, -1);
}

// With sizes 4, 6 and 5, offset 5 and size 7 start in memory 1 with *skip 1 and end at byte 12 in
// memory 2, so *idx is 1 and *length 2. An offset equal to the total size is not found, even with
// size 0. *skip may be set although the result is FALSE.
gboolean nmb_buffer_find_memory (NmbBuffer *buffer, gsize offset, gsize size, guint *idx, guint *length, gsize *skip)
{
  g_return_val_if_fail (buffer != nullptr, FALSE);
  BufferImpl *bi = impl (buffer);
  gsize pos = 0;
  guint first = 0;
  bool found = false;
  for (guint i = 0; i < bi->n_mem; i++) {
    gsize s = bi->mem[i]->size;
    if (!found) {
      if (offset < pos + s) {
        first = i;
        found = true;
        if (skip)
          *skip = offset - pos;
      } else {
        pos += s;
        continue;
      }
    }
    if (offset + size <= pos + s) {
      if (idx)
        *idx = first;
      if (length)
        *length = i - first + 1;
      return TRUE;
    }
    pos += s;
  }
  return FALSE;
}

// With a first memory of offset 2 and size 4 and a last one of offset 1, size 3 and maxsize 10,
// the size is 7 and *maxsize 2 + 7 + 6 = 15. For a single memory the sum is simply its own
// maxsize. Slack between memories is not counted, as a resize cannot reach it.
gsize nmb_buffer_get_sizes (NmbBuffer *buffer, gsize *offset, gsize *maxsize)
{
  g_return_val_if_fail (buffer != nullptr, 0);
  BufferImpl *bi = impl (buffer);
  gsize size = 0;
  for (guint i = 0; i < bi->n_mem; i++)
    size += bi->mem[i]->size;
  if (offset)
    *offset = bi->n_mem ? bi->mem[0]->offset : 0;
  if (maxsize) {
    if (bi->n_mem == 0) {
      *maxsize = 0;
    } else {
      /* Room before the first memory's window and after the last one's. */
      NmbMemory *first = bi->mem[0], *last = bi->mem[bi->n_mem - 1];
      *maxsize = first->offset + size + (last->maxsize - last->offset - last->size);
    }
  }
  return size;
}

gsize nmb_buffer_get_size (NmbBuffer *buffer)
{
  return nmb_buffer_get_sizes (buffer, nullptr, nullptr);
}

// Trims or grows the front first, then corrects the back until the total matches. With sizes 4 and
// 6, offset 5 and size 3, the first memory is dropped, the second loses 1 byte in front and then 2
// at the end, leaving 3.
void nmb_buffer_resize (NmbBuffer *buffer, gssize offset, gssize size)
{
  g_return_if_fail (buffer != nullptr);
  g_return_if_fail (writable (buffer));
  BufferImpl *bi = impl (buffer);
  gsize cur_offset, maxsize;
  gsize total = nmb_buffer_get_sizes (buffer, &cur_offset, &maxsize);
  if (size == -1)
    size = (gssize)total - offset;
  g_return_if_fail (size >= 0);
  // Growing forward can only uncover bytes in front of the first memory's window, so a negative
  // offset may not exceed that room.
  g_return_if_fail (offset >= 0 || cur_offset >= (gsize)-offset);
  g_return_if_fail ((gsize)((gssize)cur_offset + offset) + (gsize)size <= maxsize);
  if (bi->n_mem == 0)
    return;

  /* Front: trim (dropping whole memories) or grow into the first memory's prefix. */
  if (offset < 0) {
    if (!own_memory (bi, 0, false))
      return;
    nmb_memory_resize (bi->mem[0], offset, bi->mem[0]->size + (gsize)-offset);
    total += (gsize)-offset;
  } else {
    gsize cut = (gsize)offset;
    while (cut > 0 && bi->n_mem > 0) {
      NmbMemory *m = bi->mem[0];
      // A fully trimmed memory is dropped unless it is the last one left. That one stays, if need
      // be with size 0, so the back step still has a memory to adjust.
      if (cut >= m->size && bi->n_mem > 1) {
        cut -= m->size;
        total -= m->size;
        replace_range (bi, 0, 1, nullptr);
        continue;
      }
      // Resizing moves the window stored in the memory itself, so a memory held elsewhere is first
      // replaced by a view of our own.
      if (!own_memory (bi, 0, false))
        return;
      gsize n = std::min (cut, bi->mem[0]->size);
      nmb_memory_resize (bi->mem[0], (gssize)n, bi->mem[0]->size - n);
      total -= n;
      cut -= n;
      break;
    }
  }
  /* Back: trim from the end or grow into the last memory's padding. */
  gsize want = (gsize)size;
  while (total > want && bi->n_mem > 0) {
    guint last = bi->n_mem - 1;
    NmbMemory *m = bi->mem[last];
    gsize excess = total - want;
    if (excess >= m->size && bi->n_mem > 1) {
      total -= m->size;
      replace_range (bi, last, 1, nullptr);
      continue;
    }
    if (!own_memory (bi, last, false))
      return;
    m = bi->mem[last];
    // The excess fits inside this memory now: either it is smaller than the memory, or this is the
    // sole memory and holds the whole total.
    nmb_memory_resize (m, 0, m->size - std::min (excess, m->size));
    total = want;
  }
  if (total < want) {
    guint last = bi->n_mem - 1;
    if (!own_memory (bi, last, false))
      return;
    NmbMemory *m = bi->mem[last];
    nmb_memory_resize (m, 0, m->size + (want - total));
  }
}

void nmb_buffer_set_size (NmbBuffer *buffer, gssize size)
{
  nmb_buffer_resize (buffer, 0, size);
}

// On success info holds its own memory reference, which nmb_buffer_unmap releases; each successful
// map therefore needs one unmap. Mapping may change the layout of a writable buffer, so indexes
// and peeked memories from before can be out of date.
gboolean nmb_buffer_map_range (NmbBuffer *buffer, guint idx, gint length, NmbMapInfo *info, NmbMapFlags flags)
{
  g_return_val_if_fail (buffer != nullptr && info != nullptr, FALSE);
  BufferImpl *bi = impl (buffer);
  *info = NmbMapInfo NMB_MAP_INFO_INIT;
  if (!range_ok (bi, idx, &length))
    return FALSE;
  const bool write = (flags & NMB_MAP_WRITE) != 0;
  if (write && !writable (buffer))
    return FALSE;
  if (length == 0) {
    /* Nothing to show: an empty mapping that unmaps cleanly. */
    info->flags = flags;
    return TRUE;
  }
  NmbMemory *mem;
  // The slot is detached before its reference is taken for info, because detaching may swap the
  // memory.
  if (length == 1) {
    if (write && !own_memory (bi, idx, true))
      return FALSE;
    mem = nmb_memory_ref (bi->mem[idx]);
  } else {
    // If the buffer is read-only, the merged block lives only as long as the mapping, and a later
    // map merges again.
    mem = merge_memories (bi, idx, (guint)length);
    if (mem == nullptr)
      return FALSE;
    /* A writable buffer keeps the merged memory, so later maps are cheap and writes stick. */
    if (writable (buffer))
      replace_range (bi, idx, (guint)length, nmb_memory_ref (mem));
    else if (write) {
      nmb_memory_unref (mem);
      return FALSE;
    }
  }
  if (!nmb_memory_map (mem, info, flags)) {
    nmb_memory_unref (mem);
    *info = NmbMapInfo NMB_MAP_INFO_INIT;
    return FALSE;
  }
  return TRUE;
}

gboolean nmb_buffer_map (NmbBuffer *buffer, NmbMapInfo *info, NmbMapFlags flags)
{
  return nmb_buffer_map_range (buffer, 0, -1, info, flags);
}

void nmb_buffer_unmap (NmbBuffer *buffer, NmbMapInfo *info)
{
  g_return_if_fail (buffer != nullptr && info != nullptr);
  NmbMemory *mem = info->memory;
  // The mapping of an empty range carries no memory, so there is nothing to release.
  if (mem == nullptr)
    return;
  nmb_memory_unmap (mem, info);
  nmb_memory_unref (mem);
}

// Overwrites existing bytes without growing the buffer. Filling 8 bytes at offset 6 of a 10-byte
// buffer writes 4 and returns 4.
gsize nmb_buffer_fill (NmbBuffer *buffer, gsize offset, gconstpointer src, gsize size)
{
  g_return_val_if_fail (buffer != nullptr, 0);
  g_return_val_if_fail (writable (buffer), 0);
  g_return_val_if_fail (src != nullptr || size == 0, 0);
  const auto *s = static_cast<const guint8 *> (src);
  return walk (buffer, offset, size, NMB_MAP_WRITE,
               [&] (guint8 *data, gsize done, gsize n) { memcpy (data, s + done, n); });
}

gsize nmb_buffer_extract (NmbBuffer *buffer, gsize offset, gpointer dest, gsize size)
{
  g_return_val_if_fail (buffer != nullptr, 0);
  g_return_val_if_fail (dest != nullptr || size == 0, 0);
  auto *d = static_cast<guint8 *> (dest);
  return walk (buffer, offset, size, NMB_MAP_READ,
               [&] (guint8 *data, gsize done, gsize n) { memcpy (d + done, data, n); });
}

void nmb_buffer_extract_dup (NmbBuffer *buffer, gsize offset, gsize size, gpointer *dest, gsize *dest_size)
{
  g_return_if_fail (buffer != nullptr && dest != nullptr && dest_size != nullptr);
  gsize total = nmb_buffer_get_size (buffer);
  // Clamps to the bytes present, and gives 0 for an offset at or past the end. At least one byte
  // is allocated, since g_malloc (0) returns NULL, so *dest can be freed with g_free in either
  // case.
  gsize n = offset >= total ? 0 : std::min (size, total - offset);
  *dest = g_malloc (n ? n : 1);
  *dest_size = nmb_buffer_extract (buffer, offset, *dest, n);
}

gint nmb_buffer_memcmp (NmbBuffer *buffer, gsize offset, gconstpointer mem, gsize size)
{
  g_return_val_if_fail (buffer != nullptr, -1);
  g_return_val_if_fail (mem != nullptr || size == 0, -1);
  gsize total = nmb_buffer_get_size (buffer);
  if (offset > total || size > total - offset)
    return -1;
  const auto *m = static_cast<const guint8 *> (mem);
  gint res = 0;
  // Stretches arrive in order, so the first non-zero result decides; later ones are visited but no
  // longer compared.
  walk (buffer, offset, size, NMB_MAP_READ, [&] (guint8 *data, gsize done, gsize n) {
    if (res == 0)
      res = memcmp (data, m + done, n);
  });
  return res;
}

gsize nmb_buffer_memset (NmbBuffer *buffer, gsize offset, guint8 val, gsize size)
{
  g_return_val_if_fail (buffer != nullptr, 0);
  g_return_val_if_fail (writable (buffer), 0);
  return walk (buffer, offset, size, NMB_MAP_WRITE, [&] (guint8 *data, gsize, gsize n) { memset (data, val, n); });
}

// Consumes both references and returns buf1 or its writable copy, so callers must continue with
// the result. Metas of buf2 are not carried over.
NmbBuffer *nmb_buffer_append_region (NmbBuffer *buf1, NmbBuffer *buf2, gssize offset, gssize size)
{
  g_return_val_if_fail (buf1 != nullptr && buf2 != nullptr, nullptr);
  buf1 = nmb_buffer_make_writable (buf1);
  buf2 = nmb_buffer_make_writable (buf2);
  if (offset != 0 || size != -1)
    nmb_buffer_resize (buf2, offset, size);
  BufferImpl *b2 = impl (buf2);
  // Each memory gets an extra reference for buf1, as releasing buf2 afterwards drops the one it
  // held.
  for (guint i = 0; i < b2->n_mem; i++)
    nmb_buffer_insert_memory (buf1, -1, nmb_memory_ref (b2->mem[i]));
  nmb_buffer_unref (buf2);
  /* The joined data has no single duration. */
  buf1->duration = NMB_CLOCK_TIME_NONE;
  buf1->offset_end = NMB_BUFFER_OFFSET_NONE;
  return buf1;
}

NmbBuffer *nmb_buffer_append (NmbBuffer *buf1, NmbBuffer *buf2)
{
  return nmb_buffer_append_region (buf1, buf2, 0, -1);
}

NmbMeta *nmb_buffer_add_meta (NmbBuffer *buffer, const NmbMetaInfo *info, gpointer params)
{
  g_return_val_if_fail (buffer != nullptr && info != nullptr, nullptr);
  g_return_val_if_fail (writable (buffer), nullptr);
  // Zeroed memory gives init_func a known start, and fields it leaves alone read as 0.
  auto *item = static_cast<MetaItem *> (g_malloc0 (offsetof (MetaItem, meta) + info->size));
  item->meta.info = info;
  item->meta.flags = NMB_META_FLAG_NONE;
  // The node is not linked yet, so a failed init just frees it; free_func is not called, and
  // init_func must clean up after itself.
  if (info->init_func && !info->init_func (&item->meta, params, buffer)) {
    g_free (item);
    return nullptr;
  }
  MetaItem **tail = &impl (buffer)->metas;
  while (*tail)
    tail = &(*tail)->next;
  *tail = item;
  return &item->meta;
}

gboolean nmb_buffer_remove_meta (NmbBuffer *buffer, NmbMeta *meta)
{
  g_return_val_if_fail (buffer != nullptr && meta != nullptr, FALSE);
  g_return_val_if_fail (writable (buffer), FALSE);
  g_return_val_if_fail (!NMB_META_FLAG_IS_SET (meta, NMB_META_FLAG_LOCKED), FALSE);
  // Used for comparison while searching. A meta belonging to another buffer is not found in this
  // list, and the result is FALSE.
  MetaItem *target = item_of (meta);
  for (MetaItem **p = &impl (buffer)->metas; *p; p = &(*p)->next) {
    if (*p == target) {
      *p = target->next;
      free_meta_item (buffer, target);
      return TRUE;
    }
  }
  return FALSE;
}

NmbMeta *nmb_buffer_get_meta (NmbBuffer *buffer, GType api)
{
  g_return_val_if_fail (buffer != nullptr, nullptr);
  for (MetaItem *m = impl (buffer)->metas; m; m = m->next) {
    if (m->meta.info->api == api)
      return &m->meta;
  }
  return nullptr;
}

guint nmb_buffer_get_n_meta (NmbBuffer *buffer, GType api_type)
{
  g_return_val_if_fail (buffer != nullptr, 0);
  guint n = 0;
  for (MetaItem *m = impl (buffer)->metas; m; m = m->next) {
    if (m->meta.info->api == api_type)
      n++;
  }
  return n;
}

// *state is the node returned last, so that meta must not be removed between calls;
// nmb_buffer_foreach_meta handles removal. At the end *state is NULL again, and one more call
// would start over. G_TYPE_INVALID turns the filter off.
NmbMeta *nmb_buffer_iterate_meta_filtered (NmbBuffer *buffer, gpointer *state, GType meta_api_type)
{
  g_return_val_if_fail (buffer != nullptr && state != nullptr, nullptr);
  MetaItem *m = *state ? static_cast<MetaItem *> (*state)->next : impl (buffer)->metas;
  while (m && meta_api_type != G_TYPE_INVALID && m->meta.info->api != meta_api_type)
    m = m->next;
  *state = m;
  return m ? &m->meta : nullptr;
}

NmbMeta *nmb_buffer_iterate_meta (NmbBuffer *buffer, gpointer *state)
{
  return nmb_buffer_iterate_meta_filtered (buffer, state, G_TYPE_INVALID);
}

gboolean nmb_buffer_foreach_meta (NmbBuffer *buffer, NmbBufferForeachMetaFunc func, gpointer user_data)
{
  g_return_val_if_fail (buffer != nullptr && func != nullptr, FALSE);
  MetaItem **p = &impl (buffer)->metas;
  while (*p) {
    MetaItem *item = *p;
    // The callback gets the address of a local pointer, so setting it to NULL marks the meta for
    // removal without touching the list.
    NmbMeta *meta = &item->meta;
    gboolean go_on = func (buffer, &meta, user_data);
    if (meta == nullptr) {
      if (!writable (buffer) || NMB_META_FLAG_IS_SET (&item->meta, NMB_META_FLAG_LOCKED)) {
        g_critical ("nmb_buffer_foreach_meta: cannot remove a meta from a read-only buffer or a locked meta");
        // The refused meta stays in place, and the walk has to step past it or it would be offered
        // again without end.
        p = &item->next;
      } else {
        *p = item->next;
        free_meta_item (buffer, item);
      }
    } else {
      p = &item->next;
    }
    // Checked after the removal, so a callback can drop a meta and stop in the same call.
    if (!go_on)
      return FALSE;
  }
  return TRUE;
}

} // extern "C"
