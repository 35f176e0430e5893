// The KEM layer shared by Kyber768 (round 3) and ML-KEM-768 (FIPS 203).
// Both make the CPA-secure encryption of kyber768_pke.h secure against
// chosen ciphertexts the same way (re-encryption, implicit rejection) with
// the same key layout; they differ only in what they hash on the way in and
// out, which kyber768.cpp and mlkem768.cpp add around these pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "transport/result.h"
#include "transport/tls/kyber768_hash.h"
#include "transport/tls/kyber768_pke.h"

namespace lantrel::kyber768::detail {

inline constexpr size_t kemPublicKeyBytes = pkePublicKeyBytes;
// The secret key: s-hat || public key || H(public key) || z, the rejection seed.
inline constexpr size_t publicKeyOffset = pkeSecretKeyBytes;
inline constexpr size_t publicKeyHashOffset = publicKeyOffset + pkePublicKeyBytes;
inline constexpr size_t rejectionSeedOffset = publicKeyHashOffset + seedBytes;
inline constexpr size_t kemSecretKeyBytes = rejectionSeedOffset + seedBytes;
inline constexpr size_t kemCiphertextBytes = pkeCiphertextBytes;

using KemSecretKey = std::span<const uint8_t, kemSecretKeyBytes>;
using KemCiphertext = std::span<const uint8_t, kemCiphertextBytes>;
using Seed = std::span<uint8_t, seedBytes>;

// failWith: clears every output, so a caller that ignores the error holds no
// partial key, ciphertext or secret, and returns error.
Result<void> failWith(const Error& error, std::initializer_list<std::span<uint8_t>> outputs);

// kemKeyPair: the key pair whose seeds rho || sigma are G over seedInputs
// (the variants hash d differently), with the rejection seed z. False when
// libcrypto fails (outputs then unspecified).
[[nodiscard]] bool kemKeyPair(Inputs seedInputs, std::span<const uint8_t, seedBytes> z,
                              std::span<uint8_t, kemPublicKeyBytes> publicKey,
                              std::span<uint8_t, kemSecretKeyBytes> secretKey);

// encryptDerived: (K || r) = G(message || publicKeyHash) into keyAndCoins,
// then the encryption of message under key with the coins r. False when
// libcrypto fails.
[[nodiscard]] bool encryptDerived(const PkePublicKey& key, std::span<const uint8_t, seedBytes> publicKeyHash,
                                  std::span<const uint8_t, messageBytes> message,
                                  std::span<uint8_t, 2 * seedBytes> keyAndCoins,
                                  std::span<uint8_t, kemCiphertextBytes> ciphertext);

// decryptAndCheck: decrypts ciphertext under one of our own secret keys and
// re-encrypts what it finds. key receives K' (the first half of
// G(m' || H(pk))); rejected becomes 0xff when the re-encryption differs from
// ciphertext and 0 when it matches, found in time independent of both.
// False when libcrypto fails.
[[nodiscard]] bool decryptAndCheck(KemSecretKey secretKey, KemCiphertext ciphertext, Seed key, uint8_t& rejected);

// select: out = rejected ? b : a, byte by byte without a branch (out may alias a or b).
void select(Seed out, std::span<const uint8_t, seedBytes> a, std::span<const uint8_t, seedBytes> b,
            uint8_t rejected);

}  // namespace lantrel::kyber768::detail
