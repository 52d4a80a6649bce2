/* Copying one picture plane into an output buffer's plane, row by row, each side with its own
 * stride. */
#pragma once

#include <cstddef>
#include <cstdint>

namespace nmb::vvdec {

struct SourcePlane {
  const uint8_t *data;
  size_t stride; /* bytes from one row to the next */
  size_t rows;
  size_t row_bytes; /* bytes of picture in each row */
};

struct TargetPlane {
  uint8_t *data;
  size_t stride;
  size_t rows;
  size_t row_bytes;
  size_t capacity; /* bytes that may be written from data on; a pool may give more than needed */
};

/* Copies the rows both planes have, as many bytes of each as both rows hold. The target must
 * hold what it is given (an internal failure otherwise); bytes between rows are left alone. */
void copy_plane (const SourcePlane &source, const TargetPlane &target);

} // namespace nmb::vvdec
