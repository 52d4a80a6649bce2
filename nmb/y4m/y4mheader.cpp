/*
 * Finds the text line that opens a YUV4MPEG2 stream, reads its fields and turns them into video
 * infos. The steps build on each other: nmb_y4m_find_line gives the length of the line,
 * nmb_y4m_parse_header fills an NmbY4mHeader from it, and nmb_y4m_header_to_info derives the
 * downstream info and the packed stream layout. Parsing checks syntax and fills in defaults, while
 * a missing size or an oversized picture is caught only by the conversion. Errors go through one
 * helper that logs the message and hands it to the caller, who then owns it.
 */
#include "y4mheader.h"

#include <charconv>
#include <string>
#include <string_view>

#include <nmb/clocktime.h>
#include <nmb/debug.h>

#include "y4mformat.h"

NMB_DEBUG_CATEGORY_STATIC (y4m_header_debug);
#define NMB_CAT_DEFAULT y4m_header_debug

namespace {

// The trailing space belongs to the match: a line holding only the word, with no space after it,
// is refused.
constexpr std::string_view magic = "YUV4MPEG2 ";

// Both entry points that can log call this first, because the category must exist before a message
// uses it. The once guard makes concurrent first callers wait for a single initialisation.
void ensure_debug ()
{
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    NMB_DEBUG_CATEGORY_INIT (y4m_header_debug, "y4mheader", 0, "YUV4MPEG2 header reader");
    g_once_init_leave (&once, 1);
  }
}

// Plain decimal, the whole text, no sign; overflow is a failure.
bool parse_decimal (std::string_view text, guint &out)
{
  if (text.empty ())
    return false;
  // from_chars is content with a numeric prefix: for "64x" it succeeds and stops at the x.
  // Comparing end with the end of the text is what refuses such input.
  const auto [end, ec] = std::from_chars (text.data (), text.data () + text.size (), out);
  return ec == std::errc () && end == text.data () + text.size ();
}

// Reads through the unsigned version and then narrows, so 2147483647 is accepted and 2147483648 is
// refused instead of turning negative.
bool parse_decimal (std::string_view text, gint &out)
{
  guint v = 0;
  if (!parse_decimal (text, v) || v > G_MAXINT)
    return false;
  out = (gint)v;
  return true;
}

// "n:d", both parts present.
bool parse_ratio (std::string_view text, gint &n, gint &d)
{
  // The split is at the first colon, so "30:1:2" leaves "1:2" as the second part, which fails as a
  // number. On failure n may already be overwritten.
  const auto colon = text.find (':');
  if (colon == std::string_view::npos)
    return false;
  return parse_decimal (text.substr (0, colon), n) && parse_decimal (text.substr (colon + 1), d);
}

/* Header text as messages and logs show it: control bytes (a carriage return, an escape
 * sequence) and bytes that are not ASCII are escaped, so that what reaches a terminal or a log
 * file is only ever text. */
std::string printable (std::string_view text)
{
  // A string_view has no terminating NUL, but g_strescape needs one, hence the copy.
  const std::string owned (text);
  gchar *escaped = g_strescape (owned.c_str (), nullptr);
  std::string result (escaped);
  g_free (escaped);
  return result;
}

// Takes ownership of message: it passes to the caller through error, or is freed when the caller
// gave no place for it. Returning FALSE lets callers report and leave in one statement.
gboolean fail (gchar **error, gchar *message)
{
  NMB_WARNING ("%s", message);
  if (error)
    *error = message;
  else
    g_free (message);
  return FALSE;
}

} // namespace

extern "C" {

// The index returned is also the length of the line without its newline. A result of -1 means
// either that more data is needed or that the line is too long; the caller tells them apart by
// comparing size with the limit.
gssize nmb_y4m_find_line (const guint8 *data, gsize size)
{
  const gsize limit = MIN (size, (gsize)NMB_Y4M_MAX_STREAM_HEADER_LENGTH);
  for (gsize i = 0; i < limit; i++)
    if (data[i] == '\n')
      return (gssize)i;
  return -1;
}

gboolean nmb_y4m_parse_header (const gchar *line, gsize length, NmbY4mHeader *header, gchar **error)
{
  ensure_debug ();
  g_return_val_if_fail (header != nullptr && (line != nullptr || length == 0), FALSE);
  if (error)
    *error = nullptr;

  const std::string_view text (line ? line : "", length);
  if (!text.starts_with (magic))
    return fail (error, g_strdup ("y4m start code not found"));
  const std::string_view rest = text.substr (magic.size ());
  for (const char c : rest)
    if (static_cast<unsigned char> (c) >= 0x80 || c == '\0') {
      // Escaping stops at a NUL: what comes before it is shown.
      return fail (error, g_strdup_printf ("Invalid non-ASCII y4m header: %s", printable (rest).c_str ()));
    }

  // Everything is collected in a local, so *header stays untouched on failure. Width and height
  // remain 0 when their fields are absent, and the format stays I420 when there is no C field.
  NmbY4mHeader h{};
  h.format = NMB_VIDEO_FORMAT_I420;
  gint fps_n = 0, fps_d = 0, par_n = 0, par_d = 0;

  // For "W64 H48" the first token is "W64" with value "64", and the remainder becomes "H48". A
  // field given twice takes its last value. Two spaces in a row yield an empty token, which ends
  // in the default case and is skipped with a warning.
  std::string_view tokens = rest;
  while (true) {
    const auto space = tokens.find (' ');
    const std::string_view token = tokens.substr (0, space);
    const std::string owned = printable (token);
    const std::string_view value = token.empty () ? token : token.substr (1);
    switch (token.empty () ? '\0' : token[0]) {
      case 'W':
        if (!parse_decimal (value, h.width) || h.width == 0)
          return fail (error, g_strdup_printf ("Failed to parse width: %s", owned.c_str ()));
        break;
      case 'H':
        if (!parse_decimal (value, h.height) || h.height == 0)
          return fail (error, g_strdup_printf ("Failed to parse height: %s", owned.c_str ()));
        break;
      case 'C': {
        // The lookup needs a terminated string. NULs were ruled out above, so the comparison
        // covers the whole tag. The siting that the tag implies is not kept.
        const std::string tag (value);
        if (!nmb_y4m_colorspace_to_format (tag.c_str (), &h.format, nullptr))
          return fail (error, g_strdup_printf ("Failed to parse colorspace: %s", owned.c_str ()));
        break;
      }
      case 'I':
        if (value.empty ())
          return fail (error, g_strdup_printf ("Expecting interlaced flag: %s", owned.c_str ()));
        switch (value[0]) {
          case 'p':
          case '?':
            h.interlaced = FALSE;
            h.field_order = NMB_VIDEO_FIELD_ORDER_UNKNOWN;
            break;
          case 't':
            h.interlaced = TRUE;
            h.field_order = NMB_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST;
            break;
          case 'b':
            h.interlaced = TRUE;
            h.field_order = NMB_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST;
            break;
          default:
            return fail (error,
                         g_strdup_printf ("Unknown interlaced char '%s'", printable (value.substr (0, 1)).c_str ()));
        }
        break;
      case 'F':
        if (!parse_ratio (value, fps_n, fps_d))
          return fail (error, g_strdup_printf ("Failed to parse framerate: %s", owned.c_str ()));
        break;
      case 'A':
        if (!parse_ratio (value, par_n, par_d))
          return fail (error, g_strdup_printf ("Failed to parse PAR: %s", owned.c_str ()));
        break;
      default:
        NMB_WARNING ("Unknown y4m param field '%s', ignoring", owned.c_str ());
        break;
    }
    if (space == std::string_view::npos)
      break;
    tokens.remove_prefix (space + 1);
  }

  if (h.width > NMB_Y4M_MAX_DIMENSION || h.height > NMB_Y4M_MAX_DIMENSION)
    return fail (error, g_strdup_printf ("Dimensions %lux%lu out of range", (gulong)h.width, (gulong)h.height));

  // Zero stands for an absent field as well as a written 0, and each part is replaced on its own:
  // no F field gives 1/1, and "F25:0" gives 25/1. Denominators are therefore never 0 in a parsed
  // header.
  h.fps_n = fps_n ? fps_n : 1;
  h.fps_d = fps_d ? fps_d : 1;
  h.par_n = par_n ? par_n : 1;
  h.par_d = par_d ? par_d : 1;
  *header = h;
  return TRUE;
}

gboolean nmb_y4m_header_to_info (const NmbY4mHeader *header, NmbVideoInfo *out_info, NmbVideoInfo *y4m_info,
                                 gchar **error)
{
  ensure_debug ();
  g_return_val_if_fail (header != nullptr && out_info != nullptr && y4m_info != nullptr, FALSE);
  if (error)
    *error = nullptr;
  if (header->width == 0 || header->height == 0)
    return fail (error, g_strdup_printf ("Missing picture size: %ux%u", header->width, header->height));

  NmbVideoInfo info;
  nmb_video_info_init (&info);
  const auto mode = header->interlaced ? NMB_VIDEO_INTERLACE_MODE_INTERLEAVED : NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE;
  if (!nmb_video_info_set_interlaced_format (&info, header->format, mode, header->width, header->height))
    return fail (error, g_strdup_printf ("Cannot describe a %ux%u %s picture", header->width, header->height,
                                         nmb_video_format_to_string (header->format)));
  if (header->interlaced)
    info.field_order = header->field_order;
  // The check below compares in 64 bits: with fps_d 1, a rate of 1000000000 is still accepted and
  // 1000000001 is refused.
  info.fps_n = header->fps_n;
  info.fps_d = header->fps_d;
  info.par_n = header->par_n;
  info.par_d = header->par_d;
  // Above one picture a nanosecond, pictures last 0 ns: they could not be told apart in time,
  // and every one of them would fall outside any segment.
  if ((guint64)header->fps_n > NMB_SECOND * (guint64)header->fps_d)
    return fail (error, g_strdup_printf ("Frame rate %d/%d is too high: a picture would last less than a nanosecond",
                                         header->fps_n, header->fps_d));

  const gchar *format = nmb_video_format_to_string (header->format);
  // The layout call further down enforces the same limit but only logs it; measuring first lets
  // the caller's message carry the actual size. An unsupported format falls through to that call
  // and gets its own message.
  guint64 size = 0;
  if (nmb_y4m_video_packed_size (&info, &size) && size > NMB_Y4M_MAX_FRAME_SIZE)
    return fail (error, g_strdup_printf ("Picture size limit hit: a %ux%u %s picture takes %" G_GUINT64_FORMAT
                                         " bytes, the limit is %" G_GSIZE_FORMAT " bytes",
                                         header->width, header->height, format, size, NMB_Y4M_MAX_FRAME_SIZE));
  // The layout is built in a local, so neither of the caller's infos changes unless both are
  // valid.
  NmbVideoInfo packed;
  if (!nmb_y4m_video_unpadded_info (&packed, &info))
    return fail (error,
                 g_strdup_printf ("No YUV4MPEG2 layout for a %ux%u %s picture", header->width, header->height, format));
  *out_info = info;
  *y4m_info = packed;
  return TRUE;
}

} // extern "C"
