#include "y4mformat.h"

#include <array>
#include <cstring>

#include <nmb/debug.h>

NMB_DEBUG_CATEGORY_STATIC (y4m_format_debug);
#define NMB_CAT_DEFAULT y4m_format_debug

namespace {

struct ColorspaceRow {
  const char *tag;
  NmbVideoFormat format;
  NmbVideoChromaSite site;
};

// Searched in order: the first match wins both ways, so I420 with JPEG siting writes "420jpeg"
// and the bare "420" is only ever read.
constexpr auto JPEG = NMB_VIDEO_CHROMA_SITE_JPEG;
constexpr std::array<ColorspaceRow, 17> colorspaces{{
    {"420jpeg", NMB_VIDEO_FORMAT_I420, JPEG},
    {"420mpeg2", NMB_VIDEO_FORMAT_I420, NMB_VIDEO_CHROMA_SITE_MPEG2},
    {"420paldv", NMB_VIDEO_FORMAT_I420, NMB_VIDEO_CHROMA_SITE_DV},
    {"420p12", NMB_VIDEO_FORMAT_I420_12LE, JPEG},
    {"422p12", NMB_VIDEO_FORMAT_I422_12LE, JPEG},
    {"444p12", NMB_VIDEO_FORMAT_Y444_12LE, JPEG},
    {"420p10", NMB_VIDEO_FORMAT_I420_10LE, JPEG},
    {"422p10", NMB_VIDEO_FORMAT_I422_10LE, JPEG},
    {"444p10", NMB_VIDEO_FORMAT_Y444_10LE, JPEG},
    {"420", NMB_VIDEO_FORMAT_I420, JPEG},
    {"411", NMB_VIDEO_FORMAT_Y41B, JPEG},
    {"422", NMB_VIDEO_FORMAT_Y42B, JPEG},
    {"444alpha", NMB_VIDEO_FORMAT_A444, JPEG},
    {"444", NMB_VIDEO_FORMAT_Y444, JPEG},
    {"mono16", NMB_VIDEO_FORMAT_GRAY16_LE, NMB_VIDEO_CHROMA_SITE_UNKNOWN},
    {"mono10", NMB_VIDEO_FORMAT_GRAY10_LE16, NMB_VIDEO_CHROMA_SITE_UNKNOWN},
    {"mono", NMB_VIDEO_FORMAT_GRAY8, NMB_VIDEO_CHROMA_SITE_UNKNOWN},
}};

void ensure_debug ()
{
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    NMB_DEBUG_CATEGORY_INIT (y4m_format_debug, "y4mformat", 0, "YUV4MPEG2 layout");
    g_once_init_leave (&once, 1);
  }
}

/* Planes in stream order, each `rows` rows of `stride` bytes. */
struct PlaneShape {
  guint64 stride;
  guint64 rows;
};

struct Planes {
  std::array<PlaneShape, 4> shape{};
  guint n = 0;
  /* Saturated: a width and height near the integer limits would overflow 64 bits otherwise,
   * and a wrapped size could slip under the bound. Each plane alone fits (2^32 * 2^31). */
  guint64 size () const
  {
    guint64 total = 0;
    for (guint i = 0; i < n; i++)
      if (__builtin_add_overflow (total, shape[i].stride * shape[i].rows, &total))
        return G_MAXUINT64;
    return total;
  }
};

/* The packed planes of vinfo's format and size; false, with a log line, for a format the
 * stream cannot carry. Three rows differ on purpose from the other description of this layout
 * (see y4mlayout.md beside this file): 4:1:1 chroma rows hold ceil (w / 4) samples, 10- and 12-bit
 * chroma rows ceil (w / 2) samples of two bytes, and interlaced 4:2:0 pictures keep
 * ceil (h / 2) chroma rows. */
bool packed_planes (const NmbVideoInfo *vinfo, Planes &planes)
{
  // 64-bit arithmetic throughout: dimensions come from untrusted headers.
  const guint64 w = vinfo->width > 0 ? (guint64)vinfo->width : 0;
  const guint64 h = vinfo->height > 0 ? (guint64)vinfo->height : 0;
  // Chroma rows and columns hold every sample, as all other readers of the format expect; an
  // interlaced picture is stored as a whole frame, so it uses the same rounding.
  const guint64 cw = (w + 1) / 2;
  const guint64 ch = (h + 1) / 2;
  const guint64 qw = (w + 3) / 4;

  auto &p = planes.shape;
  switch (NMB_VIDEO_INFO_FORMAT (vinfo)) {
    case NMB_VIDEO_FORMAT_I420:
      p = {{{w, h}, {cw, ch}, {cw, ch}}};
      planes.n = 3;
      break;
    case NMB_VIDEO_FORMAT_Y41B:
      p = {{{w, h}, {qw, h}, {qw, h}}};
      planes.n = 3;
      break;
    case NMB_VIDEO_FORMAT_Y42B:
      p = {{{w, h}, {cw, h}, {cw, h}}};
      planes.n = 3;
      break;
    case NMB_VIDEO_FORMAT_Y444:
      p = {{{w, h}, {w, h}, {w, h}}};
      planes.n = 3;
      break;
    case NMB_VIDEO_FORMAT_A444:
      p = {{{w, h}, {w, h}, {w, h}, {w, h}}};
      planes.n = 4;
      break;
    case NMB_VIDEO_FORMAT_GRAY8:
      p = {{{w, h}}};
      planes.n = 1;
      break;
    case NMB_VIDEO_FORMAT_GRAY16_LE:
    case NMB_VIDEO_FORMAT_GRAY10_LE16:
      p = {{{2 * w, h}}};
      planes.n = 1;
      break;
    case NMB_VIDEO_FORMAT_I420_10LE:
    case NMB_VIDEO_FORMAT_I420_12LE:
      p = {{{2 * w, h}, {2 * cw, ch}, {2 * cw, ch}}};
      planes.n = 3;
      break;
    case NMB_VIDEO_FORMAT_I422_10LE:
    case NMB_VIDEO_FORMAT_I422_12LE:
      p = {{{2 * w, h}, {2 * cw, h}, {2 * cw, h}}};
      planes.n = 3;
      break;
    case NMB_VIDEO_FORMAT_Y444_10LE:
    case NMB_VIDEO_FORMAT_Y444_12LE:
      p = {{{2 * w, h}, {2 * w, h}, {2 * w, h}}};
      planes.n = 3;
      break;
    default:
      NMB_WARNING ("%s is not supported", vinfo->finfo->name ? vinfo->finfo->name : "(null)");
      return false;
  }
  return true;
}

} // namespace

extern "C" {

const gchar *nmb_y4m_colorspace_from_format (NmbVideoFormat format, NmbVideoChromaSite site)
{
  for (const auto &row : colorspaces)
    if (row.format == format && row.site == site)
      return row.tag;
  return nullptr;
}

gboolean nmb_y4m_colorspace_to_format (const gchar *tag, NmbVideoFormat *format, NmbVideoChromaSite *site)
{
  if (!tag)
    return FALSE;
  for (const auto &row : colorspaces) {
    if (std::strcmp (row.tag, tag) == 0) {
      if (format)
        *format = row.format;
      if (site)
        *site = row.site;
      return TRUE;
    }
  }
  return FALSE;
}

gboolean nmb_y4m_video_packed_size (const NmbVideoInfo *vinfo, guint64 *size)
{
  ensure_debug ();
  g_return_val_if_fail (vinfo != nullptr && vinfo->finfo != nullptr && size != nullptr, FALSE);
  Planes planes;
  if (!packed_planes (vinfo, planes))
    return FALSE;
  *size = planes.size ();
  return TRUE;
}

gboolean nmb_y4m_video_unpadded_info (NmbVideoInfo *y4m_info, const NmbVideoInfo *vinfo)
{
  ensure_debug ();
  g_return_val_if_fail (y4m_info != nullptr && vinfo != nullptr && vinfo->finfo != nullptr, FALSE);
  Planes planes;
  if (!packed_planes (vinfo, planes))
    return FALSE;
  const guint64 size = planes.size ();
  if (size > NMB_Y4M_MAX_FRAME_SIZE) {
    NMB_WARNING ("%dx%d %s picture of %" G_GUINT64_FORMAT " bytes exceeds the limit of %" G_GSIZE_FORMAT " bytes",
                 vinfo->width, vinfo->height, vinfo->finfo->name, size, NMB_Y4M_MAX_FRAME_SIZE);
    return FALSE;
  }

  *y4m_info = *vinfo;
  gsize offset = 0;
  for (guint i = 0; i < NMB_VIDEO_MAX_PLANES; i++) {
    if (i < planes.n) {
      y4m_info->offset[i] = offset;
      y4m_info->stride[i] = (gint)planes.shape[i].stride;
      offset += planes.shape[i].stride * planes.shape[i].rows;
    } else {
      y4m_info->offset[i] = 0;
      y4m_info->stride[i] = 0;
    }
  }
  y4m_info->size = (gsize)size;
  return TRUE;
}

} // extern "C"
