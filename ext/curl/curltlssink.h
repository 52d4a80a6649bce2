/* NmbCurlTlsSink: the TLS settings shared by the FTP, HTTP and SMTP sinks, and the class
 * operation that applies them to the easy handle (subclasses call it themselves). */
#pragma once

#include "curlbasesink.h"

G_BEGIN_DECLS

#define NMB_TYPE_CURL_TLS_SINK (nmb_curl_tls_sink_get_type ())
#define NMB_CURL_TLS_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CURL_TLS_SINK, NmbCurlTlsSink))
#define NMB_CURL_TLS_SINK_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_CURL_TLS_SINK, NmbCurlTlsSinkClass))
#define NMB_CURL_TLS_SINK_GET_CLASS(obj)                                                                               \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_CURL_TLS_SINK, NmbCurlTlsSinkClass))
#define NMB_IS_CURL_TLS_SINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CURL_TLS_SINK))

typedef struct _NmbCurlTlsSink NmbCurlTlsSink;
typedef struct _NmbCurlTlsSinkClass NmbCurlTlsSinkClass;

struct _NmbCurlTlsSink {
  NmbCurlBaseSink parent;

  /*< protected >*/
  gchar *ca_cert;
  gchar *ca_path;
  gchar *crypto_engine;
  gboolean insecure;
};

struct _NmbCurlTlsSinkClass {
  NmbCurlBaseSinkClass parent_class;

  /* Applies the TLS fields to the easy handle. With the lock. */
  gboolean (*set_options_unlocked) (NmbCurlBaseSink *sink);
};

GType nmb_curl_tls_sink_get_type (void);

G_END_DECLS
