/*
 * Keeps buffers of one configured size for reuse, so that they need not be allocated anew each
 * time. A config is set while the pool is inactive; activation copies it into the private fields
 * and allocates the minimum number of buffers. Acquiring takes an idle buffer, allocates up to the
 * maximum, or waits. A buffer that is out holds a reference on the pool and a dispose hook, so
 * dropping its last reference leads through reset and release back to the idle list. One mutex
 * guards the counters, the list and the active flag, and a condition variable wakes waiting
 * threads.
 */
#include <nmb/base/bufferpool.h>

#include <nmb/mutex.h>
#include <nmb/value.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>

struct _NmbBufferPoolPrivate {
  std::mutex lock;
  // Signalled when a buffer comes back or its place is given up, and to all waiters on
  // deactivation or flushing.
  std::condition_variable returned;
  // Owned by the pool and replaced as a whole. Changing it does not touch the fields below until
  // the next activation.
  NmbStructure *config = nullptr;
  bool active = false;
  /* Buffers that exist (idle or out), and the idle ones. */
  guint allocated = 0;
  // Taken from the front and returned at the back. Idle buffers have a null pool pointer and hold
  // no reference on the pool; otherwise the pool and its buffers would keep each other alive.
  std::deque<NmbBuffer *> idle;
  /* What the configuration says, read at activation. */
  guint size = 0, min_buffers = 0, max_buffers = 0;
  // The pool's own reference, or NULL when the config names no allocator.
  NmbAllocator *allocator = nullptr;
  NmbAllocationParams params{};
};

namespace {

constexpr const char *config_name = "NmbBufferPoolConfig";

NmbBufferPoolPrivate *priv_of (NmbBufferPool *pool)
{
  return pool->priv;
}

/* Reached when the last reference to a pooled buffer goes: the buffer comes back to life with
 * one reference, which the pool takes over. */
gboolean pooled_buffer_dispose (NmbMiniObject *obj)
{
  auto *buffer = (NmbBuffer *)obj;
  NmbBufferPool *pool = buffer->pool;
  // Without a pool there is nowhere to return to, and TRUE lets the buffer be freed.
  if (!pool)
    return TRUE;
  // Must come first: the release below either stores the buffer or unrefs it, and both need a live
  // reference.
  nmb_mini_object_ref (obj);
  // Cleared so that nmb_buffer_pool_release_buffer does not drop the pool reference itself. That
  // reference is kept until the release has finished, because it may be the last one and finalize
  // the pool.
  buffer->pool = nullptr;
  nmb_buffer_pool_release_buffer (pool, buffer);
  g_object_unref (pool);
  // FALSE stops the free, since the buffer now belongs to the pool or has already been dealt with
  // by it.
  return FALSE;
}

// Goes through the class so that a subclass with its own alloc_buffer can undo what it did there.
void really_free (NmbBufferPool *pool, NmbBuffer *buffer)
{
  NMB_BUFFER_POOL_GET_CLASS (pool)->free_buffer (pool, buffer);
}

/* ---- default class implementation ---- */

const gchar **default_get_options (NmbBufferPool *)
{
  static const gchar *options[] = {nullptr};
  return options;
}

gboolean default_set_config (NmbBufferPool *, NmbStructure *config)
{
  NmbCaps *caps;
  guint size, min, max;
  if (!nmb_buffer_pool_config_get_params (config, &caps, &size, &min, &max))
    return FALSE;
  // A maximum of 0 means no limit, so min 4 with max 0 passes while min 4 with max 2 is refused. A
  // size of 0 is accepted here and refused at activation.
  return max == 0 || min <= max;
}

// Works from the values copied at activation, not from the config. It does not touch the allocated
// count; the callers do that.
NmbFlowReturn default_alloc_buffer (NmbBufferPool *pool, NmbBuffer **buffer, NmbBufferPoolAcquireParams *)
{
  NmbBufferPoolPrivate *priv = priv_of (pool);
  *buffer = nmb_buffer_new_allocate (priv->allocator, priv->size, &priv->params);
  return *buffer ? NMB_FLOW_OK : NMB_FLOW_ERROR;
}

// Buffers are counted one by one as they are made. If the third of three fails, two are idle and
// allocated is 2; nmb_buffer_pool_set_active then calls stop, which frees both.
gboolean default_start (NmbBufferPool *pool)
{
  NmbBufferPoolPrivate *priv = priv_of (pool);
  auto *klass = NMB_BUFFER_POOL_GET_CLASS (pool);
  for (guint i = 0; i < priv->min_buffers; i++) {
    NmbBuffer *buffer = nullptr;
    if (klass->alloc_buffer (pool, &buffer, nullptr) != NMB_FLOW_OK || !buffer)
      return FALSE;
    std::lock_guard<std::mutex> g (priv->lock);
    priv->allocated++;
    priv->idle.push_back (buffer);
  }
  return TRUE;
}

gboolean default_stop (NmbBufferPool *pool)
{
  NmbBufferPoolPrivate *priv = priv_of (pool);
  std::deque<NmbBuffer *> idle;
  {
    std::lock_guard<std::mutex> g (priv->lock);
    // The list is emptied under the lock but the buffers are freed outside it, since free_buffer
    // is class code and the mutex is not recursive.
    idle.swap (priv->idle);
    // Buffers still out stay counted. With 5 allocated and 3 idle, 2 remain, and they leave the
    // count when they are released to the inactive pool.
    priv->allocated -= (guint)idle.size ();
  }
  for (NmbBuffer *b : idle)
    really_free (pool, b);
  return TRUE;
}

NmbFlowReturn default_acquire_buffer (NmbBufferPool *pool, NmbBuffer **buffer, NmbBufferPoolAcquireParams *params)
{
  NmbBufferPoolPrivate *priv = priv_of (pool);
  auto *klass = NMB_BUFFER_POOL_GET_CLASS (pool);
  std::unique_lock<std::mutex> g (priv->lock);
  // The conditions are tested again after every wake-up, because another thread may have taken the
  // buffer first and condition variables can wake without a signal.
  for (;;) {
    // Tested before the idle list, so a flushing or inactive pool hands out nothing even when
    // buffers are idle.
    if (!priv->active || g_atomic_int_get (&pool->flushing))
      return NMB_FLOW_FLUSHING;
    if (!priv->idle.empty ()) {
      *buffer = priv->idle.front ();
      priv->idle.pop_front ();
      return NMB_FLOW_OK;
    }
    if (priv->max_buffers == 0 || priv->allocated < priv->max_buffers) {
      // The place is claimed before the lock is dropped for the allocation. With a maximum of 4
      // and 3 allocated, a second thread then sees 4 and cannot go over the limit.
      priv->allocated++;
      g.unlock ();
      NmbFlowReturn ret = klass->alloc_buffer (pool, buffer, params);
      if (ret != NMB_FLOW_OK || !*buffer) {
        g.lock ();
        // The allocation failed, so the claimed place is given back.
        priv->allocated--;
        *buffer = nullptr;
        return ret == NMB_FLOW_OK ? NMB_FLOW_ERROR : ret;
      }
      return NMB_FLOW_OK;
    }
    // EOS here says that the pool is used up at the moment and the caller did not want to wait; it
    // does not mean the end of a stream.
    if (params && (params->flags & NMB_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT))
      return NMB_FLOW_EOS;
    priv->returned.wait (g);
  }
}

// Setting *meta to null asks the iteration to remove that meta, and returning TRUE carries on with
// the next. Metas marked POOLED or LOCKED stay on the buffer for its next use.
gboolean strip_unpooled_meta (NmbBuffer *, NmbMeta **meta, gpointer)
{
  if (!NMB_META_FLAG_IS_SET (*meta, NMB_META_FLAG_POOLED) && !NMB_META_FLAG_IS_SET (*meta, NMB_META_FLAG_LOCKED))
    *meta = nullptr;
  return TRUE;
}

void default_reset_buffer (NmbBufferPool *, NmbBuffer *buffer)
{
  /* Every buffer flag goes; the mini-object bits below them stay. */
  NMB_BUFFER_FLAGS (buffer) &= (guint)NMB_MINI_OBJECT_FLAG_LAST - 1;
  // The next user must not inherit timing or offsets from the previous one.
  buffer->pts = buffer->dts = buffer->duration = NMB_CLOCK_TIME_NONE;
  buffer->offset = buffer->offset_end = NMB_BUFFER_OFFSET_NONE;
  nmb_buffer_foreach_meta (buffer, strip_unpooled_meta, nullptr);
}

void default_release_buffer (NmbBufferPool *pool, NmbBuffer *buffer)
{
  NmbBufferPoolPrivate *priv = priv_of (pool);
  /* A buffer whose memory was taken out or resized cannot serve as a fresh one. */
  gsize offset = 0, maxsize = 0;
  gsize size = nmb_buffer_get_sizes (buffer, &offset, &maxsize);
  // With a configured size of 4096, a buffer trimmed to 4080 bytes or starting at offset 16 is
  // dropped. A subclass whose alloc_buffer makes buffers of another size than the configured one
  // gets no reuse unless it replaces this hook.
  bool damaged = size != priv->size || offset != 0;
  std::unique_lock<std::mutex> g (priv->lock);
  if (!priv->active || damaged) {
    // Giving up the place lets a waiter allocate a new buffer instead, which is why one is woken
    // here too. An inactive pool ends up here as well, so buffers that come back late are freed.
    priv->allocated--;
    g.unlock ();
    priv->returned.notify_one ();
    really_free (pool, buffer);
    return;
  }
  priv->idle.push_back (buffer);
  g.unlock ();
  // One returned buffer can serve one waiter, so a single wake-up is enough.
  priv->returned.notify_one ();
}

void default_free_buffer (NmbBufferPool *, NmbBuffer *buffer)
{
  // With the hook and the pool pointer in place, the last unref would send the buffer back to the
  // pool instead of freeing it. The pointer is cleared without an unref because a buffer in the
  // pool's hands holds no reference on it.
  buffer->mini_object.dispose = nullptr;
  buffer->pool = nullptr;
  nmb_buffer_unref (buffer);
}

} // namespace

G_DEFINE_TYPE (NmbBufferPool, nmb_buffer_pool, NMB_TYPE_OBJECT)

_NMB_TSAN_MAKE_CLASS_AT_LOAD (NMB_TYPE_BUFFER_POOL)

/* The private part holds C++ members (mutex, deque), so it is a C++ object of its own rather
 * than GType's raw private block. */
static void nmb_buffer_pool_init (NmbBufferPool *pool)
{
  pool->priv = new NmbBufferPoolPrivate ();
  pool->priv->config = nmb_structure_new_empty (config_name);
  // Starts with size 0, so activation fails until a real config has been set.
  nmb_buffer_pool_config_set_params (pool->priv->config, nullptr, 0, 0, 0);
  nmb_allocation_params_init (&pool->priv->params);
}

// In GObject a subclass's finalize runs before this one, so a subclass's free_buffer must not need
// state that its own finalize has already freed.
static void nmb_buffer_pool_finalize (GObject *object)
{
  auto *pool = NMB_BUFFER_POOL (object);
  NmbBufferPoolPrivate *priv = pool->priv;
  /* Buffers out hold a reference on the pool, so only idle ones can be left here. */
  for (NmbBuffer *b : priv->idle)
    really_free (pool, b);
  priv->idle.clear ();
  // Dropped after the idle buffers are freed, as their memory may come from this allocator.
  if (priv->allocator)
    g_object_unref (priv->allocator);
  nmb_structure_free (priv->config);
  delete priv;
  pool->priv = nullptr;
  G_OBJECT_CLASS (nmb_buffer_pool_parent_class)->finalize (object);
}

// flush_start and flush_stop have no default and are tested before use. The hooks set here are
// called without a test, so subclasses must not clear them.
static void nmb_buffer_pool_class_init (NmbBufferPoolClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_buffer_pool_finalize;
  klass->get_options = default_get_options;
  klass->set_config = default_set_config;
  klass->start = default_start;
  klass->stop = default_stop;
  klass->acquire_buffer = default_acquire_buffer;
  klass->alloc_buffer = default_alloc_buffer;
  klass->reset_buffer = default_reset_buffer;
  klass->release_buffer = default_release_buffer;
  klass->free_buffer = default_free_buffer;
}

extern "C" {

NmbBufferPool *nmb_buffer_pool_new (void)
{
  auto *pool = (NmbBufferPool *)g_object_new (NMB_TYPE_BUFFER_POOL, nullptr);
  // Turns the floating reference into a full one, which the caller owns.
  g_object_ref_sink (pool);
  return pool;
}

// Returns a copy that the caller owns. Editing it has no effect on the pool until it is passed to
// nmb_buffer_pool_set_config.
NmbStructure *nmb_buffer_pool_get_config (NmbBufferPool *pool)
{
  g_return_val_if_fail (NMB_IS_BUFFER_POOL (pool), nullptr);
  std::lock_guard<std::mutex> g (pool->priv->lock);
  return nmb_structure_copy (pool->priv->config);
}

gboolean nmb_buffer_pool_set_config (NmbBufferPool *pool, NmbStructure *config)
{
  g_return_val_if_fail (NMB_IS_BUFFER_POOL (pool), FALSE);
  g_return_val_if_fail (config != nullptr, FALSE);
  // Takes over the config from here on, so it is freed also when the pool is active or the class
  // refuses it. The caller must not use it afterwards.
  nmb::StructurePtr owned (config);
  NmbBufferPoolPrivate *priv = pool->priv;
  {
    // The lock is held just for the test and not across the class hook, because a hook that calls
    // nmb_buffer_pool_get_config would lock the same mutex again.
    std::lock_guard<std::mutex> g (priv->lock);
    if (priv->active)
      return FALSE;
  }
  if (!NMB_BUFFER_POOL_GET_CLASS (pool)->set_config (pool, config))
    return FALSE;
  std::lock_guard<std::mutex> g (priv->lock);
  nmb_structure_free (priv->config);
  priv->config = owned.release ();
  return TRUE;
}

const gchar **nmb_buffer_pool_get_options (NmbBufferPool *pool)
{
  g_return_val_if_fail (NMB_IS_BUFFER_POOL (pool), nullptr);
  return NMB_BUFFER_POOL_GET_CLASS (pool)->get_options (pool);
}

// Asks the class what it supports; the options switched on in a config are looked up by
// nmb_buffer_pool_config_has_option instead.
gboolean nmb_buffer_pool_has_option (NmbBufferPool *pool, const gchar *option)
{
  g_return_val_if_fail (NMB_IS_BUFFER_POOL (pool) && option, FALSE);
  for (const gchar **o = nmb_buffer_pool_get_options (pool); o && *o; o++)
    if (g_strcmp0 (*o, option) == 0)
      return TRUE;
  return FALSE;
}

gboolean nmb_buffer_pool_set_active (NmbBufferPool *pool, gboolean active)
{
  g_return_val_if_fail (NMB_IS_BUFFER_POOL (pool), FALSE);
  NmbBufferPoolPrivate *priv = pool->priv;
  auto *klass = NMB_BUFFER_POOL_GET_CLASS (pool);
  {
    // Asking for the state the pool is already in succeeds and does nothing, so start and stop are
    // not run twice.
    std::lock_guard<std::mutex> g (priv->lock);
    if ((bool)active == priv->active)
      return TRUE;
  }
  if (active) {
    NmbStructure *config = nmb_buffer_pool_get_config (pool);
    // Must outlive the uses of caps and allocator below, which are borrowed from this copy.
    nmb::StructurePtr owned (config);
    NmbCaps *caps;
    guint size, min, max;
    NmbAllocator *allocator = nullptr;
    NmbAllocationParams params;
    if (!nmb_buffer_pool_config_get_params (config, &caps, &size, &min, &max) || size == 0)
      return FALSE;
    nmb_buffer_pool_config_get_allocator (config, &allocator, &params);
    {
      std::lock_guard<std::mutex> g (priv->lock);
      priv->size = size;
      priv->min_buffers = min;
      priv->max_buffers = max;
      if (priv->allocator)
        g_object_unref (priv->allocator);
      // Needs its own reference, since the config copy is freed when this block ends.
      priv->allocator = allocator ? (NmbAllocator *)g_object_ref (allocator) : nullptr;
      priv->params = params;
    }
    // active is still false while start runs, so another thread that tries to acquire gets
    // FLUSHING until the minimum buffers exist. After a failure stop frees those already made.
    if (!klass->start (pool)) {
      klass->stop (pool);
      return FALSE;
    }
    std::lock_guard<std::mutex> g (priv->lock);
    priv->active = true;
    // Activation also ends an earlier flushing state, without calling flush_stop.
    g_atomic_int_set (&pool->flushing, 0);
    return TRUE;
  }
  {
    std::lock_guard<std::mutex> g (priv->lock);
    // The flag goes down before the waiters are woken, so they see it and return FLUSHING. It also
    // comes before stop, so a buffer released from now on is freed and not put back in the list.
    priv->active = false;
  }
  priv->returned.notify_all ();
  return klass->stop (pool);
}

gboolean nmb_buffer_pool_is_active (NmbBufferPool *pool)
{
  g_return_val_if_fail (NMB_IS_BUFFER_POOL (pool), FALSE);
  std::lock_guard<std::mutex> g (pool->priv->lock);
  return pool->priv->active;
}

// Affects acquiring only: buffers that are out stay valid and can still return to the idle list
// while the pool is flushing.
void nmb_buffer_pool_set_flushing (NmbBufferPool *pool, gboolean flushing)
{
  g_return_if_fail (NMB_IS_BUFFER_POOL (pool));
  auto *klass = NMB_BUFFER_POOL_GET_CLASS (pool);
  {
    /* Set under the lock so that a waiter cannot miss the wake-up between its test and wait. */
    std::lock_guard<std::mutex> g (pool->priv->lock);
    g_atomic_int_set (&pool->flushing, flushing ? 1 : 0);
  }
  if (flushing) {
    pool->priv->returned.notify_all ();
    if (klass->flush_start)
      klass->flush_start (pool);
  } else if (klass->flush_stop) {
    klass->flush_stop (pool);
  }
}

NmbFlowReturn nmb_buffer_pool_acquire_buffer (NmbBufferPool *pool, NmbBuffer **buffer,
                                              NmbBufferPoolAcquireParams *params)
{
  g_return_val_if_fail (NMB_IS_BUFFER_POOL (pool), NMB_FLOW_ERROR);
  g_return_val_if_fail (buffer != nullptr, NMB_FLOW_ERROR);
  *buffer = nullptr;
  // The pool reference and the dispose hook are attached after the class hook, so buffers from a
  // subclass's acquire_buffer get them too. The reference keeps the pool alive for as long as the
  // buffer is out.
  NmbFlowReturn ret = NMB_BUFFER_POOL_GET_CLASS (pool)->acquire_buffer (pool, buffer, params);
  if (ret != NMB_FLOW_OK)
    return ret;
  (*buffer)->pool = (NmbBufferPool *)g_object_ref (pool);
  (*buffer)->mini_object.dispose = pooled_buffer_dispose;
  return NMB_FLOW_OK;
}

// Takes over the caller's buffer reference. A direct caller must hold a pool reference of its own,
// because the buffer's is dropped before the class hooks run.
void nmb_buffer_pool_release_buffer (NmbBufferPool *pool, NmbBuffer *buffer)
{
  g_return_if_fail (NMB_IS_BUFFER_POOL (pool));
  g_return_if_fail (buffer != nullptr);
  auto *klass = NMB_BUFFER_POOL_GET_CLASS (pool);
  /* Called directly while the buffer still points at us: drop that link first. */
  if (buffer->pool == pool) {
    buffer->pool = nullptr;
    g_object_unref (pool);
  }
  buffer->mini_object.dispose = pooled_buffer_dispose;
  // Reset comes first, because once released the buffer may be handed to another thread at once.
  klass->reset_buffer (pool, buffer);
  klass->release_buffer (pool, buffer);
}

/* ---- configuration structure ---- */

void nmb_buffer_pool_config_set_params (NmbStructure *config, NmbCaps *caps, guint size, guint min_buffers,
                                        guint max_buffers)
{
  g_return_if_fail (config != nullptr);
  nmb_structure_set (config, "caps", NMB_TYPE_CAPS, caps, "size", G_TYPE_UINT, size, "min-buffers", G_TYPE_UINT,
                     min_buffers, "max-buffers", G_TYPE_UINT, max_buffers, NULL);
}

// Each output pointer may be NULL. The caps returned are borrowed from the config, so take a
// reference to keep them longer. FALSE means that one of the three numbers is missing, and then
// none of them is written.
gboolean nmb_buffer_pool_config_get_params (NmbStructure *config, NmbCaps **caps, guint *size, guint *min_buffers,
                                            guint *max_buffers)
{
  g_return_val_if_fail (config != nullptr, FALSE);
  if (caps) {
    const GValue *v = nmb_structure_get_value (config, "caps");
    *caps = v && G_VALUE_HOLDS (v, NMB_TYPE_CAPS) ? (NmbCaps *)g_value_get_boxed (v) : nullptr;
  }
  guint s = 0, mn = 0, mx = 0;
  if (!nmb_structure_get_uint (config, "size", &s) || !nmb_structure_get_uint (config, "min-buffers", &mn) ||
      !nmb_structure_get_uint (config, "max-buffers", &mx))
    return FALSE;
  if (size)
    *size = s;
  if (min_buffers)
    *min_buffers = mn;
  if (max_buffers)
    *max_buffers = mx;
  return TRUE;
}

void nmb_buffer_pool_config_set_allocator (NmbStructure *config, NmbAllocator *allocator,
                                           const NmbAllocationParams *params)
{
  g_return_if_fail (config != nullptr);
  // NULL params are stored as the initial defaults, so the field is filled either way.
  NmbAllocationParams defaults;
  nmb_allocation_params_init (&defaults);
  nmb_structure_set (config, "allocator", NMB_TYPE_ALLOCATOR, allocator, "params", NMB_TYPE_ALLOCATION_PARAMS,
                     params ? params : &defaults, NULL);
}

// Missing fields are no error: the allocator becomes NULL, the params take their defaults and the
// result is still TRUE. The allocator is borrowed from the config.
gboolean nmb_buffer_pool_config_get_allocator (NmbStructure *config, NmbAllocator **allocator,
                                               NmbAllocationParams *params)
{
  g_return_val_if_fail (config != nullptr, FALSE);
  if (allocator) {
    const GValue *v = nmb_structure_get_value (config, "allocator");
    *allocator = v && G_VALUE_HOLDS (v, NMB_TYPE_ALLOCATOR) ? (NmbAllocator *)g_value_get_object (v) : nullptr;
  }
  if (params) {
    const GValue *v = nmb_structure_get_value (config, "params");
    auto *p =
        v && G_VALUE_HOLDS (v, NMB_TYPE_ALLOCATION_PARAMS) ? (NmbAllocationParams *)g_value_get_boxed (v) : nullptr;
    if (p)
      *params = *p;
    else
      nmb_allocation_params_init (params);
  }
  return TRUE;
}

void nmb_buffer_pool_config_add_option (NmbStructure *config, const gchar *option)
{
  g_return_if_fail (config != nullptr && option != nullptr);
  // Adding an option twice leaves a single entry.
  if (nmb_buffer_pool_config_has_option (config, option))
    return;
  nmb::AutoValue options (NMB_TYPE_ARRAY);
  if (const GValue *old = nmb_structure_get_value (config, "options"); old && NMB_VALUE_HOLDS_ARRAY (old)) {
    // The stored value is const, so the array is copied, extended and set again. The unset and
    // init give g_value_copy a clean destination of the right type.
    g_value_unset (options.get ());
    g_value_init (options.get (), NMB_TYPE_ARRAY);
    g_value_copy (old, options.get ());
  }
  nmb::AutoValue item (G_TYPE_STRING);
  g_value_set_string (item.get (), option);
  nmb_value_array_append_value (options.get (), item.get ());
  nmb_structure_set_value (config, "options", options.get ());
}

guint nmb_buffer_pool_config_n_options (NmbStructure *config)
{
  g_return_val_if_fail (config != nullptr, 0);
  const GValue *v = nmb_structure_get_value (config, "options");
  return v && NMB_VALUE_HOLDS_ARRAY (v) ? nmb_value_array_get_size (v) : 0;
}

// The string belongs to the config and must not be freed or used after it. An index past the end
// or an entry that is not a string gives NULL.
const gchar *nmb_buffer_pool_config_get_option (NmbStructure *config, guint index)
{
  g_return_val_if_fail (config != nullptr, nullptr);
  const GValue *v = nmb_structure_get_value (config, "options");
  if (!v || !NMB_VALUE_HOLDS_ARRAY (v) || index >= nmb_value_array_get_size (v))
    return nullptr;
  const GValue *item = nmb_value_array_get_value (v, index);
  return G_VALUE_HOLDS_STRING (item) ? g_value_get_string (item) : nullptr;
}

gboolean nmb_buffer_pool_config_has_option (NmbStructure *config, const gchar *option)
{
  g_return_val_if_fail (config != nullptr && option != nullptr, FALSE);
  // g_strcmp0 accepts NULL, so an entry that is not a string simply does not match.
  for (guint i = 0; i < nmb_buffer_pool_config_n_options (config); i++)
    if (g_strcmp0 (nmb_buffer_pool_config_get_option (config, i), option) == 0)
      return TRUE;
  return FALSE;
}

gboolean nmb_buffer_pool_config_validate_params (NmbStructure *config, NmbCaps *caps, guint size, guint min_buffers,
                                                 guint max_buffers)
{
  g_return_val_if_fail (config != nullptr, FALSE);
  NmbCaps *ccaps;
  guint csize, cmin, cmax;
  if (!nmb_buffer_pool_config_get_params (config, &ccaps, &csize, &cmin, &cmax))
    return FALSE;
  bool caps_ok = (!caps && !ccaps) || (caps && ccaps && nmb_caps_is_equal (caps, ccaps));
  // Size and minimum may have grown but the maximum may not. For a request of size 4096, min 2,
  // max 8, a config with 8192, 4 and 6 passes, while a maximum of 10 or 0 (no limit) fails.
  return caps_ok && csize >= size && cmin >= min_buffers && (max_buffers == 0 || (cmax != 0 && cmax <= max_buffers));
}

} // extern "C"
