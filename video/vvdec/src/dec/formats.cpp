/*
 * Translates the numeric codes of a libvvdec picture into what is needed to output it: a raw video
 * format, an interlace layout with its flags, a plane count, and texts for messages. The codes are
 * first read out of the picture as plain ints and then handed to the lookups. The lookups that
 * decide whether a picture can go out answer with an empty optional for codes they do not handle,
 * while the naming functions fall back to a text that carries the number. Nothing here changes
 * shared state, so the calls need no lock and no particular order.
 */
#include "formats.h"

#include <cstring>

namespace nmb::vvdec {

namespace {

// Copies the bytes of the field instead of casting it, so a value outside the enumerators is not
// first read as the enum type, where the compiler may assume that it cannot occur.
template <typename Enum>
int code_of (const Enum &field)
{
  // With a larger or smaller enum the memcpy below would read part of the field or run past it, so
  // such a build is refused.
  static_assert (sizeof (Enum) == sizeof (int));
  int code;
  memcpy (&code, &field, sizeof code);
  return code;
}

} // namespace

int color_format_code (const vvdecFrame &picture)
{
  return code_of (picture.colorFormat);
}

int frame_format_code (const vvdecFrame &picture)
{
  return code_of (picture.frameFormat);
}

std::optional<NmbVideoFormat> raw_format (int color_format, unsigned bit_depth)
{
  struct Row {
    int color_format;
    NmbVideoFormat depth8, depth10;
  };
  static constexpr Row kRows[] = {
      {VVDEC_CF_YUV400_PLANAR, NMB_VIDEO_FORMAT_GRAY8, NMB_VIDEO_FORMAT_GRAY10_LE16},
      {VVDEC_CF_YUV420_PLANAR, NMB_VIDEO_FORMAT_I420, NMB_VIDEO_FORMAT_I420_10LE},
      {VVDEC_CF_YUV422_PLANAR, NMB_VIDEO_FORMAT_Y42B, NMB_VIDEO_FORMAT_I422_10LE},
      {VVDEC_CF_YUV444_PLANAR, NMB_VIDEO_FORMAT_Y444, NMB_VIDEO_FORMAT_Y444_10LE},
  };
  // Has to come before the lookup, whose final choice tells 8 from "anything else": a 12-bit
  // picture would otherwise go out as a 10-bit format.
  if (bit_depth != 8 && bit_depth != 10)
    return std::nullopt;
  for (const Row &row : kRows)
    if (row.color_format == color_format)
      return bit_depth == 8 ? row.depth8 : row.depth10;
  return std::nullopt;
}

std::string color_format_name (int color_format)
{
  switch (color_format) {
    case VVDEC_CF_INVALID:
      return "Invalid";
    case VVDEC_CF_YUV400_PLANAR:
      return "Yuv400Planar";
    case VVDEC_CF_YUV420_PLANAR:
      return "Yuv420Planar";
    case VVDEC_CF_YUV422_PLANAR:
      return "Yuv422Planar";
    case VVDEC_CF_YUV444_PLANAR:
      return "Yuv444Planar";
    default:
      return "Unknown(" + std::to_string (color_format) + ")";
  }
}

std::optional<FrameLayout> frame_layout (int frame_format)
{
  using M = NmbVideoInterlaceMode;
  constexpr unsigned interlaced = NMB_VIDEO_BUFFER_FLAG_INTERLACED, tff = NMB_VIDEO_BUFFER_FLAG_TFF,
                     onefield = NMB_VIDEO_BUFFER_FLAG_ONEFIELD;
  auto frame_flags = [] (unsigned f) { return (NmbVideoFrameFlags)f; };
  switch (frame_format) {
    case VVDEC_FF_PROGRESSIVE:
      return FrameLayout{M::NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, 1, 0, NMB_VIDEO_FRAME_FLAG_NONE};
    // A picture holding one field has half the lines of the frame, hence the factor 2: a field of
    // 540 lines is announced as 1080. A bottom field is marked by the absence of the TFF flag.
    case VVDEC_FF_TOP_FIELD:
      return FrameLayout{
          M::NMB_VIDEO_INTERLACE_MODE_ALTERNATE, 2, interlaced | tff | onefield,
          frame_flags (NMB_VIDEO_FRAME_FLAG_INTERLACED | NMB_VIDEO_FRAME_FLAG_TFF | NMB_VIDEO_FRAME_FLAG_ONEFIELD)};
    case VVDEC_FF_BOT_FIELD:
      return FrameLayout{M::NMB_VIDEO_INTERLACE_MODE_ALTERNATE, 2, interlaced | onefield,
                         frame_flags (NMB_VIDEO_FRAME_FLAG_INTERLACED | NMB_VIDEO_FRAME_FLAG_ONEFIELD)};
    // Both fields are already woven into one picture, so the height stays as it is and just the
    // field order differs between this case and the next.
    case VVDEC_FF_TOP_BOT:
      return FrameLayout{M::NMB_VIDEO_INTERLACE_MODE_INTERLEAVED, 1, interlaced | tff,
                         frame_flags (NMB_VIDEO_FRAME_FLAG_INTERLACED | NMB_VIDEO_FRAME_FLAG_TFF)};
    case VVDEC_FF_BOT_TOP:
      return FrameLayout{M::NMB_VIDEO_INTERLACE_MODE_INTERLEAVED, 1, interlaced, NMB_VIDEO_FRAME_FLAG_INTERLACED};
    default:
      return std::nullopt;
  }
}

std::string frame_format_name (int frame_format)
{
  static const char *const kNames[] = {
      "Progressive",
      "TopField",
      "BottomField",
      "TopBottom",
      "BottomTop",
      "TopBottomTop",
      "BottomTopBotttom",
      "FrameDouble",
      "FrameTriple",
      "TopPairedWithPrevious",
      "BottomPairedWithPrevious",
      "TopPairedWithNext",
      "BottomPairedWithNext",
  };
  if (frame_format == VVDEC_FF_INVALID)
    return "Invalid";
  // The table is indexed by the code itself, so its order must follow the numeric values of the
  // library's enum. It has 13 entries: 12 is the last code with a name, and 13 gives
  // "Unknown(13)".
  if (frame_format >= 0 && frame_format < (int)G_N_ELEMENTS (kNames))
    return kNames[frame_format];
  return "Unknown(" + std::to_string (frame_format) + ")";
}

// Answers 3 for unknown codes too, so a caller has to have refused those through raw_format first.
unsigned used_planes (int color_format)
{
  return color_format == VVDEC_CF_YUV400_PLANAR ? 1 : 3;
}

std::string result_text (int code)
{
  switch (code) {
    case VVDEC_ERR_UNSPECIFIED:
      return "unspecified malfunction";
    case VVDEC_ERR_ALLOCATE:
      return "internal allocation error";
    case VVDEC_ERR_DEC_INPUT:
      return "decoder input error";
    case VVDEC_NOT_ENOUGH_MEM:
      return "allocated memory too small to receive decoded data. After allocating sufficient memory the failed call "
             "can be repeated.";
    case VVDEC_ERR_PARAMETER:
      return "inconsistent or invalid parameters";
    case VVDEC_ERR_NOT_SUPPORTED:
      return "unsupported request";
    case VVDEC_ERR_RESTART_REQUIRED:
      return "decoder requires restart";
    case VVDEC_ERR_CPU:
      return "unsupported CPU";
    case VVDEC_TRY_AGAIN:
      return "decoder needs more input and cannot return a picture";
    case VVDEC_EOF:
      return "end of file";
    default:
      return "unknown error with code " + std::to_string (code);
  }
}

} // namespace nmb::vvdec
