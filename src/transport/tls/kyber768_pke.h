// The CPA-secure public-key encryption inside Kyber768 (round 3) and
// ML-KEM-768 (FIPS 203's K-PKE, which is the same scheme): key generation
// from the expanded seeds, encryption with explicit coins, and decryption.
// The KEM layer in kyber768_kem.h builds on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/tls/kyber768_encoding.h"
#include "transport/tls/kyber768_poly.h"

namespace lantrel::kyber768::detail {

inline constexpr size_t seedBytes = 32;
inline constexpr size_t pkePublicKeyBytes = polyVecBytes + seedBytes;  // t-hat || rho
inline constexpr size_t pkeSecretKeyBytes = polyVecBytes;              // s-hat
inline constexpr size_t pkeCiphertextBytes = k * compressedVecPolyBytes + compressedPolyBytes;

// PkePublicKey: a decoded public key, t-hat (transformed) and the matrix seed rho.
struct PkePublicKey {
  PolyVec t;
  std::array<uint8_t, seedBytes> rho{};
};

// decodePublicKey: splits and unpacks an encoded public key; returns false
// when a coefficient of t-hat is q or more (the key is then unusable).
[[nodiscard]] bool decodePublicKey(PkePublicKey& key, std::span<const uint8_t, pkePublicKeyBytes> in);

// pkeKeyPair: the key pair for the matrix seed rho and the noise seed sigma
// (rhoSigma = rho || sigma, which the two KEMs hash from d differently).
// False when libcrypto fails.
[[nodiscard]] bool pkeKeyPair(std::span<const uint8_t, 2 * seedBytes> rhoSigma,
                              std::span<uint8_t, pkePublicKeyBytes> publicKey,
                              std::span<uint8_t, pkeSecretKeyBytes> secretKey);

// pkeEncrypt: the ciphertext of a 32-byte message under key with the 32-byte
// coins (the noise seed). False when libcrypto fails, or in the vanishingly
// unlikely case that matrix sampling needs more than its bounded stream.
[[nodiscard]] bool pkeEncrypt(const PkePublicKey& key, std::span<const uint8_t, messageBytes> message,
                              std::span<const uint8_t, seedBytes> coins,
                              std::span<uint8_t, pkeCiphertextBytes> ciphertext);

// pkeDecrypt: the message a ciphertext carries under secretKey (any
// ciphertext decrypts to some message; nothing fails).
void pkeDecrypt(std::span<const uint8_t, pkeSecretKeyBytes> secretKey,
                std::span<const uint8_t, pkeCiphertextBytes> ciphertext, std::span<uint8_t, messageBytes> message);

}  // namespace lantrel::kyber768::detail
