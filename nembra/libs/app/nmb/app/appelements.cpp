/*
 * Registers the two elements, storing each result before combining them, because a
 * short-circuiting || over the calls would skip the sink.
 */
#include <nmb/app/appelements.h>

#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/elementfactory.h>

extern "C" gboolean nmb_app_register_elements (NmbPlugin *plugin)
{
  gboolean src = nmb_element_register (plugin, "appsrc", NMB_RANK_NONE, NMB_TYPE_APP_SRC);
  gboolean sink = nmb_element_register (plugin, "appsink", NMB_RANK_NONE, NMB_TYPE_APP_SINK);
  return src || sink;
}
