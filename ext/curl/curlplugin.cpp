/* The nmbcurl plug-in: libcurl-based elements. */
#include "curlhttpsrc.h"

#include <nmb/elementfactory.h>
#include <nmb/plugin.h>

#include <glib/gi18n-lib.h>

NMB_DEBUG_CATEGORY_STATIC (curl_plugin_debug);
#define NMB_CAT_DEFAULT curl_plugin_debug

namespace {

/* Once per process: the plug-in's messages are translated through its own text domain. */
void curl_element_init ()
{
  static gsize done = 0;
  if (g_once_init_enter (&done)) {
    NMB_DEBUG_CATEGORY_INIT (curl_plugin_debug, "curl", 0, "libcurl-based elements");
    NMB_DEBUG ("binding text domain %s to locale dir %s", GETTEXT_PACKAGE, LOCALEDIR);
    bindtextdomain (GETTEXT_PACKAGE, LOCALEDIR);
    bind_textdomain_codeset (GETTEXT_PACKAGE, "UTF-8");
    g_once_init_leave (&done, 1);
  }
}

gboolean register_curlhttpsrc (NmbPlugin *plugin)
{
  curl_element_init ();
  return nmb_element_register (plugin, "curlhttpsrc", NMB_RANK_SECONDARY, NMB_TYPE_CURL_HTTP_SRC);
}

gboolean plugin_init (NmbPlugin *plugin)
{
  gboolean ret = FALSE;
  ret |= register_curlhttpsrc (plugin);
  return ret;
}

} // namespace

NMB_PLUGIN_DEFINE (NMB_VERSION_MAJOR, NMB_VERSION_MINOR, curl, "libcurl-based elements", plugin_init,
                   NMB_PLUGIN_VERSION_TEXT, "LGPL", NMB_PLUGIN_PACKAGE, "Unknown package origin")
