/*
 * Checks that formatSocketAddress prints IPv4 peers as ip:port and IPv6 peers as [ip]:port from a
 * port stored in network order, and gives ? for a too-short address or another family.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>


#include "transport/net_address.h"

namespace lantrel {
namespace {

std::string format4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return formatSocketAddress(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::string format6(const char* ip, uint16_t port, socklen_t len = sizeof(sockaddr_in6)) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  return formatSocketAddress(reinterpret_cast<sockaddr*>(&a), len);
}

TEST(FormatSocketAddress, NamesThePeerAsIpAndPort) {
  EXPECT_EQ(format4("127.0.0.1", 56608), "127.0.0.1:56608");
  EXPECT_EQ(format4("0.0.0.0", 0), "0.0.0.0:0");
  EXPECT_EQ(format4("255.255.255.255", 65535), "255.255.255.255:65535");
  EXPECT_EQ(format4("10.200.3.40", 443), "10.200.3.40:443");
  // An IPv4 client on a dual-stack listener arrives as a mapped address.
  EXPECT_EQ(format6("::ffff:192.168.1.9", 8080), "192.168.1.9:8080");
  // Other IPv6 addresses keep their compressed text inside brackets.
  EXPECT_EQ(format6("::1", 5000), "[::1]:5000");
  EXPECT_EQ(format6("2001:db8::ff00:42:8329", 1), "[2001:db8::ff00:42:8329]:1");
  // A length one byte short of sockaddr_in6 is refused even though the address bytes are valid.
  EXPECT_EQ(format6("::1", 5000, sizeof(sockaddr_in6) - 1), "?");
  {
    sockaddr a{};
    a.sa_family = AF_UNIX;
    EXPECT_EQ(formatSocketAddress(&a, sizeof a), "?");
  }
}

}  // namespace
}  // namespace lantrel
