/* The insert bin lives in the insert-bin library; this plug-in only makes it known to the
 * registry. */
#include <nmb/elementfactory.h>
#include <nmb/insertbin/insertbin.h>
#include <nmb/plugin.h>

static gboolean plugin_init (NmbPlugin *plugin)
{
  return nmb_element_register (plugin, "insertbin", NMB_RANK_NONE, nmb_insert_bin_get_type ());
}

NMB_PLUGIN_DEFINE (NMB_VERSION_MAJOR, NMB_VERSION_MINOR, insertbin, "insertbin", plugin_init, NMB_PLUGIN_VERSION_TEXT,
                   "LGPL", NMB_PLUGIN_PACKAGE, "Unknown package origin")
