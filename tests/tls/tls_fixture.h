// Test support for the TLS endpoint: key pairs made with the openssl tool,
// an in-process server on a loopback port, log capture, libssl clients and
// child processes.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/test_files.h"
#include "tls/hello_builder.h"
#include "transport/keypair/key_pair.h"
#include "transport/tls/ticket_key_ring.h"
#include "transport/tls/tls_connection.h"

namespace lantrel::tls::test {

// KeyKind: the certificate keys the tests use.
enum class KeyKind { ecdsaP256, ecdsaP384, ecdsaP521, rsa2048, ed25519, ecdsaP224, rsa512 };

// Keys: self-signed certificates for "localhost", made once per process.
struct TestKey {
  std::string certPath;
  std::string keyPath;
  KeyPair pair;
};
const TestKey& testKey(KeyKind kind);

// Notes: what the server side saw, shared with the test thread.
class Notes {
 public:
  void add(std::string note);
  std::vector<std::string> all() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

// TestServer: accepts on 127.0.0.1 (an ephemeral port), runs the connection
// entry on every connection and then `app` on the connections whose
// handshake succeeded, then closes them. With a key ring, connections
// resume and get tickets under it.
class TestServer {
 public:
  using App = std::function<asio::awaitable<void>(TlsConnection&, Notes&)>;

  TestServer(const KeyPair& key, App app, bool aesHardware = true, TicketKeyRing* ring = nullptr);
  ~TestServer();

  uint16_t port() const { return port_; }
  // waitForConnections: blocks until n connections have ended.
  void waitForConnections(size_t n);
  // negotiated: the outcomes of the successful handshakes so far.
  std::vector<Negotiated> negotiated() const;
  Notes& notes() { return notes_; }

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);

  const KeyPair& key_;
  App app_;
  bool aesHardware_;
  TicketKeyRing* ring_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t ended_ = 0;
  std::vector<Negotiated> negotiated_;
  Notes notes_;
};

// echoApp: echoes what it reads until end of stream, noting read errors.
asio::awaitable<void> echoApp(TlsConnection& conn, Notes& notes);
// greetApp: writes "hello from lantrel\n" and returns (the server then closes).
asio::awaitable<void> greetApp(TlsConnection& conn, Notes& notes);

// LogCapture: sends the log to a file while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // messages: the logged messages, date and time removed.
  std::vector<std::string> messages() const;

 private:
  lantrel::test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// clientAddress: "127.0.0.1:PORT" of a connected client socket, as the
// server logs it.
std::string clientAddress(int fd);

// connectTcp: a blocking socket connected to 127.0.0.1:port, with a receive
// timeout so a broken server cannot hang a test.
int connectTcp(uint16_t port);
// readAll: everything until the peer closes (or the receive timeout).
std::vector<uint8_t> readAll(int fd);
void sendAll(int fd, std::span<const uint8_t> bytes);

// SslClientOptions: one libssl client's settings (one protocol version).
struct SslClientOptions {
  int version = TLS1_3_VERSION;
  std::string ciphersuites;  // TLS 1.3 suites; empty: libssl's default list
  std::string cipherList;    // TLS 1.2 suites (libssl's names); empty: libssl's default
  std::string groups;        // empty: libssl's default list
  std::string sigalgs;       // empty: libssl's default list
  bool extendedMasterSecret = true;
  std::vector<std::string> alpn;
  std::string serverName = "localhost";
  std::string trustedCert;   // a PEM file: verify the chain and host name against it
  bool renegotiate = false;  // after the echo, ask for a renegotiation (TLS 1.2)
};

// SslResult: how one libssl session went.
struct SslResult {
  bool connected = false;
  std::string error;
  std::string version;
  std::string cipher;
  std::string alpn;
  std::string echoed;
  bool extendedMasterSecret = false;
  std::vector<uint8_t> serverRandom;
  bool renegotiated = false;
};

// sslErrors: libssl's queued errors as one line.
std::string sslErrors();

// runSslClient: connects, handshakes, sends `message` and reads it back.
SslResult runSslClient(uint16_t port, const SslClientOptions& options, const std::string& message);

// ProcessOutput: a child process's output and exit status.
struct ProcessOutput {
  int status = -1;
  std::string out;
};
// runCommand: runs argv with stdin an open pipe (closed when the child
// exits), stdout and stderr captured together, killed after timeoutMs.
ProcessOutput runCommand(const std::vector<std::string>& argv, int timeoutMs);

}  // namespace lantrel::tls::test
