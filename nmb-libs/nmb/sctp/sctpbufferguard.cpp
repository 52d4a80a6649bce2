#include "sctpbufferguard.h"

namespace nmb::sctp {

bool require_buffer (const NmbBuffer *buffer, const char *function)
{
  if (NMB_IS_BUFFER (buffer))
    return true;
  // The literal function name keeps the warning identical to a C precondition check.
  g_return_if_fail_warning (G_LOG_DOMAIN, function, "NMB_IS_BUFFER (buffer)");
  return false;
}

} // namespace nmb::sctp
