// The stand-in's element plug-in "coreelements": generic sources, sinks and plumbing.
#include "elements.h"

#include <nmb/elementfactory.h>
#include <nmb/plugin.h>

namespace {

// Holds the function and not its GType, since a type number is known only once the type has been
// registered at run time. That way the table can be constant.
struct Entry {
  const char *name;
  guint rank;
  GType (*get_type) (void);
};

// Only filesrc and filesink have the PRIMARY rank. An element missing from this table is not
// registered by plugin_init.
const Entry entries[] = {
    {"fakesrc", NMB_RANK_NONE, nmb_fake_src_get_type},
    {"fakesink", NMB_RANK_NONE, nmb_fake_sink_get_type},
    {"fakevideosink", NMB_RANK_NONE, nmb_fake_video_sink_get_type},
    {"autovideosink", NMB_RANK_NONE, nmb_auto_video_sink_get_type},
    {"autoaudiosink", NMB_RANK_NONE, nmb_auto_audio_sink_get_type},
    {"identity", NMB_RANK_NONE, nmb_identity_get_type},
    {"queue", NMB_RANK_NONE, nmb_queue_get_type},
    {"tee", NMB_RANK_NONE, nmb_tee_get_type},
    {"capsfilter", NMB_RANK_NONE, nmb_caps_filter_get_type},
    {"filesrc", NMB_RANK_PRIMARY, nmb_file_src_get_type},
    {"filesink", NMB_RANK_PRIMARY, nmb_file_sink_get_type},
    {"testvideosrc", NMB_RANK_NONE, nmb_test_video_src_get_type},
    {"testaudiosrc", NMB_RANK_NONE, nmb_test_audio_src_get_type},
    {"faultinjector", NMB_RANK_NONE, nmb_fault_injector_get_type},
    {"codecfaultinjector", NMB_RANK_NONE, nmb_codec_fault_injector_get_type},
};

gboolean plugin_init (NmbPlugin *plugin)
{
  gboolean all = TRUE;
  // The register call stands left of &&, so it runs even after an earlier failure. If the third
  // entry fails, the other twelve are still registered and the result is FALSE.
  for (const auto &e : entries)
    all = nmb_element_register (plugin, e.name, e.rank, e.get_type ()) && all;
  return all;
}

} // namespace

NMB_PLUGIN_DEFINE (1, 27, coreelements, "Standard elements of the Nembra stand-in", plugin_init, "1.27.1", "LGPL",
                   "nembra", "https://example.invalid/nembra")
