/*
 * Translates between caps and NmbVideoInfo and works out where each plane of a raw picture sits in
 * a buffer. Every layout comes from fill_planes, which derives it from format, size and interlace
 * mode, so callers set those fields before calling it. Parsing caps and realigning work on a local
 * copy that is assigned to the caller's info only on success, while the set_format functions reset
 * the caller's info first and leave it reset on failure. Two static nick tables serve both the
 * text conversions and the registered enum types.
 */
#include <nmb/video/video-info.h>

#include <nmb/value.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The nicks double as the "interlace-mode" caps text, so changing one changes which caps are
// accepted and written. The entry with null strings ends the table for the lookups below and for
// GObject.
const GEnumValue interlace_values[] = {
    {NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, "NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE", "progressive"},
    {NMB_VIDEO_INTERLACE_MODE_INTERLEAVED, "NMB_VIDEO_INTERLACE_MODE_INTERLEAVED", "interleaved"},
    {NMB_VIDEO_INTERLACE_MODE_MIXED, "NMB_VIDEO_INTERLACE_MODE_MIXED", "mixed"},
    {NMB_VIDEO_INTERLACE_MODE_FIELDS, "NMB_VIDEO_INTERLACE_MODE_FIELDS", "fields"},
    {NMB_VIDEO_INTERLACE_MODE_ALTERNATE, "NMB_VIDEO_INTERLACE_MODE_ALTERNATE", "alternate"},
    {0, nullptr, nullptr},
};

const GEnumValue field_order_values[] = {
    {NMB_VIDEO_FIELD_ORDER_UNKNOWN, "NMB_VIDEO_FIELD_ORDER_UNKNOWN", "unknown"},
    {NMB_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST, "NMB_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST", "top-field-first"},
    {NMB_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST, "NMB_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST", "bottom-field-first"},
    {0, nullptr, nullptr},
};

// Stops on the null nick rather than on value 0, since 0 is also a real entry (progressive,
// unknown). NULL for a value outside the table, which nmb_video_info_set_interlaced_format uses as
// its validity check. The result points into the static table and must not be freed.
const gchar *nick_of (const GEnumValue *values, gint v)
{
  for (; values->value_nick; values++)
    if (values->value == v)
      return values->value_nick;
  return nullptr;
}

// Writes *v only on a match. The from_string functions depend on this: they preload their default
// and ignore the result.
bool value_of (const GEnumValue *values, const gchar *nick, gint *v)
{
  if (!nick)
    return false;
  for (; values->value_nick; values++) {
    if (strcmp (values->value_nick, nick) == 0) {
      *v = values->value;
      return true;
    }
  }
  return false;
}

/* Room for strides and sizes: a layout must be addressable with gint strides and must leave
 * headroom in gsize for the offsets that padding adds. */
constexpr guint64 max_total = G_MAXINT64 / 4;

/* Computes strides, offsets and size of the layout described by info's format, size and
 * interlace mode, with optional padding and per-plane stride alignment. */
bool fill_planes (NmbVideoInfo *info, const NmbVideoAlignment *align)
{
  const NmbVideoFormatInfo *finfo = info->finfo;
  guint64 width = (guint64)info->width;
  // In ALTERNATE mode this is the height of one field, so a 1080 line picture is laid out with 540
  // rows and padding is added to those 540.
  guint64 height = (guint64)NMB_VIDEO_INFO_FIELD_HEIGHT (info);
  if (align) {
    width += (guint64)align->padding_left + align->padding_right;
    height += (guint64)align->padding_top + align->padding_bottom;
  }
  // Limits the padded size, not just the visible one: a width of G_MAXINT with one pixel of left
  // padding is refused.
  if (width > G_MAXINT || height > G_MAXINT)
    return false;

  guint64 total = 0;
  // Collected locally and copied out after the last plane, so a failure halfway leaves info's
  // layout as it was.
  gsize offsets[NMB_VIDEO_MAX_PLANES] = {};
  gint strides[NMB_VIDEO_MAX_PLANES] = {};
  for (guint p = 0; p < finfo->n_planes; p++) {
    gint comps[NMB_VIDEO_MAX_COMPONENTS];
    nmb_video_format_info_component (finfo, p, comps);
    guint64 row_bytes = 0, rows = 0;
    // Components sharing a plane are not summed: the pixel stride already spans the interleaved
    // samples, so the largest component decides the row bytes and row count. A negative index ends
    // the list.
    for (gint c : comps) {
      if (c < 0)
        break;
      row_bytes = std::max (row_bytes, (guint64)NMB_VIDEO_FORMAT_INFO_SCALE_WIDTH (finfo, c, width) *
                                           (guint64)finfo->pixel_stride[c]);
      rows = std::max (rows, (guint64)NMB_VIDEO_FORMAT_INFO_SCALE_HEIGHT (finfo, c, height));
    }
    // Rounds up to a multiple of 4, so 5 row bytes give a stride of 8. The mask trick needs
    // NMB_VIDEO_INFO_ROW_ALIGN to be a power of two.
    guint64 stride = (row_bytes + NMB_VIDEO_INFO_ROW_ALIGN - 1) & ~(guint64)(NMB_VIDEO_INFO_ROW_ALIGN - 1);
    // The value is a mask, one less than a power of two: stride 8 with mask 15 becomes (8 + 15) &
    // ~15 = 16. It is applied on top of the default rounding, so a smaller mask such as 1 changes
    // nothing.
    if (align && align->stride_align[p] != 0)
      stride = (stride + align->stride_align[p]) & ~(guint64)align->stride_align[p];
    // Dividing instead of multiplying keeps stride * rows from overflowing, and the test for zero
    // rows guards the division. As total and the product are then both at most max_total, the
    // addition below cannot wrap either.
    if (stride > G_MAXINT || (rows != 0 && stride > max_total / rows))
      return false;
    offsets[p] = (gsize)total;
    strides[p] = (gint)stride;
    total += stride * rows;
    if (total > max_total)
      return false;
    // Moves the offset from the start of the plane to its first visible pixel, with padding scaled
    // down by the component's subsampling. For padding_top 16, padding_left 32, both shifts 1,
    // stride 64 and pixel stride 1, this adds 8 * 64 + 16 = 528 bytes. total is not touched, as
    // width and height already include the padding.
    if (align && comps[0] >= 0) {
      guint c = (guint)comps[0];
      offsets[p] += (gsize)(align->padding_top >> finfo->h_sub[c]) * stride +
                    (gsize)(align->padding_left >> finfo->w_sub[c]) * finfo->pixel_stride[c];
    }
  }
  // Copies whole arrays, so entries past the format's last plane become zero instead of keeping
  // values from an earlier layout.
  std::copy (std::begin (offsets), std::end (offsets), info->offset);
  std::copy (std::begin (strides), std::end (strides), info->stride);
  info->size = (gsize)total;
  return true;
}

// Having at least one plane is what counts as raw here, and it is the condition for giving an info
// a computed layout or turning it into caps.
bool is_raw_format (NmbVideoFormat format)
{
  const NmbVideoFormatInfo *finfo = nmb_video_format_get_info (format);
  return finfo && finfo->n_planes > 0;
}

} // namespace

extern "C" {

void nmb_video_alignment_reset (NmbVideoAlignment *align)
{
  g_return_if_fail (align != nullptr);
  *align = NmbVideoAlignment{};
}

GType nmb_video_info_get_type (void)
{
  // g_once_init_enter lets one thread register the type while others wait, so the name is
  // registered once.
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_boxed_type_register_static ("NmbVideoInfo", (GBoxedCopyFunc)nmb_video_info_copy,
                                                               (GBoxedFreeFunc)nmb_video_info_free));
  return (GType)type_id;
}

NmbVideoInfo *nmb_video_info_new (void)
{
  auto *info = g_new0 (NmbVideoInfo, 1);
  nmb_video_info_init (info);
  return info;
}

NmbVideoInfo *nmb_video_info_new_from_caps (const NmbCaps *caps)
{
  NmbVideoInfo *info = nmb_video_info_new ();
  if (!nmb_video_info_from_caps (info, caps)) {
    nmb_video_info_free (info);
    return nullptr;
  }
  return info;
}

NmbVideoInfo *nmb_video_info_copy (const NmbVideoInfo *info)
{
  g_return_val_if_fail (info != nullptr, nullptr);
  // A flat copy is enough: finfo is a shared const description that nmb_video_info_free does not
  // release either.
  return (NmbVideoInfo *)g_memdup2 (info, sizeof (NmbVideoInfo));
}

void nmb_video_info_free (NmbVideoInfo *info)
{
  g_free (info);
}

void nmb_video_info_init (NmbVideoInfo *info)
{
  g_return_if_fail (info != nullptr);
  *info = NmbVideoInfo{};
  // finfo is set even for an empty info because the accessor macros dereference it without a
  // check.
  info->finfo = nmb_video_format_get_info (NMB_VIDEO_FORMAT_UNKNOWN);
  info->views = 1;
  info->par_n = 1;
  info->par_d = 1;
  info->fps_n = 0;
  info->fps_d = 1;
  info->multiview_mode = NMB_VIDEO_MULTIVIEW_MODE_NONE;
}

NmbVideoChromaSite nmb_video_format_default_chroma_site (NmbVideoFormat format)
{
  const NmbVideoFormatInfo *finfo = nmb_video_format_get_info (format);
  if (finfo && NMB_VIDEO_FORMAT_INFO_IS_YUV (finfo))
    return NMB_VIDEO_CHROMA_SITE_NONE;
  return NMB_VIDEO_CHROMA_SITE_UNKNOWN;
}

gboolean nmb_video_info_set_interlaced_format (NmbVideoInfo *info, NmbVideoFormat format, NmbVideoInterlaceMode mode,
                                               guint width, guint height)
{
  g_return_val_if_fail (info != nullptr, FALSE);
  nmb_video_info_init (info);
  // The upper bounds must be tested while the sizes are still unsigned, before the casts to gint
  // below could turn them negative.
  if (!is_raw_format (format) || width == 0 || height == 0 || width > G_MAXINT || height > G_MAXINT ||
      !nick_of (interlace_values, mode))
    return FALSE;
  info->finfo = nmb_video_format_get_info (format);
  info->width = (gint)width;
  info->height = (gint)height;
  info->interlace_mode = mode;
  info->chroma_site = nmb_video_format_default_chroma_site (format);
  if (!fill_planes (info, nullptr)) {
    // Format and size are already stored at this point, so the info is reset again to keep a
    // failed call from leaving a picture without a layout.
    nmb_video_info_init (info);
    return FALSE;
  }
  return TRUE;
}

gboolean nmb_video_info_set_format (NmbVideoInfo *info, NmbVideoFormat format, guint width, guint height)
{
  return nmb_video_info_set_interlaced_format (info, format, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, width, height);
}

// Also accepts other "video/" and "image/" names, giving the ENCODED format with size, strides and
// offsets left at 0. A TRUE result therefore does not imply a mappable picture; callers that need
// one must check the format.
gboolean nmb_video_info_from_caps (NmbVideoInfo *info, const NmbCaps *caps)
{
  g_return_val_if_fail (info != nullptr, FALSE);
  if (!caps || nmb_caps_get_size (caps) < 1)
    return FALSE;
  const NmbStructure *s = nmb_caps_get_structure (caps, 0);
  std::string_view name (nmb_structure_get_name (s));

  NmbVideoInfo out;
  nmb_video_info_init (&out);
  gint width = 0, height = 0;
  bool raw = name == "video/x-raw";
  if (raw) {
    NmbVideoFormat format = nmb_video_format_from_string (nmb_structure_get_string (s, "format"));
    if (!is_raw_format (format))
      return FALSE;
    if (!nmb_structure_get_int (s, "width", &width) || !nmb_structure_get_int (s, "height", &height))
      return FALSE;
    if (width <= 0 || height <= 0)
      return FALSE;
    out.finfo = nmb_video_format_get_info (format);
  } else if (name.starts_with ("video/") || name.starts_with ("image/")) {
    /* Compressed video: the size is known only when the caps tell it. */
    out.finfo = nmb_video_format_get_info (NMB_VIDEO_FORMAT_ENCODED);
    if (nmb_structure_has_field (s, "width") && !nmb_structure_get_int (s, "width", &width))
      return FALSE;
    if (nmb_structure_has_field (s, "height") && !nmb_structure_get_int (s, "height", &height))
      return FALSE;
    if (width < 0 || height < 0)
      return FALSE;
  } else {
    return FALSE;
  }
  out.width = width;
  out.height = height;

  if (nmb_structure_has_field (s, "framerate")) {
    gint n, d;
    // A numerator of 0 is valid and matches the 0/1 default, unlike in the pixel aspect ratio
    // below, where both parts must be positive.
    if (!nmb_structure_get_fraction (s, "framerate", &n, &d) || n < 0 || d <= 0)
      return FALSE;
    out.fps_n = n;
    out.fps_d = d;
  }
  if (nmb_structure_has_field (s, "pixel-aspect-ratio")) {
    gint n, d;
    if (!nmb_structure_get_fraction (s, "pixel-aspect-ratio", &n, &d) || n <= 0 || d <= 0)
      return FALSE;
    out.par_n = n;
    out.par_d = d;
  }
  // Unknown text is refused here, which is why value_of is used instead of
  // nmb_video_interlace_mode_from_string, whose fallback would pass it off as progressive. The
  // else branch refuses a field that is present but yields no string.
  if (const gchar *mode = nmb_structure_get_string (s, "interlace-mode")) {
    gint v;
    if (!value_of (interlace_values, mode, &v))
      return FALSE;
    out.interlace_mode = (NmbVideoInterlaceMode)v;
  } else if (nmb_structure_has_field (s, "interlace-mode")) {
    return FALSE;
  }
  // Read for interleaved streams only and more leniently than the mode: unrecognised text gives
  // UNKNOWN instead of failing.
  if (out.interlace_mode == NMB_VIDEO_INTERLACE_MODE_INTERLEAVED)
    out.field_order = nmb_video_field_order_from_string (nmb_structure_get_string (s, "field-order"));
  if (const gchar *site = nmb_structure_get_string (s, "chroma-site"))
    out.chroma_site = nmb_video_chroma_site_from_string (site);
  else
    out.chroma_site = nmb_video_format_default_chroma_site (out.finfo->format);
  gint views = 1;
  // A zero or negative count is ignored rather than refused, leaving the default of 1.
  if (nmb_structure_get_int (s, "views", &views) && views > 0)
    out.views = views;
  out.multiview_mode = nmb_video_multiview_mode_from_caps_string (nmb_structure_get_string (s, "multiview-mode"));
  if (const GValue *mv = nmb_structure_get_value (s, "multiview-flags"); mv && NMB_VALUE_HOLDS_FLAG_SET (mv))
    out.multiview_flags = (NmbVideoMultiviewFlags)nmb_value_get_flagset_flags (mv);

  // Runs after the interlace mode is known, since ALTERNATE halves the rows. This is the last step
  // that can fail, so info is still untouched on every FALSE return.
  if (raw && !fill_planes (&out, nullptr))
    return FALSE;
  *info = out;
  return TRUE;
}

NmbCaps *nmb_video_info_to_caps (const NmbVideoInfo *info)
{
  g_return_val_if_fail (info != nullptr && info->finfo != nullptr, nullptr);
  // An info read from compressed caps ends here too, so it cannot be turned back into caps.
  if (!is_raw_format (info->finfo->format))
    return nullptr;
  NmbStructure *s = nmb_structure_new ("video/x-raw", "format", G_TYPE_STRING, info->finfo->name, "width", G_TYPE_INT,
                                       info->width, "height", G_TYPE_INT, info->height, NULL);
  if (info->interlace_mode != NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE) {
    nmb_structure_set (s, "interlace-mode", G_TYPE_STRING, nmb_video_interlace_mode_to_string (info->interlace_mode),
                       NULL);
    if (info->interlace_mode == NMB_VIDEO_INTERLACE_MODE_INTERLEAVED &&
        info->field_order != NMB_VIDEO_FIELD_ORDER_UNKNOWN)
      nmb_structure_set (s, "field-order", G_TYPE_STRING, nmb_video_field_order_to_string (info->field_order), NULL);
  }
  if (const gchar *mode = nmb_video_multiview_mode_to_caps_string (info->multiview_mode)) {
    nmb_structure_set (s, "multiview-mode", G_TYPE_STRING, mode, NULL);
    nmb::AutoValue flags (NMB_TYPE_VIDEO_MULTIVIEW_FLAGSET);
    nmb_value_set_flagset (flags.get (), info->multiview_flags, G_MAXUINT);
    nmb_structure_set_value (s, "multiview-flags", flags.get ());
  }
  nmb_structure_set (s, "pixel-aspect-ratio", NMB_TYPE_FRACTION, info->par_n, info->par_d, NULL);
  // Leaving out the default loses nothing, because nmb_video_info_from_caps fills in a missing
  // site with the same function.
  if (info->chroma_site != nmb_video_format_default_chroma_site (info->finfo->format)) {
    gchar *site = nmb_video_chroma_site_to_string (info->chroma_site);
    nmb_structure_set (s, "chroma-site", G_TYPE_STRING, site, NULL);
    g_free (site);
  }
  nmb_structure_set (s, "framerate", NMB_TYPE_FRACTION, info->fps_n, info->fps_d, NULL);
  return nmb_caps_new_full (s, NULL);
}

gboolean nmb_video_info_is_equal (const NmbVideoInfo *info, const NmbVideoInfo *other)
{
  g_return_val_if_fail (info != nullptr && other != nullptr, FALSE);
  // Ratios are compared part by part without reducing them, so 50/2 and 25/1 count as different
  // framerates. Formats are compared by descriptor pointer.
  if (info->finfo != other->finfo || info->interlace_mode != other->interlace_mode || info->flags != other->flags ||
      info->width != other->width || info->height != other->height || info->size != other->size ||
      info->views != other->views || info->par_n != other->par_n || info->par_d != other->par_d ||
      info->fps_n != other->fps_n || info->fps_d != other->fps_d || info->chroma_site != other->chroma_site ||
      info->multiview_mode != other->multiview_mode || info->multiview_flags != other->multiview_flags ||
      info->field_order != other->field_order)
    return FALSE;
  // Looks only at the planes the format uses; leftover values in higher entries do not make two
  // infos differ.
  for (guint p = 0; p < info->finfo->n_planes; p++)
    if (info->offset[p] != other->offset[p] || info->stride[p] != other->stride[p])
      return FALSE;
  return TRUE;
}

gboolean nmb_video_info_align (NmbVideoInfo *info, NmbVideoAlignment *align)
{
  g_return_val_if_fail (info != nullptr && align != nullptr, FALSE);
  if (!is_raw_format (info->finfo->format))
    return FALSE;
  // The layout is rebuilt from the unchanged visible width and height, so calling this again
  // replaces the earlier padding instead of adding to it. The alignment itself is only read.
  NmbVideoInfo out = *info;
  if (!fill_planes (&out, align))
    return FALSE;
  *info = out;
  return TRUE;
}

const gchar *nmb_video_interlace_mode_to_string (NmbVideoInterlaceMode mode)
{
  return nick_of (interlace_values, mode);
}

// NULL text gives PROGRESSIVE as well, because value_of then leaves the preset value alone.
NmbVideoInterlaceMode nmb_video_interlace_mode_from_string (const gchar *mode)
{
  gint v = NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE;
  value_of (interlace_values, mode, &v);
  return (NmbVideoInterlaceMode)v;
}

const gchar *nmb_video_field_order_to_string (NmbVideoFieldOrder order)
{
  return nick_of (field_order_values, order);
}

NmbVideoFieldOrder nmb_video_field_order_from_string (const gchar *order)
{
  gint v = NMB_VIDEO_FIELD_ORDER_UNKNOWN;
  value_of (field_order_values, order, &v);
  return (NmbVideoFieldOrder)v;
}

GType nmb_video_interlace_mode_get_type (void)
{
  static gsize type_id = 0;
  // GObject keeps using the table after registration, so it must stay in static storage.
  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_enum_register_static ("NmbVideoInterlaceMode", interlace_values));
  return (GType)type_id;
}

GType nmb_video_field_order_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_enum_register_static ("NmbVideoFieldOrder", field_order_values));
  return (GType)type_id;
}

} // extern "C"
