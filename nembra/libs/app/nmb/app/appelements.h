/* Registration of the application source and sink as element factories. */
#pragma once

#include <nmb/plugin.h>

G_BEGIN_DECLS

/* Registers "appsrc" (NmbAppSrc) and then "appsink" (NmbAppSink), both at rank NONE, in the
 * plug-in's registry (the default registry, as static elements, when plugin is NULL). Both are
 * always attempted; TRUE when either succeeded. */
gboolean nmb_app_register_elements (NmbPlugin *plugin);

G_END_DECLS
