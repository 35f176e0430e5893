// KeyShare: the server's ephemeral (EC)DHE key of one handshake.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/result.h"
#include "transport/tls/secret.h"
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

// KeyShare: an ephemeral (EC)DHE private key for x25519 or a NIST curve.
class KeyShare {
 public:
  static constexpr size_t maxPublicSize = 133;  // an uncompressed P-521 point

  KeyShare() = default;
  KeyShare(KeyShare&& other) noexcept;
  KeyShare& operator=(KeyShare&& other) noexcept;
  KeyShare(const KeyShare&) = delete;
  KeyShare& operator=(const KeyShare&) = delete;
  ~KeyShare();

  // generate: a fresh key for x25519, secp256r1, secp384r1 or secp521r1;
  // an error for another group or when key generation fails.
  static Result<KeyShare> generate(NamedGroup group);

  NamedGroup group() const { return group_; }
  // publicKey: 32 bytes for x25519, an uncompressed point for the curves.
  std::span<const uint8_t> publicKey() const { return {public_.data(), publicSize_}; }

  // agree: the shared secret with the peer's public value. Fails for a value
  // of the wrong length or form, a point not on the curve, and an all-zero
  // x25519 result (a small-order peer key).
  Result<Secret> agree(std::span<const uint8_t> peerPublic) const;

 private:
  EVP_PKEY* key_ = nullptr;
  NamedGroup group_ = NamedGroup::x25519;
  std::array<uint8_t, maxPublicSize> public_{};
  size_t publicSize_ = 0;
};

// publicKeySize: the size of a group's public value (0 for groups without one here).
size_t publicKeySize(NamedGroup group);

}  // namespace lantrel::tls
