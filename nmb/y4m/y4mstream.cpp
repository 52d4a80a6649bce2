/*
 * Classifies the line found before a picture, writes the stream header and compares a picture's
 * memory with the packed layout. The functions keep no state between calls, and the line limit
 * comes from nmb_y4m_find_line.
 */
#include "y4mstream.h"

#include <string_view>

#include "y4mheader.h"

extern "C" {

NmbY4mLine nmb_y4m_classify_line (const guint8 *data, gsize size, gsize *length)
{
  const gssize line = nmb_y4m_find_line (data, size);
  if (line < 0)
    return NMB_Y4M_LINE_NONE;
  // The added 1 counts the line feed, so a plain FRAME line gives 6. Without a line *length stays
  // untouched, whereas an unrecognised line still sets it.
  if (length)
    *length = (gsize)line + 1;
  const std::string_view text (reinterpret_cast<const char *> (data), (gsize)line);
  if (text.starts_with ("FRAME"))
    return NMB_Y4M_LINE_FRAME;
  if (text.starts_with ("YUV4MPEG2"))
    return NMB_Y4M_LINE_STREAM_HEADER;
  return NMB_Y4M_LINE_OTHER;
}

gchar *nmb_y4m_stream_header (const NmbVideoInfo *info, const gchar *colorspace, gboolean top_field_first)
{
  g_return_val_if_fail (info != nullptr && colorspace != nullptr, nullptr);
  const char interlace = !NMB_VIDEO_INFO_IS_INTERLACED (info) ? 'p' : (top_field_first ? 't' : 'b');
  return g_strdup_printf ("YUV4MPEG2 C%s W%d H%d I%c F%d:%d A%d:%d\n", colorspace, info->width, info->height, interlace,
                          info->fps_n, info->fps_d, info->par_n, info->par_d);
}

gboolean nmb_y4m_picture_is_packed (const NmbVideoInfo *y4m_info, const NmbVideoMeta *meta, gboolean padded)
{
  g_return_val_if_fail (y4m_info != nullptr, FALSE);
  if (!meta)
    return !padded;
  // Any padding rules out sharing, even when all offsets and strides match.
  const NmbVideoAlignment &a = meta->alignment;
  if (a.padding_top || a.padding_bottom || a.padding_left || a.padding_right)
    return FALSE;
  for (guint p = 0; p < NMB_VIDEO_INFO_N_PLANES (y4m_info); p++)
    if (meta->offset[p] != y4m_info->offset[p] || meta->stride[p] != y4m_info->stride[p])
      return FALSE;
  return TRUE;
}

} // extern "C"
