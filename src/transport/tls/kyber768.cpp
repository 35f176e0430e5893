// The Kyber768 KEM (round 3): the shared re-encryption layer with the
// round-3 hashing around it. The random coins are hashed before use, and
// the shared secret is KDF(K-bar || H(c)) rather than K itself.
#include "transport/tls/kyber768.h"

#include <openssl/crypto.h>

#include <array>

#include "transport/tls/kyber768_hash.h"
#include "transport/tls/kyber768_kem.h"

namespace lantrel::kyber768 {

using namespace detail;

namespace {

static_assert(kemPublicKeyBytes == publicKeyBytes && kemSecretKeyBytes == secretKeyBytes &&
              kemCiphertextBytes == ciphertextBytes);

const Error hashFailure{"tls: Kyber768 hashing failed in libcrypto"};

}  // namespace

Result<void> generateKeyPair(std::span<const uint8_t, 64> coins, std::span<uint8_t, publicKeyBytes> publicKey,
                             std::span<uint8_t, secretKeyBytes> secretKey) {
  // Round 3 hashes d alone (ML-KEM appends the rank k).
  if (!kemKeyPair({coins.first<seedBytes>()}, coins.last<seedBytes>(), publicKey, secretKey)) {
    return failWith(hashFailure, {publicKey, secretKey});
  }
  return {};
}

Result<void> encapsulate(std::span<const uint8_t, publicKeyBytes> publicKey, std::span<const uint8_t, 32> coins,
                         std::span<uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret) {
  PkePublicKey key;
  // A coefficient of q or more is no element of Z_q: such a key has no
  // canonical encoding, and accepting it would let one key have many encodings.
  if (!decodePublicKey(key, publicKey)) {
    return failWith(Error{"tls: invalid Kyber768 public key"}, {ciphertext, sharedSecret});
  }
  struct Secrets {
    std::array<uint8_t, seedBytes> message, publicKeyHash, ciphertextHash;
    std::array<uint8_t, 2 * seedBytes> keyCoins;  // K-bar || r = G(m || H(pk))
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  // The raw random coins are hashed first, so the random source's output is
  // never sent (round 3's m = H(m0)).
  if (!hashH(x.message, {coins}) || !hashH(x.publicKeyHash, {publicKey}) ||
      !encryptDerived(key, x.publicKeyHash, x.message, x.keyCoins, ciphertext) ||
      !hashH(x.ciphertextHash, {ciphertext}) ||
      !prf(sharedSecret, {std::span(x.keyCoins).first<seedBytes>(), x.ciphertextHash})) {
    return failWith(hashFailure, {ciphertext, sharedSecret});
  }
  return {};
}

Result<void> decapsulate(std::span<const uint8_t, secretKeyBytes> secretKey,
                         std::span<const uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret) {
  struct Secrets {
    std::array<uint8_t, seedBytes> preKey, ciphertextHash;
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  uint8_t rejected = 0;
  if (!decryptAndCheck(secretKey, ciphertext, x.preKey, rejected) || !hashH(x.ciphertextHash, {ciphertext})) {
    return failWith(hashFailure, {sharedSecret});
  }
  // Implicit rejection: a ciphertext that does not re-encrypt to itself
  // yields KDF(z || H(c)) instead of an error, chosen without a branch so the
  // outcome stays invisible to whoever sent it.
  select(x.preKey, x.preKey, secretKey.subspan<rejectionSeedOffset, seedBytes>(), rejected);
  if (!prf(sharedSecret, {x.preKey, x.ciphertextHash})) return failWith(hashFailure, {sharedSecret});
  return {};
}

}  // namespace lantrel::kyber768
