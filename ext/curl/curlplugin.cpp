/* The nmbcurl plug-in: upload sinks and an HTTP source over libcurl. */
#include "curlelements.h"

#include <nmb/plugin.h>

static gboolean plugin_init (NmbPlugin *plugin)
{
  // All five calls run whatever the earlier ones returned, and one success is enough for TRUE: the
  // plug-in loads with the elements that did register, and fails only when none did.
  gboolean ret = FALSE;
  ret |= nmb_curl_register_curlhttpsink (plugin);
  ret |= nmb_curl_register_curlfilesink (plugin);
  ret |= nmb_curl_register_curlftpsink (plugin);
  ret |= nmb_curl_register_curlsmtpsink (plugin);
  ret |= nmb_curl_register_curlhttpsrc (plugin);
  return ret;
}

NMB_PLUGIN_DEFINE (NMB_VERSION_MAJOR, NMB_VERSION_MINOR, curl, "libcurl-based elements", plugin_init,
                   NMB_PLUGIN_VERSION_TEXT, "LGPL", NMB_PLUGIN_PACKAGE, "Unknown package origin")
