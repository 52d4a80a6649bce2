/*
 * Uploads files over FTP by filling in two hooks of the curl base sink. One sets the options of
 * the connection: active or passive mode, missing folders and TLS. The other runs per file and
 * sets the target URL; with temporary names on, it uploads under the temporary name and queues the
 * rename commands for the server to run afterwards. The command list is kept in the sink because
 * libcurl uses it without copying it.
 */
#include "curlftpsink.h"

#include "curlfieldproperty.h"
#include "curltargetpath.h"

#include <string>

NMB_DEBUG_CATEGORY_STATIC (curlftpsink_debug);
#define NMB_CAT_DEFAULT curlftpsink_debug

#define RENAME_TO "RNTO "
#define RENAME_FROM "RNFR "

// GObject property ids start at 1, so PROP_0 only fills the place of zero.
enum { PROP_0, PROP_FTP_PORT_ARG, PROP_EPSV_MODE, PROP_CREATE_TMP_FILE, PROP_CREATE_TMP_FILE_NAME, PROP_CREATE_DIRS };

#define parent_class nmb_curl_ftp_sink_parent_class
G_DEFINE_TYPE (NmbCurlFtpSink, nmb_curl_ftp_sink, NMB_TYPE_CURL_TLS_SINK)

/* Plain "ftp://" stays plain unless the TLS settings ask for TLS. */
static bool wants_tls (NmbCurlFtpSink *sink)
{
  auto *tls = NMB_CURL_TLS_SINK (sink);
  const gchar *url = NMB_CURL_BASE_SINK (sink)->url;
  // The scheme is compared without regard to case, and a null URL counts as empty. A CA file, a CA
  // path or "insecure" is each enough to ask for TLS on its own.
  return g_ascii_strncasecmp (url ? url : "", "ftps://", 7) == 0 || (tls->ca_cert && *tls->ca_cert) ||
         (tls->ca_path && *tls->ca_path) || tls->insecure;
}

static gboolean nmb_curl_ftp_sink_set_options_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_FTP_SINK (bcsink);
  if (!nmb_curl_setopt_long (bcsink, CURLOPT_UPLOAD, 1L, "failed to prepare for upload: %s"))
    return FALSE;
  // A non-empty ftp_port selects active mode, and epsv_mode is then not looked at, as it concerns
  // passive transfers. In passive mode libcurl tries EPSV by default, so an option is needed just
  // to turn it off.
  if (sink->ftp_port && *sink->ftp_port) {
    if (!nmb_curl_setopt_str (bcsink, CURLOPT_FTPPORT, sink->ftp_port, "failed to set up active mode: %s"))
      return FALSE;
  } else if (!sink->epsv_mode &&
             !nmb_curl_setopt_long (bcsink, CURLOPT_FTP_USE_EPSV, 0L, "failed to set extended passive mode: %s")) {
    return FALSE;
  }
  // With this value libcurl tries to create a remote folder it cannot change into, then tries to
  // enter it again.
  if (sink->create_dirs && !nmb_curl_setopt_long (bcsink, CURLOPT_FTP_CREATE_MISSING_DIRS, (long)CURLFTP_CREATE_DIR,
                                                  "failed to set create missing dirs: %s"))
    return FALSE;
  // The TLS options are added last and only when wanted, so a plain upload goes without them.
  if (wants_tls (sink))
    return NMB_CURL_TLS_SINK_GET_CLASS (sink)->set_options_unlocked (bcsink);
  return TRUE;
}

static gboolean nmb_curl_ftp_sink_set_per_file_options_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_FTP_SINK (bcsink);
  std::string url;
  // The final name is checked here even when a temporary one will be used, so a name that is
  // turned down stops the file before any rename is queued.
  if (!nmb_curl_target_url_unlocked (bcsink, bcsink->file_name, &url))
    return FALSE;
  if (!sink->tmpfile_create)
    return nmb_curl_setopt_str (bcsink, CURLOPT_URL, url.c_str (), "failed to set URL: %s");

  // Drops the commands of the previous file; otherwise its rename would be sent again after this
  // one.
  curl_slist_free_all (sink->headerlist);
  sink->headerlist = nullptr;

  std::string tmp_name;
  if (sink->tmpfile_name) {
    // A given name is used as it stands, with no pattern filled in, and is the same for each file.
    tmp_name = sink->tmpfile_name;
  } else {
    // Each number is padded to at least four hex digits but not cut: 0x12 and 0xABCDE give
    // ".tmp.0012ABCDE".
    gchar *random_name = g_strdup_printf (".tmp.%04X%04X", g_random_int (), g_random_int ());
    tmp_name = random_name;
    g_free (random_name);
  }

  const std::string file_name = bcsink->file_name ? bcsink->file_name : "";
  std::string rename_to, upload_path;
  // For "cam/a.jpg" and the temporary name "t", the upload goes to "cam/t", followed by "RNFR t"
  // and "RNTO a.jpg". The commands carry no folder because libcurl by default has changed into it
  // for the upload.
  if (size_t slash = file_name.rfind ('/'); slash != std::string::npos) {
    rename_to = RENAME_TO + file_name.substr (slash + 1);
    upload_path = file_name.substr (0, slash) + "/" + tmp_name;
  } else {
    rename_to = RENAME_TO + file_name;
    upload_path = tmp_name;
  }
  const std::string rename_from = RENAME_FROM + tmp_name;

  /* The temporary name must keep to the same folder as the file itself. */
  if (!nmb_curl_target_url_unlocked (bcsink, upload_path.c_str (), &url))
    return FALSE;
  if (!nmb_curl_setopt_str (bcsink, CURLOPT_URL, url.c_str (), "failed to set URL: %s"))
    return FALSE;
  // The order matters: FTP requires RNFR to come directly before its RNTO.
  sink->headerlist = curl_slist_append (sink->headerlist, rename_from.c_str ());
  sink->headerlist = curl_slist_append (sink->headerlist, rename_to.c_str ());
  return nmb_curl_setopt_slist (bcsink, CURLOPT_POSTQUOTE, sink->headerlist, "failed to set post quote: %s");
}

static void nmb_curl_ftp_sink_finalize (GObject *gobject)
{
  auto *sink = NMB_CURL_FTP_SINK (gobject);
  NMB_DEBUG ("finalizing curlftpsink");
  // ftp_port and tmpfile_name are field properties, whose strings free_field_properties frees; the
  // list is not one and is freed here. The parent's finalize comes last because it releases the
  // instance.
  curl_slist_free_all (sink->headerlist);
  G_OBJECT_CLASS (parent_class)->finalize (gobject);
}

static void nmb_curl_ftp_sink_init (NmbCurlFtpSink *sink)
{
  // The default in a property's spec is not written to the field, so it is repeated here and must
  // match "epsv-mode" below. The other fields start out zero.
  sink->epsv_mode = TRUE;
}

static void nmb_curl_ftp_sink_class_init (NmbCurlFtpSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  NmbCurlBaseSinkClass *bcsink_class = (NmbCurlBaseSinkClass *)klass;

  NMB_DEBUG_CATEGORY_INIT (curlftpsink_debug, "curlftpsink", 0, "curl ftp sink element");

  gobject_class->finalize = nmb_curl_ftp_sink_finalize;
  // This setter ignores changes in PAUSED and PLAYING, so the options cannot change between files
  // of one run.
  gobject_class->set_property = nmb::curl::field_set_property;
  gobject_class->get_property = nmb::curl::field_get_property;
  bcsink_class->set_per_file_options_unlocked = nmb_curl_ftp_sink_set_per_file_options_unlocked;
  bcsink_class->set_options_unlocked = nmb_curl_ftp_sink_set_options_unlocked;

  nmb_element_class_set_static_metadata (element_class, "Curl ftp sink", "Sink/Network",
                                         "Upload data over FTP protocol using libcurl", "The Nembra team");

  using namespace nmb::curl;
  const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Read after the category has been set up, because each property record keeps a copy of this
  // pointer.
  NmbDebugCategory *cat = curlftpsink_debug;
  install_field_property (
      gobject_class, PROP_FTP_PORT_ARG,
      g_param_spec_string ("ftp-port", "IP address for FTP PORT instruction",
                           "The PORT instruction tells the remote server to connect to the IP address", "", flags),
      G_STRUCT_OFFSET (NmbCurlFtpSink, ftp_port), "ftp-port", cat);
  install_field_property (gobject_class, PROP_EPSV_MODE,
                          g_param_spec_boolean ("epsv-mode", "Extended passive mode",
                                                "Enable the use of the EPSV command when doing passive FTP transfers",
                                                TRUE, flags),
                          G_STRUCT_OFFSET (NmbCurlFtpSink, epsv_mode), "epsv-mode", cat);
  install_field_property (
      gobject_class, PROP_CREATE_TMP_FILE,
      g_param_spec_boolean ("create-tmp-file", "Enable or disable temporary file transfer",
                            "Use a temporary file name when uploading a a file. When the transfer is complete, "
                            "           this temporary file is renamed to the final file name. This is useful for "
                            "ensuring           that remote systems do not read a partially uploaded file",
                            FALSE, flags),
      G_STRUCT_OFFSET (NmbCurlFtpSink, tmpfile_create), "create-tmp-file", cat);
  // The property is called "temp-file-name"; "tmp-file-name" is just its label in the debug log.
  install_field_property (
      gobject_class, PROP_CREATE_TMP_FILE_NAME,
      g_param_spec_string ("temp-file-name", "Creates a temporary file name with date and time",
                           "Filename pattern to use when generating a temporary filename for uploads", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlFtpSink, tmpfile_name), "tmp-file-name", cat);
  nmb_curl_base_sink_install_create_dirs (gobject_class, PROP_CREATE_DIRS,
                                          G_STRUCT_OFFSET (NmbCurlFtpSink, create_dirs),
                                          "Attempt to create missing directory included in the path", cat);
}
