#include "server/connection.h"

#include "server/memory_trim.h"
#include "transport/descriptor_share.h"
#include "transport/http1/serve_http1.h"
#include "transport/http2/serve.h"
#include "transport/tls/connection_entry.h"

namespace lantrel {

namespace {
// TrimWhenDone: on every way out of a connection, what it held goes back
// to the system, not only to the heap.
struct TrimWhenDone {
  asio::any_io_executor executor;
  ~TrimWhenDone() { scheduleMemoryTrim(executor); }
};
}  // namespace

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, std::string peer, const ServerContext& context) {
  const TrimWhenDone trim{socket.get_executor()};
  const descriptors::ConnectionHold counted;
  // A failed handshake has been answered, logged and closed by the entry.
  std::unique_ptr<tls::TlsConnection> conn;
  if (context.ticketKeys)
    conn = co_await tls::tlsConnectionEntry(std::move(socket), *context.keyPair, *context.ticketKeys,
                                            std::move(peer));
  else
    conn = co_await tls::tlsConnectionEntry(std::move(socket), *context.keyPair, std::move(peer));
  if (!conn) co_return;
  const TlsState& state = conn->tlsState();
  if (state.alpn == "h2") {
    co_await serveHttp2(*conn, state, *context.handler);
  } else if (state.alpn.empty() || state.alpn == "http/1.1" || state.alpn == "http/1.0") {
    co_await serveHttp1(*conn, state, *context.handler);
  } else {
    // No other protocol can be agreed with our ALPN list.
    (void)co_await conn->close();
  }
}

}  // namespace lantrel
