#include <nmb/allocator-private.h>
#include <nmb/allocator.h>
#include <nmb/blockpool-private.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

/* Heap memory. The record and, for memory allocated here, its bytes share one recycled block;
 * wrapped memories and shares hold only the record (`data` points at caller memory or at the
 * parent's bytes). */
struct SystemMemory {
  NmbMemory mem;
  guint8 *data; /* start of the block of maxsize bytes (aligned) */
  gpointer user_data;
  GDestroyNotify notify;
  gsize block; /* size of the allocation that holds this record */
};

/* Where the bytes start after the record: at least the heap's own alignment. */
constexpr gsize kDataOffset = (sizeof (SystemMemory) + 15) & ~(gsize)15;

struct NmbSystemAllocator {
  NmbAllocator parent;
};
struct NmbSystemAllocatorClass {
  NmbAllocatorClass parent_class;
};

} // namespace

extern "C" GType nmb_system_allocator_get_type (void);

namespace {

/* `bytes`: room for the memory's own bytes after the record, 0 for a record alone. */
SystemMemory *system_memory_new (gsize bytes, NmbMemoryFlags flags, NmbMemory *parent, gsize maxsize, gsize align,
                                 gsize offset, gsize size)
{
  const gsize need = (bytes ? kDataOffset : sizeof (SystemMemory)) + bytes;
  auto *sm = static_cast<SystemMemory *> (nmb::priv::block_alloc (need));
  memset (sm, 0, sizeof (SystemMemory));
  sm->block = nmb::priv::block_size_for (need);
  nmb_memory_init (&sm->mem, flags, _nmb_system_allocator (), parent, maxsize, align, offset, size);
  return sm;
}

gpointer system_map (NmbMemory *mem, gsize, NmbMapFlags)
{
  return reinterpret_cast<SystemMemory *> (mem)->data;
}

void system_unmap (NmbMemory *) {}

NmbMemory *system_share (NmbMemory *mem, gssize offset, gssize size)
{
  auto *src = reinterpret_cast<SystemMemory *> (mem);
  NmbMemory *root = mem->parent ? mem->parent : mem;
  gsize n = size < 0 ? mem->size - (gsize)offset : (gsize)size;
  /* Shares are read-only views when the source is; they never own the block. */
  guint flags = NMB_MINI_OBJECT_FLAGS (mem) & NMB_MEMORY_FLAG_READONLY;
  SystemMemory *sm =
      system_memory_new (0, (NmbMemoryFlags)flags, root, mem->maxsize, mem->align, mem->offset + (gsize)offset, n);
  sm->data = src->data;
  return &sm->mem;
}

NmbMemory *system_copy (NmbMemory *mem, gssize offset, gssize size)
{
  auto *src = reinterpret_cast<SystemMemory *> (mem);
  if (offset < 0 || (gsize)offset > mem->size)
    return nullptr;
  gsize n = size < 0 ? mem->size - (gsize)offset : (gsize)size;
  if (n > mem->size - (gsize)offset)
    return nullptr;
  NmbAllocationParams params;
  nmb_allocation_params_init (&params);
  params.align = mem->align;
  NmbMemory *copy = nmb_allocator_alloc (_nmb_system_allocator (), n, &params);
  if (n)
    memcpy (reinterpret_cast<SystemMemory *> (copy)->data + copy->offset, src->data + mem->offset + offset, n);
  return copy;
}

NmbMemory *system_alloc (NmbAllocator *, gsize size, NmbAllocationParams *params)
{
  NmbAllocationParams defaults;
  nmb_allocation_params_init (&defaults);
  if (params == nullptr)
    params = &defaults;
  const gsize align = params->align;
  /* The block holds the record, prefix, size and padding, and room to align them (align is a
   * mask: up to align bytes are skipped to reach an aligned start). A total that does not fit in
   * a gsize is refused rather than wrapped into a small block. */
  gsize maxsize = 0, bytes = 0, need = 0;
  if (!g_size_checked_add (&maxsize, params->prefix, size) ||
      !g_size_checked_add (&maxsize, maxsize, params->padding) || !g_size_checked_add (&bytes, maxsize, align) ||
      !g_size_checked_add (&bytes, bytes, 1) || !g_size_checked_add (&need, bytes, kDataOffset))
    return nullptr;
  SystemMemory *sm =
      system_memory_new (bytes, (NmbMemoryFlags)params->flags, nullptr, maxsize, align, params->prefix, size);
  guintptr addr = (guintptr)sm + kDataOffset;
  if (align && (addr & align))
    addr = (addr + align) & ~(guintptr)align;
  sm->data = reinterpret_cast<guint8 *> (addr);
  if (params->prefix && (params->flags & NMB_MEMORY_FLAG_ZERO_PREFIXED))
    memset (sm->data, 0, params->prefix);
  if (params->padding && (params->flags & NMB_MEMORY_FLAG_ZERO_PADDED))
    memset (sm->data + params->prefix + size, 0, params->padding);
  return &sm->mem;
}

void system_free (NmbAllocator *, NmbMemory *mem)
{
  auto *sm = reinterpret_cast<SystemMemory *> (mem);
  if (sm->notify)
    sm->notify (sm->user_data);
  nmb::priv::block_free (sm, sm->block);
}

struct Registry {
  std::mutex lock;
  std::map<std::string, NmbAllocator *> by_name;
  NmbAllocator *default_allocator = nullptr;
  /* Lets the allocation path skip the lock (and a reference on the default) in the common case;
   * written under the lock. */
  std::atomic<bool> default_is_system{true};
};

Registry &registry ()
{
  static Registry *r = [] {
    auto *reg = new Registry ();
    NmbAllocator *sys = _nmb_system_allocator ();
    reg->by_name[NMB_ALLOCATOR_SYSMEM] = NMB_ALLOCATOR (nmb_object_ref (sys));
    reg->default_allocator = NMB_ALLOCATOR (nmb_object_ref (sys));
    return reg;
  }();
  return *r;
}

} // namespace

NmbAllocator *_nmb_system_allocator (void)
{
  /* One reference is kept for the life of the process: memories of the system allocator do not
   * hold one of their own. */
  static NmbAllocator *sys = [] {
    auto *a = NMB_ALLOCATOR (g_object_new (nmb_system_allocator_get_type (), "name", "SystemMemory", nullptr));
    g_object_ref_sink (a);
    NMB_OBJECT_FLAG_SET (a, NMB_OBJECT_FLAG_MAY_BE_LEAKED);
    return a;
  }();
  return sys;
}

extern "C" {

G_DEFINE_ABSTRACT_TYPE (NmbAllocator, nmb_allocator, NMB_TYPE_OBJECT)

static void nmb_allocator_class_init (NmbAllocatorClass *) {}

static void nmb_allocator_init (NmbAllocator *allocator)
{
  /* Subclasses inherit heap-style copy and share unless they set their own. */
  allocator->mem_copy = nullptr;
  allocator->mem_share = nullptr;
}

G_DEFINE_TYPE (NmbSystemAllocator, nmb_system_allocator, NMB_TYPE_ALLOCATOR)

static void nmb_system_allocator_class_init (NmbSystemAllocatorClass *klass)
{
  auto *ac = NMB_ALLOCATOR_CLASS (klass);
  ac->alloc = system_alloc;
  ac->free = system_free;
}

static void nmb_system_allocator_init (NmbSystemAllocator *self)
{
  auto *a = NMB_ALLOCATOR (self);
  a->mem_type = NMB_ALLOCATOR_SYSMEM;
  a->mem_map = system_map;
  a->mem_unmap = system_unmap;
  a->mem_copy = system_copy;
  a->mem_share = system_share;
}

GType nmb_allocation_params_get_type (void)
{
  static GType type = g_boxed_type_register_static ("NmbAllocationParams", (GBoxedCopyFunc)nmb_allocation_params_copy,
                                                    (GBoxedFreeFunc)nmb_allocation_params_free);
  return type;
}

void nmb_allocation_params_init (NmbAllocationParams *params)
{
  g_return_if_fail (params != nullptr);
  *params = NmbAllocationParams{};
}

NmbAllocationParams *nmb_allocation_params_copy (const NmbAllocationParams *params)
{
  return params ? static_cast<NmbAllocationParams *> (g_memdup2 (params, sizeof *params)) : nullptr;
}

void nmb_allocation_params_free (NmbAllocationParams *params)
{
  g_free (params);
}

void nmb_allocator_register (const gchar *name, NmbAllocator *allocator)
{
  g_return_if_fail (name != nullptr && NMB_IS_ALLOCATOR (allocator));
  Registry &r = registry ();
  NmbAllocator *old = nullptr;
  {
    std::lock_guard guard (r.lock);
    auto &slot = r.by_name[name];
    old = slot;
    slot = allocator;
  }
  if (old)
    nmb_object_unref (old);
}

NmbAllocator *nmb_allocator_find (const gchar *name)
{
  Registry &r = registry ();
  std::lock_guard guard (r.lock);
  if (name == nullptr)
    return NMB_ALLOCATOR (nmb_object_ref (r.default_allocator));
  auto it = r.by_name.find (name);
  return it == r.by_name.end () ? nullptr : NMB_ALLOCATOR (nmb_object_ref (it->second));
}

void nmb_allocator_set_default (NmbAllocator *allocator)
{
  g_return_if_fail (NMB_IS_ALLOCATOR (allocator));
  Registry &r = registry ();
  NmbAllocator *old;
  {
    std::lock_guard guard (r.lock);
    old = r.default_allocator;
    r.default_allocator = allocator;
    r.default_is_system.store (allocator == _nmb_system_allocator (), std::memory_order_release);
  }
  nmb_object_unref (old);
}

NmbMemory *nmb_allocator_alloc (NmbAllocator *allocator, gsize size, NmbAllocationParams *params)
{
  if (params)
    g_return_val_if_fail (((params->align + 1) & params->align) == 0, nullptr);
  if (allocator == nullptr) {
    Registry &r = registry ();
    if (r.default_is_system.load (std::memory_order_acquire))
      return system_alloc (_nmb_system_allocator (), size, params);
    NmbAllocator *def;
    {
      std::lock_guard guard (r.lock);
      def = NMB_ALLOCATOR (nmb_object_ref (r.default_allocator));
    }
    NmbMemory *mem = nmb_allocator_alloc (def, size, params);
    nmb_object_unref (def);
    return mem;
  }
  g_return_val_if_fail (NMB_IS_ALLOCATOR (allocator), nullptr);
  NmbAllocatorClass *klass = NMB_ALLOCATOR_GET_CLASS (allocator);
  if (klass->alloc == nullptr)
    return nullptr;
  return klass->alloc (allocator, size, params);
}

void nmb_allocator_free (NmbAllocator *allocator, NmbMemory *memory)
{
  g_return_if_fail (NMB_IS_ALLOCATOR (allocator) && memory != nullptr);
  NmbAllocatorClass *klass = NMB_ALLOCATOR_GET_CLASS (allocator);
  if (klass->free)
    klass->free (allocator, memory);
}

NmbMemory *nmb_memory_new_wrapped (NmbMemoryFlags flags, gpointer data, gsize maxsize, gsize offset, gsize size,
                                   gpointer user_data, GDestroyNotify notify)
{
  g_return_val_if_fail (data != nullptr || maxsize == 0, nullptr);
  g_return_val_if_fail (offset <= maxsize && size <= maxsize - offset, nullptr);
  SystemMemory *sm = system_memory_new (0, flags, nullptr, maxsize, 0, offset, size);
  sm->data = static_cast<guint8 *> (data);
  sm->user_data = user_data;
  sm->notify = notify;
  return &sm->mem;
}

} // extern "C"
