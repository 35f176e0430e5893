// ServerHandshake: the server side of the TLS handshake as a list of
// states, one function per state. It does no I/O: it queues records on the
// RecordLayer and says what it waits for; a coroutine (TlsConnection) turns
// the waits into reads and writes, and tests drive it with bytes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/keypair/key_pair.h"
#include "transport/tls/alert.h"
#include "transport/tls/cipher_suites.h"
#include "transport/tls/client_hello.h"
#include "transport/tls/crypto.h"
#include "transport/tls/handshake_messages.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/record_layer.h"
#include "transport/tls/ticket_hooks.h"

namespace lantrel::tls {

// HandshakeConfig: what a handshake needs from the server; read-only.
struct HandshakeConfig {
  const KeyPair* keyPair = nullptr;
  bool aesHardware = false;        // the process's AES hardware flag
  TicketHooks* tickets = nullptr;  // null: no resumption, no tickets
};

// Negotiated: the outcome of a completed handshake.
struct Negotiated {
  uint16_t version = 0;
  uint16_t cipherSuite = 0;
  uint16_t group = 0;
  std::string alpn;        // "h2", "http/1.1" or empty
  std::string serverName;  // from SNI, possibly empty
  bool resumed = false;
  bool helloRetry = false;
};

// Wait: what advance() needs before it can go on.
enum class Wait {
  readMessage,  // read the next handshake message and pass it to receive()
  flush,        // write the queued records (RecordLayer::output) with one write
  done,         // the handshake is complete: negotiated() holds the outcome
  error,        // send failure().alert if it has one; the handshake has failed
};

class ServerHandshake {
 public:
  ServerHandshake(RecordLayer& records, const HandshakeConfig& config);
  ~ServerHandshake();
  ServerHandshake(const ServerHandshake&) = delete;
  ServerHandshake& operator=(const ServerHandshake&) = delete;

  // advance: runs states until one must wait.
  Wait advance();
  // receive: the message read for Wait::readMessage; it must stay valid
  // until the next advance() returns.
  void receive(const HandshakeMessage& message) { message_ = message; }

  const Failure& failure() const { return failure_; }
  const Negotiated& negotiated() const { return negotiated_; }

 private:
  enum class State {
    readClientHello,
    writeHelloRetryChangeCipherSpec,
    readSecondClientHello,
    readClientFinished,
    readClientKeyExchange12,
    readClientFinished12,
    done,
    failed,
  };

  // Common to both versions.
  Wait doClientHello();
  Wait fail(Failure failure);
  Wait unexpectedMessage(HandshakeType expected);

  // TLS 1.3.
  Wait startTls13(const ClientHello& hello);
  Wait doHelloRetryChangeCipherSpec();
  Wait doSecondClientHello();
  Wait continueTls13(const ClientHello& hello);
  std::optional<Failure> keyExchange13(std::span<const uint8_t> clientShare);
  Wait sendServerFlight13(const ClientHello& hello);
  Wait doClientFinished();

  // TLS 1.2.
  Wait startTls12(const ClientHello& hello);
  Wait sendServerFlight12(const ClientHello& hello, uint16_t suite);
  Wait resumeTls12(const ClientHello& hello, Session12 session);
  Wait doClientKeyExchange12();
  Wait doClientFinished12();
  ServerHello12Fields serverHello12(const ClientHello& hello) const;
  bool installKeys12(bool write);

  RecordLayer& records_;
  HandshakeConfig config_;
  State state_ = State::readClientHello;
  std::optional<HandshakeMessage> message_;
  Failure failure_;
  Negotiated negotiated_;

  // TLS 1.3 handshake state.
  const Suite13* suite_ = nullptr;
  NamedGroup group_{};
  Transcript transcript_;
  std::vector<uint8_t> firstHello_;  // kept across a HelloRetryRequest
  bool changeCipherSpecSent_ = false;
  std::vector<uint8_t> serverShare_;
  Secret sharedSecret_;
  std::optional<AcceptedPsk> psk_;
  std::optional<MasterSecret> master_;
  Secret clientHandshakeSecret_;
  Secret clientApplicationSecret_;
  HashValue expectedClientFinished_;

  // TLS 1.2 handshake state.
  const Suite12* suite12_ = nullptr;
  std::array<uint8_t, 32> clientRandom_{};
  std::array<uint8_t, 32> serverRandom_{};
  std::string alpn12_;
  bool secureRenegotiation_ = false;
  bool extendedMasterSecret_ = false;
  bool ecdheUsable_ = false;
  bool clientTicketExtension_ = false;
  std::optional<uint64_t> resumedCreated_;  // a resumed session's creation time
  KeyShare keyShare12_;
  Secret masterSecret12_;
  std::array<uint8_t, finishedSize12> expectedFinished12_{};
};

}  // namespace lantrel::tls
