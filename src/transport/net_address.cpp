/*
 * Turns socket addresses into host:port text for logs and parses listen addresses given as text.
 * IPv4 and IPv4-mapped IPv6 peers go through a hand-written formatter, and other IPv6 addresses go
 * through inet_ntop. Parsing validates the host with inet_pton but stores it as text.
 */
#include "transport/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace lantrel {

namespace {

// appendDecimal: v in decimal at p; returns the end.
char* appendDecimal(char* p, unsigned v) {
  char digits[5];
  int n = 0;
  // The do-while writes one digit even for 0. Digits are collected lowest first and copied out in
  // reverse, and five slots hold any 16-bit value.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

// ipv4Text: "a.b.c.d:port", written by hand: every accepted connection
// formats its peer, and inet_ntop plus the string concatenations cost
// several small allocations and copies for a text of at most 21 bytes.
std::string ipv4Text(const uint8_t* addr, uint16_t port) {
  // The buffer holds the longest possible text plus a terminator, 22 bytes.
  char text[sizeof "255.255.255.255:65535"];
  char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *p++ = '.';
    p = appendDecimal(p, addr[i]);
  }
  *p++ = ':';
  p = appendDecimal(p, port);
  return std::string(text, p);
}

}  // namespace

std::string formatSocketAddress(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ipv4Text(reinterpret_cast<const uint8_t*>(&in->sin_addr), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4-mapped address keeps the IPv4 address in its last four bytes, starting at byte 12.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return ipv4Text(&in6->sin6_addr.s6_addr[12], ntohs(in6->sin6_port));
    char host[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Other families, or a length too short for the family's structure, give "?".
  return "?";
}

std::optional<ListenAddress> parseListenAddress(std::string_view addr) {
  // Splitting at the last colon keeps the colons of a bracketed IPv6 host inside the host. An
  // unbracketed "::1" leaves the host "::", which then fails as IPv4.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  // At most five digits keeps value below 100000, so the loop cannot overflow before the 65535
  // check. Leading zeros are accepted.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  ListenAddress out;
  out.port = static_cast<uint16_t>(value);
  if (host.empty()) return out;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    // The brackets are stripped before validation, so "[::1]:8080" stores the host "::1" and port
    // 8080.
    host = host.substr(1, host.size() - 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
  } else {
    in_addr a4;
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
  }
  out.host = std::string(host);
  return out;
}

}  // namespace lantrel
