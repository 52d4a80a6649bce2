/* Internal failures of the vvdec element: a consistency condition of the element that does not
 * hold. They are raised as exceptions inside the element's own code and turned, at the boundary
 * of every class operation, into an error message on the bus and a failure value (see guard.h). */
#pragma once

#include <stdexcept>
#include <string>

namespace nmb::vvdec {

class InternalFailure : public std::runtime_error {
public:
  explicit InternalFailure (const std::string &what) : std::runtime_error (what) {}
};

/* Raises an InternalFailure with `text` when `condition` is false. */
inline void ensure (bool condition, const char *text)
{
  if (!condition)
    throw InternalFailure (text);
}

} // namespace nmb::vvdec
