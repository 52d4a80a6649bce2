#include "curlfilesink.h"

#include "curlfieldproperty.h"
#include "curltargetpath.h"

#include <glib/gstdio.h>

#include <cstring>
#include <string>

NMB_DEBUG_CATEGORY_STATIC (curlfilesink_debug);
#define NMB_CAT_DEFAULT curlfilesink_debug

enum { PROP_0, PROP_CREATE_DIRS };

G_DEFINE_TYPE (NmbCurlFileSink, nmb_curl_file_sink, NMB_TYPE_CURL_BASE_SINK)

/* libcurl uploads a file in reads of its receive buffer's size (16 KiB unless set): one write
 * system call each, which then costs more than the data it carries. Much larger does not pay
 * either: the read callback has just copied the block into that buffer and write copies it again,
 * fast while the block still sits in the processor's cache; and the kernel keeps each write in
 * page-cache pages of about its size, which on a busy machine with fragmented memory it must first
 * make room for by moving other pages. Blocks of 256 KiB and 1 MiB made 1 GiB uploads take two to
 * five times as long as 64 KiB blocks there. Blocks of a power of two have a cost of their own on a
 * virtual machine that hands free memory back to its host: the kernel fills them into large folios
 * made of that memory, which the host must first give back. 1 GiB in 64 KiB blocks took 0.7 to 0.9 s
 * there, a few seconds after the last upload was deleted, and in 100 KiB blocks 0.3 to 0.4 s. The
 * curl tool writes 100 KiB blocks too. */
constexpr long kFileWriteSize = 100 * 1024;

static gboolean nmb_curl_file_sink_set_options_unlocked (NmbCurlBaseSink *bcsink)
{
  return nmb_curl_setopt_long (bcsink, CURLOPT_UPLOAD, 1L, "failed to prepare for upload: %s") &&
         nmb_curl_setopt_long (bcsink, CURLOPT_BUFFERSIZE, kFileWriteSize, "failed to set buffer size: %s");
}

static gboolean nmb_curl_file_sink_set_per_file_options_unlocked (NmbCurlBaseSink *bcsink)
{
  std::string url;
  return nmb_curl_target_url_unlocked (bcsink, bcsink->file_name, &url) &&
         nmb_curl_setopt_str (bcsink, CURLOPT_URL, url.c_str (), "failed to set URL: %s");
}

static gboolean nmb_curl_file_sink_prepare_transfer_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_FILE_SINK (bcsink);
  if (!sink->create_dirs)
    return TRUE;
  std::string url;
  if (!nmb_curl_target_url_unlocked (bcsink, bcsink->file_name, &url))
    return FALSE;
  gchar *path = g_filename_from_uri (url.c_str (), nullptr, nullptr);
  if (!path) {
    nmb_curl_base_sink_set_error_unlocked (bcsink, "failed to parse file name '%s'", url.c_str ());
    return FALSE;
  }
  gboolean ok = TRUE;
  if (const gchar *last = strrchr (path, G_DIR_SEPARATOR)) {
    std::string dir (path, last - path);
    if (!dir.empty () && g_mkdir_with_parents (dir.c_str (), 0755) != 0) {
      nmb_curl_base_sink_set_error_unlocked (bcsink, "failed to create directory '%s'", dir.c_str ());
      ok = FALSE;
    }
  }
  g_free (path);
  return ok;
}

static void nmb_curl_file_sink_init (NmbCurlFileSink *) {}

static void nmb_curl_file_sink_class_init (NmbCurlFileSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  NmbCurlBaseSinkClass *bcsink_class = (NmbCurlBaseSinkClass *)klass;

  NMB_DEBUG_CATEGORY_INIT (curlfilesink_debug, "curlfilesink", 0, "curl file sink element");

  gobject_class->set_property = nmb::curl::field_set_property;
  gobject_class->get_property = nmb::curl::field_get_property;
  bcsink_class->set_per_file_options_unlocked = nmb_curl_file_sink_set_per_file_options_unlocked;
  bcsink_class->set_options_unlocked = nmb_curl_file_sink_set_options_unlocked;
  bcsink_class->prepare_transfer_unlocked = nmb_curl_file_sink_prepare_transfer_unlocked;

  nmb_element_class_set_static_metadata (element_class, "Curl file sink", "Sink/Network",
                                         "Upload data over FILE protocol using libcurl", "The Nembra team");

  nmb_curl_base_sink_install_create_dirs (
      gobject_class, PROP_CREATE_DIRS, G_STRUCT_OFFSET (NmbCurlFileSink, create_dirs),
      "Attempt to create missing directory included in the path", curlfilesink_debug);
}
