// Socket addresses as text and listen addresses from text.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lantrel {

// formatSocketAddress: "ip:port"; IPv6 in brackets; an IPv4-mapped IPv6
// address is shown in dotted IPv4 form.
std::string formatSocketAddress(const sockaddr* sa, socklen_t len);

// ListenAddress: a parsed listen address. An empty host is every local address.
struct ListenAddress {
  std::string host;  // empty, an IPv4 literal or an IPv6 literal (no brackets)
  uint16_t port = 0;
};

// parseListenAddress: accepts ":PORT", "IPv4:PORT" and "[IPv6]:PORT";
// nullopt for anything else.
std::optional<ListenAddress> parseListenAddress(std::string_view addr);

}  // namespace lantrel
