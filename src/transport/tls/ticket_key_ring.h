// TicketKeyRing: the process's session-ticket keys, newest first. Keys never
// leave the process, so tickets do not survive a restart. A new key is made
// once the newest is 24 hours old; keys 7 days old are dropped at that
// rotation (and only then). Every handshake works on its own snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "transport/result.h"
#include "transport/tls/session_ticket.h"

namespace lantrel::tls {

// TicketClock: the current time; tests inject one that jumps days at will.
using TicketClock = std::function<std::chrono::system_clock::time_point()>;

// TicketKeySnapshot: the ring as one handshake saw it. It stays valid and
// unchanged whatever rotations happen later; it refers to the ring's random
// source, so the ring must outlive it.
class TicketKeySnapshot {
 public:
  TicketKeySnapshot() = default;

  // keys: newest first.
  std::span<const TicketKey> keys() const;

  // seal: the ticket for `state` under the newest key, with a fresh random
  // IV. An error when the snapshot is empty, the state does not encode, or
  // the random source fails.
  Result<std::vector<uint8_t>> seal(const SessionState& state) const;

  // open: the session state of a ticket sealed under one of these keys;
  // nullopt for anything else (see openTicket).
  std::optional<SessionState> open(std::span<const uint8_t> ticket) const;

 private:
  friend class TicketKeyRing;
  TicketKeySnapshot(std::shared_ptr<const std::vector<TicketKey>> keys, const RandomSource* random)
      : keys_(std::move(keys)), random_(random) {}

  std::shared_ptr<const std::vector<TicketKey>> keys_;
  const RandomSource* random_ = nullptr;
};

class TicketKeyRing {
 public:
  // TicketKeyRing: an empty ring; the first snapshot makes the first key.
  // The clock and the random source are called from every handshake's
  // thread, so both must be safe to call concurrently.
  explicit TicketKeyRing(TicketClock clock = std::chrono::system_clock::now, RandomSource random = secureRandom);
  TicketKeyRing(const TicketKeyRing&) = delete;
  TicketKeyRing& operator=(const TicketKeyRing&) = delete;

  // snapshot: the keys a handshake uses throughout, taken when its
  // ClientHello has been read. When the ring is empty or its newest key is
  // 24 hours old, rotates first: a new key from the random source, followed
  // by the existing keys younger than 7 days. The common path takes only
  // shared access. When the random source fails while making a key, the
  // error's message begins "unable to generate random session ticket key: "
  // and the ring stays as it was.
  Result<TicketKeySnapshot> snapshot();

  // current: the ring as it is now, without rotating (for inspection).
  TicketKeySnapshot current() const;

  // now: the ring's clock. Session ages and creation times are read from it
  // too, so one injected clock moves keys and sessions together.
  std::chrono::system_clock::time_point now() const { return clock_(); }

 private:
  bool rotationDue(const std::vector<TicketKey>& keys, std::chrono::system_clock::time_point now) const;

  TicketClock clock_;
  RandomSource random_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const std::vector<TicketKey>> keys_;  // replaced as a whole, never changed in place
};

// makeTicketKey: a key from 32 random bytes: SHA-512 of them, bytes 16 to 31
// of the digest as the AES key and bytes 32 to 47 as the HMAC key. An error
// when the random source fails.
Result<TicketKey> makeTicketKey(const RandomSource& random, std::chrono::system_clock::time_point created);

}  // namespace lantrel::tls
