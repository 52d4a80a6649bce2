/* The file and FTP sinks upload to their location followed by "file-name". Both check the name
 * the same way before it goes into a URL. */
#pragma once

#include "curlbasesink.h"

#include <string>

/* Stores location + file name ("%s%s", a missing part counting as empty) in url. FALSE, with the
 * element's error set, when the name holds a line break or would leave the target folder. With
 * the lock. */
bool nmb_curl_target_url_unlocked (NmbCurlBaseSink *sink, const gchar *file_name, std::string *url);
