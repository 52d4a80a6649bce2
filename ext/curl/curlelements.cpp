/*
 * Registers the curl elements by name, rank and type. Each register function first runs the shared
 * set-up, which does its work on the first call and returns at once on later ones, so the elements
 * can be registered in any order or singly. The result of the registration goes straight back to
 * the caller.
 */
#include "curlelements.h"

#include "curlfilesink.h"
#include "curlftpsink.h"
#include "curlhttpsink.h"
#include "curlhttpsrc.h"
#include "curlsftpsink.h"
#include "curlsmtpsink.h"

#include <curl/curl.h>
#include <nmb/elementfactory.h>
#include <libintl.h>

void curl_element_init (NmbPlugin *)
{
  // Zero means not yet set up. Threads that arrive during the set-up wait in g_once_init_enter
  // until g_once_init_leave stores a non-zero value.
  static gsize done = 0;
  if (g_once_init_enter (&done)) {
    NMB_CAT_DEBUG (NMB_CAT_PLUGIN_LOADING, "binding text domain %s to locale dir %s", GETTEXT_PACKAGE, LOCALEDIR);
    bindtextdomain (GETTEXT_PACKAGE, LOCALEDIR);
    bind_textdomain_codeset (GETTEXT_PACKAGE, "UTF-8");
    /* libcurl's global set-up is not thread-safe: done here, before any element exists. */
    curl_global_init (CURL_GLOBAL_DEFAULT);
    g_once_init_leave (&done, 1);
  }
}

gboolean nmb_curl_register_curlhttpsink (NmbPlugin *plugin)
{
  curl_element_init (plugin);
  return nmb_element_register (plugin, "curlhttpsink", NMB_RANK_NONE, NMB_TYPE_CURL_HTTP_SINK);
}

gboolean nmb_curl_register_curlfilesink (NmbPlugin *plugin)
{
  curl_element_init (plugin);
  return nmb_element_register (plugin, "curlfilesink", NMB_RANK_NONE, NMB_TYPE_CURL_FILE_SINK);
}

gboolean nmb_curl_register_curlftpsink (NmbPlugin *plugin)
{
  curl_element_init (plugin);
  return nmb_element_register (plugin, "curlftpsink", NMB_RANK_NONE, NMB_TYPE_CURL_FTP_SINK);
}

gboolean nmb_curl_register_curlsmtpsink (NmbPlugin *plugin)
{
  curl_element_init (plugin);
  return nmb_element_register (plugin, "curlsmtpsink", NMB_RANK_NONE, NMB_TYPE_CURL_SMTP_SINK);
}

gboolean nmb_curl_register_curlhttpsrc (NmbPlugin *plugin)
{
  curl_element_init (plugin);
  // Unlike the sinks, which have rank NONE, the source is registered with rank SECONDARY.
  return nmb_element_register (plugin, "curlhttpsrc", NMB_RANK_SECONDARY, NMB_TYPE_CURL_HTTP_SRC);
}

gboolean nmb_curl_register_curlsftpsink (NmbPlugin *plugin)
{
  curl_element_init (plugin);
  return nmb_element_register (plugin, "curlsftpsink", NMB_RANK_NONE, NMB_TYPE_CURL_SFTP_SINK);
}
