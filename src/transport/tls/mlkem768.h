// ML-KEM-768 (FIPS 203, final), the KEM of the X25519MLKEM768 hybrid group.
// It shares the lattice arithmetic, sampling, encodings and re-encryption
// layer with Kyber768 (kyber768_*.h); only the hashing steps differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/result.h"

namespace lantrel::mlkem768 {

// FIPS 203 calls the public key the encapsulation key (ek) and the secret
// key the decapsulation key (dk).
inline constexpr size_t publicKeyBytes = 1184;
inline constexpr size_t secretKeyBytes = 2400;
inline constexpr size_t ciphertextBytes = 1088;
inline constexpr size_t sharedSecretBytes = 32;

// All three functions run in time independent of secret data and allocate
// nothing. A libcrypto failure returns Error "tls: ML-KEM-768 hashing failed
// in libcrypto"; on any error every output is zeroed.

// generateKeyPair: ML-KEM.KeyGen_internal for the 64-byte seed d || z.
Result<void> generateKeyPair(std::span<const uint8_t, 64> seed, std::span<uint8_t, publicKeyBytes> publicKey,
                             std::span<uint8_t, secretKeyBytes> secretKey);

// encapsulate: ML-KEM.Encaps_internal: the ciphertext and shared secret for
// a peer's encapsulation key and the 32 random bytes m (used as they are).
// Fails with "tls: invalid ML-KEM-768 encapsulation key" when the key does
// not pass the modulus check (a coefficient of 3329 or more).
Result<void> encapsulate(std::span<const uint8_t, publicKeyBytes> publicKey, std::span<const uint8_t, 32> message,
                         std::span<uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret);

// decapsulate: ML-KEM.Decaps_internal under one of our own decapsulation
// keys (made by generateKeyPair, so FIPS 203's input checks on foreign keys
// are not repeated). A ciphertext not made for this key is no error: it
// yields J(z || c), a pseudorandom secret (implicit rejection).
Result<void> decapsulate(std::span<const uint8_t, secretKeyBytes> secretKey,
                         std::span<const uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret);

}  // namespace lantrel::mlkem768
