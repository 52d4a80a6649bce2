/* NmbBufferPool: a set of equal, preallocated buffers handed out and taken back. A buffer from a
 * pool returns to it when its last reference goes, instead of being freed, so steady streaming
 * allocates nothing. Configured with a structure (caps, size, minimum and maximum count,
 * allocator and its parameters, option names), active or not, and flushable to wake waiters.
 * Allocation queries carry pools between elements. */
#pragma once

#include <glib-object.h>
#include <nmb/allocator.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/flow.h>
#include <nmb/format.h>
#include <nmb/object.h>
#include <nmb/structure.h>

G_BEGIN_DECLS

#define NMB_TYPE_BUFFER_POOL (nmb_buffer_pool_get_type ())
#define NMB_BUFFER_POOL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_BUFFER_POOL, NmbBufferPool))
#define NMB_BUFFER_POOL_CAST(obj) ((NmbBufferPool *)(obj))
#define NMB_IS_BUFFER_POOL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_BUFFER_POOL))
#define NMB_BUFFER_POOL_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_BUFFER_POOL, NmbBufferPoolClass))
#define NMB_BUFFER_POOL_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_BUFFER_POOL, NmbBufferPoolClass))

typedef struct _NmbBufferPool NmbBufferPool;
typedef struct _NmbBufferPoolClass NmbBufferPoolClass;
typedef struct _NmbBufferPoolPrivate NmbBufferPoolPrivate;

typedef enum {
  NMB_BUFFER_POOL_ACQUIRE_FLAG_NONE = 0,
  NMB_BUFFER_POOL_ACQUIRE_FLAG_KEY_UNIT = (1 << 0),
  /* Return NMB_FLOW_EOS at once instead of waiting when every buffer is out. */
  NMB_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT = (1 << 1),
  NMB_BUFFER_POOL_ACQUIRE_FLAG_DISCONT = (1 << 2),
  NMB_BUFFER_POOL_ACQUIRE_FLAG_LAST = (1 << 16),
} NmbBufferPoolAcquireFlags;

typedef struct {
  NmbFormat format;
  gint64 start;
  gint64 stop;
  NmbBufferPoolAcquireFlags flags;
  /*< private >*/
  gpointer _nmb_reserved[4];
} NmbBufferPoolAcquireParams;

struct _NmbBufferPool {
  NmbObject object;
  /* Non-zero while flushing (atomic). */
  gint flushing;
  /*< private >*/
  NmbBufferPoolPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbBufferPoolClass {
  NmbObjectClass object_class;
  /* NULL-terminated option names the pool understands. */
  const gchar **(*get_options) (NmbBufferPool *pool);
  /* May adjust the configuration (e.g. raise the size); FALSE refuses it. */
  gboolean (*set_config) (NmbBufferPool *pool, NmbStructure *config);
  /* Preallocates the minimum number of buffers / frees the idle ones. */
  gboolean (*start) (NmbBufferPool *pool);
  gboolean (*stop) (NmbBufferPool *pool);
  NmbFlowReturn (*acquire_buffer) (NmbBufferPool *pool, NmbBuffer **buffer, NmbBufferPoolAcquireParams *params);
  NmbFlowReturn (*alloc_buffer) (NmbBufferPool *pool, NmbBuffer **buffer, NmbBufferPoolAcquireParams *params);
  /* Clears timestamps, offsets, flags and the metas that are not pooled before reuse. */
  void (*reset_buffer) (NmbBufferPool *pool, NmbBuffer *buffer);
  void (*release_buffer) (NmbBufferPool *pool, NmbBuffer *buffer);
  void (*free_buffer) (NmbBufferPool *pool, NmbBuffer *buffer);
  void (*flush_start) (NmbBufferPool *pool);
  void (*flush_stop) (NmbBufferPool *pool);
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_buffer_pool_get_type (void);

NmbBufferPool *nmb_buffer_pool_new (void);

/* Configuration: a copy the caller owns and passes back to set_config. */
NmbStructure *nmb_buffer_pool_get_config (NmbBufferPool *pool);
/* Takes ownership of config. Refused (FALSE) while the pool is active or when the class rejects
 * it; the class may have adjusted the stored copy, which get_config then shows. */
gboolean nmb_buffer_pool_set_config (NmbBufferPool *pool, NmbStructure *config);
const gchar **nmb_buffer_pool_get_options (NmbBufferPool *pool);
gboolean nmb_buffer_pool_has_option (NmbBufferPool *pool, const gchar *option);

/* Activation preallocates the minimum; deactivation frees idle buffers, and buffers still out
 * are freed when they come back. Activating needs a configuration with a size. */
gboolean nmb_buffer_pool_set_active (NmbBufferPool *pool, gboolean active);
gboolean nmb_buffer_pool_is_active (NmbBufferPool *pool);
/* While flushing, waiting acquirers return NMB_FLOW_FLUSHING. */
void nmb_buffer_pool_set_flushing (NmbBufferPool *pool, gboolean flushing);

/* params may be NULL. OK with a buffer, FLUSHING when inactive or flushing, EOS when DONTWAIT
 * and every buffer is out, ERROR when allocation fails. */
NmbFlowReturn nmb_buffer_pool_acquire_buffer (NmbBufferPool *pool, NmbBuffer **buffer,
                                              NmbBufferPoolAcquireParams *params);
/* Takes the reference: the buffer goes back to the idle set (or is freed when the pool is
 * inactive or the buffer no longer has the configured size). Normally reached by unreffing. */
void nmb_buffer_pool_release_buffer (NmbBufferPool *pool, NmbBuffer *buffer);

/* Configuration structure ("NmbBufferPoolConfig") helpers. caps may be NULL. */
void nmb_buffer_pool_config_set_params (NmbStructure *config, NmbCaps *caps, guint size, guint min_buffers,
                                        guint max_buffers);
/* caps borrowed from the structure (may be NULL). */
gboolean nmb_buffer_pool_config_get_params (NmbStructure *config, NmbCaps **caps, guint *size, guint *min_buffers,
                                            guint *max_buffers);
/* allocator and params may be NULL (the default allocator, no alignment). */
void nmb_buffer_pool_config_set_allocator (NmbStructure *config, NmbAllocator *allocator,
                                           const NmbAllocationParams *params);
/* allocator borrowed (may be NULL); params filled (defaults when none). */
gboolean nmb_buffer_pool_config_get_allocator (NmbStructure *config, NmbAllocator **allocator,
                                               NmbAllocationParams *params);
void nmb_buffer_pool_config_add_option (NmbStructure *config, const gchar *option);
guint nmb_buffer_pool_config_n_options (NmbStructure *config);
const gchar *nmb_buffer_pool_config_get_option (NmbStructure *config, guint index);
gboolean nmb_buffer_pool_config_has_option (NmbStructure *config, const gchar *option);
/* TRUE when the configuration holds these caps, at least this size, and min/max within range. */
gboolean nmb_buffer_pool_config_validate_params (NmbStructure *config, NmbCaps *caps, guint size, guint min_buffers,
                                                 guint max_buffers);

G_END_DECLS

#ifdef __cplusplus
#include <memory>
namespace nmb {
struct ObjectUnref {
  void operator() (gpointer o) const
  {
    if (o)
      g_object_unref (o);
  }
};
using BufferPoolPtr = std::unique_ptr<NmbBufferPool, ObjectUnref>;
} // namespace nmb
#endif
