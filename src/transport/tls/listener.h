// The listening socket and the options of accepted connections.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/result.h"

namespace lantrel {

// openListener: creates, binds and listens on addr (":PORT" is every local
// address, IPv4 and IPv6). Returns the non-blocking, close-on-exec socket, or
// "listen tcp ADDR: CALL: REASON".
Result<int> openListener(std::string_view addr);

// parseSomaxconn: the listen backlog from the text of
// /proc/sys/net/core/somaxconn; 128 when the text is unusable.
// oldKernel: the kernel is older than 4.1 (caps the value at 65535).
int parseSomaxconn(std::optional<std::string_view> text, bool oldKernel);

// applyConnectionOptions: TCP_NODELAY and keep-alive 15 s / 15 s / 9;
// failures are ignored. openListener sets them on the listening socket, and
// every connection accepted from it inherits them.
void applyConnectionOptions(int fd);

// listenerAddressText: the bound address of a listening socket as "ip:port".
std::string listenerAddressText(int fd);

}  // namespace lantrel
