#include "transport/tls/session_ticket.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>

#include "transport/byte_reader.h"
#include "transport/byte_writer.h"
#include "transport/tls/crypto_algorithms.h"
#include "transport/tls/crypto_faults.h"
#include "transport/tls/random.h"

namespace lantrel::tls {

namespace {

constexpr uint8_t roleServer = 1;

bool secretSizeFits(uint16_t version, size_t size) {
  if (version == ticketVersionTls12) return size == masterSecretSize;
  if (version == ticketVersionTls13) return size == 32 || size == 48;  // SHA-256 or SHA-384 suites
  return false;
}

bool stateEncodable(const SessionState& s) {
  if (!secretSizeFits(s.version, s.secret.size())) return false;
  // The flag records RFC 7627 use, which exists only in TLS 1.2.
  if (s.version == ticketVersionTls13 && s.extendedMasterSecret) return false;
  return true;
}

// AES-128-CTR is its own inverse: the same call encrypts and decrypts. One
// context per thread, re-keyed for each ticket, with the cipher fetched
// once: a context and a by-name lookup per ticket cost more than the
// cipher itself on a ticket's few dozen bytes.
bool aes128Ctr(std::span<const uint8_t, ticketKeySize> key, std::span<const uint8_t> iv, std::span<const uint8_t> in,
               uint8_t* out) {
  const Algorithms* a = loadedAlgorithms();
  if (!a || in.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  struct Context {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Context context;
  EVP_CIPHER_CTX* ctx = context.ctx;
  int len = 0;
  int tail = 0;
  const bool ok = ctx && EVP_EncryptInit_ex2(ctx, a->aes128Ctr, key.data(), iv.data(), nullptr) == 1 &&
                  (in.empty() || EVP_EncryptUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1) &&
                  EVP_EncryptFinal_ex(ctx, out + len, &tail) == 1;
  ERR_clear_error();
  return ok;
}

bool hmacSha256(std::span<const uint8_t, ticketKeySize> key, std::span<const uint8_t> data,
                std::span<uint8_t, ticketMacSize> out) {
  return computeHmac(HashKind::sha256, key, data, out);
}

// Wipes a plaintext buffer that held a session secret.
struct Wiped {
  std::vector<uint8_t>& bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

SessionSecret::SessionSecret(std::span<const uint8_t> bytes) {
  if (bytes.size() > data_.size()) return;
  for (size_t i = 0; i < bytes.size(); ++i) data_[i] = bytes[i];
  size_ = bytes.size();
}

SessionSecret::SessionSecret(const SessionSecret& other) : data_(other.data_), size_(other.size_) {}

SessionSecret& SessionSecret::operator=(const SessionSecret& other) {
  data_ = other.data_;
  size_ = other.size_;
  return *this;
}

SessionSecret::~SessionSecret() { OPENSSL_cleanse(data_.data(), data_.size()); }

bool SessionSecret::operator==(const SessionSecret& other) const {
  return size_ == other.size_ && CRYPTO_memcmp(data_.data(), other.data_.data(), size_) == 0;
}

TicketKey::~TicketKey() {
  OPENSSL_cleanse(aesKey.data(), aesKey.size());
  OPENSSL_cleanse(hmacKey.data(), hmacKey.size());
}

Result<std::vector<uint8_t>> encodeSessionState(const SessionState& s) {
  if (!stateEncodable(s)) return Error{"tls: invalid session state"};
  std::vector<uint8_t> out;
  out.reserve(64 + s.secret.size());
  ByteWriter w(out);
  w.u16(s.version);
  w.u8(roleServer);
  w.u16(s.cipherSuite);
  w.u64(s.created);
  w.u8Prefixed().bytes(s.secret.bytes());
  w.u24Prefixed();  // extra: always empty
  w.u8(s.extendedMasterSecret ? 1 : 0);
  w.u8(0);          // early data: never accepted
  w.u24Prefixed();  // peer certificates: clients are never asked for one
  w.u24Prefixed();  // verified chains
  if (!w.ok()) {
    OPENSSL_cleanse(out.data(), out.size());
    return Error{"tls: invalid session state"};
  }
  return out;
}

std::optional<SessionState> decodeSessionState(std::span<const uint8_t> plaintext) {
  ByteReader r(plaintext), secret, extra, peerCerts, chains;
  SessionState s;
  uint8_t role = 0, ems = 0, earlyData = 0;
  if (!r.u16(s.version) || !r.u8(role) || !r.u16(s.cipherSuite) || !r.u64(s.created) || !r.u8Prefixed(secret) ||
      !r.u24Prefixed(extra) || !r.u8(ems) || !r.u8(earlyData) || !r.u24Prefixed(peerCerts) ||
      !r.u24Prefixed(chains) || !r.empty()) {
    return std::nullopt;
  }
  // Every field must be one this server writes: a plaintext that is not
  // exactly our layout is treated as a ticket that does not open.
  if (role != roleServer || !extra.empty() || ems > 1 || earlyData != 0 || !peerCerts.empty() || !chains.empty()) {
    return std::nullopt;
  }
  s.extendedMasterSecret = ems == 1;
  s.secret = SessionSecret(secret.rest());
  if (!stateEncodable(s)) return std::nullopt;
  return s;
}

bool sessionWithinLifetime(const SessionState& state, std::chrono::system_clock::time_point now) {
  int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (nowSeconds < 0 || state.created > static_cast<uint64_t>(nowSeconds)) return false;
  return static_cast<uint64_t>(nowSeconds) - state.created <= static_cast<uint64_t>(sessionLifetimeSeconds);
}

bool secureRandom(std::span<uint8_t> out) { return drawRandomBytes(out); }

Result<std::vector<uint8_t>> sealTicket(const SessionState& state, const TicketKey& key, const RandomSource& random) {
  auto plain = encodeSessionState(state);
  if (!plain) return plain.error();
  Wiped wipe{*plain};

  std::vector<uint8_t> ticket(ticketIvSize + plain->size() + ticketMacSize);
  std::span<uint8_t> all(ticket);
  std::span<uint8_t> iv = all.first(ticketIvSize);
  if (!random || injectedFault(CryptoCall::random) || !random(iv)) return Error{"tls: random source failed"};
  if (injectedFault(CryptoCall::cipherKey) || !aes128Ctr(key.aesKey, iv, *plain, ticket.data() + ticketIvSize))
    return Error{"tls: ticket encryption failed"};
  std::span<const uint8_t> macked = all.first(ticket.size() - ticketMacSize);
  if (injectedFault(CryptoCall::hmac) || !hmacSha256(key.hmacKey, macked, all.last<ticketMacSize>()))
    return Error{"tls: ticket mac failed"};
  return ticket;
}

std::optional<SessionState> openTicket(std::span<const uint8_t> ticket, std::span<const TicketKey> keys) {
  ByteReader r(ticket);
  std::span<const uint8_t> iv, ciphertext, mac;
  if (ticket.size() < ticketOverhead || !r.bytes(ticketIvSize, iv) ||
      !r.bytes(ticket.size() - ticketOverhead, ciphertext) || !r.bytes(ticketMacSize, mac) || !r.empty()) {
    return std::nullopt;
  }
  std::span<const uint8_t> macked = ticket.first(ticket.size() - ticketMacSize);

  // Every key is tried, matched or not, and the first match is picked
  // without a branch on the comparison, so the time spent does not reveal
  // which key of the ring (if any) the MAC verified under.
  size_t chosen = keys.size();
  std::array<uint8_t, ticketMacSize> expected{};
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!hmacSha256(keys[i].hmacKey, macked, expected)) continue;
    size_t match = static_cast<size_t>(CRYPTO_memcmp(expected.data(), mac.data(), ticketMacSize) == 0);
    size_t notChosenYet = static_cast<size_t>(chosen == keys.size());
    size_t take = 0 - (match & notChosenYet);  // all ones or zero
    chosen = (i & take) | (chosen & ~take);
  }
  OPENSSL_cleanse(expected.data(), expected.size());
  if (chosen == keys.size() || ciphertext.empty()) return std::nullopt;

  std::vector<uint8_t> plain(ciphertext.size());
  Wiped wipe{plain};
  if (!aes128Ctr(keys[chosen].aesKey, iv, ciphertext, plain.data())) return std::nullopt;
  return decodeSessionState(plain);
}

}  // namespace lantrel::tls
