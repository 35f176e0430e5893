// Resumption: session resumption by tickets for one connection's
// handshake. It takes the connection's snapshot of the process's key ring
// when the ClientHello is read, decides whether a presented ticket resumes
// a session (TLS 1.3 pre_shared_key, RFC 8446 4.2.11; TLS 1.2 session
// ticket, RFC 5077 3), and builds the NewSessionTicket messages.
//
// A ticket that does not open or does not suit the connection is never an
// error: the handshake simply runs in full. Pure code over libcrypto (no
// Asio).
#pragma once

#include <cstdint>
#include <optional>

#include "transport/tls/ticket_hooks.h"
#include "transport/tls/ticket_key_ring.h"

namespace lantrel::tls {

// The TLS 1.3 ticket_lifetime we announce, in seconds (RFC 8446 4.6.1).
inline constexpr uint32_t ticketLifetime13 = 604800;
// The TLS 1.2 ticket_lifetime_hint: 0, unspecified (RFC 5077 3.3).
inline constexpr uint32_t ticketLifetimeHint12 = 0;
// PSK identities examined in one ClientHello; the rest are ignored, so a
// client cannot make us open an unbounded number of tickets.
inline constexpr size_t maxPskIdentitiesTried = 5;

class Resumption final : public TicketHooks {
 public:
  // Resumption: one per connection; the ring must outlive it.
  explicit Resumption(TicketKeyRing& ring) : ring_(ring) {}

  Result<void> snapshotKeys() override;
  ResumeDecision13 resume13(const ClientHello& hello, const Suite13& suite, const Transcript& transcript) override;
  Result<std::vector<uint8_t>> ticket13(const Suite13& suite, const Secret& resumptionMasterSecret) override;
  ResumeDecision12 resume12(std::span<const uint8_t> ticket, const ClientHello& hello,
                            const std::function<bool(uint16_t)>& suiteFits) override;
  Result<std::vector<uint8_t>> ticket12(uint16_t cipherSuite, const Secret& masterSecret, bool extendedMasterSecret,
                                        std::optional<uint64_t> created) override;

 private:
  uint64_t nowSeconds() const;

  TicketKeyRing& ring_;
  TicketKeySnapshot snapshot_;  // the keys this handshake uses throughout
};

// pskBinder: the binder of a PSK over the transcript hash of the messages
// before it (RFC 8446 4.2.11.2): HMAC under the finished key of
// binder_key = Derive-Secret(HKDF-Extract(0, PSK), "res binder", ""). An
// error when libcrypto fails.
Result<HashValue> pskBinder(HashKind hash, std::span<const uint8_t> psk, const HashValue& transcriptHash);

}  // namespace lantrel::tls
