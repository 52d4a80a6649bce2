/* NmbBuffer: a mini object carrying media data in up to NMB_BUFFER_MEM_MAX memories, with
 * timestamps, stream offsets, flags and metas. */
#pragma once

#include <glib-object.h>
#include <nmb/allocator.h>
#include <nmb/clocktime.h>
#include <nmb/memory.h>
#include <nmb/meta.h>
#include <nmb/miniobject.h>

G_BEGIN_DECLS

typedef struct _NmbBuffer NmbBuffer;
typedef struct _NmbBufferPool NmbBufferPool;

#define NMB_TYPE_BUFFER (nmb_buffer_get_type ())
#define NMB_IS_BUFFER(obj) NMB_IS_MINI_OBJECT_TYPE (obj, NMB_TYPE_BUFFER)
#define NMB_BUFFER_CAST(obj) ((NmbBuffer *)(obj))
#define NMB_BUFFER(obj) NMB_BUFFER_CAST (obj)
/* Boxed "NmbBuffer". */
GType nmb_buffer_get_type (void);

/* Above the mini-object flags. The video library's flags start at NMB_BUFFER_FLAG_LAST
 * (interlaced 0x100000, tff 0x200000, rff 0x400000, onefield 0x800000, multiple-view 0x1000000,
 * first-in-bundle 0x2000000); the registered flags type NmbBufferFlags lists them too, after the
 * core flags, so that printing a buffer's flags shows every one of them. */
typedef enum {
  NMB_BUFFER_FLAG_LIVE = (NMB_MINI_OBJECT_FLAG_LAST << 0),
  NMB_BUFFER_FLAG_DECODE_ONLY = (NMB_MINI_OBJECT_FLAG_LAST << 1),
  NMB_BUFFER_FLAG_DISCONT = (NMB_MINI_OBJECT_FLAG_LAST << 2),
  NMB_BUFFER_FLAG_RESYNC = (NMB_MINI_OBJECT_FLAG_LAST << 3),
  NMB_BUFFER_FLAG_CORRUPTED = (NMB_MINI_OBJECT_FLAG_LAST << 4),
  NMB_BUFFER_FLAG_MARKER = (NMB_MINI_OBJECT_FLAG_LAST << 5),
  NMB_BUFFER_FLAG_HEADER = (NMB_MINI_OBJECT_FLAG_LAST << 6),
  NMB_BUFFER_FLAG_GAP = (NMB_MINI_OBJECT_FLAG_LAST << 7),
  NMB_BUFFER_FLAG_DROPPABLE = (NMB_MINI_OBJECT_FLAG_LAST << 8),
  NMB_BUFFER_FLAG_DELTA_UNIT = (NMB_MINI_OBJECT_FLAG_LAST << 9),
  NMB_BUFFER_FLAG_TAG_MEMORY = (NMB_MINI_OBJECT_FLAG_LAST << 10),
  NMB_BUFFER_FLAG_SYNC_AFTER = (NMB_MINI_OBJECT_FLAG_LAST << 11),
  NMB_BUFFER_FLAG_NON_DROPPABLE = (NMB_MINI_OBJECT_FLAG_LAST << 12),
  NMB_BUFFER_FLAG_LAST = (NMB_MINI_OBJECT_FLAG_LAST << 16)
} NmbBufferFlags;

#define NMB_TYPE_BUFFER_FLAGS (nmb_buffer_flags_get_type ())
/* "NmbBufferFlags", nicks "live", "decode-only", "discont", "resync", "corrupted", "marker",
 * "header", "gap", "droppable", "delta-unit", "tag-memory", "sync-after", "non-droppable",
 * "interlaced", "tff", "rff", "onefield", "multiple-view", "first-in-bundle", in that order. */
GType nmb_buffer_flags_get_type (void);

struct _NmbBuffer {
  NmbMiniObject mini_object;
  NmbBufferPool *pool;
  NmbClockTime pts;
  NmbClockTime dts;
  NmbClockTime duration;
  guint64 offset;
  guint64 offset_end;
};

#define NMB_BUFFER_OFFSET_NONE ((guint64)-1)
#define NMB_BUFFER_PTS(buf) (NMB_BUFFER_CAST (buf)->pts)
#define NMB_BUFFER_DTS(buf) (NMB_BUFFER_CAST (buf)->dts)
#define NMB_BUFFER_DTS_OR_PTS(buf) (NMB_BUFFER_DTS_IS_VALID (buf) ? NMB_BUFFER_DTS (buf) : NMB_BUFFER_PTS (buf))
#define NMB_BUFFER_DURATION(buf) (NMB_BUFFER_CAST (buf)->duration)
#define NMB_BUFFER_OFFSET(buf) (NMB_BUFFER_CAST (buf)->offset)
#define NMB_BUFFER_OFFSET_END(buf) (NMB_BUFFER_CAST (buf)->offset_end)
#define NMB_BUFFER_PTS_IS_VALID(buf) (NMB_CLOCK_TIME_IS_VALID (NMB_BUFFER_PTS (buf)))
#define NMB_BUFFER_DTS_IS_VALID(buf) (NMB_CLOCK_TIME_IS_VALID (NMB_BUFFER_DTS (buf)))
#define NMB_BUFFER_DURATION_IS_VALID(buf) (NMB_CLOCK_TIME_IS_VALID (NMB_BUFFER_DURATION (buf)))
#define NMB_BUFFER_OFFSET_IS_VALID(buf) (NMB_BUFFER_OFFSET (buf) != NMB_BUFFER_OFFSET_NONE)
#define NMB_BUFFER_OFFSET_END_IS_VALID(buf) (NMB_BUFFER_OFFSET_END (buf) != NMB_BUFFER_OFFSET_NONE)
#define NMB_BUFFER_FLAGS(buf) NMB_MINI_OBJECT_FLAGS (buf)
#define NMB_BUFFER_FLAG_IS_SET(buf, flag) NMB_MINI_OBJECT_FLAG_IS_SET (buf, flag)
#define NMB_BUFFER_FLAG_SET(buf, flag) NMB_MINI_OBJECT_FLAG_SET (buf, flag)
#define NMB_BUFFER_FLAG_UNSET(buf, flag) NMB_MINI_OBJECT_FLAG_UNSET (buf, flag)
#define NMB_BUFFER_IS_DISCONT(buf) NMB_BUFFER_FLAG_IS_SET (buf, NMB_BUFFER_FLAG_DISCONT)

/* Memories a buffer holds before appending merges them. */
#define NMB_BUFFER_MEM_MAX 16

typedef enum {
  NMB_BUFFER_COPY_NONE = 0,
  NMB_BUFFER_COPY_FLAGS = (1 << 0),
  NMB_BUFFER_COPY_TIMESTAMPS = (1 << 1),
  NMB_BUFFER_COPY_META = (1 << 2),
  NMB_BUFFER_COPY_MEMORY = (1 << 3),
  NMB_BUFFER_COPY_MERGE = (1 << 4),
  NMB_BUFFER_COPY_DEEP = (1 << 5)
} NmbBufferCopyFlags;
#define NMB_BUFFER_COPY_METADATA                                                                                       \
  ((NmbBufferCopyFlags)(NMB_BUFFER_COPY_FLAGS | NMB_BUFFER_COPY_TIMESTAMPS | NMB_BUFFER_COPY_META))
#define NMB_BUFFER_COPY_ALL ((NmbBufferCopyFlags)(NMB_BUFFER_COPY_METADATA | NMB_BUFFER_COPY_MEMORY))

/* Empty buffer: no memory, all timestamps and offsets NONE. */
NmbBuffer *nmb_buffer_new (void);
/* size bytes from the allocator (NULL: default); NULL when allocation fails. */
NmbBuffer *nmb_buffer_new_allocate (NmbAllocator *allocator, gsize size, NmbAllocationParams *params);
/* Takes ownership of data (freed with g_free). */
NmbBuffer *nmb_buffer_new_wrapped (gpointer data, gsize size);
NmbBuffer *nmb_buffer_new_wrapped_full (NmbMemoryFlags flags, gpointer data, gsize maxsize, gsize offset, gsize size,
                                        gpointer user_data, GDestroyNotify notify);
NmbBuffer *nmb_buffer_new_memdup (gconstpointer data, gsize size);

static inline NmbBuffer *nmb_buffer_ref (NmbBuffer *buf)
{
  return (NmbBuffer *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (buf));
}
static inline void nmb_buffer_unref (NmbBuffer *buf)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (buf));
}
static inline gboolean nmb_buffer_replace (NmbBuffer **obuf, NmbBuffer *nbuf)
{
  return nmb_mini_object_replace ((NmbMiniObject **)obuf, (NmbMiniObject *)nbuf);
}
#define nmb_buffer_is_writable(buf) nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (buf))
#define nmb_buffer_make_writable(buf) NMB_BUFFER_CAST (nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (buf)))

/* Shallow copy: memories shared (referenced), flags, timestamps and metas copied. */
NmbBuffer *nmb_buffer_copy (const NmbBuffer *buf);
/* Same with the bytes copied into new memory. */
NmbBuffer *nmb_buffer_copy_deep (const NmbBuffer *buf);
/* New buffer with [offset, offset + size) of buf (size -1: to the end). */
NmbBuffer *nmb_buffer_copy_region (NmbBuffer *parent, NmbBufferCopyFlags flags, gsize offset, gsize size);
gboolean nmb_buffer_copy_into (NmbBuffer *dest, NmbBuffer *src, NmbBufferCopyFlags flags, gsize offset, gsize size);

guint nmb_buffer_get_flags (NmbBuffer *buffer);
gboolean nmb_buffer_set_flags (NmbBuffer *buffer, guint flags);
gboolean nmb_buffer_unset_flags (NmbBuffer *buffer, guint flags);
gboolean nmb_buffer_has_flags (NmbBuffer *buffer, guint flags);

guint nmb_buffer_n_memory (NmbBuffer *buffer);
/* Inserts at idx (-1: append), taking the reference given. Past NMB_BUFFER_MEM_MAX the existing
 * memories are merged first. */
void nmb_buffer_insert_memory (NmbBuffer *buffer, gint idx, NmbMemory *mem);
void nmb_buffer_append_memory (NmbBuffer *buffer, NmbMemory *mem);
void nmb_buffer_prepend_memory (NmbBuffer *buffer, NmbMemory *mem);
/* Borrowed. */
NmbMemory *nmb_buffer_peek_memory (NmbBuffer *buffer, guint idx);
/* New reference (or a merged copy of a range); NULL when out of range. */
NmbMemory *nmb_buffer_get_memory (NmbBuffer *buffer, guint idx);
NmbMemory *nmb_buffer_get_memory_range (NmbBuffer *buffer, guint idx, gint length);
NmbMemory *nmb_buffer_get_all_memory (NmbBuffer *buffer);
void nmb_buffer_replace_memory (NmbBuffer *buffer, guint idx, NmbMemory *mem);
void nmb_buffer_replace_memory_range (NmbBuffer *buffer, guint idx, gint length, NmbMemory *mem);
void nmb_buffer_replace_all_memory (NmbBuffer *buffer, NmbMemory *mem);
void nmb_buffer_remove_memory (NmbBuffer *buffer, guint idx);
void nmb_buffer_remove_memory_range (NmbBuffer *buffer, guint idx, gint length);
void nmb_buffer_remove_all_memory (NmbBuffer *buffer);
/* Finds the memories covering [offset, offset + size); FALSE when the range does not fit. */
gboolean nmb_buffer_find_memory (NmbBuffer *buffer, gsize offset, gsize size, guint *idx, guint *length, gsize *skip);

gsize nmb_buffer_get_size (NmbBuffer *buffer);
gsize nmb_buffer_get_sizes (NmbBuffer *buffer, gsize *offset, gsize *maxsize);
/* Moves the visible window over the memories (offset may be negative), like nmb_memory_resize. */
void nmb_buffer_resize (NmbBuffer *buffer, gssize offset, gssize size);
void nmb_buffer_set_size (NmbBuffer *buffer, gssize size);

/* Maps all memories as one block: several memories are merged (and, when the buffer is
 * writable, replaced by the merged memory). Writing needs a writable buffer. */
gboolean nmb_buffer_map (NmbBuffer *buffer, NmbMapInfo *info, NmbMapFlags flags);
gboolean nmb_buffer_map_range (NmbBuffer *buffer, guint idx, gint length, NmbMapInfo *info, NmbMapFlags flags);
void nmb_buffer_unmap (NmbBuffer *buffer, NmbMapInfo *info);

/* Byte access across memories; return the number of bytes handled. */
gsize nmb_buffer_fill (NmbBuffer *buffer, gsize offset, gconstpointer src, gsize size);
gsize nmb_buffer_extract (NmbBuffer *buffer, gsize offset, gpointer dest, gsize size);
/* *dest newly allocated. */
void nmb_buffer_extract_dup (NmbBuffer *buffer, gsize offset, gsize size, gpointer *dest, gsize *dest_size);
/* memcmp of [offset, offset + size) with mem; a range past the end compares unequal (non-zero). */
gint nmb_buffer_memcmp (NmbBuffer *buffer, gsize offset, gconstpointer mem, gsize size);
gsize nmb_buffer_memset (NmbBuffer *buffer, gsize offset, guint8 val, gsize size);

/* Appends buf2's memories to buf1 (both references taken; the result is writable). */
NmbBuffer *nmb_buffer_append (NmbBuffer *buf1, NmbBuffer *buf2);
NmbBuffer *nmb_buffer_append_region (NmbBuffer *buf1, NmbBuffer *buf2, gssize offset, gssize size);

/* Metas. add needs a writable buffer; metas are kept in the order they were added. */
typedef gboolean (*NmbBufferForeachMetaFunc) (NmbBuffer *buffer, NmbMeta **meta, gpointer user_data);
NmbMeta *nmb_buffer_add_meta (NmbBuffer *buffer, const NmbMetaInfo *info, gpointer params);
gboolean nmb_buffer_remove_meta (NmbBuffer *buffer, NmbMeta *meta);
/* First meta of that API type, or NULL. */
NmbMeta *nmb_buffer_get_meta (NmbBuffer *buffer, GType api);
guint nmb_buffer_get_n_meta (NmbBuffer *buffer, GType api_type);
/* *state starts NULL; returns NULL at the end. */
NmbMeta *nmb_buffer_iterate_meta (NmbBuffer *buffer, gpointer *state);
NmbMeta *nmb_buffer_iterate_meta_filtered (NmbBuffer *buffer, gpointer *state, GType meta_api_type);
/* The callback may set *meta to NULL to remove it (writable buffers only); FALSE stops. */
gboolean nmb_buffer_foreach_meta (NmbBuffer *buffer, NmbBufferForeachMetaFunc func, gpointer user_data);

NmbParentBufferMeta *nmb_buffer_add_parent_buffer_meta (NmbBuffer *buffer, NmbBuffer *ref);

G_END_DECLS

#ifdef __cplusplus
#include <nmb/miniobject.h>
namespace nmb {
using BufferRef = MiniRef<NmbBuffer>;
}
#endif
