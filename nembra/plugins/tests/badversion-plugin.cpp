// A plug-in built for another major version: the registry must refuse it.
#include <nmb/plugin.h>

static gboolean plugin_init (NmbPlugin *)
{
  return TRUE;
}

NMB_PLUGIN_DEFINE (2, 0, badversion, "Built for a future framework", plugin_init, "2.0.0", "LGPL", "nembra-tests",
                   "https://example.invalid/nembra")
