// TicketHooks: where session resumption by tickets plugs into the server
// handshake. The handshake calls these at three points; without an
// implementation (a null TicketHooks) every handshake is a full one and no
// ticket is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "transport/result.h"
#include "transport/tls/alert.h"
#include "transport/tls/cipher_suites.h"
#include "transport/tls/client_hello.h"
#include "transport/tls/crypto.h"

namespace lantrel::tls {

// AcceptedPsk: a TLS 1.3 ticket the client presented and the server accepts.
struct AcceptedPsk {
  uint16_t identityIndex = 0;  // its place in the client's pre_shared_key list
  Secret psk;
};

// ResumeDecision13: the TLS 1.3 resumption decision.
struct ResumeDecision13 {
  std::optional<AcceptedPsk> psk;  // empty: full handshake
  std::optional<Failure> failure;  // set: the handshake ends with it
};

// Session12: a TLS 1.2 session carried in an accepted ticket.
struct Session12 {
  uint16_t cipherSuite = 0;
  Secret masterSecret;  // 48 bytes
  bool extendedMasterSecret = false;
  uint64_t created = 0;  // whole seconds since the Unix epoch; carried into the next ticket
};

// ResumeDecision12: the TLS 1.2 resumption decision.
struct ResumeDecision12 {
  std::optional<Session12> session;  // empty: full handshake
  std::optional<Failure> failure;    // set: the handshake ends with it (no alert)
};

class TicketHooks {
 public:
  virtual ~TicketHooks() = default;

  // snapshotKeys: called once for every ClientHello that decodes, before
  // the version is chosen; the handshake then uses that snapshot throughout.
  // An error here (the random source failed while making a new key) aborts
  // the connection as a panic; its message begins "unable to generate
  // random session ticket key: ".
  virtual Result<void> snapshotKeys() = 0;

  // resume13: decides on the client's pre_shared_key. `transcript` holds
  // the messages before this ClientHello (a HelloRetryRequest exchange, or
  // nothing): binders are computed over it and the ClientHello without its
  // binders (hello.bindersSize).
  virtual ResumeDecision13 resume13(const ClientHello& hello, const Suite13& suite, const Transcript& transcript) = 0;

  // ticket13: the whole NewSessionTicket message to send after the server's
  // Finished, in the same write; called only when the client offered
  // psk_dhe_ke. Empty: none. An error ends the handshake.
  virtual Result<std::vector<uint8_t>> ticket13(const Suite13& suite, const Secret& resumptionMasterSecret) = 0;

  // resume12: decides on a non-empty TLS 1.2 session_ticket extension.
  // `suiteFits` tells whether a suite may be used on this connection (the
  // client offers it, ECDHE is usable, the key fits the suite).
  virtual ResumeDecision12 resume12(std::span<const uint8_t> ticket, const ClientHello& hello,
                                    const std::function<bool(uint16_t)>& suiteFits) = 0;

  // ticket12: the whole TLS 1.2 NewSessionTicket message (RFC 5077 3.3) for
  // a session; `created` is set when the session was resumed, so its
  // creation time carries over. An error ends the handshake.
  virtual Result<std::vector<uint8_t>> ticket12(uint16_t cipherSuite, const Secret& masterSecret,
                                                bool extendedMasterSecret, std::optional<uint64_t> created) = 0;
};

}  // namespace lantrel::tls
