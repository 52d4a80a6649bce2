/* "curlhttpsink" (NmbCurlHttpSink): posts each file to an HTTP or HTTPS server, optionally
 * through a proxy, with request headers built from its properties and the negotiated caps. */
#pragma once

#include "curltlssink.h"

G_BEGIN_DECLS

#define NMB_TYPE_CURL_HTTP_SINK (nmb_curl_http_sink_get_type ())
#define NMB_CURL_HTTP_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CURL_HTTP_SINK, NmbCurlHttpSink))
#define NMB_IS_CURL_HTTP_SINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CURL_HTTP_SINK))

typedef struct _NmbCurlHttpSink NmbCurlHttpSink;
typedef struct _NmbCurlHttpSinkClass NmbCurlHttpSinkClass;

struct _NmbCurlHttpSink {
  NmbCurlTlsSink parent;

  /*< private >*/
  struct curl_slist *header_list;
  gchar *proxy;
  guint proxy_port;
  gchar *proxy_user;
  gchar *proxy_passwd;
  gboolean use_content_length;
  gchar *content_type;
  gchar *discovered_content_type;
  gboolean proxy_auth;
  gboolean proxy_conn_established;
  glong proxy_resp;
};

struct _NmbCurlHttpSinkClass {
  NmbCurlTlsSinkClass parent_class;
};

GType nmb_curl_http_sink_get_type (void);

G_END_DECLS
