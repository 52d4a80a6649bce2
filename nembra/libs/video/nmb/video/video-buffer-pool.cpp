/*
 * Implements a buffer pool for raw video, whose buffers can carry a video meta describing their
 * plane layout. set_config checks the caps, works out the layout and size and stores the outcome
 * in the private data; alloc_buffer then builds each buffer from it. The exported config functions
 * store a video alignment as plain fields in the config structure, and both steps read it back
 * through them.
 */
#include <nmb/video/video-buffer-pool.h>

#include <nmb/mutex.h>
#include <nmb/video/video-meta.h>

#include <algorithm>
#include <string>

// What the last accepted config decided. `allocator` is a reference the pool owns, or null when
// the config named none.
struct _NmbVideoBufferPoolPrivate {
  NmbVideoInfo info;
  bool add_meta = false;
  NmbAllocator *allocator = nullptr;
  NmbAllocationParams params{};
};

namespace {

// The order is shared with the `pads` arrays of the setter and getter below; changing it here
// alone would swap the paddings.
const char *align_fields[] = {"padding-top", "padding-bottom", "padding-left", "padding-right"};

const gchar **video_pool_get_options (NmbBufferPool *)
{
  // Static, because the returned array must outlive the call; the null ends it.
  static const gchar *options[] = {NMB_BUFFER_POOL_OPTION_VIDEO_META, NMB_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT, nullptr};
  return options;
}

gboolean video_pool_set_config (NmbBufferPool *pool, NmbStructure *config)
{
  NmbVideoBufferPoolPrivate *priv = NMB_VIDEO_BUFFER_POOL (pool)->priv;
  NmbCaps *caps;
  guint size, min, max;
  if (!nmb_buffer_pool_config_get_params (config, &caps, &size, &min, &max) || !caps)
    return FALSE;
  // A maximum of 0 sets no limit: min 4 with max 0 passes, min 4 with max 2 is refused.
  if (max != 0 && min > max)
    return FALSE;
  NmbVideoInfo info;
  // Encoded formats are refused because they have no fixed plane layout to compute a size from.
  if (!nmb_video_info_from_caps (&info, caps) || NMB_VIDEO_INFO_FORMAT (&info) == NMB_VIDEO_FORMAT_ENCODED)
    return FALSE;
  bool add_meta = nmb_buffer_pool_config_has_option (config, NMB_BUFFER_POOL_OPTION_VIDEO_META);
  if (nmb_buffer_pool_config_has_option (config, NMB_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT)) {
    NmbVideoAlignment align;
    nmb_buffer_pool_config_get_video_alignment (config, &align);
    // Aligning rewrites the strides, offsets and size in `info`, so the size check has to come
    // after it.
    if (!nmb_video_info_align (&info, &align))
      return FALSE;
    /* A padded layout only makes sense to consumers that read the meta. */
    add_meta = true;
  }
  /* Buffers must hold the picture; a larger size asked for is kept. */
  if (info.size > G_MAXUINT)
    return FALSE;
  // The check above keeps this cast from cutting the size. For a picture of 115200 bytes, a
  // request for 1000 becomes 115200 and one for 200000 stays. The result goes back into the
  // config, where alloc_buffer reads it.
  size = std::max (size, (guint)info.size);
  nmb_buffer_pool_config_set_params (config, caps, size, min, max);

  NmbAllocator *allocator;
  NmbAllocationParams params;
  nmb_buffer_pool_config_get_allocator (config, &allocator, &params);
  // Private data changes only from here on, after the last check, so a refused config leaves the
  // earlier settings in place.
  priv->info = info;
  priv->add_meta = add_meta;
  if (priv->allocator)
    g_object_unref (priv->allocator);
  // The pool takes its own reference, which lasts until the next accepted config or finalize.
  priv->allocator = allocator ? (NmbAllocator *)g_object_ref (allocator) : nullptr;
  priv->params = params;
  return TRUE;
}

NmbFlowReturn video_pool_alloc_buffer (NmbBufferPool *pool, NmbBuffer **buffer, NmbBufferPoolAcquireParams *)
{
  NmbVideoBufferPoolPrivate *priv = NMB_VIDEO_BUFFER_POOL (pool)->priv;
  NmbStructure *config = nmb_buffer_pool_get_config (pool);
  guint size = 0;
  nmb_buffer_pool_config_get_params (config, nullptr, &size, nullptr, nullptr);
  // The config handed out is the caller's to free, here and again below.
  nmb_structure_free (config);
  *buffer = nmb_buffer_new_allocate (priv->allocator, size, &priv->params);
  if (!*buffer)
    return NMB_FLOW_ERROR;
  if (priv->add_meta) {
    const NmbVideoInfo *info = &priv->info;
    // Offsets and strides come from the aligned info, so they already account for the padding,
    // while width and height remain those of the picture.
    NmbVideoMeta *meta = nmb_buffer_add_video_meta_full (
        *buffer, NMB_VIDEO_FRAME_FLAG_NONE, NMB_VIDEO_INFO_FORMAT (info), (guint)info->width, (guint)info->height,
        NMB_VIDEO_INFO_N_PLANES (info), info->offset, info->stride);
    // On failure the buffer is released and the output reset, so the caller is not left with a
    // dangling pointer.
    if (!meta) {
      nmb_buffer_unref (*buffer);
      *buffer = nullptr;
      return NMB_FLOW_ERROR;
    }
    NmbStructure *cfg = nmb_buffer_pool_get_config (pool);
    NmbVideoAlignment align;
    // False when the config lacks the padding fields; the meta then keeps the alignment it was
    // created with.
    if (nmb_buffer_pool_config_get_video_alignment (cfg, &align))
      meta->alignment = align;
    nmb_structure_free (cfg);
    /* The layout belongs to the buffer for its whole life in the pool. */
    meta->meta.flags = (NmbMetaFlags)(meta->meta.flags | NMB_META_FLAG_POOLED);
  }
  return NMB_FLOW_OK;
}

} // namespace

G_DEFINE_TYPE (NmbVideoBufferPool, nmb_video_buffer_pool, NMB_TYPE_BUFFER_POOL)

_NMB_TSAN_MAKE_CLASS_AT_LOAD (NMB_TYPE_VIDEO_BUFFER_POOL)

static void nmb_video_buffer_pool_init (NmbVideoBufferPool *pool)
{
  // The parentheses zero the members without initializers; the two calls below then set the
  // library's own defaults, so the pool is valid before any config arrives.
  pool->priv = new NmbVideoBufferPoolPrivate ();
  nmb_video_info_init (&pool->priv->info);
  nmb_allocation_params_init (&pool->priv->params);
}

static void nmb_video_buffer_pool_finalize (GObject *object)
{
  auto *pool = NMB_VIDEO_BUFFER_POOL (object);
  // The parent goes first, while the private data still exists for anything its teardown may call.
  // The instance memory stays until finalize returns, so `pool` can still be used afterwards.
  G_OBJECT_CLASS (nmb_video_buffer_pool_parent_class)->finalize (object);
  if (pool->priv->allocator)
    g_object_unref (pool->priv->allocator);
  delete pool->priv;
}

static void nmb_video_buffer_pool_class_init (NmbVideoBufferPoolClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_video_buffer_pool_finalize;
  auto *pool_class = NMB_BUFFER_POOL_CLASS (klass);
  pool_class->get_options = video_pool_get_options;
  pool_class->set_config = video_pool_set_config;
  pool_class->alloc_buffer = video_pool_alloc_buffer;
}

extern "C" {

NmbBufferPool *nmb_video_buffer_pool_new (void)
{
  auto *pool = (NmbBufferPool *)g_object_new (NMB_TYPE_VIDEO_BUFFER_POOL, nullptr);
  // Turns a floating reference into a real one, so the caller owns what it gets.
  g_object_ref_sink (pool);
  return pool;
}

// Writes the fields only. set_config acts on them when the alignment option is also set in the
// config.
void nmb_buffer_pool_config_set_video_alignment (NmbStructure *config, const NmbVideoAlignment *align)
{
  g_return_if_fail (config != nullptr && align != nullptr);
  const guint pads[] = {align->padding_top, align->padding_bottom, align->padding_left, align->padding_right};
  for (guint i = 0; i < 4; i++)
    nmb_structure_set (config, align_fields[i], G_TYPE_UINT, pads[i], NULL);
  // One field per plane, counted from "stride-align0"; the getter builds the same names.
  for (guint p = 0; p < NMB_VIDEO_MAX_PLANES; p++)
    nmb_structure_set (config, ("stride-align" + std::to_string (p)).c_str (), G_TYPE_UINT, align->stride_align[p],
                       NULL);
}

gboolean nmb_buffer_pool_config_get_video_alignment (NmbStructure *config, NmbVideoAlignment *align)
{
  g_return_val_if_fail (config != nullptr && align != nullptr, FALSE);
  // Resetting first gives the caller a defined alignment even when the function returns FALSE.
  nmb_video_alignment_reset (align);
  guint pads[4];
  // All four paddings must be present. They are gathered in `pads` first, so a partial set never
  // reaches `align`.
  for (guint i = 0; i < 4; i++)
    if (!nmb_structure_get_uint (config, align_fields[i], &pads[i]))
      return FALSE;
  align->padding_top = pads[0];
  align->padding_bottom = pads[1];
  align->padding_left = pads[2];
  align->padding_right = pads[3];
  // Stride alignments are optional: a missing one reads as 0 and does not fail the call.
  for (guint p = 0; p < NMB_VIDEO_MAX_PLANES; p++)
    if (!nmb_structure_get_uint (config, ("stride-align" + std::to_string (p)).c_str (), &align->stride_align[p]))
      align->stride_align[p] = 0;
  return TRUE;
}

} // extern "C"
