/*
 * Marks a socket with a DSCP value by asking the socket for its own address family and then
 * setting the IPv4 or IPv6 option that fits.
 */
#include "curldscp.h"

#include <cerrno>
#include <cstring>

#include <glib.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace nmb::curl {

DscpResult set_socket_dscp (int fd, unsigned dscp)
{
  // The low two bits of the byte belong to ECN and stay zero: code point 46 becomes 184 (0xb8),
  // and 64 wraps to 0.
  int tos = static_cast<int> ((dscp & 0x3f) << 2);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname (fd, reinterpret_cast<sockaddr *> (&addr), &len) != 0)
    return {false, std::string ("could not get sockname: ") + g_strerror (errno)};

  int level, option;
  std::string what;
  if (addr.ss_family == AF_INET6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *> (&addr);
    // Such an IPv6 socket sends IPv4 packets, so the IPv4 header's byte is the one to set.
    if (IN6_IS_ADDR_V4MAPPED (&in6->sin6_addr)) {
      level = IPPROTO_IP;
      option = IP_TOS;
      what = "IP_TOS (mapped to IPV4)";
    } else {
      level = IPPROTO_IPV6;
      option = IPV6_TCLASS;
      what = "IPV6_TCLASS";
    }
  } else if (addr.ss_family == AF_INET) {
    level = IPPROTO_IP;
    option = IP_TOS;
    what = "IP_TOS";
  } else {
    return {false, "unsupported AF"};
  }
  if (setsockopt (fd, level, option, &tos, sizeof tos) != 0)
    return {false, std::string ("could not set DSCP: ") + g_strerror (errno)};
  return {true, what};
}

} // namespace nmb::curl
