/* VVC byte streams cut into access units at their access unit delimiters, as the test streams
 * are encoded with one before every access unit. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vvdectest {

using Bytes = std::vector<uint8_t>;

struct AccessUnit {
  Bytes bytes;
  bool random_access = false; /* holds an IDR, CRA or GDR slice */
};

Bytes read_file (const std::string &path);
void write_file (const std::string &path, const Bytes &bytes);

std::vector<AccessUnit> split_access_units (const Bytes &stream);

/* The byte stream of units [first, end). */
Bytes join (const std::vector<AccessUnit> &units, size_t first = 0, size_t end = SIZE_MAX);

/* Path of a committed test stream. */
std::string stream_path (const std::string &name);

} // namespace vvdectest
