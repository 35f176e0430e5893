// Test support for session resumption: a key ring whose clock the test moves
// and whose random source fails on request, an in-process server that runs
// the connection entry with that ring, a libssl client that records the
// server's handshake messages and keeps its session, and crafted
// pre_shared_key offers.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tls/hello_builder.h"
#include "tls/tls_fixture.h"
#include "transport/keypair/key_pair.h"
#include "transport/tls/server_handshake.h"
#include "transport/tls/ticket_key_ring.h"

namespace lantrel::tls::test {

using std::chrono::hours;
using std::chrono::seconds;
inline constexpr seconds oneDay = hours(24);

// TicketWorld: a ring on a clock that only the test moves (days pass at
// once) and on a random source that fails while failRandom is set.
class TicketWorld {
 public:
  TicketWorld();
  TicketKeyRing& ring() { return ring_; }
  std::chrono::system_clock::time_point now() const;
  uint64_t nowSeconds() const { return static_cast<uint64_t>(now_.load()); }
  void advance(seconds d) { now_ += d.count(); }
  void failRandom(bool fail) { failRandom_ = fail; }

 private:
  std::atomic<int64_t> now_;
  std::atomic<bool> failRandom_{false};
  TicketKeyRing ring_;
};

// TicketServer: the test server with `ring`: after a successful handshake
// it writes "hello from lantrel\n" and closes.
class TicketServer : public TestServer {
 public:
  TicketServer(const KeyPair& key, TicketKeyRing& ring) : TestServer(key, greetApp, true, &ring) {}
};

using SessionPtr = std::shared_ptr<SSL_SESSION>;

// SslOptions: one libssl client connection.
struct SslOptions {
  int version = TLS1_3_VERSION;
  std::string ciphersuites;  // TLS 1.3 suites; empty: libssl's default
  std::string cipherList;    // TLS 1.2 suites; empty: libssl's default
  std::string groups;        // empty: libssl's default
  bool extendedMasterSecret = true;
  SessionPtr resume;    // offered for resumption when set
  std::string request;  // sent after the handshake
};

// SslSession: how one libssl connection went.
struct SslSession {
  bool connected = false;
  std::string error;
  bool reused = false;
  std::string cipher;
  uint16_t clientPort = 0;
  std::string data;  // application data read until the server closed
  // received: the server's handshake messages, whole, in order.
  std::vector<std::vector<uint8_t>> received;
  SessionPtr session;  // the session to resume next (with the newest ticket)

  size_t count(HandshakeType type) const;
  // tickets: the NewSessionTicket messages received.
  std::vector<std::vector<uint8_t>> tickets() const;
};

// runSslClient: connects to 127.0.0.1:port, handshakes, sends the request,
// reads until the server closes.
SslSession runSslClient(uint16_t port, const SslOptions& options);

// Crafted pre_shared_key offers (RFC 8446 4.2.9, 4.2.11).
Extension pskModesExtension(std::vector<uint8_t> modes);
// preSharedKeyExtension: the identities, and `binders` binders of 32 bytes
// each (none of them right).
Extension preSharedKeyExtension(const std::vector<std::vector<uint8_t>>& identities, size_t binders);

}  // namespace lantrel::tls::test
