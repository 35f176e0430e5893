// RecordProtection: the protection in force for one direction of a TLS 1.3
// connection: the keyed AEAD, the nonce base and the sequence number, and
// the traffic secret that a KeyUpdate moves on from.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "transport/tls/cipher_suites.h"
#include "transport/tls/crypto.h"

namespace lantrel::tls {

class RecordProtection {
 public:
  // The bytes a protected record adds to its content: the inner content type
  // and the AEAD tag (RFC 8446 5.2).
  static constexpr size_t overhead = 1 + aeadTagSize;

  RecordProtection() = default;
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;
  ~RecordProtection();

  // create: keys one direction from its traffic secret; false when libcrypto
  // refuses the key.
  bool init(const Suite13& suite, const Secret& trafficSecret, bool sealing);

  // seal: encrypts content followed by the inner content type into out
  // (content.size() + 1 bytes) under the record header as additional data,
  // writes the tag, and advances the sequence number.
  bool seal(std::span<const uint8_t> header, std::span<const uint8_t> content, uint8_t innerType, uint8_t* out,
            std::span<uint8_t, aeadTagSize> tag);

  // open: decrypts in place and advances the sequence number; false when the
  // record does not authenticate.
  bool open(std::span<const uint8_t> header, std::span<uint8_t> ciphertext,
            std::span<const uint8_t, aeadTagSize> tag);

  // update: moves to the next traffic secret (KeyUpdate, RFC 8446 4.6.3).
  bool update();

 private:
  bool rekey();
  void nonce(std::array<uint8_t, aeadNonceSize>& out) const;

  Suite13 suite_{};
  Aead aead_;
  // The traffic secret, kept for KeyUpdate: at most a SHA-384 output, so
  // an idle connection carries no more than it needs.
  std::array<uint8_t, maxHashSize> secret_{};
  std::array<uint8_t, aeadNonceSize> iv_{};
  uint64_t sequence_ = 0;
  bool sealing_ = false;
};

}  // namespace lantrel::tls
