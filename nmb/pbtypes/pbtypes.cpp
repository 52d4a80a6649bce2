/* Makes the video library's multiview flag-set type known to the registry, so that caps text
 * naming it can be parsed before anything else has touched the video library. */
#include <nmb/dynamictypefactory.h>
#include <nmb/plugin.h>
#include <nmb/video/video-multiview.h>

static gboolean plugin_init (NmbPlugin *plugin)
{
  return nmb_dynamic_type_register (plugin, nmb_video_multiview_flagset_get_type ());
}

NMB_PLUGIN_DEFINE (NMB_VERSION_MAJOR, NMB_VERSION_MINOR, pbtypes, NMB_PLUGIN_SOURCE " dynamic types", plugin_init,
                   NMB_PLUGIN_VERSION_TEXT, "LGPL", NMB_PLUGIN_PACKAGE, "Unknown package origin")
