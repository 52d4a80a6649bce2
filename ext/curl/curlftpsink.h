/* "curlftpsink" (NmbCurlFtpSink): uploads each file to an FTP server, optionally under a
 * temporary name that the server renames once the upload is complete. The TLS settings apply
 * to "ftps://" locations, and to "ftp://" ones (explicit TLS) as soon as a CA or "insecure"
 * is given. */
#pragma once

#include "curltlssink.h"

G_BEGIN_DECLS

#define NMB_TYPE_CURL_FTP_SINK (nmb_curl_ftp_sink_get_type ())
#define NMB_CURL_FTP_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CURL_FTP_SINK, NmbCurlFtpSink))
#define NMB_IS_CURL_FTP_SINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CURL_FTP_SINK))

typedef struct _NmbCurlFtpSink NmbCurlFtpSink;
typedef struct _NmbCurlFtpSinkClass NmbCurlFtpSinkClass;

struct _NmbCurlFtpSink {
  NmbCurlTlsSink parent;

  /*< private >*/
  struct curl_slist *headerlist; /* the RNFR/RNTO commands sent after the upload */
  gchar *ftp_port;
  gboolean epsv_mode;
  gboolean tmpfile_create;
  gchar *tmpfile_name;
  gboolean create_dirs;
};

struct _NmbCurlFtpSinkClass {
  NmbCurlTlsSinkClass parent_class;
};

GType nmb_curl_ftp_sink_get_type (void);

G_END_DECLS
