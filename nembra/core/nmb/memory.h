/* NmbMemory: a reference-counted piece of memory handed out by an allocator. A memory shows the
 * window [offset, offset + size) of a block of maxsize bytes; shares show part of another
 * memory's block without copying. */
#pragma once

#include <glib-object.h>
#include <nmb/miniobject.h>

G_BEGIN_DECLS

typedef struct _NmbMemory NmbMemory;
typedef struct _NmbAllocator NmbAllocator;

#define NMB_TYPE_MEMORY (nmb_memory_get_type ())
/* Boxed "NmbMemory". */
GType nmb_memory_get_type (void);

typedef enum {
  NMB_MEMORY_FLAG_READONLY = NMB_MINI_OBJECT_FLAG_LOCK_READONLY,
  NMB_MEMORY_FLAG_NO_SHARE = (NMB_MINI_OBJECT_FLAG_LAST << 0),
  NMB_MEMORY_FLAG_ZERO_PREFIXED = (NMB_MINI_OBJECT_FLAG_LAST << 1),
  NMB_MEMORY_FLAG_ZERO_PADDED = (NMB_MINI_OBJECT_FLAG_LAST << 2),
  NMB_MEMORY_FLAG_PHYSICALLY_CONTIGUOUS = (NMB_MINI_OBJECT_FLAG_LAST << 3),
  NMB_MEMORY_FLAG_NOT_MAPPABLE = (NMB_MINI_OBJECT_FLAG_LAST << 4),
  NMB_MEMORY_FLAG_LAST = (NMB_MINI_OBJECT_FLAG_LAST << 16)
} NmbMemoryFlags;

#define NMB_MEMORY_FLAGS(mem) NMB_MINI_OBJECT_FLAGS (mem)
#define NMB_MEMORY_FLAG_IS_SET(mem, flag) NMB_MINI_OBJECT_FLAG_IS_SET (mem, flag)
#define NMB_MEMORY_FLAG_UNSET(mem, flag) NMB_MINI_OBJECT_FLAG_UNSET (mem, flag)
#define NMB_MEMORY_IS_READONLY(mem) NMB_MEMORY_FLAG_IS_SET (mem, NMB_MEMORY_FLAG_READONLY)

struct _NmbMemory {
  NmbMiniObject mini_object;
  NmbAllocator *allocator;
  NmbMemory *parent; /* the memory whose block a share shows, or NULL */
  gsize maxsize;
  gsize align; /* alignment mask: address & align == 0 */
  gsize offset;
  gsize size;
};

typedef enum { NMB_MAP_READ = (1 << 0), NMB_MAP_WRITE = (1 << 1), NMB_MAP_FLAG_LAST = (1 << 16) } NmbMapFlags;
#define NMB_MAP_READWRITE ((NmbMapFlags)(NMB_MAP_READ | NMB_MAP_WRITE))

typedef struct {
  NmbMemory *memory;
  NmbMapFlags flags;
  guint8 *data;
  gsize size;
  gsize maxsize;
  /*< protected >*/
  gpointer user_data[4];
  /*< private >*/
  gpointer _nmb_reserved[4];
} NmbMapInfo;

#define NMB_MAP_INFO_INIT                                                                                              \
  {                                                                                                                    \
    NULL, (NmbMapFlags)0, NULL, 0, 0, {NULL, NULL, NULL, NULL},                                                        \
    {                                                                                                                  \
      NULL, NULL, NULL, NULL                                                                                           \
    }                                                                                                                  \
  }

/* For allocator implementations: initialises a freshly allocated memory (refcount 1, a reference
 * on the allocator and on parent when given). */
void nmb_memory_init (NmbMemory *mem, NmbMemoryFlags flags, NmbAllocator *allocator, NmbMemory *parent, gsize maxsize,
                      gsize align, gsize offset, gsize size);

/* Wraps caller memory; notify(user_data) runs when the memory is freed. */
NmbMemory *nmb_memory_new_wrapped (NmbMemoryFlags flags, gpointer data, gsize maxsize, gsize offset, gsize size,
                                   gpointer user_data, GDestroyNotify notify);

static inline NmbMemory *nmb_memory_ref (NmbMemory *memory)
{
  return (NmbMemory *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (memory));
}
static inline void nmb_memory_unref (NmbMemory *memory)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (memory));
}

gboolean nmb_memory_is_type (NmbMemory *mem, const gchar *mem_type);

/* Current size; offset and maxsize through the pointers (each may be NULL). */
gsize nmb_memory_get_sizes (NmbMemory *mem, gsize *offset, gsize *maxsize);
/* Moves the window: offset may be negative; the new window must fit in maxsize. */
void nmb_memory_resize (NmbMemory *mem, gssize offset, gsize size);

/* Maps the visible window. Writing needs a memory that is not read-only. FALSE when the
 * mapping is refused. Every successful map needs one unmap with the same info. */
gboolean nmb_memory_map (NmbMemory *mem, NmbMapInfo *info, NmbMapFlags flags);
void nmb_memory_unmap (NmbMemory *mem, NmbMapInfo *info);

/* A new memory with a copy of [offset, offset + size) of the window (size -1: to the end). */
NmbMemory *nmb_memory_copy (NmbMemory *mem, gssize offset, gssize size);
/* A new memory showing the same bytes (size -1: to the end); NULL with NO_SHARE. */
NmbMemory *nmb_memory_share (NmbMemory *mem, gssize offset, gssize size);
/* TRUE when mem2 directly follows mem1 in the same parent block; *offset gets mem1's offset in
 * it. */
gboolean nmb_memory_is_span (NmbMemory *mem1, NmbMemory *mem2, gsize *offset);

G_END_DECLS
