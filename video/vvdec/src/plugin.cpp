/* The nmbvvdec plug-in: its descriptor and the registration of "vvdec". */
#define NMB_PLUGIN_RELEASE_DATETIME "2025-07-08"
#include <exception>

#include <nmb/elementfactory.h>
#include <nmb/plugin.h>

#include "dec/failure.h"
#include "dec/vvdec.h"

namespace {

gboolean plugin_init (NmbPlugin *plugin)
{
  /* Made here rather than inside the log macros, which test the level of categories that exist. */
  NmbDebugCategory *const loading = NMB_CAT_PLUGIN_LOADING;
  try {
    GType type = nmb_vvdec_get_type ();
    nmb::vvdec::ensure (type != 0, "a type named NmbVVdeC is registered already");
    if (!nmb_element_register (plugin, "vvdec", NMB_RANK_SECONDARY, type)) {
      NMB_CAT_ERROR (loading, "Failed to register plugin: %s", "Failed to register element factory");
      return FALSE;
    }
    return TRUE;
  } catch (const std::exception &e) {
    const char *what = e.what ();
    if (what && *what)
      NMB_CAT_ERROR (loading, "Failed to initialize plugin due to panic: %s", what);
    else
      NMB_CAT_ERROR (loading, "Failed to initialize plugin due to panic");
    return FALSE;
  }
}

} // namespace

NMB_PLUGIN_DEFINE (1, 22, vvdec, "Nembra VVdeC VVC/H.266 decoder plugin", plugin_init, "0.14.0-alpha.1-ad027bd0",
                   "MPL-2.0", "nmb-plugin-vvdec", "https://git.nembra.org/nembra-devtools")
