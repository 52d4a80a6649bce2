// The stand-in's "playback" plug-in: stream selection and playback elements.
#include "inputselector.h"
#include "streamselector.h"

#include <nmb/elementfactory.h>
#include <nmb/plugin.h>

namespace {

gboolean plugin_init (NmbPlugin *plugin)
{
  gboolean ok = nmb_element_register (plugin, "inputselector", NMB_RANK_NONE, NMB_TYPE_INPUT_SELECTOR);
  ok = nmb_element_register (plugin, "streamselector", NMB_RANK_NONE, NMB_TYPE_STREAM_SELECTOR) && ok;
  return ok;
}

}  // namespace

NMB_PLUGIN_DEFINE (1, 27, playback, "Stream selection and playback elements of the Nembra stand-in", plugin_init,
                   "1.27.1", "LGPL", "nembra", "https://example.invalid/nembra")
