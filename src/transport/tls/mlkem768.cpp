// ML-KEM-768 (FIPS 203 Algorithms 16 to 18): the shared re-encryption layer
// with FIPS 203's hashing around it.
#include "transport/tls/mlkem768.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "transport/tls/kyber768_hash.h"
#include "transport/tls/kyber768_kem.h"

namespace lantrel::mlkem768 {

using namespace kyber768::detail;

namespace {

static_assert(kemPublicKeyBytes == publicKeyBytes && kemSecretKeyBytes == secretKeyBytes &&
              kemCiphertextBytes == ciphertextBytes);

const Error hashFailure{"tls: ML-KEM-768 hashing failed in libcrypto"};

}  // namespace

Result<void> generateKeyPair(std::span<const uint8_t, 64> seed, std::span<uint8_t, publicKeyBytes> publicKey,
                             std::span<uint8_t, secretKeyBytes> secretKey) {
  // (rho, sigma) = G(d || k): the rank byte separates the parameter sets,
  // which round 3 did not do (FIPS 203 Algorithm 13).
  const uint8_t rank[1] = {static_cast<uint8_t>(k)};
  if (!kemKeyPair({seed.first<seedBytes>(), rank}, seed.last<seedBytes>(), publicKey, secretKey)) {
    return failWith(hashFailure, {publicKey, secretKey});
  }
  return {};
}

Result<void> encapsulate(std::span<const uint8_t, publicKeyBytes> publicKey, std::span<const uint8_t, 32> message,
                         std::span<uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret) {
  PkePublicKey key;
  // The modulus check of FIPS 203 7.2 (ByteEncode12(ByteDecode12(ek)) = ek),
  // which the standard makes mandatory: decoding refuses every 12-bit value
  // of q or more, the only way re-encoding could differ.
  if (!decodePublicKey(key, publicKey)) {
    return failWith(Error{"tls: invalid ML-KEM-768 encapsulation key"}, {ciphertext, sharedSecret});
  }
  struct Secrets {
    std::array<uint8_t, seedBytes> publicKeyHash;
    std::array<uint8_t, 2 * seedBytes> keyCoins;  // K || r = G(m || H(ek))
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  if (!hashH(x.publicKeyHash, {publicKey}) ||
      !encryptDerived(key, x.publicKeyHash, message, x.keyCoins, ciphertext)) {
    return failWith(hashFailure, {ciphertext, sharedSecret});
  }
  // The shared secret is K itself: no hash of the ciphertext follows.
  std::copy(x.keyCoins.begin(), x.keyCoins.begin() + seedBytes, sharedSecret.begin());
  return {};
}

Result<void> decapsulate(std::span<const uint8_t, secretKeyBytes> secretKey,
                         std::span<const uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret) {
  struct Secrets {
    std::array<uint8_t, seedBytes> key, rejectionKey;
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  uint8_t rejected = 0;
  // K-bar = J(z || c) = SHAKE-256(z || c), computed whatever the outcome.
  if (!decryptAndCheck(secretKey, ciphertext, x.key, rejected) ||
      !prf(x.rejectionKey, {secretKey.subspan<rejectionSeedOffset, seedBytes>(), ciphertext})) {
    return failWith(hashFailure, {sharedSecret});
  }
  // Implicit rejection, chosen without a branch so the outcome stays
  // invisible to whoever sent the ciphertext.
  select(sharedSecret, x.key, x.rejectionKey, rejected);
  return {};
}

}  // namespace lantrel::mlkem768
