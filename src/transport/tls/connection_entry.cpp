/*
 * Runs the TLS handshake for one accepted socket and decides what follows a failure. The first two
 * overloads only build a HandshakeConfig and forward to the third. The third owns the connection.
 * On success it returns it. On failure it logs an aborted handshake with a stack trace, or answers
 * a plain-HTTP request line with a 400 before logging the refusal. Either way it then closes the
 * connection and returns nullptr.
 */
#include "transport/tls/connection_entry.h"

#include "transport/byte_reader.h"
#include "transport/stack_trace.h"
#include "transport/log.h"
#include "transport/tls/crypto.h"
#include "transport/tls/resumption.h"

namespace lantrel::tls {

// Only an exact five-byte header can match. Each candidate is five characters, so "PUT /" and
// "OPTIO" cover PUT and OPTIONS by their first five bytes.
bool looksLikeHttp(std::span<const uint8_t> firstBytes) {
  if (firstBytes.size() != 5) return false;
  const std::string_view head = asText(firstBytes);
  for (std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"})
    if (head == m) return true;
  return false;
}

// config keeps only a pointer to keyPair, so the caller's KeyPair must stay alive until this
// coroutine finishes.
asio::awaitable<std::unique_ptr<TlsConnection>> tlsConnectionEntry(asio::ip::tcp::socket socket,
                                                                   const KeyPair& keyPair, std::string remote) {
  HandshakeConfig config;
  config.keyPair = &keyPair;
  config.aesHardware = aesHardware();
  co_return co_await tlsConnectionEntry(std::move(socket), config, std::move(remote));
}

asio::awaitable<std::unique_ptr<TlsConnection>> tlsConnectionEntry(asio::ip::tcp::socket socket,
                                                                   const KeyPair& keyPair, TicketKeyRing& ticketKeys,
                                                                   std::string remote) {
  // The connection's own view of the ring lives as long as its handshake.
  Resumption tickets(ticketKeys);
  HandshakeConfig config;
  config.keyPair = &keyPair;
  config.aesHardware = aesHardware();
  // tickets lives in this coroutine's frame; the pointer stays valid because the inner handshake
  // is awaited before the frame ends.
  config.tickets = &tickets;
  co_return co_await tlsConnectionEntry(std::move(socket), config, std::move(remote));
}

asio::awaitable<std::unique_ptr<TlsConnection>> tlsConnectionEntry(asio::ip::tcp::socket socket,
                                                                   const HandshakeConfig& config,
                                                                   std::string remote) {
  auto conn = std::make_unique<TlsConnection>(std::move(socket), std::move(remote));
  Result<void> r = co_await conn->handshake(config);
  if (r) co_return conn;

  if (conn->handshakePanicked()) {
    // Not the client's doing: logged like a failed handler, and only this
    // connection ends.
    logLine("http: panic serving " + conn->remoteAddress() + ": " + r.error().message + "\n" +
            captureStackTrace(failureTraceLimit));
    (void)co_await conn->close();
    co_return nullptr;
  }

  // The handshake's own error is the logged reason unless the plain-HTTP answer replaces it.
  std::string reason = r.error().message;
  if (const auto& header = conn->firstRecordHeader(); header && looksLikeHttp(*header)) {
    // Answered outside TLS: the client speaks plain HTTP. A failed write
    // changes nothing, the connection closes either way.
    (void)co_await conn->writeRaw(asBytes(plainHttpReply));
    reason = "client sent an HTTP request to an HTTPS server";
  }
  logLine("http: TLS handshake error from " + conn->remoteAddress() + ": " + reason);
  (void)co_await conn->close();
  co_return nullptr;
}

}  // namespace lantrel::tls
