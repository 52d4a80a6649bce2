/* NmbCurlBaseSink: the common base of the curl upload sinks. Each element runs one transfer
 * thread, "curl-transfer", which owns the libcurl easy and multi handles; render hands it the
 * rendered buffers (still mapped: libcurl reads straight from them) and the thread uploads them
 * through libcurl's read callback. One upload ("file") spans every buffer rendered until
 * "file-name" changes, EOS arrives or the element stops.
 *
 * Subclasses fill in the class operations below. Fields are guarded by the object lock; the
 * operations named _unlocked are called with it held. */
#pragma once

#include <curl/curl.h>
#include <glib-object.h>
#include <nmb/base/basesink.h>
#include <nmb/debug.h>
#include <nmb/poll.h>

G_BEGIN_DECLS

#define NMB_TYPE_CURL_BASE_SINK (nmb_curl_base_sink_get_type ())
#define NMB_CURL_BASE_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CURL_BASE_SINK, NmbCurlBaseSink))
#define NMB_CURL_BASE_SINK_CLASS(klass)                                                                                \
  (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_CURL_BASE_SINK, NmbCurlBaseSinkClass))
#define NMB_CURL_BASE_SINK_GET_CLASS(obj)                                                                              \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_CURL_BASE_SINK, NmbCurlBaseSinkClass))
#define NMB_IS_CURL_BASE_SINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CURL_BASE_SINK))

typedef struct _NmbCurlBaseSink NmbCurlBaseSink;
typedef struct _NmbCurlBaseSinkClass NmbCurlBaseSinkClass;
typedef struct _NmbCurlBaseSinkPrivate NmbCurlBaseSinkPrivate;

/* The rendered buffer the transfer thread is reading from: its mapped data (not owned), the
 * bytes still to send and the bytes already sent. */
typedef struct {
  guint8 *ptr;
  size_t len;
  size_t offset;
} TransferBuffer;

/* The hand-over between the streaming thread and the transfer thread; the condition is used
 * with the object lock. */
typedef struct {
  GCond cond;
  gboolean data_sent;
  gboolean data_available;
  gboolean wait_for_response;
} TransferCondition;

struct _NmbCurlBaseSink {
  NmbBaseSink parent;

  /*< protected >*/
  CURLM *multi_handle;
  CURL *curl;
  /* The socket libcurl opened last (descriptor -1 before any). */
  NmbPollFD fd;
  /* What the transfer thread waits on; made flushing by unlock. */
  NmbPoll *fdset;
  /* libcurl's purpose for its latest socket (CURLSOCKTYPE_IPCXN or CURLSOCKTYPE_ACCEPT). */
  int socket_type;
  GThread *transfer_thread;
  /* Left by the thread or a callback; posted (and cleared) by the next render or at EOS. */
  gchar *error;
  NmbFlowReturn flow_ret;
  TransferBuffer *transfer_buf;
  TransferCondition *transfer_cond;
  gint timeout;
  gchar *url;
  gchar *user;
  gchar *passwd;
  gchar *file_name;
  guint qos_dscp;
  gboolean transfer_thread_close;
  gboolean new_file;
  /* The easy handle stays inside the multi handle from one file to the next. */
  gboolean is_live;

  /*< private >*/
  NmbCurlBaseSinkPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbCurlBaseSinkClass {
  NmbBaseSinkClass parent_class;

  /* Per file, when its first data is there: the URL and whatever else depends on the file. */
  gboolean (*set_per_file_options_unlocked) (NmbCurlBaseSink *sink);
  /* Once per easy handle, after the common options. */
  gboolean (*set_options_unlocked) (NmbCurlBaseSink *sink);
  /* From the CAPS event. */
  void (*set_content_type_from_caps) (NmbCurlBaseSink *sink, NmbCaps *caps);
  /* Before every wait for the sockets (without the lock). */
  void (*transfer_prepare_poll_wait) (NmbCurlBaseSink *sink);
  /* Once per transfer, when the server has answered; FALSE fails the element. */
  gboolean (*transfer_verify_response_code) (NmbCurlBaseSink *sink);
  /* Before the easy handle joins the multi handle for a new file (not in live mode). */
  gboolean (*prepare_transfer_unlocked) (NmbCurlBaseSink *sink);
  /* Drives the multi handle until the transfer ends (without the lock). */
  void (*handle_transfer) (NmbCurlBaseSink *sink);
  /* libcurl's read function; `stream` is the sink. */
  size_t (*transfer_read_cb) (char *ptr, size_t size, size_t nmemb, void *stream);
  /* Fills curl_ptr with at most block_size bytes of data (without the lock); sets *last_chunk
   * when every rendered byte has been handed out. */
  size_t (*transfer_data_buffer) (NmbCurlBaseSink *sink, void *curl_ptr, size_t block_size, guint *last_chunk);
  /* The read callback found no more data for this file (a new file name, or the thread is
   * closing): what to hand out before the upload ends (0 ends it). */
  size_t (*flush_data_unlocked) (NmbCurlBaseSink *sink, void *curl_ptr, size_t block_size, gboolean new_file,
                                 gboolean close_transfer);
  /* Something is still to be sent for the current file. */
  gboolean (*has_pending_data_unlocked) (NmbCurlBaseSink *sink);

  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_curl_base_sink_get_type (void);

gboolean nmb_curl_base_sink_is_live (NmbCurlBaseSink *sink);
void nmb_curl_base_sink_set_live (NmbCurlBaseSink *sink, gboolean live);

/* For subclasses. */

/* Wakes the transfer thread as if new data had been rendered (data_available, wait_for_response,
 * not data_sent). With the lock. */
void nmb_curl_base_sink_transfer_thread_notify_unlocked (NmbCurlBaseSink *sink);
/* A new file name: the running upload ends. With the lock. */
void nmb_curl_base_sink_new_file_notify_unlocked (NmbCurlBaseSink *sink);
/* Every rendered byte has been handed out: wakes render and EOS. Takes the lock. */
void nmb_curl_base_sink_data_sent_notify (NmbCurlBaseSink *sink);
/* The server answered the last transfer. Takes the lock. */
void nmb_curl_base_sink_got_response_notify (NmbCurlBaseSink *sink);
/* Asks the thread to end and joins it. Without the lock. */
void nmb_curl_base_sink_transfer_thread_close (NmbCurlBaseSink *sink);
/* Waits, with the lock, until done (sink) answers TRUE, the transfer thread has failed or ended,
 * or the element is being unlocked. Whoever makes done come true calls
 * nmb_curl_base_sink_wake_unlocked. */
typedef gboolean (*NmbCurlBaseSinkDoneFunc) (NmbCurlBaseSink *sink);
void nmb_curl_base_sink_wait_until_unlocked (NmbCurlBaseSink *sink, NmbCurlBaseSinkDoneFunc done);
void nmb_curl_base_sink_wake_unlocked (NmbCurlBaseSink *sink);
/* Waits (as above) until the thread has handed every rendered byte to libcurl and acted on the
 * latest file name. */
void nmb_curl_base_sink_wait_for_data_drained_unlocked (NmbCurlBaseSink *sink);

/* The rendered bytes not yet handed to libcurl, in order (transfer thread, without the lock):
 * peek gives the next contiguous span (length 0 when nothing is queued), consume drops n bytes
 * of it. */
const guint8 *nmb_curl_base_sink_peek_data (NmbCurlBaseSink *sink, gsize *len);
void nmb_curl_base_sink_consume_data (NmbCurlBaseSink *sink, gsize n);

/* The size of the rendered data the next read will hand out: what is left of the buffer being
 * read, else the next queued buffer (0 when nothing is queued). With the lock. */
gsize nmb_curl_base_sink_next_buffer_size_unlocked (NmbCurlBaseSink *sink);

/* Keeps text as the element's error (unless one is already there) with user information taken
 * out of any URL in it. With the lock. */
void nmb_curl_base_sink_set_error_unlocked (NmbCurlBaseSink *sink, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

G_END_DECLS

#ifdef __cplusplus
/* Sets one option of the easy handle with the exact type libcurl expects for it; on failure
 * keeps failure (a format with one %s, filled with libcurl's text for the code) as the element's
 * error. With the lock. */
bool nmb_curl_setopt_long (NmbCurlBaseSink *sink, CURLoption option, long value, const char *failure);
bool nmb_curl_setopt_off (NmbCurlBaseSink *sink, CURLoption option, curl_off_t value, const char *failure);
bool nmb_curl_setopt_str (NmbCurlBaseSink *sink, CURLoption option, const char *value, const char *failure);
bool nmb_curl_setopt_ptr (NmbCurlBaseSink *sink, CURLoption option, void *value, const char *failure);
bool nmb_curl_setopt_slist (NmbCurlBaseSink *sink, CURLoption option, struct curl_slist *value, const char *failure);

/* The "create-dirs" property of the sinks that write into folders: the gboolean field at offset,
 * with the sink's own blurb. */
void nmb_curl_base_sink_install_create_dirs (GObjectClass *klass, guint prop_id, glong offset, const gchar *blurb,
                                             NmbDebugCategory *category);
#endif
