// The Kyber768 KEM (round 3): the CPA-secure encryption made CCA-secure by
// re-encryption with implicit rejection, with the round-3 derivations of the
// shared secret (SHAKE-256 over the key and the ciphertext's hash).
#include "transport/tls/kyber768.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "transport/tls/kyber768_hash.h"
#include "transport/tls/kyber768_pke.h"

namespace lantrel::kyber768 {

using namespace detail;

namespace {

static_assert(pkePublicKeyBytes == publicKeyBytes && pkeCiphertextBytes == ciphertextBytes);

// The secret key: s-hat || public key || H(public key) || z.
constexpr size_t publicKeyOffset = pkeSecretKeyBytes;
constexpr size_t publicKeyHashOffset = publicKeyOffset + publicKeyBytes;
constexpr size_t rejectionSeedOffset = publicKeyHashOffset + seedBytes;
static_assert(rejectionSeedOffset + seedBytes == secretKeyBytes);

const Error hashFailure{"tls: Kyber768 hashing failed in libcrypto"};

// fail: clears every output so a caller that ignores the error holds no
// partial key, ciphertext or secret, and returns the error.
Result<void> fail(const Error& error, std::initializer_list<std::span<uint8_t>> outputs) {
  for (auto out : outputs) OPENSSL_cleanse(out.data(), out.size());
  return error;
}

// differenceMask: 0xff when the ciphertexts differ anywhere, 0 when they are
// equal, in time independent of their contents. A comparison that stops at
// the first difference would tell an attacker how far a forged ciphertext
// got, the foothold of chosen-ciphertext attacks on the re-encryption check.
uint8_t differenceMask(std::span<const uint8_t, ciphertextBytes> a, std::span<const uint8_t, ciphertextBytes> b) {
  const auto differs = static_cast<uint32_t>(CRYPTO_memcmp(a.data(), b.data(), a.size()));
  // (x | -x) has its top bit set exactly when x is not zero.
  return valueBarrier(static_cast<uint8_t>(0u - ((differs | (0u - differs)) >> 31)));
}

}  // namespace

Result<void> generateKeyPair(std::span<const uint8_t, 64> coins, std::span<uint8_t, publicKeyBytes> publicKey,
                             std::span<uint8_t, secretKeyBytes> secretKey) {
  const auto d = coins.first<seedBytes>();
  const auto z = coins.last<seedBytes>();
  if (!pkeKeyPair(d, publicKey, secretKey.first<pkeSecretKeyBytes>()) ||
      !hashH(secretKey.subspan<publicKeyHashOffset, seedBytes>(), {publicKey})) {
    return fail(hashFailure, {publicKey, secretKey});
  }
  std::copy(publicKey.begin(), publicKey.end(), secretKey.begin() + publicKeyOffset);
  std::copy(z.begin(), z.end(), secretKey.begin() + rejectionSeedOffset);
  return {};
}

Result<void> encapsulate(std::span<const uint8_t, publicKeyBytes> publicKey, std::span<const uint8_t, 32> coins,
                         std::span<uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret) {
  PkePublicKey key;
  // A coefficient of q or more is no element of Z_q: such a key has no
  // canonical encoding, and accepting it would let one key have many encodings.
  if (!decodePublicKey(key, publicKey)) {
    return fail(Error{"tls: invalid Kyber768 public key"}, {ciphertext, sharedSecret});
  }
  struct Secrets {
    std::array<uint8_t, seedBytes> message, publicKeyHash, ciphertextHash;
    std::array<uint8_t, 2 * seedBytes> keyCoins;  // K-bar || r = G(m || H(pk))
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  // The raw random coins are hashed first, so the random source's output is
  // never sent (round 3's m = H(m0)).
  if (!hashH(x.message, {coins}) || !hashH(x.publicKeyHash, {publicKey}) ||
      !hashG(x.keyCoins, {x.message, x.publicKeyHash}) ||
      !pkeEncrypt(key, x.message, std::span(x.keyCoins).last<seedBytes>(), ciphertext) ||
      !hashH(x.ciphertextHash, {ciphertext}) ||
      !prf(sharedSecret, {std::span(x.keyCoins).first<seedBytes>(), x.ciphertextHash})) {
    return fail(hashFailure, {ciphertext, sharedSecret});
  }
  return {};
}

Result<void> decapsulate(std::span<const uint8_t, secretKeyBytes> secretKey,
                         std::span<const uint8_t, ciphertextBytes> ciphertext,
                         std::span<uint8_t, sharedSecretBytes> sharedSecret) {
  PkePublicKey key;
  // Our own secret keys hold a canonical public key; decapsulation serves
  // only keys we generated, so the flag needs no check.
  (void)decodePublicKey(key, secretKey.subspan<publicKeyOffset, publicKeyBytes>());
  struct Secrets {
    std::array<uint8_t, seedBytes> message, ciphertextHash, preKey;
    std::array<uint8_t, 2 * seedBytes> keyCoins;  // K-bar' || r' = G(m' || H(pk))
    std::array<uint8_t, ciphertextBytes> reencrypted;
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  pkeDecrypt(secretKey.first<pkeSecretKeyBytes>(), ciphertext, x.message);
  if (!hashG(x.keyCoins, {x.message, secretKey.subspan<publicKeyHashOffset, seedBytes>()}) ||
      !pkeEncrypt(key, x.message, std::span(x.keyCoins).last<seedBytes>(), x.reencrypted) ||
      !hashH(x.ciphertextHash, {ciphertext})) {
    return fail(hashFailure, {sharedSecret});
  }
  // Implicit rejection: a ciphertext that does not re-encrypt to itself
  // yields KDF(z || H(c)) instead of an error, chosen without a branch so the
  // outcome stays invisible to whoever sent it.
  const uint8_t rejected = differenceMask(ciphertext, x.reencrypted);
  const auto z = secretKey.subspan<rejectionSeedOffset, seedBytes>();
  for (size_t i = 0; i < seedBytes; ++i) {
    x.preKey[i] = static_cast<uint8_t>(x.keyCoins[i] ^ (rejected & (x.keyCoins[i] ^ z[i])));
  }
  if (!prf(sharedSecret, {x.preKey, x.ciphertextHash})) return fail(hashFailure, {sharedSecret});
  return {};
}

}  // namespace lantrel::kyber768
