#include "curlsftpsink.h"

#include "curltargetpath.h"

#include <string>

NMB_DEBUG_CATEGORY_STATIC (curlsftpsink_debug);
#define NMB_CAT_DEFAULT curlsftpsink_debug

enum { PROP_0, PROP_CREATE_DIRS };

#define parent_class nmb_curl_sftp_sink_parent_class
G_DEFINE_TYPE (NmbCurlSftpSink, nmb_curl_sftp_sink, NMB_TYPE_CURL_SSH_SINK)

static gboolean nmb_curl_sftp_sink_set_per_file_options_unlocked (NmbCurlBaseSink *bcsink)
{
  std::string url;
  return nmb_curl_target_url_unlocked (bcsink, bcsink->file_name, &url) &&
         nmb_curl_setopt_str (bcsink, CURLOPT_URL, url.c_str (), "failed to set URL: %s");
}

static gboolean nmb_curl_sftp_sink_set_options_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_SFTP_SINK (bcsink);
  if (!nmb_curl_setopt_long (bcsink, CURLOPT_UPLOAD, 1L, "failed to prepare for upload: %s"))
    return FALSE;
  if (sink->create_dirs && !nmb_curl_setopt_long (bcsink, CURLOPT_FTP_CREATE_MISSING_DIRS, (long)CURLFTP_CREATE_DIR,
                                                  "failed to set create missing dirs: %s"))
    return FALSE;
  return NMB_CURL_SSH_SINK_GET_CLASS (sink)->set_options_unlocked (bcsink);
}

static void nmb_curl_sftp_sink_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *sink = NMB_CURL_SFTP_SINK (object);
  NmbState state = NMB_STATE_NULL;
  nmb_element_get_state (NMB_ELEMENT (sink), &state, nullptr, 0);
  if (state != NMB_STATE_READY && state != NMB_STATE_NULL)
    return;

  nmb::ObjectLock lock (sink);
  switch (prop_id) {
    case PROP_CREATE_DIRS:
      sink->create_dirs = g_value_get_boolean (value);
      NMB_DEBUG_OBJECT (sink, "create-dirs set to %d", sink->create_dirs);
      break;
    default:
      NMB_DEBUG_OBJECT (sink, "invalid property id %d", prop_id);
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_curl_sftp_sink_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *sink = NMB_CURL_SFTP_SINK (object);
  nmb::ObjectLock lock (sink);
  switch (prop_id) {
    case PROP_CREATE_DIRS:
      g_value_set_boolean (value, sink->create_dirs);
      break;
    default:
      NMB_DEBUG_OBJECT (sink, "invalid property id %d", prop_id);
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_curl_sftp_sink_finalize (GObject *gobject)
{
  NMB_DEBUG ("finalizing curlsftpsink");
  G_OBJECT_CLASS (parent_class)->finalize (gobject);
}

static void nmb_curl_sftp_sink_init (NmbCurlSftpSink *) {}

static void nmb_curl_sftp_sink_class_init (NmbCurlSftpSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  NmbCurlBaseSinkClass *bcsink_class = (NmbCurlBaseSinkClass *)klass;

  NMB_DEBUG_CATEGORY_INIT (curlsftpsink_debug, "curlsftpsink", 0, "curl sftp sink element");

  gobject_class->finalize = nmb_curl_sftp_sink_finalize;
  gobject_class->set_property = nmb_curl_sftp_sink_set_property;
  gobject_class->get_property = nmb_curl_sftp_sink_get_property;
  bcsink_class->set_per_file_options_unlocked = nmb_curl_sftp_sink_set_per_file_options_unlocked;
  bcsink_class->set_options_unlocked = nmb_curl_sftp_sink_set_options_unlocked;

  nmb_element_class_set_static_metadata (element_class, "Curl sftp sink", "Sink/Network",
                                         "Upload data over the SFTP protocol using libcurl", "The Nembra team");

  g_object_class_install_property (gobject_class, PROP_CREATE_DIRS,
                                   g_param_spec_boolean ("create-dirs", "Create missing directories",
                                                         "Attempt to create missing directories", FALSE,
                                                         (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}
