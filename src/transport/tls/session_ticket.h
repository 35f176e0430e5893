// Session tickets: the session state a returning client carries for us, and
// the sealed form it travels in. Everything a resumption needs is inside the
// ticket, encrypted and authenticated under keys only this process holds, so
// the server keeps no session cache (RFC 5077; RFC 8446 4.6.1).
//
// Session state, big-endian, length prefixes counting bytes:
//   version u16 | role u8 (1) | suite u16 | created u64 (Unix seconds) |
//   secret u8-prefixed | extra u24-prefixed (empty) | extended master secret u8 |
//   early data u8 (0) | peer certificates u24-prefixed (empty) |
//   verified chains u24-prefixed (empty)
// Ticket: IV (16) | AES-128-CTR(state) | HMAC-SHA256(IV | ciphertext) (32).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "transport/result.h"

namespace lantrel::tls {

inline constexpr uint16_t ticketVersionTls12 = 0x0303;
inline constexpr uint16_t ticketVersionTls13 = 0x0304;
// The TLS 1.2 master secret (RFC 5246 8.1).
inline constexpr size_t masterSecretSize = 48;
// The largest secret a session holds: a TLS 1.3 PSK of a SHA-384 suite, or a
// TLS 1.2 master secret.
inline constexpr size_t maxSessionSecretSize = 48;

inline constexpr size_t ticketIvSize = 16;
inline constexpr size_t ticketMacSize = 32;
inline constexpr size_t ticketKeySize = 16;
// The IV and the MAC: anything shorter cannot be a ticket.
inline constexpr size_t ticketOverhead = ticketIvSize + ticketMacSize;

// Lifetimes, in seconds.
inline constexpr int64_t sessionLifetimeSeconds = 7 * 24 * 3600;  // age of a session, created to now
inline constexpr int64_t ticketKeyRotationSeconds = 24 * 3600;   // a new key once the newest is this old
inline constexpr int64_t ticketKeyLifetimeSeconds = 7 * 24 * 3600;

// SessionSecret: a TLS 1.2 master secret or a TLS 1.3 resumption PSK, at most
// 48 bytes, wiped when it dies.
class SessionSecret {
 public:
  SessionSecret() = default;
  // SessionSecret: copies bytes; more than maxSessionSecretSize bytes leaves
  // it empty.
  explicit SessionSecret(std::span<const uint8_t> bytes);
  SessionSecret(const SessionSecret& other);
  SessionSecret& operator=(const SessionSecret& other);
  ~SessionSecret();

  std::span<const uint8_t> bytes() const { return {data_.data(), size_}; }
  size_t size() const { return size_; }
  bool operator==(const SessionSecret& other) const;

 private:
  std::array<uint8_t, maxSessionSecretSize> data_{};
  size_t size_ = 0;
};

// SessionState: what a ticket carries.
struct SessionState {
  uint16_t version = ticketVersionTls13;  // 0x0304 or 0x0303
  uint16_t cipherSuite = 0;
  uint64_t created = 0;  // whole seconds since the Unix epoch
  SessionSecret secret;  // TLS 1.2: the master secret; TLS 1.3: the resumption PSK
  bool extendedMasterSecret = false;  // TLS 1.2 sessions that used RFC 7627

  bool operator==(const SessionState&) const = default;
};

// encodeSessionState: the state in the layout above. An error when the state
// could not be decoded again: a version other than 0x0303 or 0x0304, a secret
// of the wrong size for its version (48 bytes for TLS 1.2, 32 or 48 for TLS
// 1.3), or the extended-master-secret flag on a TLS 1.3 session.
Result<std::vector<uint8_t>> encodeSessionState(const SessionState& state);

// decodeSessionState: the state, when `plaintext` is exactly one session
// state by the layout above and the rules of encodeSessionState; otherwise
// nullopt (a ticket whose plaintext does not parse is treated like one that
// does not open).
std::optional<SessionState> decodeSessionState(std::span<const uint8_t> plaintext);

// sessionWithinLifetime: the session was created at most 7 days before `now`
// (a creation time in the future is not accepted either).
bool sessionWithinLifetime(const SessionState& state, std::chrono::system_clock::time_point now);

// TicketKey: one key of the ring; wiped when it dies.
struct TicketKey {
  std::array<uint8_t, ticketKeySize> aesKey{};
  std::array<uint8_t, ticketKeySize> hmacKey{};
  std::chrono::system_clock::time_point created;

  TicketKey() = default;
  TicketKey(const TicketKey&) = default;
  TicketKey& operator=(const TicketKey&) = default;
  ~TicketKey();
};

// RandomSource: fills its argument from a cryptographically secure source;
// false when the source fails. secureRandom is libcrypto's.
using RandomSource = std::function<bool(std::span<uint8_t>)>;
bool secureRandom(std::span<uint8_t> out);

// sealTicket: IV | AES-128-CTR(encoded state) | HMAC-SHA256 under `key`, with
// the IV drawn from `random`. An error when the state does not encode, the
// random source fails, or libcrypto refuses.
Result<std::vector<uint8_t>> sealTicket(const SessionState& state, const TicketKey& key, const RandomSource& random);

// openTicket: the session state inside `ticket` when its MAC verifies under
// one of `keys` (tried in their order, the first match wins) and its
// plaintext decodes; nullopt otherwise. Never an error: a ticket that does
// not open only means a full handshake. The MAC is computed under every key
// and compared in constant time, so the time taken does not tell which key
// matched.
std::optional<SessionState> openTicket(std::span<const uint8_t> ticket, std::span<const TicketKey> keys);

}  // namespace lantrel::tls
