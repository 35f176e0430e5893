// Kyber768, round 3 (the KEM of the X25519Kyber768Draft00 hybrid group).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/result.h"

namespace lantrel::kyber768 {

inline constexpr size_t publicKeyBytes = 1184;
inline constexpr size_t secretKeyBytes = 2400;
inline constexpr size_t ciphertextBytes = 1088;
inline constexpr size_t sharedSecretBytes = 32;

// All three functions run in time independent of secret data. A libcrypto
// failure returns Error "tls: Kyber768 hashing failed in libcrypto"; on any
// error every output is zeroed.

// generateKeyPair: a key pair from 64 coins (d || z, as the test vectors give them).
Result<void> generateKeyPair(std::span<const uint8_t, 64> coins, std::span<uint8_t, publicKeyBytes> publicKey,
                             std::span<uint8_t, secretKeyBytes> secretKey);

// encapsulate: ciphertext and shared secret for a peer's public key from 32
// random coins (hashed before use). Fails with "tls: invalid Kyber768 public
// key" when the key does not decode (a coefficient of 3329 or more).
Result<void> encapsulate(std::span<const uint8_t, publicKeyBytes> publicKey, std::span<const uint8_t, 32> coins,
                         std::span<uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret);

// decapsulate: the shared secret for a ciphertext under one of our own secret
// keys. A ciphertext that was not made for this key is no error: it yields a
// pseudorandom secret derived from the key's rejection seed (implicit rejection).
Result<void> decapsulate(std::span<const uint8_t, secretKeyBytes> secretKey,
                         std::span<const uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret);

}  // namespace lantrel::kyber768
