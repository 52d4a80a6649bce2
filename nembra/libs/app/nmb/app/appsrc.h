/* NmbAppSrc: a source whose data comes from the application. Buffers, buffer lists and samples
 * pushed from any thread wait in a queue until the streaming thread sends them downstream, in
 * order with the caps and segments that came with them. The queue is bounded by "max-bytes",
 * "max-buffers" and "max-time"; when it is full the source asks for no more ("enough-data"), and
 * a push then blocks ("block"), drops ("leaky-type") or queues anyway. An empty queue asks the
 * application for data ("need-data"); seekable streams hand seeks to the application
 * ("seek-data"). The application tells the end with end-of-stream. */
#pragma once

#include <glib-object.h>
#include <nmb/base/basesrc.h>
#include <nmb/bufferlist.h>
#include <nmb/sample.h>

G_BEGIN_DECLS

#define NMB_TYPE_APP_SRC (nmb_app_src_get_type ())
#define NMB_APP_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_APP_SRC, NmbAppSrc))
#define NMB_APP_SRC_CAST(obj) ((NmbAppSrc *)(obj))
#define NMB_IS_APP_SRC(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_APP_SRC))
#define NMB_APP_SRC_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_APP_SRC, NmbAppSrcClass))

typedef struct _NmbAppSrc NmbAppSrc;
typedef struct _NmbAppSrcClass NmbAppSrcClass;
typedef struct _NmbAppSrcPrivate NmbAppSrcPrivate;

/* What the application can do with the stream: only push it (STREAM), also seek in it
 * (SEEKABLE), or read any part of it (RANDOM_ACCESS). A random-access stream in the BYTES
 * format can also be pulled from: a pulled read at another offset than where the queued data starts
 * drops the queue and asks the application to move there ("seek-data") before asking for data.
 * Enum type "NmbAppStreamType", nicks "stream", "seekable", "random-access". */
typedef enum {
  NMB_APP_STREAM_TYPE_STREAM,
  NMB_APP_STREAM_TYPE_SEEKABLE,
  NMB_APP_STREAM_TYPE_RANDOM_ACCESS
} NmbAppStreamType;

/* What a push into a full queue drops: nothing, the new buffer (UPSTREAM) or the oldest queued
 * buffer (DOWNSTREAM). Enum type "NmbAppLeakyType", nicks "none", "upstream", "downstream". */
typedef enum { NMB_APP_LEAKY_TYPE_NONE, NMB_APP_LEAKY_TYPE_UPSTREAM, NMB_APP_LEAKY_TYPE_DOWNSTREAM } NmbAppLeakyType;

GType nmb_app_stream_type_get_type (void);
GType nmb_app_leaky_type_get_type (void);
#define NMB_TYPE_APP_STREAM_TYPE (nmb_app_stream_type_get_type ())
#define NMB_TYPE_APP_LEAKY_TYPE (nmb_app_leaky_type_get_type ())

/* Called from the streaming thread (need_data, seek_data) or the pushing thread (enough_data),
 * never with a lock of the source held, so they may push. length is the size the source would
 * like in the BYTES format, or the block size. seek_data answers whether the application moved
 * to offset (bytes in BYTES, nanoseconds in TIME). */
typedef struct {
  void (*need_data) (NmbAppSrc *src, guint length, gpointer user_data);
  void (*enough_data) (NmbAppSrc *src, gpointer user_data);
  gboolean (*seek_data) (NmbAppSrc *src, guint64 offset, gpointer user_data);
  /*< private >*/
  gpointer _nmb_reserved[4];
} NmbAppSrcCallbacks;

struct _NmbAppSrc {
  NmbBaseSrc basesrc;
  /*< private >*/
  NmbAppSrcPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbAppSrcClass {
  NmbBaseSrcClass basesrc_class;
  /* Signals. */
  void (*need_data) (NmbAppSrc *src, guint length);
  void (*enough_data) (NmbAppSrc *src);
  gboolean (*seek_data) (NmbAppSrc *src, guint64 offset);
  /* Action signals: these do not take the caller's reference. */
  NmbFlowReturn (*push_buffer) (NmbAppSrc *src, NmbBuffer *buffer);
  NmbFlowReturn (*end_of_stream) (NmbAppSrc *src);
  NmbFlowReturn (*push_sample) (NmbAppSrc *src, NmbSample *sample);
  NmbFlowReturn (*push_buffer_list) (NmbAppSrc *src, NmbBufferList *buffer_list);
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_app_src_get_type (void);

/* Properties: "caps" (NmbCaps, NULL = anything), "format" (NmbFormat, BYTES), "size" (int64
 * bytes, -1 unknown), "stream-type" (NmbAppStreamType, STREAM), "is-live" (FALSE), "max-bytes"
 * (uint64, 200000), "max-buffers" (uint64, 0), "max-time" (uint64 ns, 0), 0 meaning no limit,
 * "block" (FALSE), "emit-signals" (TRUE), "min-latency" and "max-latency" (int64 ns, -1 = not
 * set), "current-level-bytes" and "current-level-buffers" (read-only), "leaky-type"
 * (NmbAppLeakyType, NONE); "do-timestamp" comes from NmbBaseSrc.
 * Signals: "need-data" (guint length), "enough-data", "seek-data" (guint64 offset, returns
 * gboolean), emitted only while "emit-signals" is TRUE (callbacks are always called); action
 * signals "push-buffer", "push-sample", "push-buffer-list", "end-of-stream" returning an
 * NmbFlowReturn. */

void nmb_app_src_set_caps (NmbAppSrc *appsrc, const NmbCaps *caps);
/* New reference or NULL. */
NmbCaps *nmb_app_src_get_caps (NmbAppSrc *appsrc);
void nmb_app_src_set_size (NmbAppSrc *appsrc, gint64 size);
gint64 nmb_app_src_get_size (NmbAppSrc *appsrc);
void nmb_app_src_set_stream_type (NmbAppSrc *appsrc, NmbAppStreamType type);
NmbAppStreamType nmb_app_src_get_stream_type (NmbAppSrc *appsrc);
void nmb_app_src_set_max_bytes (NmbAppSrc *appsrc, guint64 max);
guint64 nmb_app_src_get_max_bytes (NmbAppSrc *appsrc);
void nmb_app_src_set_max_buffers (NmbAppSrc *appsrc, guint64 max);
guint64 nmb_app_src_get_max_buffers (NmbAppSrc *appsrc);
void nmb_app_src_set_max_time (NmbAppSrc *appsrc, NmbClockTime max);
NmbClockTime nmb_app_src_get_max_time (NmbAppSrc *appsrc);
void nmb_app_src_set_leaky_type (NmbAppSrc *appsrc, NmbAppLeakyType leaky);
NmbAppLeakyType nmb_app_src_get_leaky_type (NmbAppSrc *appsrc);
guint64 nmb_app_src_get_current_level_bytes (NmbAppSrc *appsrc);
guint64 nmb_app_src_get_current_level_buffers (NmbAppSrc *appsrc);
/* Durations of the queued buffers that have one, summed. */
NmbClockTime nmb_app_src_get_current_level_time (NmbAppSrc *appsrc);
void nmb_app_src_set_latency (NmbAppSrc *appsrc, guint64 min, guint64 max);
void nmb_app_src_get_latency (NmbAppSrc *appsrc, guint64 *min, guint64 *max);
void nmb_app_src_set_emit_signals (NmbAppSrc *appsrc, gboolean emit);
gboolean nmb_app_src_get_emit_signals (NmbAppSrc *appsrc);

/* These take the reference passed in. OK once queued (or dropped by "leaky-type"), FLUSHING
 * while the source flushes or when a blocked push was woken by a flush or stop, EOS after
 * end-of-stream. */
NmbFlowReturn nmb_app_src_push_buffer (NmbAppSrc *appsrc, NmbBuffer *buffer);
NmbFlowReturn nmb_app_src_push_buffer_list (NmbAppSrc *appsrc, NmbBufferList *buffer_list);
/* Does not take the sample. Its caps replace the source's caps; its segment is sent before its
 * buffer when it differs from the last one sent this way. */
NmbFlowReturn nmb_app_src_push_sample (NmbAppSrc *appsrc, NmbSample *sample);
/* The stream ends once the queued data has gone out. */
NmbFlowReturn nmb_app_src_end_of_stream (NmbAppSrc *appsrc);

/* Replaces the callbacks (copied; NULL clears them). The notify of the callbacks replaced, and
 * of the last ones when the source is disposed, is called exactly once with their user data,
 * after any call of them still running has returned. */
void nmb_app_src_set_callbacks (NmbAppSrc *appsrc, const NmbAppSrcCallbacks *callbacks, gpointer user_data,
                                GDestroyNotify notify);

G_END_DECLS
