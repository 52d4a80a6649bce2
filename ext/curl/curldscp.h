/* Differentiated-services marking of the sockets libcurl opens for a curl sink. */
#pragma once

#include <string>

namespace nmb::curl {

struct DscpResult {
  bool ok;
  /* On failure the reason ("could not get sockname: ...", "unsupported AF", "could not set
   * DSCP: ..."); on success what was set ("IP_TOS", "IP_TOS (mapped to IPV4)", "IPV6_TCLASS"). */
  std::string text;
};

/* Writes the code point (only its low six bits count) shifted into the top of the TOS byte:
 * IP_TOS on IPv4 sockets and on IPv6 sockets talking to an IPv4-mapped address, IPV6_TCLASS on
 * other IPv6 sockets. */
DscpResult set_socket_dscp (int fd, unsigned dscp);

} // namespace nmb::curl
