// Server: start-up and serving, given the fixed settings as a value so tests
// can run it in-process with their own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "publish/dispatcher.h"
#include "publish/file_publisher.h"
#include "server/connection.h"
#include "server/runtime.h"
#include "transport/keypair/key_pair.h"
#include "transport/result.h"
#include "transport/tls/ticket_key_ring.h"

namespace lantrel {

struct Settings {
  std::string addr;
  std::string root;
  std::string certFile;
  std::string keyFile;
};

// startupLine: "Serving lantrel on ADDR (root=ROOT, cert=CERT)".
std::string startupLine(const Settings& s);

// raiseDescriptorLimit: lifts the soft limit on open descriptors to the hard
// limit. Returns false when the limit stays as it was; serving goes on.
bool raiseDescriptorLimit();

class Server {
 public:
  // Server: builds the publisher over the root and registers it as the one
  // route of the dispatcher. workers: io_contexts (0: one per core).
  explicit Server(Settings settings, unsigned workers = 0);
  ~Server();

  // open: opens the listener, then loads the key pair (closing the listener
  // when that fails). Returns the first failure.
  Result<void> open();

  // port: the bound port, once open.
  uint16_t port() const { return port_; }

  // serve: runs the accept loop and the workers until accepting fails for
  // good (or stop() is called); returns that error.
  Error serve();

  // stop: ends serve() from another thread (tests).
  void stop();

  const Settings& settings() const { return settings_; }

 private:
  void handOver(int fd, std::string peer);

  Settings settings_;
  FilePublisher publisher_;
  Dispatcher dispatcher_;
  Runtime runtime_;
  std::optional<KeyPair> keyPair_;
  // Session-ticket keys for the life of the process: empty until the first
  // ClientHello, so tickets never outlive a restart.
  tls::TicketKeyRing ticketKeys_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v6();
  std::string listenerText_;
  uint16_t port_ = 0;
  ServerContext context_;
  std::atomic<bool> stopping_{false};
};

}  // namespace lantrel
