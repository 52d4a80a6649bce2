/*
 * Adds the SFTP steps to the SSH sink: one sets the options that hold for the whole handle, the
 * other the URL of each file. Both stop with FALSE at the first option that fails. class_init puts
 * them into slots of the base sink's class, and nothing here calls them directly.
 */
#include "curlsftpsink.h"

#include "curlfieldproperty.h"
#include "curltargetpath.h"

#include <string>

NMB_DEBUG_CATEGORY_STATIC (curlsftpsink_debug);
#define NMB_CAT_DEFAULT curlsftpsink_debug

enum { PROP_0, PROP_CREATE_DIRS };

G_DEFINE_TYPE (NmbCurlSftpSink, nmb_curl_sftp_sink, NMB_TYPE_CURL_SSH_SINK)

static gboolean nmb_curl_sftp_sink_set_per_file_options_unlocked (NmbCurlBaseSink *bcsink)
{
  std::string url;
  // The URL is set only once it could be built. libcurl keeps its own copy of the string, so the
  // local may go out of scope.
  return nmb_curl_target_url_unlocked (bcsink, bcsink->file_name, &url) &&
         nmb_curl_setopt_str (bcsink, CURLOPT_URL, url.c_str (), "failed to set URL: %s");
}

static gboolean nmb_curl_sftp_sink_set_options_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_SFTP_SINK (bcsink);
  if (!nmb_curl_setopt_long (bcsink, CURLOPT_UPLOAD, 1L, "failed to prepare for upload: %s"))
    return FALSE;
  // With create_dirs off the option is left alone; libcurl does not create missing folders by
  // default.
  if (sink->create_dirs && !nmb_curl_setopt_long (bcsink, CURLOPT_FTP_CREATE_MISSING_DIRS, (long)CURLFTP_CREATE_DIR,
                                                  "failed to set create missing dirs: %s"))
    return FALSE;
  return NMB_CURL_SSH_SINK_GET_CLASS (sink)->set_options_unlocked (bcsink);
}

static void nmb_curl_sftp_sink_init (NmbCurlSftpSink *) {}

static void nmb_curl_sftp_sink_class_init (NmbCurlSftpSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  NmbCurlBaseSinkClass *bcsink_class = (NmbCurlBaseSinkClass *)klass;

  NMB_DEBUG_CATEGORY_INIT (curlsftpsink_debug, "curlsftpsink", 0, "curl sftp sink element");

  gobject_class->set_property = nmb::curl::field_set_property;
  gobject_class->get_property = nmb::curl::field_get_property;
  bcsink_class->set_per_file_options_unlocked = nmb_curl_sftp_sink_set_per_file_options_unlocked;
  bcsink_class->set_options_unlocked = nmb_curl_sftp_sink_set_options_unlocked;

  nmb_element_class_set_static_metadata (element_class, "Curl sftp sink", "Sink/Network",
                                         "Upload data over the SFTP protocol using libcurl", "The Nembra team");

  // The offset ties the property to create_dirs, which is why this class needs no property switch
  // of its own.
  nmb_curl_base_sink_install_create_dirs (gobject_class, PROP_CREATE_DIRS,
                                          G_STRUCT_OFFSET (NmbCurlSftpSink, create_dirs),
                                          "Attempt to create missing directories", curlsftpsink_debug);
}
