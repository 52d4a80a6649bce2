/* The line level of a YUV4MPEG2 stream: the stream header the encoder writes, the kind of
 * line the parser finds before a picture, and when a picture can be passed on without copying. */
#pragma once

#include <nmb/video/video-info.h>
#include <nmb/video/video-meta.h>

G_BEGIN_DECLS

#define NMB_Y4M_FRAME_HEADER "FRAME\n"
#define NMB_Y4M_FRAME_HEADER_LENGTH 6

typedef enum {
  NMB_Y4M_LINE_NONE,          /* no line feed within the line limit (or the data) */
  NMB_Y4M_LINE_FRAME,         /* "FRAME", parameters after it ignored */
  NMB_Y4M_LINE_STREAM_HEADER, /* a new "YUV4MPEG2" stream header */
  NMB_Y4M_LINE_OTHER          /* anything else: the stream is damaged */
} NmbY4mLine;

/* Classifies the first line of data; *length receives the line's length with its line feed. */
NmbY4mLine nmb_y4m_classify_line (const guint8 *data, gsize size, gsize *length);

/* The stream header for info with that colour-space tag. The interlace character is "p" for
 * progressive pictures and, for interlaced ones, "t" or "b" after the first picture's field
 * order. Newly allocated. */
gchar *nmb_y4m_stream_header (const NmbVideoInfo *info, const gchar *colorspace, gboolean top_field_first);

/* Whether a picture whose memory is described by meta (or, without one, is packed exactly when
 * padded is FALSE) already has the stream's layout y4m_info, so it can be shared. */
gboolean nmb_y4m_picture_is_packed (const NmbVideoInfo *y4m_info, const NmbVideoMeta *meta, gboolean padded);

G_END_DECLS
