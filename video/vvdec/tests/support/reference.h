/* What libvvdec itself makes of a stream, without the element: vvdecapp's output file, and the
 * order in which the library hands the pictures of a list of access units back. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accessunits.h"

namespace vvdectest {

/* The raw pictures `vvdecapp -b <stream> -o <file> -t <threads>` writes: per picture each
 * plane's visible rows, one after the other. */
Bytes vvdecapp_output (const std::string &stream, int threads = -1);
/* The same for a stream given as bytes. */
Bytes vvdecapp_output (const Bytes &stream, int threads = -1);

/* Decoding unit i with composition timestamp i, the timestamps of the pictures as they come
 * out, in order. */
std::vector<uint64_t> output_order (const std::vector<AccessUnit> &units);

} // namespace vvdectest
