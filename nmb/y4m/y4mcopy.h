/* Copying a picture between the stream's packed layout and any other layout of the same
 * picture: the encoder packs padded input, the parser unpacks into pool buffers. */
#pragma once

#include <nmb/buffer.h>
#include <nmb/video/video-info.h>

G_BEGIN_DECLS

/* Copies the picture of src (laid out as src_info, or as its video meta when it has one) into
 * dest laid out as dest_info. FALSE when either buffer cannot be mapped that way (too small, not
 * writable), the descriptions are of different pictures, or either holds one field per buffer
 * (it would fill only part of dest); dest is then left incomplete and must not be used. */
gboolean nmb_y4m_copy_picture (NmbBuffer *dest, const NmbVideoInfo *dest_info, NmbBuffer *src,
                               const NmbVideoInfo *src_info);

G_END_DECLS
