// The stand-in's "codecs" plug-in: a toy video codec (encoder and decoder) and a time-code tagger.
#include "timecodetagger.h"
#include "toyvideodec.h"
#include "toyvideoenc.h"

#include <nmb/elementfactory.h>
#include <nmb/plugin.h>

namespace {

gboolean plugin_init (NmbPlugin *plugin)
{
  /* The decoder is ranked so that decoding bins pick it for the toy codec. */
  gboolean ok = nmb_element_register (plugin, "toyvideodec", NMB_RANK_PRIMARY, NMB_TYPE_TOY_VIDEO_DEC);
  ok = nmb_element_register (plugin, "toyvideoenc", NMB_RANK_NONE, NMB_TYPE_TOY_VIDEO_ENC) && ok;
  ok = nmb_element_register (plugin, "timecodetagger", NMB_RANK_NONE, NMB_TYPE_TIME_CODE_TAGGER) && ok;
  return ok;
}

} // namespace

NMB_PLUGIN_DEFINE (1, 27, codecs, "Toy video codec and time-code elements of the Nembra stand-in", plugin_init,
                   "1.27.1", "LGPL", "nembra", "https://example.invalid/nembra")
