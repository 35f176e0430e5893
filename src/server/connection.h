// The per-connection entry: everything a connection does runs from here, as
// coroutines on the worker that received it.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "transport/handler.h"
#include "transport/keypair/key_pair.h"
#include "transport/tls/ticket_key_ring.h"

namespace lantrel {

// ServerContext: what every connection shares, read-only while serving.
struct ServerContext {
  const KeyPair* keyPair = nullptr;
  Handler* handler = nullptr;  // the Dispatcher
  // ticketKeys: the process's session-ticket keys, the one piece of TLS
  // state that changes while serving (it guards itself). Null: no
  // resumption.
  tls::TicketKeyRing* ticketKeys = nullptr;
};

// serveConnection: serves one accepted connection until it ends, then closes
// it. peer: the client's address as accept reported it, for log lines.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, std::string peer, const ServerContext& context);

}  // namespace lantrel
