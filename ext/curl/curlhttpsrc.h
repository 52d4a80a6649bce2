/* "curlhttpsrc": reads a resource over HTTP or HTTPS with libcurl and pushes its body downstream
 * as it arrives. Each element builds one easy handle per request; every element of the process
 * hands its transfers to one shared worker (curlhttpsrcworker.h). */
#pragma once

#include <curl/curl.h>
#include <glib-object.h>
#include <nmb/base/pushsrc.h>
#include <nmb/structure.h>

G_BEGIN_DECLS

#define NMB_TYPE_CURL_HTTP_SRC (nmb_curl_http_src_get_type ())
#define NMB_CURL_HTTP_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CURL_HTTP_SRC, NmbCurlHttpSrc))
#define NMB_CURL_HTTP_SRC_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_CURL_HTTP_SRC, NmbCurlHttpSrcClass))
#define NMB_CURL_HTTP_SRC_GET_CLASS(obj)                                                                               \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_CURL_HTTP_SRC, NmbCurlHttpSrcClass))
#define NMB_IS_CURL_HTTP_SRC(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CURL_HTTP_SRC))

#define NMB_TYPE_CURL_HTTP_VERSION (nmb_curl_http_version_get_type ())

typedef struct _NmbCurlHttpSrc NmbCurlHttpSrc;
typedef struct _NmbCurlHttpSrcClass NmbCurlHttpSrcClass;
typedef struct _NmbCurlMultiTaskContext NmbCurlMultiTaskContext;
typedef struct _NmbCurlQueueItem NmbCurlQueueItem;

typedef enum {
  NMBCURL_HTTP_VERSION_1_0 = 0,
  NMBCURL_HTTP_VERSION_1_1 = 1,
  NMBCURL_HTTP_VERSION_2_0 = 2,
} NmbCurlHttpVersionType;

/* Where an element's request stands; written by the element and by the worker. */
typedef enum {
  NMBCURL_NONE = 0,
  NMBCURL_RUNNING = 1,
  NMBCURL_DONE = 2,
  NMBCURL_UNLOCK = 3,
  NMBCURL_REMOVED = 4,
} NmbCurlHttpSrcState;

typedef enum {
  NMBCURL_NOT_CONNECTED = 0,
  NMBCURL_CONNECTED = 1,
  NMBCURL_WANT_REMOVAL = 2,
} NmbCurlHttpSrcConnectionStatus;

typedef enum {
  NMBCURL_SEEKABLE_UNDECIDED = 0,
  NMBCURL_SEEKABLE_TRUE = 1,
  NMBCURL_SEEKABLE_FALSE = 2,
} NmbCurlHttpSrcSeekable;

/* The one context all elements share: a worker task driving one multi handle. */
struct _NmbCurlMultiTaskContext {
  struct _NmbTask *task;
  GRecMutex task_rec_mutex;
  /* Guards every field here and the queue; taken before any element's buffer_mutex. */
  GMutex mutex;
  guint refcount;
  GCond signal;
  NmbCurlQueueItem *queue;
  /* 1: the worker must shut down (also before the first start); 0 while it runs. */
  gint state;
  CURLM *multi_handle;
};

struct _NmbCurlHttpSrc {
  NmbPushSrc element;

  /* With uri_mutex. */
  GMutex uri_mutex;
  gchar *uri;
  gchar *redirect_uri;

  /* Settings, with the object lock; they take effect with the next request. */
  gchar *username;
  gchar *password;
  gchar *proxy_uri;
  gchar *no_proxy_list;
  gchar *proxy_user;
  gchar *proxy_pass;
  gchar **cookies;
  guint number_cookies;
  gchar *user_agent;
  NmbStructure *request_headers;
  struct curl_slist *slist;
  gboolean accept_compressed_encodings;
  gint64 request_position;
  gint64 stop_position;
  gboolean allow_3xx_redirect;
  gint max_3xx_redirects;
  gboolean keep_alive;
  gint timeout;
  gboolean strict_ssl;
  gchar *custom_ca_file;
  gint total_retries;
  gint retries_remaining;
  guint max_connection_time;
  guint max_conns_per_server;
  guint max_conns_per_proxy;
  guint max_conns_global;
  NmbCurlHttpVersionType preferred_http_version;

  /* Everything below, with buffer_mutex (taken after the worker's mutex when both are held). */
  NmbCurlHttpSrcState state;
  NmbCurlHttpSrcState pending_state;
  CURL *curl_handle;
  GMutex buffer_mutex;
  GCond buffer_cond;
  guint8 *buffer;
  guint buffer_len;
  gboolean transfer_begun;
  gboolean data_received;
  gint connection_status;
  NmbStructure *http_headers;
  guint status_code;
  gchar *reason_phrase;
  gboolean hdrs_updated;
  guint64 content_size;
  NmbCurlHttpSrcSeekable seekable;
  gint curl_result;
  gchar curl_errbuf[CURL_ERROR_SIZE];

  /*< private >*/
  /* Room allocated behind buffer, and whether it is one of the recycled blocks. */
  gsize buffer_capacity;
  gboolean buffer_pooled;
  /* The recycled blocks (curlhttpsrcblocks.h). */
  gpointer blocks;
  /* "response-headers" of the current answer; merged into http_headers when posted. */
  NmbStructure *response_headers;
  /* What libcurl knows of the transfer, read by the worker (which owns the handle while it is
   * in the multi handle) and only copied by the streaming thread. */
  gchar *info_effective_url;
  curl_off_t info_content_length;
  gdouble info_total_time;
  glong info_os_errno;
  gboolean info_stale;
  /* The streaming thread waits on buffer_cond for body bytes. */
  gboolean waiting_for_body;
  /* Back-pressure: the body callback paused the transfer because downstream has not taken
   * enough yet; the streaming thread asks the worker to resume it. */
  gboolean paused;
  gboolean unpause_requested;
  /* Bytes still to drop from the front of the body: a server that ignores the Range asked for
   * answers 200 with the whole resource. -1 until the body starts. */
  gint64 body_skip;
  /* A seek changed the range while a request was under way: that request ends and the next
   * create asks for the new range. */
  gboolean restart_pending;
};

struct _NmbCurlHttpSrcClass {
  NmbPushSrcClass parent_class;
  NmbCurlMultiTaskContext multi_task_context;
};

GType nmb_curl_http_src_get_type (void);
GType nmb_curl_http_version_get_type (void);

/* For the worker. The location with its user information hidden, for log lines (free it). */
gchar *nmb_curl_http_src_dup_uri_for_log (NmbCurlHttpSrc *s);
/* Copies what libcurl knows of the element's transfer (effective URL, content length, times,
 * connect error) for the streaming thread; run by the thread that drives the handle, with
 * buffer_mutex held. */
void nmb_curl_http_src_capture_transfer_info_unlocked (NmbCurlHttpSrc *s);

G_END_DECLS
