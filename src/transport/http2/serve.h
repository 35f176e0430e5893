// serveHttp2: the HTTP/2 connection layer (RFC 9113 with HPACK, RFC 7541).
#pragma once

#include <asio/awaitable.hpp>

#include "transport/byte_stream.h"
#include "transport/handler.h"
#include "transport/request.h"

namespace lantrel {

// serveHttp2: serves one connection whose TLS handshake selected "h2" (or a
// plain stream in tests) until it ends, then closes it. Requests go to
// handler, one flow per stream; tls is the connection's negotiated state,
// shared by its requests. Failures are answered on the wire and logged;
// nothing is reported to the caller.
asio::awaitable<void> serveHttp2(ByteStream& conn, const TlsState& tls, Handler& handler);

}  // namespace lantrel
