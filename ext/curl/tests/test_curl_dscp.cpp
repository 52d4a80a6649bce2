// The differentiated-services code point lands in the TOS byte of IPv4 and IPv6 sockets alike.
#include "curldscp.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int read_tos (int fd, int level, int option)
{
  // Starting at -1 makes a failed getsockopt differ from every value the tests expect.
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt (fd, level, option, &value, &len);
  return value;
}

TEST (Dscp, WritesTheCodePointShiftedIntoTheTrafficClass)
{
  // The expected byte is the low six bits of the code point shifted left by two: 46 gives 184 and
  // 63 gives 252. In the last row 64 + 46 is 110, whose low six bits are 46 again, so the result
  // is 184.
  const struct {
    int family, level, option;
    unsigned dscp;
    int tos;
  } cases[] = {
      {AF_INET, IPPROTO_IP, IP_TOS, 46, 184},
      {AF_INET6, IPPROTO_IPV6, IPV6_TCLASS, 46, 184},
      {AF_INET, IPPROTO_IP, IP_TOS, 0, 0},
      {AF_INET, IPPROTO_IP, IP_TOS, 63, 252},
      {AF_INET6, IPPROTO_IPV6, IPV6_TCLASS, 10, 40},
      // Only the low six bits count.
      {AF_INET, IPPROTO_IP, IP_TOS, 64 + 46, 184},
  };
  for (const auto &c : cases) {
    int fd = socket (c.family, SOCK_STREAM, 0);
    ASSERT_GE (fd, 0);
    auto res = nmb::curl::set_socket_dscp (fd, c.dscp);
    EXPECT_TRUE (res.ok) << res.text;
    EXPECT_EQ (read_tos (fd, c.level, c.option), c.tos) << "dscp " << c.dscp;
    close (fd);
  }
}

TEST (Dscp, IPv4MappedPeersGetTheIPv4Option)
{
  int fd = socket (AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE (fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr.s6_addr[10] = 0xff;
  addr.sin6_addr.s6_addr[11] = 0xff;
  addr.sin6_addr.s6_addr[12] = 127;
  addr.sin6_addr.s6_addr[15] = 1;
  ASSERT_EQ (bind (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr), 0);
  auto res = nmb::curl::set_socket_dscp (fd, 46);
  EXPECT_TRUE (res.ok) << res.text;
  // The socket's family is still AF_INET6, so only the bound address can lead to the IPv4 option.
  EXPECT_EQ (res.text, "IP_TOS (mapped to IPV4)");
  EXPECT_EQ (read_tos (fd, IPPROTO_IP, IP_TOS), 184);
  close (fd);
}

TEST (Dscp, ReportsWhatCannotBeMarked)
{
  auto closed = nmb::curl::set_socket_dscp (-1, 46);
  EXPECT_FALSE (closed.ok);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test and leaves the system's error text open.
  EXPECT_EQ (closed.text.rfind ("could not get sockname: ", 0), 0u) << closed.text;

  int fd = socket (AF_UNIX, SOCK_STREAM, 0);
  auto unix_socket = nmb::curl::set_socket_dscp (fd, 46);
  EXPECT_FALSE (unix_socket.ok);
  EXPECT_EQ (unix_socket.text, "unsupported AF");
  close (fd);
}

} // namespace
