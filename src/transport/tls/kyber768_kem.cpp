#include "transport/tls/kyber768_kem.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "transport/tls/kyber768_hash.h"

namespace lantrel::kyber768::detail {

namespace {

// differenceMask: 0xff when the ciphertexts differ anywhere, 0 when they are
// equal, in time independent of their contents. A comparison that stops at
// the first difference would tell an attacker how far a forged ciphertext
// got, the foothold of chosen-ciphertext attacks on the re-encryption check.
uint8_t differenceMask(KemCiphertext a, KemCiphertext b) {
  const auto differs = static_cast<uint32_t>(CRYPTO_memcmp(a.data(), b.data(), a.size()));
  // (x | -x) has its top bit set exactly when x is not zero.
  return valueBarrier(static_cast<uint8_t>(0u - ((differs | (0u - differs)) >> 31)));
}

}  // namespace

Result<void> failWith(const Error& error, std::initializer_list<std::span<uint8_t>> outputs) {
  for (auto out : outputs) OPENSSL_cleanse(out.data(), out.size());
  return error;
}

bool kemKeyPair(Inputs seedInputs, std::span<const uint8_t, seedBytes> z,
                std::span<uint8_t, kemPublicKeyBytes> publicKey, std::span<uint8_t, kemSecretKeyBytes> secretKey) {
  std::array<uint8_t, 2 * seedBytes> rhoSigma;
  const bool ok = hashG(rhoSigma, seedInputs) && pkeKeyPair(rhoSigma, publicKey, secretKey.first<pkeSecretKeyBytes>()) &&
                  hashH(secretKey.subspan<publicKeyHashOffset, seedBytes>(), {publicKey});
  OPENSSL_cleanse(rhoSigma.data(), rhoSigma.size());
  if (!ok) return false;
  std::copy(publicKey.begin(), publicKey.end(), secretKey.begin() + publicKeyOffset);
  std::copy(z.begin(), z.end(), secretKey.begin() + rejectionSeedOffset);
  return true;
}

bool encryptDerived(const PkePublicKey& key, std::span<const uint8_t, seedBytes> publicKeyHash,
                    std::span<const uint8_t, messageBytes> message, std::span<uint8_t, 2 * seedBytes> keyAndCoins,
                    std::span<uint8_t, kemCiphertextBytes> ciphertext) {
  return hashG(keyAndCoins, {message, publicKeyHash}) &&
         pkeEncrypt(key, message, keyAndCoins.last<seedBytes>(), ciphertext);
}

bool decryptAndCheck(KemSecretKey secretKey, KemCiphertext ciphertext, Seed key, uint8_t& rejected) {
  PkePublicKey publicKey;
  // Our own secret keys hold a canonical public key; decapsulation serves
  // only keys we generated, so the flag needs no check.
  (void)decodePublicKey(publicKey, secretKey.subspan<publicKeyOffset, kemPublicKeyBytes>());
  struct Secrets {
    std::array<uint8_t, messageBytes> message;
    std::array<uint8_t, 2 * seedBytes> keyAndCoins;  // K' || r' = G(m' || H(pk))
    std::array<uint8_t, kemCiphertextBytes> reencrypted;
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  pkeDecrypt(secretKey.first<pkeSecretKeyBytes>(), ciphertext, x.message);
  if (!encryptDerived(publicKey, secretKey.subspan<publicKeyHashOffset, seedBytes>(), x.message, x.keyAndCoins,
                      x.reencrypted)) {
    return false;
  }
  rejected = differenceMask(ciphertext, x.reencrypted);
  const auto k = std::span(x.keyAndCoins).first<seedBytes>();
  std::copy(k.begin(), k.end(), key.begin());
  return true;
}

void select(Seed out, std::span<const uint8_t, seedBytes> a, std::span<const uint8_t, seedBytes> b,
            uint8_t rejected) {
  for (size_t i = 0; i < seedBytes; ++i) out[i] = static_cast<uint8_t>(a[i] ^ (rejected & (a[i] ^ b[i])));
}

}  // namespace lantrel::kyber768::detail
