/*
 * Implements the life cycle and window arithmetic of memories and leaves the bytes to the
 * allocator's mem_map, mem_unmap, mem_copy, mem_share and mem_is_span hooks. nmb_memory_init fills
 * in the struct and takes references that memory_mini_free gives back. Copying and sharing use the
 * allocator's hook when it has one; otherwise copying goes through a read map and a write map, and
 * sharing falls back to copying. A successful map has to be paired with an unmap on the same info.
 */
#include <nmb/allocator-private.h>
#include <nmb/allocator.h>
#include <nmb/memory.h>

#include <cstring>

NMB_DEFINE_MINI_OBJECT_TYPE (NmbMemory, nmb_memory)

namespace {

/* A memory keeps its allocator alive, except the system allocator, which lives as long as the
 * process: memories made in one thread and freed in another would otherwise bounce its
 * reference count between them for every buffer. */
bool holds_allocator_ref (NmbAllocator *allocator)
{
  return allocator != _nmb_system_allocator ();
}

NmbMiniObject *memory_mini_copy (const NmbMiniObject *obj)
{
  return NMB_MINI_OBJECT_CAST (
      nmb_memory_copy (const_cast<NmbMemory *> (reinterpret_cast<const NmbMemory *> (obj)), 0, -1));
}

void memory_mini_free (NmbMiniObject *obj)
{
  auto *mem = reinterpret_cast<NmbMemory *> (obj);
  // Both pointers are read out first because mem is gone once nmb_allocator_free returns.
  NmbAllocator *allocator = mem->allocator;
  NmbMemory *parent = mem->parent;
  /* The allocator releases the bytes and the struct; its reference and the parent's go after. */
  nmb_allocator_free (allocator, mem);
  if (parent)
    nmb_memory_unref (parent);
  if (holds_allocator_ref (allocator))
    nmb_object_unref (allocator);
}

} // namespace

extern "C" {

void nmb_memory_init (NmbMemory *mem, NmbMemoryFlags flags, NmbAllocator *allocator, NmbMemory *parent, gsize maxsize,
                      gsize align, gsize offset, gsize size)
{
  g_return_if_fail (mem != nullptr && allocator != nullptr);
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (mem), (guint)flags | NMB_MINI_OBJECT_FLAG_LOCKABLE, NMB_TYPE_MEMORY,
                        memory_mini_copy, nullptr, memory_mini_free);
  // holds_allocator_ref must give the same answer here and in memory_mini_free, or the allocator's
  // count drifts.
  mem->allocator = holds_allocator_ref (allocator) ? NMB_ALLOCATOR (nmb_object_ref (allocator)) : allocator;
  mem->parent = parent ? nmb_memory_ref (parent) : nullptr;
  mem->maxsize = maxsize;
  mem->align = align;
  mem->offset = offset;
  mem->size = size;
}

gboolean nmb_memory_is_type (NmbMemory *mem, const gchar *mem_type)
{
  g_return_val_if_fail (mem != nullptr && mem_type != nullptr, FALSE);
  return mem->allocator && g_strcmp0 (mem->allocator->mem_type, mem_type) == 0;
}

gsize nmb_memory_get_sizes (NmbMemory *mem, gsize *offset, gsize *maxsize)
{
  g_return_val_if_fail (mem != nullptr, 0);
  if (offset)
    *offset = mem->offset;
  if (maxsize)
    *maxsize = mem->maxsize;
  return mem->size;
}

void nmb_memory_resize (NmbMemory *mem, gssize offset, gsize size)
{
  g_return_if_fail (mem != nullptr);
  // offset is relative to the current one. A move back may not pass the start of the block: from
  // offset 16, -16 is accepted and -17 refused.
  g_return_if_fail (offset >= 0 || mem->offset >= (gsize)-offset);
  const gsize new_offset = (gsize)((gssize)mem->offset + offset);
  // size is compared with the room left after new_offset rather than added to it, so a huge size
  // cannot wrap. With maxsize 100 and new_offset 40, size 60 fits and 61 is refused.
  g_return_if_fail (new_offset <= mem->maxsize && size <= mem->maxsize - new_offset);
  mem->offset = new_offset;
  mem->size = size;
}

gboolean nmb_memory_map (NmbMemory *mem, NmbMapInfo *info, NmbMapFlags flags)
{
  g_return_val_if_fail (mem != nullptr && info != nullptr, FALSE);
  if (NMB_MEMORY_FLAG_IS_SET (mem, NMB_MEMORY_FLAG_NOT_MAPPABLE))
    return FALSE;
  if ((flags & NMB_MAP_WRITE) && NMB_MEMORY_IS_READONLY (mem))
    return FALSE;
  NmbAllocator *allocator = mem->allocator;
  if (allocator == nullptr || allocator->mem_map == nullptr)
    return FALSE;
  auto *block = static_cast<guint8 *> (allocator->mem_map (mem, mem->maxsize, flags));
  // A null block counts as failure unless the block has no bytes to point at.
  if (block == nullptr && mem->maxsize > 0)
    return FALSE;
  info->memory = mem;
  info->flags = flags;
  // The hook maps the whole block and the window is cut from it here: maxsize 100, offset 10 and
  // size 50 give data at block + 10, size 50 and maxsize 90.
  info->data = block ? block + mem->offset : nullptr;
  info->size = mem->size;
  info->maxsize = mem->maxsize - mem->offset;
  return TRUE;
}

void nmb_memory_unmap (NmbMemory *mem, NmbMapInfo *info)
{
  g_return_if_fail (mem != nullptr && info != nullptr && info->memory == mem);
  if (mem->allocator && mem->allocator->mem_unmap)
    mem->allocator->mem_unmap (mem);
  // Clearing this makes a second unmap with the same info fail the check above.
  info->memory = nullptr;
}

NmbMemory *nmb_memory_copy (NmbMemory *mem, gssize offset, gssize size)
{
  g_return_val_if_fail (mem != nullptr, nullptr);
  if (mem->allocator && mem->allocator->mem_copy)
    return mem->allocator->mem_copy (mem, offset, size);
  /* Generic copy through a read map into default memory. */
  NmbMapInfo in = NMB_MAP_INFO_INIT;
  if (!nmb_memory_map (mem, &in, NMB_MAP_READ))
    return nullptr;
  // offset counts from the window start, since in.data is already shifted. Once it is known to lie
  // within in.size, the subtractions below cannot go under zero.
  if (offset < 0 || (gsize)offset > in.size) {
    nmb_memory_unmap (mem, &in);
    return nullptr;
  }
  // A negative size takes the rest: a window of 50 with offset 20 gives 30.
  gsize n = size < 0 ? in.size - (gsize)offset : (gsize)size;
  if (n > in.size - (gsize)offset) {
    nmb_memory_unmap (mem, &in);
    return nullptr;
  }
  NmbMemory *copy = nmb_allocator_alloc (nullptr, n, nullptr);
  NmbMapInfo out = NMB_MAP_INFO_INIT;
  if (copy && nmb_memory_map (copy, &out, NMB_MAP_WRITE)) {
    if (n)
      memcpy (out.data, in.data + offset, n);
    nmb_memory_unmap (copy, &out);
  }
  nmb_memory_unmap (mem, &in);
  return copy;
}

NmbMemory *nmb_memory_share (NmbMemory *mem, gssize offset, gssize size)
{
  g_return_val_if_fail (mem != nullptr, nullptr);
  if (NMB_MEMORY_FLAG_IS_SET (mem, NMB_MEMORY_FLAG_NO_SHARE))
    return nullptr;
  if (offset < 0 || (gsize)offset > mem->size)
    return nullptr;
  if (size >= 0 && (gsize)size > mem->size - (gsize)offset)
    return nullptr;
  if (mem->allocator && mem->allocator->mem_share)
    return mem->allocator->mem_share (mem, offset, size);
  /* An allocator that cannot share gives an equivalent copy. */
  return nmb_memory_copy (mem, offset, size);
}

gboolean nmb_memory_is_span (NmbMemory *mem1, NmbMemory *mem2, gsize *offset)
{
  g_return_val_if_fail (mem1 != nullptr && mem2 != nullptr, FALSE);
  if (mem1->allocator != mem2->allocator || mem1->parent == nullptr || mem1->parent != mem2->parent)
    return FALSE;
  if (mem1->allocator->mem_is_span)
    return mem1->allocator->mem_is_span (mem1, mem2, offset);
  // The order of the arguments matters: offset 0 with size 10 followed by offset 10 is a span, and
  // the same two swapped are not.
  if (mem1->offset + mem1->size != mem2->offset)
    return FALSE;
  if (offset)
    *offset = mem1->offset - mem1->parent->offset;
  return TRUE;
}

} // extern "C"
