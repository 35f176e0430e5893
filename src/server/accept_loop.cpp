#include "server/accept_loop.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "transport/log.h"
#include "transport/net_address.h"
#include "transport/system_error.h"
#include "transport/tls/listener.h"

namespace lantrel {

using std::chrono::milliseconds;

bool isTemporaryAcceptError(int err) {
  switch (err) {
    case ECONNRESET: case ECONNABORTED: case EINTR: case EMFILE: case ENFILE: case EAGAIN: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

milliseconds nextAcceptDelay(milliseconds previous) {
  if (previous.count() == 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

std::string formatDuration(milliseconds d) {
  if (d.count() % 1000 == 0 && d.count() != 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

asio::awaitable<Error> acceptLoop(asio::ip::tcp::acceptor& listener, std::string listenerText,
                                  std::function<void(int fd, std::string peer)> hand) {
  constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);
  // Accepting many connections in a row yields now and then so the
  // connections already on this thread keep moving during a flood.
  constexpr int acceptsPerTurn = 16;
  asio::steady_timer timer(listener.get_executor());
  milliseconds delay(0);
  int inARow = 0;
  for (;;) {
    // The peer is taken from accept: a client that resets at once leaves a
    // socket whose getpeername fails, and its log lines must still name it.
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = milliseconds(0);
      hand(fd, formatSocketAddress(reinterpret_cast<sockaddr*>(&peer), peerLen));
      if (++inARow >= acceptsPerTurn) {
        inARow = 0;
        co_await asio::post(listener.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    inARow = 0;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Nothing pending on the non-blocking socket: wait until one is.
      auto [ec] = co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, tupled);
      if (ec) co_return Error{"accept tcp " + listenerText + ": " + ec.message()};
      continue;
    }
    std::string text = "accept tcp " + listenerText + ": accept4: " + errnoText(err);
    if (!isTemporaryAcceptError(err)) co_return Error{text};
    delay = nextAcceptDelay(delay);
    logLine("http: Accept error: " + text + "; retrying in " + formatDuration(delay));
    timer.expires_after(delay);
    auto [ec] = co_await timer.async_wait(tupled);
    if (ec) co_return Error{"accept tcp " + listenerText + ": " + ec.message()};
  }
}

}  // namespace lantrel
