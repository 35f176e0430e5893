#include "transport/tls/record_protection.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "transport/tls/key_schedule.h"

namespace lantrel::tls {

RecordProtection::~RecordProtection() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

bool RecordProtection::init(const Suite13& suite, const Secret& trafficSecret, bool sealing) {
  if (trafficSecret.size() != hashSize(suite.hash)) return false;
  suite_ = suite;
  sealing_ = sealing;
  std::copy(trafficSecret.bytes().begin(), trafficSecret.bytes().end(), secret_.begin());
  return rekey();
}

bool RecordProtection::rekey() {
  const Secret secret(std::span<const uint8_t>(secret_.data(), hashSize(suite_.hash)));
  TrafficKeys keys = trafficKeys(suite_.hash, suite_.aead, secret);
  iv_ = keys.iv;
  OPENSSL_cleanse(keys.iv.data(), keys.iv.size());
  sequence_ = 0;
  return aead_.init(suite_.aead, sealing_, keys.key.bytes());
}

bool RecordProtection::update() {
  const Secret next =
      nextTrafficSecret(suite_.hash, Secret(std::span<const uint8_t>(secret_.data(), hashSize(suite_.hash))));
  std::copy(next.bytes().begin(), next.bytes().end(), secret_.begin());
  return rekey();
}

// The per-record nonce: the IV XORed with the 64-bit sequence number,
// left-padded to the IV length (RFC 8446 5.3).
void RecordProtection::nonce(std::array<uint8_t, aeadNonceSize>& out) const {
  out = iv_;
  for (size_t i = 0; i < 8; ++i) out[aeadNonceSize - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
}

bool RecordProtection::seal(std::span<const uint8_t> header, std::span<const uint8_t> content, uint8_t innerType,
                            uint8_t* out, std::span<uint8_t, aeadTagSize> tag) {
  // A sequence number must never wrap (RFC 8446 5.3).
  if (sequence_ == std::numeric_limits<uint64_t>::max()) return false;
  std::array<uint8_t, aeadNonceSize> n;
  nonce(n);
  const uint8_t type[1] = {innerType};
  if (!aead_.begin(n, header) || !aead_.update(content, out) || !aead_.update(type, out + content.size()) ||
      !aead_.finishSeal(tag))
    return false;
  ++sequence_;
  return true;
}

bool RecordProtection::open(std::span<const uint8_t> header, std::span<uint8_t> ciphertext,
                            std::span<const uint8_t, aeadTagSize> tag) {
  if (sequence_ == std::numeric_limits<uint64_t>::max()) return false;
  std::array<uint8_t, aeadNonceSize> n;
  nonce(n);
  if (!aead_.begin(n, header) || !aead_.update(ciphertext, ciphertext.data()) || !aead_.finishOpen(tag))
    return false;
  ++sequence_;
  return true;
}

}  // namespace lantrel::tls
