/*
 * Holds the constant table that describes each pixel layout, and the lookups over it. The table is
 * built at compile time and indexed directly by format number, so row order and enum order must
 * agree, which a static assertion enforces. Name lookup, the list of raw formats and the GLib enum
 * type are all derived from the same rows. Adding a format means adding an enum value, raising
 * NMB_VIDEO_FORMAT_LAST and adding the row in the matching place.
 */
#include <nmb/video/video-format.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// In C++ the built-in | on these enums yields an int, which does not convert back implicitly; this
// lets rows write YUV | ALPHA as a flags argument.
constexpr NmbVideoFormatFlags operator| (NmbVideoFormatFlags a, NmbVideoFormatFlags b)
{
  return (NmbVideoFormatFlags)((int)a | (int)b);
}

constexpr auto YUV = NMB_VIDEO_FORMAT_FLAG_YUV;
constexpr auto RGB = NMB_VIDEO_FORMAT_FLAG_RGB;
constexpr auto GRAY = NMB_VIDEO_FORMAT_FLAG_GRAY;
constexpr auto ALPHA = NMB_VIDEO_FORMAT_FLAG_ALPHA;
constexpr auto LE = NMB_VIDEO_FORMAT_FLAG_LE;

using U4 = std::array<guint, 4>;
using I4 = std::array<gint, 4>;

/* One row, written as the table reads: components, depth, pixel strides, planes, component to
 * plane, offsets inside the pixel group, subsampling. */
constexpr NmbVideoFormatInfo row (NmbVideoFormat fmt, const char *name, const char *desc, NmbVideoFormatFlags flags,
                                  guint n_comp, U4 depth, I4 pstride, guint n_planes, U4 plane, U4 poffset, U4 w_sub,
                                  U4 h_sub)
{
  // Value initialisation zeroes what is not set below, so every shift is 0, and bits starts at 0
  // for the maximum taken in the loop.
  NmbVideoFormatInfo i{};
  i.format = fmt;
  i.name = name;
  i.description = desc;
  i.flags = flags;
  i.n_components = n_comp;
  i.n_planes = n_planes;
  for (guint c = 0; c < 4; c++) {
    i.depth[c] = depth[c];
    i.pixel_stride[c] = pstride[c];
    i.plane[c] = plane[c];
    i.poffset[c] = poffset[c];
    i.w_sub[c] = w_sub[c];
    i.h_sub[c] = h_sub[c];
    // bits counts significant bits, not storage: I420_10LE ends with 10 although each sample takes
    // 2 bytes.
    if (depth[c] > i.bits)
      i.bits = depth[c];
  }
  return i;
}

// Values shared by many rows, one entry per component. The fourth entry is 0 where there is no
// alpha.
constexpr U4 D8{8, 8, 8, 0}, D8A{8, 8, 8, 8}, D10{10, 10, 10, 0}, D12{12, 12, 12, 0};
// Plane numbers per component; P000 also serves as "offset 0" for planar layouts.
constexpr U4 P012{0, 1, 2, 0}, P0123{0, 1, 2, 3}, P000{0, 0, 0, 0};
// Shifts for one direction: 1 halves and 2 quarters the chroma. A 4:2:2 row thus uses S420 for the
// width and S0 for the height, and 4:1:1 uses S411 with S0.
constexpr U4 S0{0, 0, 0, 0}, S420{0, 1, 1, 0}, S411{0, 2, 2, 0};
// Byte steps between samples: 1 for 8-bit planes, 2 for the 10 and 12-bit ones. Packed formats
// write their own, such as 2, 4, 4 for YUY2, where luma comes twice as often as chroma.
constexpr I4 PS1{1, 1, 1, 0}, PS1A{1, 1, 1, 1}, PS2{2, 2, 2, 0};

// Expands to two arguments, the enum constant and its name as text: F (I420) gives
// NMB_VIDEO_FORMAT_I420, "I420". The name therefore cannot drift from the constant.
#define F(x) NMB_VIDEO_FORMAT_##x, #x

/* Indexed by format number. */
constexpr NmbVideoFormatInfo formats[NMB_VIDEO_FORMAT_LAST] = {
    row (F (UNKNOWN), "unknown video", (NmbVideoFormatFlags)0, 0, {}, {}, 0, {}, {}, {}, {}),
    row (F (ENCODED), "encoded video", (NmbVideoFormatFlags)0, 0, {}, {}, 0, {}, {}, {}, {}),
    row (F (I420), "planar 4:2:0 YUV", YUV, 3, D8, PS1, 3, P012, P000, S420, S420),
    row (F (YV12), "planar 4:2:0 YVU (like I420 but UV planes swapped)", YUV, 3, D8, PS1, 3, {0, 2, 1, 0}, P000, S420,
         S420),
    row (F (YUY2), "packed 4:2:2 YUV (Y0-U0-Y1-V0 Y2-U2-Y3-V2 Y4 ...)", YUV, 3, D8, {2, 4, 4, 0}, 1, P000, {0, 1, 3, 0},
         S420, S0),
    row (F (UYVY), "packed 4:2:2 YUV (U0-Y0-V0-Y1 U2-Y2-V2-Y3 U4 ...)", YUV, 3, D8, {2, 4, 4, 0}, 1, P000, {1, 0, 2, 0},
         S420, S0),
    row (F (AYUV), "packed 4:4:4 YUV with alpha channel (A0-Y0-U0-V0 ...)", YUV | ALPHA, 4, D8A, {4, 4, 4, 4}, 1, P000,
         {1, 2, 3, 0}, S0, S0),
    row (F (RGBx), "sparse rgb packed into 32 bit, space last", RGB, 3, D8, {4, 4, 4, 0}, 1, P000, {0, 1, 2, 0}, S0,
         S0),
    row (F (BGRx), "sparse reverse rgb packed into 32 bit, space last", RGB, 3, D8, {4, 4, 4, 0}, 1, P000, {2, 1, 0, 0},
         S0, S0),
    row (F (xRGB), "sparse rgb packed into 32 bit, space first", RGB, 3, D8, {4, 4, 4, 0}, 1, P000, {1, 2, 3, 0}, S0,
         S0),
    row (F (xBGR), "sparse reverse rgb packed into 32 bit, space first", RGB, 3, D8, {4, 4, 4, 0}, 1, P000,
         {3, 2, 1, 0}, S0, S0),
    row (F (RGBA), "rgb with alpha channel last", RGB | ALPHA, 4, D8A, {4, 4, 4, 4}, 1, P000, {0, 1, 2, 3}, S0, S0),
    row (F (BGRA), "reverse rgb with alpha channel last", RGB | ALPHA, 4, D8A, {4, 4, 4, 4}, 1, P000, {2, 1, 0, 3}, S0,
         S0),
    row (F (ARGB), "rgb with alpha channel first", RGB | ALPHA, 4, D8A, {4, 4, 4, 4}, 1, P000, {1, 2, 3, 0}, S0, S0),
    row (F (ABGR), "reverse rgb with alpha channel first", RGB | ALPHA, 4, D8A, {4, 4, 4, 4}, 1, P000, {3, 2, 1, 0}, S0,
         S0),
    row (F (RGB), "rgb", RGB, 3, D8, {3, 3, 3, 0}, 1, P000, {0, 1, 2, 0}, S0, S0),
    row (F (BGR), "reverse rgb", RGB, 3, D8, {3, 3, 3, 0}, 1, P000, {2, 1, 0, 0}, S0, S0),
    row (F (Y41B), "planar 4:1:1 YUV", YUV, 3, D8, PS1, 3, P012, P000, S411, S0),
    row (F (Y42B), "planar 4:2:2 YUV", YUV, 3, D8, PS1, 3, P012, P000, S420, S0),
    row (F (Y444), "planar 4:4:4 YUV", YUV, 3, D8, PS1, 3, P012, P000, S0, S0),
    row (F (NV12), "planar 4:2:0 YUV with interleaved UV plane", YUV, 3, D8, {1, 2, 2, 0}, 2, {0, 1, 1, 0},
         {0, 0, 1, 0}, S420, S420),
    row (F (NV21), "planar 4:2:0 YUV with interleaved VU plane", YUV, 3, D8, {1, 2, 2, 0}, 2, {0, 1, 1, 0},
         {0, 1, 0, 0}, S420, S420),
    row (F (GRAY8), "8-bit grayscale", GRAY, 1, {8, 0, 0, 0}, {1, 0, 0, 0}, 1, P000, P000, S0, S0),
    row (F (GRAY16_BE), "16-bit grayscale, most significant byte first", GRAY, 1, {16, 0, 0, 0}, {2, 0, 0, 0}, 1, P000,
         P000, S0, S0),
    row (F (GRAY16_LE), "16-bit grayscale, least significant byte first", GRAY | LE, 1, {16, 0, 0, 0}, {2, 0, 0, 0}, 1,
         P000, P000, S0, S0),
    row (F (A444), "planar 4:4:4 YUV with alpha plane", YUV | ALPHA, 4, D8A, PS1A, 4, P0123, P000, S0, S0),
    row (F (I420_10LE), "planar 4:2:0 YUV, 10 bits per channel", YUV | LE, 3, D10, PS2, 3, P012, P000, S420, S420),
    row (F (I422_10LE), "planar 4:2:2 YUV, 10 bits per channel", YUV | LE, 3, D10, PS2, 3, P012, P000, S420, S0),
    row (F (Y444_10LE), "planar 4:4:4 YUV, 10 bits per channel", YUV | LE, 3, D10, PS2, 3, P012, P000, S0, S0),
    row (F (I420_12LE), "planar 4:2:0 YUV, 12 bits per channel", YUV | LE, 3, D12, PS2, 3, P012, P000, S420, S420),
    row (F (I422_12LE), "planar 4:2:2 YUV, 12 bits per channel", YUV | LE, 3, D12, PS2, 3, P012, P000, S420, S0),
    row (F (Y444_12LE), "planar 4:4:4 YUV, 12 bits per channel", YUV | LE, 3, D12, PS2, 3, P012, P000, S0, S0),
    row (F (GRAY10_LE16), "10-bit grayscale in 16-bit little-endian words", GRAY | LE, 1, {10, 0, 0, 0}, {2, 0, 0, 0},
         1, P000, P000, S0, S0),
};

#undef F

// Also catches a row left out: the rows after it move down one place, and the last slot is
// zero-filled and so reads as UNKNOWN.
constexpr bool table_is_indexed_by_format ()
{
  for (int i = 0; i < NMB_VIDEO_FORMAT_LAST; i++)
    if (formats[i].format != i)
      return false;
  return true;
}
static_assert (table_is_indexed_by_format (), "format table rows must follow the enum");

/* Raw formats in table order, built once. */
struct RawList {
  // Sized for the whole table but filled only up to n, so readers must stop at n.
  NmbVideoFormat list[NMB_VIDEO_FORMAT_LAST];
  guint n = 0;
  RawList ()
  {
    // Starts past UNKNOWN and ENCODED, which have no planes; of 33 numbers, 31 remain.
    for (int i = NMB_VIDEO_FORMAT_ENCODED + 1; i < NMB_VIDEO_FORMAT_LAST; i++)
      list[n++] = (NmbVideoFormat)i;
  }
};

} // namespace

extern "C" {

const NmbVideoFormatInfo *nmb_video_format_get_info (NmbVideoFormat format)
{
  // Compared as int so that a negative number cast to the enum is caught as well as one past the
  // end.
  if ((int)format < 0 || (int)format >= NMB_VIDEO_FORMAT_LAST)
    return nullptr;
  return &formats[format];
}

NmbVideoFormat nmb_video_format_from_string (const gchar *format)
{
  if (!format)
    return NMB_VIDEO_FORMAT_UNKNOWN;
  // Rows without planes are skipped, so the text "ENCODED" reads as UNKNOWN even though to_string
  // writes it.
  for (const auto &f : formats)
    if (f.n_planes > 0 && strcmp (f.name, format) == 0)
      return f.format;
  return NMB_VIDEO_FORMAT_UNKNOWN;
}

const gchar *nmb_video_format_to_string (NmbVideoFormat format)
{
  const NmbVideoFormatInfo *info = nmb_video_format_get_info (format);
  return info ? info->name : nullptr;
}

void nmb_video_format_info_component (const NmbVideoFormatInfo *info, guint plane, gint components[])
{
  g_return_if_fail (info != nullptr && components != nullptr);
  guint n = 0;
  // All entries are set to -1 first, so the list ends itself. For NV12, plane 1 gives 1, 2, -1, -1
  // and plane 0 gives 0, -1, -1, -1; callers can stop at the first negative entry.
  for (guint c = 0; c < NMB_VIDEO_MAX_COMPONENTS; c++)
    components[c] = -1;
  for (guint c = 0; c < info->n_components; c++)
    if (info->plane[c] == plane)
      components[n++] = (gint)c;
}

const NmbVideoFormat *nmb_video_formats_raw (guint *n_formats)
{
  // Built on the first call, with the thread-safe initialisation C++ gives local statics; the
  // returned pointer stays valid and is not to be freed.
  static const RawList raw;
  if (n_formats)
    *n_formats = raw.n;
  return raw.list;
}

GType nmb_video_format_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    // Static because GLib keeps using the array after registration instead of copying it. The
    // extra slot is for the terminating entry.
    static GEnumValue values[NMB_VIDEO_FORMAT_LAST + 1];
    for (int i = 0; i < NMB_VIDEO_FORMAT_LAST; i++) {
      values[i].value = i;
      // The joined string is a temporary that dies with this statement, so an interned copy is
      // stored. The nick can point straight at the table's literal.
      values[i].value_name = g_intern_string ((std::string ("NMB_VIDEO_FORMAT_") + formats[i].name).c_str ());
      values[i].value_nick = formats[i].name;
    }
    values[NMB_VIDEO_FORMAT_LAST] = {0, nullptr, nullptr};
    // Publishes the type only after the array is complete; other threads wait in g_once_init_enter
    // until then.
    g_once_init_leave (&type_id, g_enum_register_static ("NmbVideoFormat", values));
  }
  return (GType)type_id;
}

} // extern "C"
