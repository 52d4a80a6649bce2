/*
 * Tests whether a value can stand inside one protocol line, and words the error for one that
 * cannot.
 */
#include "curlprotocolline.h"

#include <glib.h>

namespace nmb::curl {

bool fits_protocol_line (std::string_view value)
{
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of (std::string_view ("\r\n\0", 3)) == std::string_view::npos;
}

std::string protocol_line_error (std::string_view what, std::string_view value)
{
  std::string text (value);
  gchar *escaped = g_strescape (text.c_str (), nullptr);
  std::string out = std::string (what) + " must not hold CR, LF or NUL characters: \"" + escaped + "\"";
  g_free (escaped);
  return out;
}

} // namespace nmb::curl
