/* The file and FTP sinks append "file-name" to their location, which names the target folder.
 * A name that climbs out of that folder ("..", also percent-encoded) or starts over at the root
 * (a leading "/") is refused. */
#pragma once

#include <string_view>

namespace nmb::curl {

/* TRUE when name, appended to a folder location, names something inside that folder. */
bool file_name_stays_inside (std::string_view name);

} // namespace nmb::curl
