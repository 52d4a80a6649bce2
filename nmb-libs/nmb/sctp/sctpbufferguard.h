/* Shared precondition of the add functions: callers get the same critical warning as any other
 * failed check of this library, naming the function and the check. */
#pragma once

#include <nmb/buffer.h>

namespace nmb::sctp {

/* TRUE when buffer is a buffer; else emits the warning for `function` and answers FALSE. */
bool require_buffer (const NmbBuffer *buffer, const char *function);

} // namespace nmb::sctp
