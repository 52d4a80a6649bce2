// The stand-in's "playback" plug-in: stream selection and playback elements.
#include "inputselector.h"
#include "playbin.h"
#include "playbin3.h"
#include "streamselector.h"
#include "toydemux.h"
#include "typefind.h"
#include "uridecodebin.h"

#include <nmb/elementfactory.h>
#include <nmb/plugin.h>

namespace {

gboolean plugin_init (NmbPlugin *plugin)
{
  // One row per element, so a new element needs its row here and its header above. Filling the
  // table calls the type functions, such as nmb_play_bin3_get_type, so it is built at run time.
  struct {
    const char *name;
    guint rank;
    GType type;
  } elements[] = {
      {"inputselector", NMB_RANK_NONE, NMB_TYPE_INPUT_SELECTOR},
      {"streamselector", NMB_RANK_NONE, NMB_TYPE_STREAM_SELECTOR},
      {"typefind", NMB_RANK_NONE, NMB_TYPE_TYPE_FIND_ELEMENT},
      {"uridecodebin", NMB_RANK_NONE, NMB_TYPE_URI_DECODE_BIN},
      {"playbin", NMB_RANK_NONE, NMB_TYPE_PLAY_BIN},
      {"playbin3", NMB_RANK_NONE, NMB_TYPE_PLAY_BIN3},
      // Primary, so decoding bins pick it for its container.
      {"toydemux", NMB_RANK_PRIMARY, NMB_TYPE_TOY_DEMUX},
  };
  gboolean ok = TRUE;
  // The call stands left of "&& ok" on purpose: with the operands swapped, one failure would skip
  // registering all later elements. A single failure still makes the result FALSE.
  for (const auto &e : elements)
    ok = nmb_element_register (plugin, e.name, e.rank, e.type) && ok;
  return ok;
}

} // namespace

NMB_PLUGIN_DEFINE (1, 27, playback, "Stream selection and playback elements of the Nembra stand-in", plugin_init,
                   "1.27.1", "LGPL", "nembra", "https://example.invalid/nembra")
