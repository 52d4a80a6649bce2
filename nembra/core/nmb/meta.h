/* Metas: typed extra data attached to buffers. An API type (a GType with tags such as "memory" or
 * "video") says what a meta means; a registered NmbMetaInfo gives one implementation with its
 * size and init, free and transform functions. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef struct _NmbBuffer NmbBuffer;
typedef struct _NmbMeta NmbMeta;
typedef struct _NmbMetaInfo NmbMetaInfo;

typedef enum {
  NMB_META_FLAG_NONE = 0,
  NMB_META_FLAG_READONLY = (1 << 0),
  NMB_META_FLAG_POOLED = (1 << 1),
  NMB_META_FLAG_LOCKED = (1 << 2),
  NMB_META_FLAG_LAST = (1 << 16)
} NmbMetaFlags;

/* The 16-byte header every meta starts with. */
struct _NmbMeta {
  NmbMetaFlags flags;
  const NmbMetaInfo *info;
};

#define NMB_META_FLAGS(meta) (((NmbMeta *)(meta))->flags)
#define NMB_META_FLAG_IS_SET(meta, flag) (!!(NMB_META_FLAGS (meta) & (flag)))
#define NMB_META_FLAG_SET(meta, flag)                                                                                  \
  (NMB_META_FLAGS (meta) = (NmbMetaFlags)((guint)NMB_META_FLAGS (meta) | (guint)(flag)))
#define NMB_META_FLAG_UNSET(meta, flag)                                                                                \
  (NMB_META_FLAGS (meta) = (NmbMetaFlags)((guint)NMB_META_FLAGS (meta) & ~(guint)(flag)))

/* Tags of API types. */
#define NMB_META_TAG_MEMORY_STR "memory"
#define NMB_META_TAG_VIDEO_STR "video"
#define NMB_META_TAG_AUDIO_STR "audio"

typedef gboolean (*NmbMetaInitFunction) (NmbMeta *meta, gpointer params, NmbBuffer *buffer);
typedef void (*NmbMetaFreeFunction) (NmbMeta *meta, NmbBuffer *buffer);
/* Adds to transbuf the meta that `meta` of `buffer` becomes under the transformation `type`.
 * FALSE when it cannot. */
typedef gboolean (*NmbMetaTransformFunction) (NmbBuffer *transbuf, NmbMeta *meta, NmbBuffer *buffer, GQuark type,
                                              gpointer data);

struct _NmbMetaInfo {
  GType api;  /* the API type */
  GType type; /* the implementation type (its name is the implementation name) */
  gsize size; /* of the whole meta struct, NmbMeta header included */
  NmbMetaInitFunction init_func;
  NmbMetaFreeFunction free_func;
  NmbMetaTransformFunction transform_func;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

/* Registers (once per name) an API type with NULL-ended tags. Thread-safe. */
GType nmb_meta_api_type_register (const gchar *api, const gchar **tags);
gboolean nmb_meta_api_type_has_tag (GType api, GQuark tag);
/* NULL-ended, owned by the type system. */
const gchar *const *nmb_meta_api_type_get_tags (GType api);

/* Registers an implementation; returns the existing info when the name is taken. size must be
 * at least sizeof (NmbMeta). */
const NmbMetaInfo *nmb_meta_register (GType api, const gchar *impl, gsize size, NmbMetaInitFunction init_func,
                                      NmbMetaFreeFunction free_func, NmbMetaTransformFunction transform_func);
/* NULL when no implementation has that name. */
const NmbMetaInfo *nmb_meta_get_info (const gchar *impl);

/* Transformation "nmb-copy": the buffer (or a region of it) was copied. */
#define NMB_META_TRANSFORM_IS_COPY(type) ((type) == _nmb_meta_transform_copy)
extern GQuark _nmb_meta_transform_copy;
typedef struct {
  gboolean region; /* FALSE: the whole buffer */
  gsize offset;
  gsize size;
} NmbMetaTransformCopy;

/* The parent-buffer meta keeps another buffer alive as long as the buffer carrying it. */
typedef struct {
  NmbMeta parent;
  NmbBuffer *buffer;
} NmbParentBufferMeta;

#define NMB_PARENT_BUFFER_META_API_TYPE (nmb_parent_buffer_meta_api_get_type ())
GType nmb_parent_buffer_meta_api_get_type (void);
const NmbMetaInfo *nmb_parent_buffer_meta_get_info (void);

G_END_DECLS
