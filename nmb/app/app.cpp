/* The application source and sink live in the app library; this plug-in only makes them known
 * to the registry. */
#include <nmb/app/appelements.h>
#include <nmb/plugin.h>

static gboolean plugin_init (NmbPlugin *plugin)
{
  return nmb_app_register_elements (plugin);
}

NMB_PLUGIN_DEFINE (NMB_VERSION_MAJOR, NMB_VERSION_MINOR, app, "Elements used to communicate with applications",
                   plugin_init, NMB_PLUGIN_VERSION_TEXT, "LGPL", NMB_PLUGIN_PACKAGE, "Unknown package origin")
