/* NmbAllocator: where memories come from. The default allocator ("SystemMemory") uses the heap;
 * custom allocators subclass it or NmbAllocator and provide alloc/free plus the memory hooks. */
#pragma once

#include <glib-object.h>
#include <nmb/memory.h>
#include <nmb/object.h>

G_BEGIN_DECLS

#define NMB_ALLOCATOR_SYSMEM "SystemMemory"

typedef struct {
  NmbMemoryFlags flags;
  gsize align; /* alignment mask, e.g. 15 for 16 bytes */
  gsize prefix;
  gsize padding;
  /*< private >*/
  gpointer _nmb_reserved[4];
} NmbAllocationParams;

#define NMB_TYPE_ALLOCATION_PARAMS (nmb_allocation_params_get_type ())
GType nmb_allocation_params_get_type (void);
void nmb_allocation_params_init (NmbAllocationParams *params);
NmbAllocationParams *nmb_allocation_params_copy (const NmbAllocationParams *params);
void nmb_allocation_params_free (NmbAllocationParams *params);

typedef gpointer (*NmbMemoryMapFunction) (NmbMemory *mem, gsize maxsize, NmbMapFlags flags);
typedef void (*NmbMemoryUnmapFunction) (NmbMemory *mem);
typedef NmbMemory *(*NmbMemoryCopyFunction) (NmbMemory *mem, gssize offset, gssize size);
typedef NmbMemory *(*NmbMemoryShareFunction) (NmbMemory *mem, gssize offset, gssize size);
typedef gboolean (*NmbMemoryIsSpanFunction) (NmbMemory *mem1, NmbMemory *mem2, gsize *offset);

#define NMB_TYPE_ALLOCATOR (nmb_allocator_get_type ())
#define NMB_ALLOCATOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_ALLOCATOR, NmbAllocator))
#define NMB_IS_ALLOCATOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_ALLOCATOR))
#define NMB_ALLOCATOR_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_ALLOCATOR, NmbAllocatorClass))
#define NMB_ALLOCATOR_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_ALLOCATOR, NmbAllocatorClass))

typedef struct _NmbAllocatorClass NmbAllocatorClass;

struct _NmbAllocator {
  NmbObject object;
  const gchar *mem_type;
  /* Hooks every memory of this allocator uses. map must return the start of the block (maxsize
   * bytes); copy and share default to the system implementations when NULL. */
  NmbMemoryMapFunction mem_map;
  NmbMemoryUnmapFunction mem_unmap;
  NmbMemoryCopyFunction mem_copy;
  NmbMemoryShareFunction mem_share;
  NmbMemoryIsSpanFunction mem_is_span;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

struct _NmbAllocatorClass {
  NmbObjectClass object_class;
  NmbMemory *(*alloc) (NmbAllocator *allocator, gsize size, NmbAllocationParams *params);
  void (*free) (NmbAllocator *allocator, NmbMemory *memory);
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_allocator_get_type (void);

/* Registers under a name, taking the reference given. */
void nmb_allocator_register (const gchar *name, NmbAllocator *allocator);
/* New reference; NULL name gives the default allocator. NULL when unknown. */
NmbAllocator *nmb_allocator_find (const gchar *name);
/* Takes the reference given. */
void nmb_allocator_set_default (NmbAllocator *allocator);

/* NULL allocator: the default one. NULL params: no alignment, prefix or padding. */
NmbMemory *nmb_allocator_alloc (NmbAllocator *allocator, gsize size, NmbAllocationParams *params);
void nmb_allocator_free (NmbAllocator *allocator, NmbMemory *memory);

G_END_DECLS
