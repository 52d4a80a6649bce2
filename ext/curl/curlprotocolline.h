/* Values that the curl elements place into a protocol line (a request header, an FTP command,
 * a mail header) must not be able to end that line and start another: CR, LF and NUL are
 * refused with an error that names the value. */
#pragma once

#include <string>
#include <string_view>

namespace nmb::curl {

/* TRUE when value holds no CR, LF or NUL. */
bool fits_protocol_line (std::string_view value);

/* The error text for a value that does not fit: what it is, and the value with its control
 * characters escaped. */
std::string protocol_line_error (std::string_view what, std::string_view value);

} // namespace nmb::curl
