/* The curl plug-in's shared registration pieces: the once-per-process set-up every register
 * function runs first, and the register function of each element. */
#pragma once

#include <nmb/plugin.h>

G_BEGIN_DECLS

/* Binds the plug-in collection's text domain (once per process) and sets libcurl up. */
void curl_element_init (NmbPlugin *plugin);

gboolean nmb_curl_register_curlhttpsink (NmbPlugin *plugin);
gboolean nmb_curl_register_curlfilesink (NmbPlugin *plugin);
gboolean nmb_curl_register_curlftpsink (NmbPlugin *plugin);
gboolean nmb_curl_register_curlsmtpsink (NmbPlugin *plugin);
gboolean nmb_curl_register_curlhttpsrc (NmbPlugin *plugin);
/* Offered for an application that wants "curlsftpsink"; the plug-in itself does not call it. */
gboolean nmb_curl_register_curlsftpsink (NmbPlugin *plugin);

G_END_DECLS
