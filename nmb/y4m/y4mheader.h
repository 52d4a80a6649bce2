/* Reading the YUV4MPEG2 stream-header line into a raw video description. */
#pragma once

#include <nmb/video/video-info.h>

G_BEGIN_DECLS

/* Longest stream-header or frame-header line accepted, its line feed included. */
#define NMB_Y4M_MAX_STREAM_HEADER_LENGTH 128
/* Largest width or height a stream may declare. */
#define NMB_Y4M_MAX_DIMENSION 32768

typedef struct {
  NmbVideoFormat format; /* I420 when the header has no C token */
  guint width;           /* 0 when the header has no W token */
  guint height;          /* 0 when the header has no H token */
  gboolean interlaced;
  NmbVideoFieldOrder field_order; /* of interlaced pictures: "It" top first, "Ib" bottom first */
  gint fps_n, fps_d;              /* parts that are 0 or missing read as 1 */
  gint par_n, par_d;
} NmbY4mHeader;

/* Length of the first line of data (without its line feed) when a line feed lies within the
 * first NMB_Y4M_MAX_STREAM_HEADER_LENGTH bytes (and within size); else -1. */
gssize nmb_y4m_find_line (const guint8 *data, gsize size);

/* Parses one stream-header line (no line feed). FALSE with *error set to a newly allocated
 * message when the line is not a valid header; header text in a message has its control and
 * non-ASCII bytes escaped. */
gboolean nmb_y4m_parse_header (const gchar *line, gsize length, NmbY4mHeader *header, gchar **error);

/* out_info := raw video of the header (interleaved when interlaced, with the header's field
 * order), y4m_info := its packed layout. FALSE with *error set for a missing size, a frame rate
 * at which pictures would last less than a nanosecond (they could not be timed apart), a picture
 * above NMB_Y4M_MAX_FRAME_SIZE or one the layout refuses. */
gboolean nmb_y4m_header_to_info (const NmbY4mHeader *header, NmbVideoInfo *out_info, NmbVideoInfo *y4m_info,
                                 gchar **error);

G_END_DECLS
