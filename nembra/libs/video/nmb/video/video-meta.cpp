/*
 * Stores a picture layout on a buffer as a meta and maps single planes by it. Both add functions
 * end in nmb_buffer_add_video_meta_full, which checks the plane count, attaches the meta and fills
 * in offsets and strides. nmb_video_meta_map and nmb_video_meta_unmap then dispatch through
 * function pointers held in the meta, so a producer can swap the default pair for its own. When a
 * buffer is copied, video_meta_transform decides whether the layout goes along.
 */
#include <nmb/video/video-meta.h>

#include <algorithm>

namespace {

// Searches for the memory holding the single byte at the plane's offset and maps only the range
// found, not the whole buffer. The rest of the plane therefore has to lie in that same range. skip
// is the distance from the start of that range to the plane: with skip 64, *data is info->data +
// 64.
gboolean default_map (NmbVideoMeta *meta, guint plane, NmbMapInfo *info, gpointer *data, gint *stride,
                      NmbMapFlags flags)
{
  guint idx, length;
  gsize skip;
  if (!meta->buffer || !nmb_buffer_find_memory (meta->buffer, meta->offset[plane], 1, &idx, &length, &skip))
    return FALSE;
  if (!nmb_buffer_map_range (meta->buffer, idx, (gint)length, info, flags))
    return FALSE;
  *data = info->data + skip;
  *stride = meta->stride[plane];
  return TRUE;
}

// The plane number is not needed, because info identifies the mapping; it must be the one filled
// in by the matching map call.
gboolean default_unmap (NmbVideoMeta *meta, guint, NmbMapInfo *info)
{
  nmb_buffer_unmap (meta->buffer, info);
  return TRUE;
}

// Leaves a meta with no planes. Since nmb_video_meta_map demands plane < n_planes, nothing can be
// mapped until the layout has been filled in.
gboolean video_meta_init (NmbMeta *meta, gpointer, NmbBuffer *buffer)
{
  auto *vmeta = (NmbVideoMeta *)meta;
  // Plain back pointer; no reference is taken here.
  vmeta->buffer = buffer;
  vmeta->flags = NMB_VIDEO_FRAME_FLAG_NONE;
  vmeta->format = NMB_VIDEO_FORMAT_UNKNOWN;
  vmeta->id = 0;
  vmeta->width = vmeta->height = vmeta->n_planes = 0;
  std::fill (std::begin (vmeta->offset), std::end (vmeta->offset), 0);
  std::fill (std::begin (vmeta->stride), std::end (vmeta->stride), 0);
  vmeta->map = default_map;
  vmeta->unmap = default_unmap;
  nmb_video_alignment_reset (&vmeta->alignment);
  return TRUE;
}

/* A copy of the whole buffer keeps the picture layout; a region of it does not. */
gboolean video_meta_transform (NmbBuffer *dest, NmbMeta *meta, NmbBuffer *buffer, GQuark type, gpointer data)
{
  if (!NMB_META_TRANSFORM_IS_COPY (type))
    return FALSE;
  auto *copy = (NmbMetaTransformCopy *)data;
  // A region that starts at 0 and spans the full size still counts as a whole copy. For a
  // 1000-byte buffer, offset 0 with size 500 adds no meta, yet returns TRUE because dropping the
  // layout is not an error.
  if (copy && copy->region && (copy->offset != 0 || copy->size != nmb_buffer_get_size (buffer)))
    return TRUE;
  auto *src = (NmbVideoMeta *)meta;
  // The buffer pointer is deliberately absent from the fields copied below: the new meta must
  // refer to dest, or its map function would map the source's memory.
  auto *dmeta = (NmbVideoMeta *)nmb_buffer_add_meta (dest, nmb_video_meta_get_info (), nullptr);
  if (!dmeta)
    return FALSE;
  dmeta->flags = src->flags;
  dmeta->format = src->format;
  dmeta->id = src->id;
  dmeta->width = src->width;
  dmeta->height = src->height;
  dmeta->n_planes = src->n_planes;
  std::copy (std::begin (src->offset), std::end (src->offset), dmeta->offset);
  std::copy (std::begin (src->stride), std::end (src->stride), dmeta->stride);
  // Custom map functions travel with the layout, so they must also work on a meta attached to
  // another buffer.
  dmeta->map = src->map;
  dmeta->unmap = src->unmap;
  dmeta->alignment = src->alignment;
  return TRUE;
}

} // namespace

extern "C" {

GType nmb_video_meta_api_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const gchar *tags[] = {"memory", "colorspace", "size", "orientation", NMB_META_TAG_VIDEO_STR, nullptr};
    g_once_init_leave (&type_id, nmb_meta_api_type_register ("NmbVideoMetaAPI", tags));
  }
  return (GType)type_id;
}

const NmbMetaInfo *nmb_video_meta_get_info (void)
{
  static const NmbMetaInfo *info = nullptr;
  static gsize once = 0;
  // info is written before once is released, so a thread that finds once set also finds a valid
  // info.
  if (g_once_init_enter (&once)) {
    info = nmb_meta_register (NMB_VIDEO_META_API_TYPE, "NmbVideoMeta", sizeof (NmbVideoMeta), video_meta_init, nullptr,
                              video_meta_transform);
    g_once_init_leave (&once, 1);
  }
  return info;
}

// Returns the first match in iteration order. The add functions assign no id, so metas share id 0
// until the producer sets distinct ones.
NmbVideoMeta *nmb_buffer_get_video_meta_id (NmbBuffer *buffer, gint id)
{
  g_return_val_if_fail (buffer != nullptr, nullptr);
  gpointer state = nullptr;
  while (NmbMeta *meta = nmb_buffer_iterate_meta_filtered (buffer, &state, NMB_VIDEO_META_API_TYPE)) {
    auto *vmeta = (NmbVideoMeta *)meta;
    if (vmeta->id == id)
      return vmeta;
  }
  return nullptr;
}

NmbVideoMeta *nmb_buffer_add_video_meta (NmbBuffer *buffer, NmbVideoFrameFlags flags, NmbVideoFormat format,
                                         guint width, guint height)
{
  NmbVideoInfo info;
  if (!nmb_video_info_set_format (&info, format, width, height))
    return nullptr;
  return nmb_buffer_add_video_meta_full (buffer, flags, format, width, height, NMB_VIDEO_INFO_N_PLANES (&info),
                                         info.offset, info.stride);
}

NmbVideoMeta *nmb_buffer_add_video_meta_full (NmbBuffer *buffer, NmbVideoFrameFlags flags, NmbVideoFormat format,
                                              guint width, guint height, guint n_planes,
                                              const gsize offset[NMB_VIDEO_MAX_PLANES],
                                              const gint stride[NMB_VIDEO_MAX_PLANES])
{
  g_return_val_if_fail (buffer != nullptr && offset != nullptr && stride != nullptr, nullptr);
  const NmbVideoFormatInfo *finfo = nmb_video_format_get_info (format);
  // Checked before anything is attached, so a refused layout leaves the buffer unchanged. The
  // upper bound also keeps the copy loop inside the meta's fixed arrays.
  if (!finfo || finfo->n_planes == 0 || n_planes != finfo->n_planes || n_planes > NMB_VIDEO_MAX_PLANES)
    return nullptr;
  auto *meta = (NmbVideoMeta *)nmb_buffer_add_meta (buffer, nmb_video_meta_get_info (), nullptr);
  if (!meta)
    return nullptr;
  meta->flags = flags;
  meta->format = format;
  meta->width = width;
  meta->height = height;
  meta->n_planes = n_planes;
  // Entries from n_planes upwards keep the zeros set by video_meta_init.
  for (guint p = 0; p < n_planes; p++) {
    meta->offset[p] = offset[p];
    meta->stride[p] = stride[p];
  }
  return meta;
}

gboolean nmb_video_meta_map (NmbVideoMeta *meta, guint plane, NmbMapInfo *info, gpointer *data, gint *stride,
                             NmbMapFlags flags)
{
  g_return_val_if_fail (meta != nullptr && meta->map != nullptr && info && data && stride, FALSE);
  // The map functions index offset and stride by plane without checking it themselves.
  g_return_val_if_fail (plane < meta->n_planes, FALSE);
  return meta->map (meta, plane, info, data, stride, flags);
}

gboolean nmb_video_meta_unmap (NmbVideoMeta *meta, guint plane, NmbMapInfo *info)
{
  g_return_val_if_fail (meta != nullptr && meta->unmap != nullptr && info != nullptr, FALSE);
  g_return_val_if_fail (plane < meta->n_planes, FALSE);
  return meta->unmap (meta, plane, info);
}

// Tests each plane's padded row against its stride; only left and right padding enter the test.
// With width 1920 and 128 pixels of right padding, a component with pixel stride 1 and no
// subsampling needs 2048 bytes per row, so a stride of 1984 is refused.
gboolean nmb_video_meta_set_alignment (NmbVideoMeta *meta, NmbVideoAlignment alignment)
{
  g_return_val_if_fail (meta != nullptr, FALSE);
  const NmbVideoFormatInfo *finfo = nmb_video_format_get_info (meta->format);
  if (!finfo)
    return FALSE;
  // Widened first so that the sum cannot wrap at 32 bits.
  guint64 padded_width = (guint64)meta->width + alignment.padding_left + alignment.padding_right;
  for (guint p = 0; p < meta->n_planes; p++) {
    gint comps[NMB_VIDEO_MAX_COMPONENTS];
    nmb_video_format_info_component (finfo, p, comps);
    for (gint c : comps) {
      // A negative entry ends the list of components stored in this plane.
      if (c < 0)
        break;
      guint64 row = (guint64)NMB_VIDEO_FORMAT_INFO_SCALE_WIDTH (finfo, c, padded_width) * finfo->pixel_stride[c];
      // A negative stride is refused whatever the padding; testing it first also keeps the cast to
      // unsigned meaningful.
      if (meta->stride[p] < 0 || row > (guint64)meta->stride[p])
        return FALSE;
    }
  }
  // Stored only once every plane has passed, so a failed call keeps the previous alignment.
  meta->alignment = alignment;
  return TRUE;
}

} // extern "C"
