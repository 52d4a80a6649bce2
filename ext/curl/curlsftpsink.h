/* "curlsftpsink" (NmbCurlSftpSink): uploads each file with SFTP, to the location (an sftp URI
 * naming a folder) followed by "file-name". Built, but not registered by the plug-in. */
#pragma once

#include "curlsshsink.h"

G_BEGIN_DECLS

#define NMB_TYPE_CURL_SFTP_SINK (nmb_curl_sftp_sink_get_type ())
#define NMB_CURL_SFTP_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CURL_SFTP_SINK, NmbCurlSftpSink))

typedef struct _NmbCurlSftpSink NmbCurlSftpSink;
typedef struct _NmbCurlSftpSinkClass NmbCurlSftpSinkClass;

struct _NmbCurlSftpSink {
  NmbCurlSshSink parent;

  /*< private >*/
  gboolean create_dirs;
};

struct _NmbCurlSftpSinkClass {
  NmbCurlSshSinkClass parent_class;
};

GType nmb_curl_sftp_sink_get_type (void);

G_END_DECLS
