// ServerHandshake: the server side of the TLS handshake as a list of
// states, one function per state. It does no I/O: it queues records on the
// RecordLayer and says what it waits for; a coroutine (TlsConnection) turns
// the waits into reads and writes, and tests drive it with bytes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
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
  // Step: what a state returns: a wait for advance() to return, or empty
  // to run the next state at once (the states of one flight).
  using Step = std::optional<Wait>;

  enum class State {
    readClientHello,
    writeHelloRetryChangeCipherSpec,
    readSecondClientHello,
    writeServerHello13,
    writeEncryptedExtensions13,
    writeCertificate13,
    writeServerFinished13,
    writeTicket13,
    readClientFinished,
    readClientKeyExchange12,
    readClientFinished12,
    done,
    failed,
  };

  // Tls13: what a TLS 1.3 handshake carries from state to state.
  struct Tls13 {
    const Suite13* suite = nullptr;
    NamedGroup group{};
    Transcript transcript;
    std::vector<uint8_t> firstHello;  // kept across a HelloRetryRequest
    bool changeCipherSpecSent = false;
    // From the ClientHello, for the server's flight.
    std::vector<uint8_t> sessionId;
    std::optional<SignatureScheme> scheme;  // empty: resumed, no certificate
    bool pskDheKe = false;
    std::vector<uint8_t> serverShare;
    Secret sharedSecret;
    std::optional<AcceptedPsk> psk;
    // Through the server's flight.
    std::optional<HandshakeSecret> handshakeSecret;
    Secret serverHandshakeSecret;
    Secret clientHandshakeSecret;
    std::optional<MasterSecret> masterSecret;
    // Until the client's Finished.
    Secret clientApplicationSecret;
    HashValue expectedClientFinished;
  };

  // Tls12: what a TLS 1.2 handshake carries from state to state.
  struct Tls12 {
    const Suite12* suite = nullptr;
    Transcript transcript;
    std::array<uint8_t, 32> clientRandom{};
    std::array<uint8_t, 32> serverRandom{};
    bool secureRenegotiation = false;
    bool extendedMasterSecret = false;
    bool ecdheUsable = false;
    bool clientTicketExtension = false;
    KeyShare keyShare;
    Secret masterSecret;
    std::array<uint8_t, finishedSize12> expectedFinished{};
  };

  // Common to both versions.
  Step doClientHello();
  Wait fail(Failure failure);
  Wait failInternal(const Error& error);  // internal_error with the error's message
  Wait keysNotInstalled();
  Wait unexpectedMessage(HandshakeType expected);

  // TLS 1.3.
  Tls13& tls13() { return std::get<Tls13>(version_); }
  Step startTls13(const ClientHello& hello);
  Wait doHelloRetryChangeCipherSpec();
  Step doSecondClientHello();
  Step continueTls13(const ClientHello& hello);
  std::optional<Failure> keyExchange13(std::span<const uint8_t> clientShare);
  Step doServerHello13();
  Step doEncryptedExtensions13();
  Step doCertificate13();
  Step doServerFinished13();
  Wait doTicket13();
  Wait doClientFinished();

  // TLS 1.2.
  Tls12& tls12() { return std::get<Tls12>(version_); }
  Wait startTls12(const ClientHello& hello);
  Wait sendServerFlight12(const ClientHello& hello, uint16_t suite);
  Wait resumeTls12(const ClientHello& hello, Session12 session);
  Wait doClientKeyExchange12();
  Wait doClientFinished12();
  ServerHello12Fields serverHello12(const ClientHello& hello);
  bool installKeys12(bool write);

  RecordLayer& records_;
  HandshakeConfig config_;
  State state_ = State::readClientHello;
  std::optional<HandshakeMessage> message_;
  Failure failure_;
  Negotiated negotiated_;
  // The version's state, from the choice of version on.
  std::variant<std::monostate, Tls13, Tls12> version_;
};

}  // namespace lantrel::tls
