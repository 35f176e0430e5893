// The accept loop: accepts connections and hands them on without waiting for
// them; temporary failures back off from 5 ms, doubling, up to 1 s.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "transport/result.h"

namespace lantrel {

// isTemporaryAcceptError: ECONNRESET, ECONNABORTED, EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT.
bool isTemporaryAcceptError(int err);

// nextAcceptDelay: 5 ms after zero, else doubled, at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// formatDuration: "5ms", "640ms", "1s".
std::string formatDuration(std::chrono::milliseconds d);

// acceptLoop: accepts on the listening socket until a permanent failure and
// returns it ("accept tcp ADDR: accept4: REASON"); every accepted socket
// (with the connection options it inherits from the listener) is passed to
// hand with the peer address that accept reported ("ip:port"). listenerText names the listener in messages.
// Cancelling the listener ends the loop with an error.
asio::awaitable<Error> acceptLoop(asio::ip::tcp::acceptor& listener, std::string listenerText,
                                  std::function<void(int fd, std::string peer)> hand);

}  // namespace lantrel
