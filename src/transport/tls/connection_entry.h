// The connection entry: the TLS handshake of one accepted connection, and
// what happens when it fails.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "transport/keypair/key_pair.h"
#include "transport/tls/ticket_key_ring.h"
#include "transport/tls/tls_connection.h"

namespace lantrel::tls {

// The answer to plain HTTP sent to the TLS port.
inline constexpr std::string_view plainHttpReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// tlsConnectionEntry: runs the handshake on the socket with no time limit.
// On success returns the connection, whose tlsState() tells the HTTP layer
// to use ("h2" for HTTP/2; empty or "http/1.1" for HTTP/1.1). On failure it
// answers plain HTTP where the first bytes show it, logs
// "http: TLS handshake error from ADDR: REASON", closes the connection and
// returns nullptr. A handshake that was aborted rather than refused (the
// random source failed while making a session-ticket key) is logged as
// "http: panic serving ADDR: MESSAGE" followed by a stack trace instead.
// remote: the peer as accept reported it, named in every log line of the
// connection (empty: read from the socket, "?" if the peer has already
// reset). No tickets: every handshake is a full one.
asio::awaitable<std::unique_ptr<TlsConnection>> tlsConnectionEntry(asio::ip::tcp::socket socket,
                                                                   const KeyPair& keyPair, std::string remote = {});

// tlsConnectionEntry: the same with session resumption by tickets under the
// process's key ring (the server's entry).
asio::awaitable<std::unique_ptr<TlsConnection>> tlsConnectionEntry(asio::ip::tcp::socket socket,
                                                                   const KeyPair& keyPair, TicketKeyRing& ticketKeys,
                                                                   std::string remote = {});

// tlsConnectionEntry: the same with every handshake setting given (tests
// choose the AES hardware flag this way).
asio::awaitable<std::unique_ptr<TlsConnection>> tlsConnectionEntry(asio::ip::tcp::socket socket,
                                                                   const HandshakeConfig& config,
                                                                   std::string remote = {});

// looksLikeHttp: the first five bytes of a request line that gets the
// plain-HTTP answer.
bool looksLikeHttp(std::span<const uint8_t> firstBytes);

}  // namespace lantrel::tls
