/* What the element makes of a libvvdec picture's colour format, bit depth and frame format. */
#pragma once

#include <optional>
#include <string>

#include <nmb/video/video-format.h>
#include <nmb/video/video-frame.h>
#include <nmb/video/video-info.h>
#include <vvdec/vvdec.h>

namespace nmb::vvdec {

/* A picture's colour and frame format codes as plain numbers: libvvdec declares them as enums,
 * but the element must cope with codes outside them, which an enum cannot hold. */
int color_format_code (const vvdecFrame &picture);
int frame_format_code (const vvdecFrame &picture);

/* The raw format of a picture, or none for a colour format or bit depth the element does not
 * output. */
std::optional<NmbVideoFormat> raw_format (int color_format, unsigned bit_depth);

/* "Yuv420Planar", "Invalid", "Unknown(7)". */
std::string color_format_name (int color_format);

/* How a picture of one frame format goes out. */
struct FrameLayout {
  NmbVideoInterlaceMode interlace_mode;
  unsigned height_factor;         /* output height = factor x picture height */
  unsigned buffer_flags;          /* NmbBufferFlags / NmbVideoBufferFlags */
  NmbVideoFrameFlags frame_flags; /* of the video meta */
};

/* None for the frame formats the element refuses (invalid, repeated or paired fields). */
std::optional<FrameLayout> frame_layout (int frame_format);

/* "Progressive", "TopField", ..., "Unknown(42)". */
std::string frame_format_name (int frame_format);

/* The planes a picture of this colour format uses: 1 for 4:0:0, else 3. */
unsigned used_planes (int color_format);

/* libvvdec's result codes in words, as the element's messages print them. */
std::string result_text (int code);

} // namespace nmb::vvdec
