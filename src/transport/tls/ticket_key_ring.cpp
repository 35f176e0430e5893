/*
 * Keeps the process's ticket keys as a list that is replaced whole, never edited, and hands each
 * handshake a snapshot that seals under the front key and opens under any key. snapshot() checks
 * for rotation under a shared lock and takes the exclusive lock only when a rotation is due. It
 * then rechecks, makes a key and publishes a new list. Snapshots share the list through shared_ptr
 * and point at the ring's random source.
 */
#include "transport/tls/ticket_key_ring.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <mutex>

namespace lantrel::tls {

namespace {

constexpr std::chrono::seconds rotationAge{ticketKeyRotationSeconds};
constexpr std::chrono::seconds keyLifetime{ticketKeyLifetimeSeconds};
constexpr size_t keySeedSize = 32;

}  // namespace

// The seed is wiped on both the failure and the success path, and the digest is wiped once its two
// slices are copied out.
Result<TicketKey> makeTicketKey(const RandomSource& random, std::chrono::system_clock::time_point created) {
  std::array<uint8_t, keySeedSize> seed{};
  if (!random || !random(seed)) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return Error{"unable to generate random session ticket key: random source failed"};
  }
  std::array<uint8_t, 64> digest{};
  unsigned int len = 0;
  // The length check guarantees all 64 digest bytes exist before bytes 16 to 47 are read.
  bool hashed = EVP_Digest(seed.data(), seed.size(), digest.data(), &len, EVP_sha512(), nullptr) == 1 &&
                len == digest.size();
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!hashed) return Error{"unable to generate random session ticket key: sha-512 failed"};
  TicketKey key;
  for (size_t i = 0; i < ticketKeySize; ++i) {
    key.aesKey[i] = digest[16 + i];
    key.hmacKey[i] = digest[32 + i];
  }
  key.created = created;
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}

std::span<const TicketKey> TicketKeySnapshot::keys() const {
  if (!keys_) return {};
  return *keys_;
}

Result<std::vector<uint8_t>> TicketKeySnapshot::seal(const SessionState& state) const {
  // A default snapshot, or the initial empty list seen through current(), errors here rather than
  // reading front() of an empty vector.
  if (!keys_ || keys_->empty() || !random_) return Error{"tls: no session ticket key"};
  return sealTicket(state, keys_->front(), *random_);
}

std::optional<SessionState> TicketKeySnapshot::open(std::span<const uint8_t> ticket) const {
  return openTicket(ticket, keys());
}

TicketKeyRing::TicketKeyRing(TicketClock clock, RandomSource random)
    : clock_(std::move(clock)), random_(std::move(random)), keys_(std::make_shared<const std::vector<TicketKey>>()) {}

bool TicketKeyRing::rotationDue(const std::vector<TicketKey>& keys, std::chrono::system_clock::time_point now) const {
  // An empty ring is always due. With the newest key made at noon, a snapshot at noon the next day
  // rotates, while one a second earlier does not.
  return keys.empty() || now - keys.front().created >= rotationAge;
}

Result<TicketKeySnapshot> TicketKeyRing::snapshot() {
  auto now = clock_();
  {
    std::shared_lock lock(mutex_);
    if (!rotationDue(*keys_, now)) return TicketKeySnapshot(keys_, &random_);
  }
  std::unique_lock lock(mutex_);
  // Another handshake may have rotated while no lock was held.
  if (!rotationDue(*keys_, now)) return TicketKeySnapshot(keys_, &random_);
  auto fresh = makeTicketKey(random_, now);
  if (!fresh) return fresh.error();  // the ring stays as it was
  auto next = std::make_shared<std::vector<TicketKey>>();
  next->reserve(keys_->size() + 1);
  next->push_back(std::move(*fresh));
  for (const TicketKey& k : *keys_) {
    // The fresh key leads the list. A key exactly 7 days old fails the strict less-than and is
    // dropped.
    if (now - k.created < keyLifetime) next->push_back(k);
  }
  // Earlier snapshots keep the old list; it dies with the last of them.
  keys_ = std::move(next);
  return TicketKeySnapshot(keys_, &random_);
}

TicketKeySnapshot TicketKeyRing::current() const {
  std::shared_lock lock(mutex_);
  return TicketKeySnapshot(keys_, &random_);
}

}  // namespace lantrel::tls
