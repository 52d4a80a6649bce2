// Small media files for the tests, written by hand in the framework's toy container: several
// tracks of any caps, read by the framework's own demuxer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct ToyPacket {
  uint32_t stream = 0;
  uint64_t pts = 0;
  uint64_t duration = 0;
  bool delta = false;
  std::vector<uint8_t> data;
};

// The toy container: "NMBTOY01", the duration, the caps of each stream, then the packets, all
// integers little-endian. Packets must come in pts order across the streams.
bool write_toy_file (const std::string &path, uint64_t duration, const std::vector<std::string> &caps,
                     const std::vector<ToyPacket> &packets);

// The file URI of a local path.
std::string uri_of (const std::string &path);

} // namespace test
