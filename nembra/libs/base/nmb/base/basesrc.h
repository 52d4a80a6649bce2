/* NmbBaseSrc: the base of elements that produce a stream from a task on their source pad. It
 * sends STREAM_START, CAPS (negotiated with the peer, never re-sent when equal) and SEGMENT
 * before data, marks the first buffer after a start or seek DISCONT, ends the stream with EOS
 * (after "num-buffers", at the segment stop, or when create says so), posts a flow error before
 * pausing on a fatal flow return, and handles seeks: for a flushing seek unlock, unlock_stop,
 * do_seek, then the task restarts create with a segment carrying the seek's seqnum. Live
 * sources produce only in PLAYING and answer NO_PREROLL.
 *
 * A seekable source in BYTES also serves byte ranges in pull mode: its scheduling answer offers
 * pull, and a downstream element pulling calls create for each range asked (no task runs then;
 * reads at or past get_size answer EOS, reads across it are shortened). */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>
#include <nmb/element.h>
#include <nmb/segment.h>

G_BEGIN_DECLS

#define NMB_TYPE_BASE_SRC (nmb_base_src_get_type ())
#define NMB_BASE_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_BASE_SRC, NmbBaseSrc))
#define NMB_BASE_SRC_CAST(obj) ((NmbBaseSrc *)(obj))
#define NMB_IS_BASE_SRC(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_BASE_SRC))
#define NMB_BASE_SRC_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_BASE_SRC, NmbBaseSrcClass))
#define NMB_BASE_SRC_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_BASE_SRC, NmbBaseSrcClass))
#define NMB_BASE_SRC_PAD(obj) (NMB_BASE_SRC_CAST (obj)->srcpad)

typedef struct _NmbBaseSrc NmbBaseSrc;
typedef struct _NmbBaseSrcClass NmbBaseSrcClass;
typedef struct _NmbBaseSrcPrivate NmbBaseSrcPrivate;

struct _NmbBaseSrc {
  NmbElement element;
  NmbPad *srcpad;
  /* With live_lock: */
  GMutex live_lock;
  GCond live_cond;
  gboolean is_live;
  gboolean live_running;
  /* With the object lock: */
  guint blocksize;
  gint num_buffers;
  gint num_buffers_left;
  /* The public segment: read and written by the streaming thread, and under the stream lock by
   * seeks. */
  NmbSegment segment;
  gboolean need_newsegment;
  gboolean running;
  /*< private >*/
  NmbBaseSrcPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbBaseSrcClass {
  NmbElementClass element_class;
  /* Default: the pad template's caps (intersected with filter). */
  NmbCaps *(*get_caps) (NmbBaseSrc *src, NmbCaps *filter);
  /* Default: peer caps, fixated, then nmb_base_src_set_caps. */
  gboolean (*negotiate) (NmbBaseSrc *src);
  NmbCaps *(*fixate) (NmbBaseSrc *src, NmbCaps *caps);
  gboolean (*set_caps) (NmbBaseSrc *src, NmbCaps *caps);
  gboolean (*start) (NmbBaseSrc *src);
  gboolean (*stop) (NmbBaseSrc *src);
  /* Total size in the BYTES format; FALSE when unknown. */
  gboolean (*get_size) (NmbBaseSrc *src, guint64 *size);
  /* Default: FALSE. */
  gboolean (*is_seekable) (NmbBaseSrc *src);
  /* Moves the source to the segment's position; default TRUE. */
  gboolean (*do_seek) (NmbBaseSrc *src, NmbSegment *segment);
  /* From another thread: make a blocked create return (FLUSHING) at once. */
  gboolean (*unlock) (NmbBaseSrc *src);
  gboolean (*unlock_stop) (NmbBaseSrc *src);
  gboolean (*query) (NmbBaseSrc *src, NmbQuery *query);
  /* Events reaching the source pad (after the seek handling of the base). */
  gboolean (*event) (NmbBaseSrc *src, NmbEvent *event);
  /* offset and size in the segment's format (BYTES: position and blocksize). */
  NmbFlowReturn (*create) (NmbBaseSrc *src, guint64 offset, guint size, NmbBuffer **buf);
  NmbFlowReturn (*alloc) (NmbBaseSrc *src, guint64 offset, guint size, NmbBuffer **buf);
  NmbFlowReturn (*fill) (NmbBaseSrc *src, guint64 offset, guint size, NmbBuffer *buf);
  /* Picks the pool and allocator from the answered allocation query (made after each caps
   * negotiation): keep the query's first pool (or put one in), configured for the caps. Default:
   * downstream's pool when it takes the configuration, else a new NmbBufferPool of blocksize. */
  gboolean (*decide_allocation) (NmbBaseSrc *src, NmbQuery *query);
  /*< private >*/
  gpointer _nmb_reserved[7];
};

GType nmb_base_src_get_type (void);

/* Properties: "blocksize" (uint, 4096), "num-buffers" (int, -1 = unlimited), "typefind"
 * (boolean), "do-timestamp" (boolean). */
void nmb_base_src_set_live (NmbBaseSrc *src, gboolean live);
gboolean nmb_base_src_is_live (NmbBaseSrc *src);
/* The segment format (TIME or BYTES, default BYTES); set before starting. */
void nmb_base_src_set_format (NmbBaseSrc *src, NmbFormat format);
/* With automatic EOS (the default) the stream ends when a buffer starts at or past the segment
 * stop (TIME) or the position reaches it (BYTES). */
void nmb_base_src_set_automatic_eos (NmbBaseSrc *src, gboolean automatic_eos);
void nmb_base_src_set_do_timestamp (NmbBaseSrc *src, gboolean timestamp);
gboolean nmb_base_src_get_do_timestamp (NmbBaseSrc *src);
void nmb_base_src_set_blocksize (NmbBaseSrc *src, guint blocksize);
guint nmb_base_src_get_blocksize (NmbBaseSrc *src);
/* Negotiates now (normally the task does before the first buffer). */
gboolean nmb_base_src_negotiate (NmbBaseSrc *src);
/* Sets caps on the source pad; equal caps are not sent again. */
gboolean nmb_base_src_set_caps (NmbBaseSrc *src, NmbCaps *caps);
/* The pool decided by the last allocation query (new reference, NULL when none) and the
 * allocator and parameters it named (either pointer may be NULL; *allocator may be NULL for the
 * default allocator). */
NmbBufferPool *nmb_base_src_get_buffer_pool (NmbBaseSrc *src);
void nmb_base_src_get_allocator (NmbBaseSrc *src, NmbAllocator **allocator, NmbAllocationParams *params);
/* For live sources in create: waits until PLAYING (OK) or a flush (FLUSHING). */
NmbFlowReturn nmb_base_src_wait_playing (NmbBaseSrc *src);

G_END_DECLS
