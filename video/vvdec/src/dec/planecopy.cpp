#include "planecopy.h"

#include <algorithm>
#include <cstring>

#include "failure.h"

namespace nmb::vvdec {

void copy_plane (const SourcePlane &source, const TargetPlane &target)
{
  const size_t rows = std::min (source.rows, target.rows);
  const size_t row_bytes = std::min (source.row_bytes, target.row_bytes);
  if (rows == 0 || row_bytes == 0)
    return;
  ensure (row_bytes <= source.stride && row_bytes <= target.stride, "a plane row is wider than its stride");
  ensure ((rows - 1) * target.stride + row_bytes <= target.capacity, "the output plane is too small for the picture");
  if (source.stride == target.stride) {
    /* One block: the padding between rows goes along, which is cheaper than a copy per row. */
    memcpy (target.data, source.data, (rows - 1) * source.stride + row_bytes);
    return;
  }
  for (size_t r = 0; r < rows; r++)
    memcpy (target.data + r * target.stride, source.data + r * source.stride, row_bytes);
}

} // namespace nmb::vvdec
