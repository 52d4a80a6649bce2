/*
 * Checks the name for line breaks, then for leaving the folder, and only then writes url. No slash
 * is added between the parts: "up" and "a.txt" give "upa.txt", "up/" gives "up/a.txt".
 */
#include "curltargetpath.h"

#include "curlfilename.h"
#include "curlprotocolline.h"

bool nmb_curl_target_url_unlocked (NmbCurlBaseSink *sink, const gchar *file_name, std::string *url)
{
  const std::string name = file_name ? file_name : "";
  if (!nmb::curl::fits_protocol_line (name)) {
    nmb_curl_base_sink_set_error_unlocked (sink, "%s", nmb::curl::protocol_line_error ("file name", name).c_str ());
    return false;
  }
  if (!nmb::curl::file_name_stays_inside (name)) {
    nmb_curl_base_sink_set_error_unlocked (sink, "file name '%s' leaves the target folder", name.c_str ());
    return false;
  }
  *url = std::string (sink->url ? sink->url : "") + name;
  return true;
}
