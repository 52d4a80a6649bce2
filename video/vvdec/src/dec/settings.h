/* The element's two properties, as they go into libvvdec's parameter record. */
#pragma once

#include <cstdint>
#include <string>

namespace nmb::vvdec {

struct Settings {
  int32_t n_threads = -1;   /* "n-threads": libvvdec's thread count */
  int32_t parse_delay = -1; /* "n-parser-threads": libvvdec's parse delay */

  /* "Settings { n_threads: -1, parse_delay: -1 }", for the log. */
  std::string describe () const
  {
    return "Settings { n_threads: " + std::to_string (n_threads) + ", parse_delay: " + std::to_string (parse_delay) +
           " }";
  }
};

} // namespace nmb::vvdec
