#include "server/connection.h"

namespace lantrel {

// The TLS endpoint is not built yet: a connection is accepted and closed.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const ServerContext&) {
  std::error_code ec;
  socket.close(ec);
  co_return;
}

}  // namespace lantrel
