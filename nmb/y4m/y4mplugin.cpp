/* The nmby4m plug-in: the YUV4MPEG2 parser and encoder. */
#include <nmb/elementfactory.h>
#include <nmb/plugin.h>

#include "y4mdec.h"
#include "y4menc.h"

static gboolean plugin_init (NmbPlugin *plugin)
{
  // The results are OR-ed, so one successful registration is enough to return TRUE, and a failure
  // of the first does not keep the second from being tried.
  gboolean ret = FALSE;
  ret |= nmb_element_register (plugin, "y4mdec", NMB_RANK_SECONDARY, NMB_TYPE_Y4M_DEC);
  ret |= nmb_element_register (plugin, "y4menc", NMB_RANK_PRIMARY, NMB_TYPE_Y4M_ENCODE);
  return ret;
}

NMB_PLUGIN_DEFINE (NMB_VERSION_MAJOR, NMB_VERSION_MINOR, y4m,
                   "Encodes and demuxes/decodes YUV4MPEG streams (mjpegtools)", plugin_init, NMB_PLUGIN_VERSION_TEXT,
                   "LGPL", NMB_PLUGIN_PACKAGE, "Unknown package origin")
