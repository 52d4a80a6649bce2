/* The process-wide global variables as the library itself reads them. */
#pragma once

#include <nmb/structure.h>

namespace nmb::validate {

/* The global variables (created on first use); owned by the library. */
const NmbStructure *get_globals ();

} // namespace nmb::validate
