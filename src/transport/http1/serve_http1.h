// serveHttp1: the HTTP/1.x connection loop (RFC 9112): reads requests one
// after another, hands each to the handler with an HTTP/1.x ReplyWriter,
// and closes the connection when it may not be reused.
#pragma once

#include <asio/awaitable.hpp>

#include "transport/byte_stream.h"
#include "transport/handler.h"
#include "transport/http1/http1_reply_writer.h"
#include "transport/request.h"

namespace lantrel {

struct Http1Options {
  // clock: the time for Date headers; nullptr means the system clock.
  Http1Clock clock = nullptr;
};

// serveHttp1: serves conn until the client closes it, a reply requires
// closing, or an error occurs; conn is closed when it returns (at once, or
// after a 500 ms pause when request bytes were left unread on it). tls is
// the connection's negotiated state, shared by its requests; handler is
// called once per request (except "OPTIONS *", answered here). A handler
// that throws is logged and ends the connection; nothing is thrown from
// here. conn, tls and handler must outlive the returned awaitable.
asio::awaitable<void> serveHttp1(ByteStream& conn, const TlsState& tls, Handler& handler, Http1Options options = {});

}  // namespace lantrel
