/*
 * Maps a video buffer into a frame of per-plane pointers and strides, and copies pictures between
 * such frames. Mapping uses the buffer's video meta when there is one, plane by plane, and
 * otherwise maps the buffer once and applies the layout of the caller's info. The frame remembers
 * which way was taken through its meta field, and unmapping depends on that to undo the right
 * maps. Copying needs both frames mapped and works from the layout stored in each.
 */
#include <nmb/video/video-frame.h>

#include <nmb/video/video-meta.h>

#include <algorithm>
#include <cstring>

namespace {

// Keeps frame-level flags such as NO_REF away from the buffer's own map calls.
NmbMapFlags map_part (guint flags)
{
  return (NmbMapFlags)(flags & (NMB_MAP_READ | NMB_MAP_WRITE));
}

/* Interlacing of one picture, from the stream's mode and the buffer's flags. */
NmbVideoFrameFlags frame_flags_from_buffer (const NmbVideoInfo *info, NmbBuffer *buffer)
{
  guint flags = NMB_VIDEO_FRAME_FLAG_NONE;
  guint bflags = nmb_buffer_get_flags (buffer);
  if (NMB_VIDEO_INFO_IS_INTERLACED (info)) {
    // In mixed mode each buffer says whether it is interlaced; in the other interlaced modes all
    // pictures are.
    bool interlaced =
        info->interlace_mode != NMB_VIDEO_INTERLACE_MODE_MIXED || (bflags & NMB_VIDEO_BUFFER_FLAG_INTERLACED);
    if (interlaced)
      flags |= NMB_VIDEO_FRAME_FLAG_INTERLACED;
    // A known field order of an interleaved stream overrides the buffer: with bottom field first,
    // TFF stays unset even if the buffer carries it.
    if (info->interlace_mode == NMB_VIDEO_INTERLACE_MODE_INTERLEAVED &&
        info->field_order != NMB_VIDEO_FIELD_ORDER_UNKNOWN) {
      if (info->field_order == NMB_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST)
        flags |= NMB_VIDEO_FRAME_FLAG_TFF;
    } else if (bflags & NMB_VIDEO_BUFFER_FLAG_TFF) {
      flags |= NMB_VIDEO_FRAME_FLAG_TFF;
    }
    if (bflags & NMB_VIDEO_BUFFER_FLAG_RFF)
      flags |= NMB_VIDEO_FRAME_FLAG_RFF;
    if (bflags & NMB_VIDEO_BUFFER_FLAG_ONEFIELD)
      flags |= NMB_VIDEO_FRAME_FLAG_ONEFIELD;
  }
  // Tested outside the interlaced branch, so these flags also reach progressive pictures.
  if (bflags & NMB_VIDEO_BUFFER_FLAG_MULTIPLE_VIEW)
    flags |= NMB_VIDEO_FRAME_FLAG_MULTIPLE_VIEW;
  if (bflags & NMB_VIDEO_BUFFER_FLAG_FIRST_IN_BUNDLE)
    flags |= NMB_VIDEO_FRAME_FLAG_FIRST_IN_BUNDLE;
  return (NmbVideoFrameFlags)flags;
}

bool map_with_meta (NmbVideoFrame *frame, NmbVideoMeta *meta, guint flags)
{
  NmbVideoInfo *info = &frame->info;
  const NmbVideoFormatInfo *finfo = nmb_video_format_get_info (meta->format);
  // Checked before the frame is changed: the loops below index planes by the meta's count, and it
  // must match the format.
  if (!finfo || finfo->n_planes == 0 || meta->n_planes != finfo->n_planes)
    return false;
  // The meta's format, dimensions and layout replace the caller's; other info fields stay as
  // given.
  info->finfo = finfo;
  info->width = (gint)meta->width;
  info->height = (gint)meta->height;
  for (guint p = 0; p < meta->n_planes; p++) {
    info->offset[p] = meta->offset[p];
    info->stride[p] = meta->stride[p];
  }
  frame->meta = meta;
  frame->id = meta->id;
  frame->flags = meta->flags;
  for (guint p = 0; p < meta->n_planes; p++) {
    if (!nmb_video_meta_map (meta, p, &frame->map[p], &frame->data[p], &info->stride[p], map_part (flags))) {
      // Releases only the planes already mapped: a failure at plane 2 unmaps 1, then 0.
      while (p-- > 0)
        nmb_video_meta_unmap (meta, p, &frame->map[p]);
      return false;
    }
  }
  return true;
}

bool map_default (NmbVideoFrame *frame, NmbBuffer *buffer, gint id, guint flags)
{
  NmbVideoInfo *info = &frame->info;
  if (info->finfo->n_planes == 0 || nmb_buffer_get_size (buffer) < info->size)
    return false;
  if (!nmb_buffer_map (buffer, &frame->map[0], map_part (flags)))
    return false;
  // The mapped size is checked again, since the plane pointers are computed from the mapping and
  // not from the buffer's reported size.
  if (frame->map[0].size < info->size) {
    nmb_buffer_unmap (buffer, &frame->map[0]);
    return false;
  }
  frame->id = id;
  frame->flags = frame_flags_from_buffer (info, buffer);
  // All planes point into the single mapping in map[0], which is why unmapping has just one map to
  // release here.
  for (guint p = 0; p < info->finfo->n_planes; p++)
    frame->data[p] = frame->map[0].data + info->offset[p];
  return true;
}

} // namespace

extern "C" {

gboolean nmb_video_frame_map_id (NmbVideoFrame *frame, const NmbVideoInfo *info, NmbBuffer *buffer, gint id,
                                 guint flags)
{
  g_return_val_if_fail (frame != nullptr, FALSE);
  *frame = NmbVideoFrame{};
  // The frame is already cleared at this point, so unmapping it after a failure does nothing.
  g_return_val_if_fail (info != nullptr && info->finfo != nullptr && buffer != nullptr, FALSE);
  if ((flags & NMB_MAP_WRITE) && !nmb_buffer_is_writable (buffer))
    return FALSE;

  frame->info = *info;
  frame->buffer = buffer;
  frame->map_flags = flags;
  // An id of -1 asks for the buffer's video meta without naming one. When no meta is found for a
  // given id, the default layout is used and that id is recorded.
  NmbVideoMeta *meta = id == -1 ? nmb_buffer_get_video_meta (buffer) : nmb_buffer_get_video_meta_id (buffer, id);
  bool ok = meta ? map_with_meta (frame, meta, flags) : map_default (frame, buffer, id, flags);
  if (!ok) {
    *frame = NmbVideoFrame{};
    return FALSE;
  }
  /* The reference is taken after mapping: taking it first would make a writable map of a
   * buffer we own look shared. */
  if (!(flags & NMB_VIDEO_FRAME_MAP_FLAG_NO_REF))
    nmb_buffer_ref (buffer);
  return TRUE;
}

gboolean nmb_video_frame_map (NmbVideoFrame *frame, const NmbVideoInfo *info, NmbBuffer *buffer, guint flags)
{
  return nmb_video_frame_map_id (frame, info, buffer, -1, flags);
}

void nmb_video_frame_unmap (NmbVideoFrame *frame)
{
  g_return_if_fail (frame != nullptr);
  NmbBuffer *buffer = frame->buffer;
  // A cleared frame has no buffer, so a second unmap is harmless.
  if (!buffer)
    return;
  if (frame->meta) {
    auto *meta = (NmbVideoMeta *)frame->meta;
    for (guint p = 0; p < meta->n_planes; p++)
      nmb_video_meta_unmap (meta, p, &frame->map[p]);
  } else {
    nmb_buffer_unmap (buffer, &frame->map[0]);
  }
  // Saved before the frame is cleared, because it decides whether a reference was taken. The
  // reference goes last, after the maps are released.
  guint flags = frame->map_flags;
  *frame = NmbVideoFrame{};
  if (!(flags & NMB_VIDEO_FRAME_MAP_FLAG_NO_REF))
    nmb_buffer_unref (buffer);
}

gboolean nmb_video_frame_copy_plane (NmbVideoFrame *dest, const NmbVideoFrame *src, guint plane)
{
  g_return_val_if_fail (dest != nullptr && src != nullptr, FALSE);
  const NmbVideoInfo *dinfo = &dest->info, *sinfo = &src->info;
  // Comparing pointers is enough for infos from the format table, which has one row per format.
  if (dinfo->finfo != sinfo->finfo || plane >= dinfo->finfo->n_planes)
    return FALSE;
  const NmbVideoFormatInfo *finfo = dinfo->finfo;
  // Frames of different size share their top-left area, so the smaller width and height are
  // copied.
  gint width = std::min (dinfo->width, sinfo->width);
  gint height = std::min (NMB_VIDEO_INFO_FIELD_HEIGHT (dinfo), NMB_VIDEO_INFO_FIELD_HEIGHT (sinfo));

  gint comps[NMB_VIDEO_MAX_COMPONENTS];
  nmb_video_format_info_component (finfo, plane, comps);
  gsize row_bytes = 0, rows = 0;
  for (gint c : comps) {
    if (c < 0)
      break;
    // The maximum, not the sum, because components of a plane interleave. In YUY2 at width 5, Y
    // needs 5 * 2 = 10 bytes but U needs 3 * 4 = 12, so 12 are copied.
    row_bytes = std::max (row_bytes,
                          (gsize)NMB_VIDEO_FORMAT_INFO_SCALE_WIDTH (finfo, c, width) * (gsize)finfo->pixel_stride[c]);
    rows = std::max (rows, (gsize)NMB_VIDEO_FORMAT_INFO_SCALE_HEIGHT (finfo, c, height));
  }
  gint dstride = dinfo->stride[plane], sstride = sinfo->stride[plane];
  // Negative strides are refused before the casts to gsize, which would turn them into huge
  // values.
  if (dstride < 0 || sstride < 0 || row_bytes > (gsize)dstride || row_bytes > (gsize)sstride)
    return FALSE;
  auto *d = (guint8 *)dest->data[plane];
  auto *s = (const guint8 *)src->data[plane];
  // Must come before the block copy, where rows - 1 would wrap around.
  if (rows == 0)
    return TRUE;
  // The last row adds only its own bytes, as its padding may lie past the mapping: 4 rows of 50
  // bytes with stride 64 copy 3 * 64 + 50 = 242.
  if (dstride == sstride) {
    /* One block: the padding between rows goes along, which is cheaper than a copy per row. */
    memcpy (d, s, (rows - 1) * (gsize)dstride + row_bytes);
    return TRUE;
  }
  for (gsize r = 0; r < rows; r++)
    memcpy (d + r * (gsize)dstride, s + r * (gsize)sstride, row_bytes);
  return TRUE;
}

gboolean nmb_video_frame_copy (NmbVideoFrame *dest, const NmbVideoFrame *src)
{
  g_return_val_if_fail (dest != nullptr && src != nullptr, FALSE);
  // Stricter than the plane copy, which would crop to the common area.
  if (dest->info.finfo != src->info.finfo || dest->info.width != src->info.width ||
      dest->info.height != src->info.height)
    return FALSE;
  // A plane that fails stops the copy, with the earlier planes already written to dest.
  for (guint p = 0; p < dest->info.finfo->n_planes; p++)
    if (!nmb_video_frame_copy_plane (dest, src, p))
      return FALSE;
  return TRUE;
}

} // extern "C"
