/* The YUV4MPEG2 colour-space tags and the packed plane layout of a YUV4MPEG2 picture, shared by
 * the encoder and the parser. */
#pragma once

#include <nmb/video/video-chroma.h>
#include <nmb/video/video-format.h>
#include <nmb/video/video-info.h>

G_BEGIN_DECLS

/* Largest picture, in bytes, that a stream may declare. Headers asking for more are refused
 * before anything is allocated. An 8K 4:4:4 picture at 16 bits per sample takes 200 MB, so the
 * bound only stops headers that could not describe real video. */
#define NMB_Y4M_MAX_FRAME_SIZE ((gsize)1 << 30)

/* Raw video the stream can carry: the encoder's input and the parser's output. */
#define NMB_Y4M_RAW_VIDEO_CAPS                                                                                         \
  "video/x-raw, format = (string) { I420, Y42B, Y41B, Y444, A444, GRAY8, I420_12LE, I422_12LE, "                       \
  "Y444_12LE, I420_10LE, I422_10LE, Y444_10LE, GRAY10_LE16, GRAY16_LE }, width = (int) [ 1, 2147483647 ], "            \
  "height = (int) [ 1, 2147483647 ], framerate = (fraction) [ 0/1, 2147483647/1 ]"

/* The tag of the first table row whose format and siting both match, or NULL. */
const gchar *nmb_y4m_colorspace_from_format (NmbVideoFormat format, NmbVideoChromaSite site);
/* Format and siting of the row whose tag equals `tag` exactly. FALSE when none does. */
gboolean nmb_y4m_colorspace_to_format (const gchar *tag, NmbVideoFormat *format, NmbVideoChromaSite *site);

/* y4m_info := vinfo with the stream's packed layout: every plane row holds all of its samples
 * (chroma widths and heights rounded up) and planes follow one another without gaps. FALSE, with a
 * log line, for a format the stream cannot carry or a picture above NMB_Y4M_MAX_FRAME_SIZE.
 * y4mlayout.md beside this file tells why the layout is this one. */
gboolean nmb_y4m_video_unpadded_info (NmbVideoInfo *y4m_info, const NmbVideoInfo *vinfo);
/* *size := bytes of one picture of vinfo in the packed layout, whatever its size (saturated at
 * G_MAXUINT64). FALSE, with a log line, for a format the stream cannot carry. */
gboolean nmb_y4m_video_packed_size (const NmbVideoInfo *vinfo, guint64 *size);

G_END_DECLS
