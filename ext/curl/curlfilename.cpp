/*
 * Decides whether a file name may be appended to a folder location, by decoding its percent
 * escapes once and then checking it piece by piece between slashes.
 */
#include "curlfilename.h"

#include <string>

namespace nmb::curl {

namespace {

int hex_value (char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/* libcurl decodes percent escapes in file and FTP paths, so the check looks at what it will use. */
std::string percent_decoded (std::string_view s)
{
  std::string out;
  for (size_t i = 0; i < s.size (); ++i) {
    int hi = -1, lo = -1;
    // An escape needs two hex digits after the sign: "%2E" becomes ".", while "%2" and "%zz" are
    // kept as they stand.
    if (s[i] == '%' && i + 2 < s.size ()) {
      hi = hex_value (s[i + 1]);
      lo = hex_value (s[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out.push_back (static_cast<char> (hi * 16 + lo));
      i += 2;
    } else {
      out.push_back (s[i]);
    }
  }
  return out;
}

} // namespace

bool file_name_stays_inside (std::string_view name)
{
  std::string decoded = percent_decoded (name);
  std::string_view rest = decoded;
  if (!rest.empty () && rest.front () == '/')
    return false;
  while (true) {
    size_t slash = rest.find ('/');
    // Compares whole pieces: "a/%2e%2e/b" is refused at its second piece, but "..a" passes, as
    // does an empty name.
    if (rest.substr (0, slash) == "..")
      return false;
    if (slash == std::string_view::npos)
      return true;
    rest.remove_prefix (slash + 1);
  }
}

} // namespace nmb::curl
