/* "curlfilesink" (NmbCurlFileSink): writes each file through libcurl's FILE protocol, to the
 * location (a file URI naming a folder) followed by "file-name". */
#pragma once

#include "curlbasesink.h"

G_BEGIN_DECLS

#define NMB_TYPE_CURL_FILE_SINK (nmb_curl_file_sink_get_type ())
#define NMB_CURL_FILE_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CURL_FILE_SINK, NmbCurlFileSink))
#define NMB_IS_CURL_FILE_SINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CURL_FILE_SINK))

typedef struct _NmbCurlFileSink NmbCurlFileSink;
typedef struct _NmbCurlFileSinkClass NmbCurlFileSinkClass;

struct _NmbCurlFileSink {
  NmbCurlBaseSink parent;

  /*< private >*/
  gboolean create_dirs;
};

struct _NmbCurlFileSinkClass {
  NmbCurlBaseSinkClass parent_class;
};

GType nmb_curl_file_sink_get_type (void);

G_END_DECLS
