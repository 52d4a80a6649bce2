/* NmbAdapter: gathers buffers pushed in arbitrary sizes so that a parser can look at, and take,
 * the byte ranges it needs. Taking whole or leading parts of the queued buffers shares their
 * memory; only ranges that span several buffers are copied, and the adapter remembers the
 * timestamps and offsets of the buffers it consumed so that a frame can find its own.
 *
 * Not thread safe: one streaming thread uses an adapter at a time. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>

G_BEGIN_DECLS

#define NMB_TYPE_ADAPTER (nmb_adapter_get_type ())
#define NMB_ADAPTER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_ADAPTER, NmbAdapter))
#define NMB_IS_ADAPTER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_ADAPTER))
#define NMB_ADAPTER_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_ADAPTER, NmbAdapterClass))

typedef struct _NmbAdapter NmbAdapter;
typedef struct _NmbAdapterClass NmbAdapterClass;

GType nmb_adapter_get_type (void);

/* A new, empty adapter (a plain GObject reference, release with g_object_unref). */
NmbAdapter *nmb_adapter_new (void);

/* Drops every queued byte and forgets the remembered timestamps and offsets. */
void nmb_adapter_clear (NmbAdapter *adapter);

/* Queues buf (the reference is taken). Empty buffers are dropped, but a DISCONT flag they carry
 * still marks the next byte as a discontinuity. */
void nmb_adapter_push (NmbAdapter *adapter, NmbBuffer *buf);

/* Bytes queued. */
gsize nmb_adapter_available (NmbAdapter *adapter);
/* Bytes that can be read without copying: those of the first queued buffer (0 when empty). */
gsize nmb_adapter_available_fast (NmbAdapter *adapter);

/* Read-only view of the first size bytes, valid until the next call that changes the adapter or
 * nmb_adapter_unmap. Copies only when the bytes span several buffers. NULL when fewer than size
 * bytes are queued or size is 0. */
gconstpointer nmb_adapter_map (NmbAdapter *adapter, gsize size);
void nmb_adapter_unmap (NmbAdapter *adapter);

/* Copies size bytes starting offset bytes in into dest; the range must be available. */
void nmb_adapter_copy (NmbAdapter *adapter, gpointer dest, gsize offset, gsize size);

/* Drops the first flush bytes (at most what is available). */
void nmb_adapter_flush (NmbAdapter *adapter, gsize flush);

/* The first nbytes as newly allocated memory (g_free), removed from the adapter; NULL when fewer
 * are available or nbytes is 0. */
guint8 *nmb_adapter_take (NmbAdapter *adapter, gsize nbytes);

/* The first nbytes as one buffer, removed from the adapter. It shares the first queued buffer's
 * memory when that buffer holds them all, and is a merged copy otherwise. The result carries the
 * timestamps, offset and flags of the queued buffer its first byte came from when that byte was
 * the buffer's first; otherwise timestamps and offset are NONE. NULL when fewer bytes are
 * available or nbytes is 0. */
NmbBuffer *nmb_adapter_take_buffer (NmbAdapter *adapter, gsize nbytes);
/* Same, but never copies bytes: the result may hold several memories, one per queued buffer it
 * draws from. */
NmbBuffer *nmb_adapter_take_buffer_fast (NmbAdapter *adapter, gsize nbytes);
/* Like nmb_adapter_take_buffer without removing the bytes. */
NmbBuffer *nmb_adapter_get_buffer (NmbAdapter *adapter, gsize nbytes);
/* Like nmb_adapter_take_buffer_fast without removing the bytes. */
NmbBuffer *nmb_adapter_get_buffer_fast (NmbAdapter *adapter, gsize nbytes);

/* Timestamps of the last buffer whose first byte has been reached (flushed, taken, or is the next
 * byte), and in *distance (may be NULL) the number of bytes flushed or taken since that buffer
 * started. NMB_CLOCK_TIME_NONE when no buffer with a valid timestamp was seen since the last
 * clear; the distance then counts from the clear. */
NmbClockTime nmb_adapter_prev_pts (NmbAdapter *adapter, guint64 *distance);
NmbClockTime nmb_adapter_prev_dts (NmbAdapter *adapter, guint64 *distance);
/* Same for the buffers' byte offsets (NMB_BUFFER_OFFSET_NONE when unknown). */
guint64 nmb_adapter_prev_offset (NmbAdapter *adapter, guint64 *distance);

/* Timestamps of the last DISCONT buffer pushed (or of the first buffer after a clear), and the
 * bytes consumed since it: lets a parser tell whether a frame starts right at a discontinuity. */
NmbClockTime nmb_adapter_pts_at_discont (NmbAdapter *adapter);
NmbClockTime nmb_adapter_dts_at_discont (NmbAdapter *adapter);
guint64 nmb_adapter_distance_from_discont (NmbAdapter *adapter);

/* Looks for the big-endian 32-bit word w with (w & mask) == pattern starting at a byte position
 * in [offset, offset + size - 4]: returns the position relative to the adapter's first byte, or
 * -1 when there is none or the range is not fully available. The _peek form also returns the
 * word found in *value (may be NULL). */
gssize nmb_adapter_masked_scan_uint32 (NmbAdapter *adapter, guint32 mask, guint32 pattern, gsize offset, gsize size);
gssize nmb_adapter_masked_scan_uint32_peek (NmbAdapter *adapter, guint32 mask, guint32 pattern, gsize offset,
                                            gsize size, guint32 *value);

G_END_DECLS
