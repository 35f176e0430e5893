#include "transport/tls/kyber768_pke.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "transport/tls/kyber768_hash.h"

namespace lantrel::kyber768::detail {
namespace {

// Three SHAKE-128 blocks fill a polynomial about 99 times in 100.
constexpr size_t uniformFirstBytes = 3 * xofBlockBytes;
// The bound on the stream one polynomial may draw: 336 three-byte groups,
// more than the 280 iterations FIPS 203 (Appendix B) requires an
// implementation that bounds SampleNTT to allow; running short of 256
// values in it has a probability far below 2^-200.
constexpr size_t uniformMaxBytes = 6 * xofBlockBytes;

// sampleUniform: the polynomial with coefficients uniform mod q drawn from
// SHAKE-128(rho || x || y) by rejection. The seed is public, so the data-
// dependent loop leaks nothing.
bool sampleUniform(Poly& out, std::span<const uint8_t, seedBytes> rho, uint8_t x, uint8_t y) {
  const uint8_t index[2] = {x, y};
  // One fixed buffer, so a key exchange allocates nothing.
  std::array<uint8_t, uniformMaxBytes> stream;
  const auto first = std::span(stream).first<uniformFirstBytes>();
  if (!xof(first, {rho, index})) return false;
  if (rejectUniform(out.c, first) == degree) return true;
  // libcrypto 3.0 cannot squeeze a finished SHAKE further; a longer output
  // starts with the same bytes, so asking again for the whole bounded
  // stream continues where the first one stopped.
  return xof(stream, {rho, index}) && rejectUniform(out.c, stream) == degree;
}

// generateMatrix: A (entry i, j from indices j, i) or, transposed, A^T.
bool generateMatrix(PolyMatrix& a, std::span<const uint8_t, seedBytes> rho, bool transposed) {
  for (uint8_t i = 0; i < k; ++i) {
    for (uint8_t j = 0; j < k; ++j) {
      if (!sampleUniform(a[i][j], rho, transposed ? i : j, transposed ? j : i)) return false;
    }
  }
  return true;
}

// sampleNoise: the centred binomial polynomial from SHAKE-256(sigma || nonce).
bool sampleNoise(Poly& out, std::span<const uint8_t, seedBytes> sigma, uint8_t nonce) {
  std::array<uint8_t, noiseBytes> buf;
  const uint8_t n[1] = {nonce};
  const bool ok = prf(buf, {sigma, n});
  centredBinomial(out, buf);
  OPENSSL_cleanse(buf.data(), buf.size());
  return ok;
}

void encodePublicKey(std::span<uint8_t, pkePublicKeyBytes> out, const PolyVec& t,
                     std::span<const uint8_t, seedBytes> rho) {
  for (size_t i = 0; i < k; ++i) polyToBytes(out.subspan(i * polyBytes).first<polyBytes>(), t[i]);
  std::copy(rho.begin(), rho.end(), out.begin() + polyVecBytes);
}

}  // namespace

bool decodePublicKey(PkePublicKey& key, std::span<const uint8_t, pkePublicKeyBytes> in) {
  bool canonical = true;
  for (size_t i = 0; i < k; ++i) canonical &= polyFromBytes(key.t[i], in.subspan(i * polyBytes).first<polyBytes>());
  std::copy(in.begin() + polyVecBytes, in.end(), key.rho.begin());
  return canonical;
}

bool pkeKeyPair(std::span<const uint8_t, 2 * seedBytes> rhoSigma, std::span<uint8_t, pkePublicKeyBytes> publicKey,
                std::span<uint8_t, pkeSecretKeyBytes> secretKey) {
  struct Secrets {
    PolyVec s, e;
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  PolyMatrix a;
  PolyVec t;
  const auto rho = rhoSigma.first<seedBytes>();
  const auto sigma = rhoSigma.last<seedBytes>();
  if (!generateMatrix(a, rho, false)) return false;
  uint8_t nonce = 0;
  for (auto& p : x.s) {
    if (!sampleNoise(p, sigma, nonce++)) return false;
  }
  for (auto& p : x.e) {
    if (!sampleNoise(p, sigma, nonce++)) return false;
  }
  for (auto& p : x.s) ntt(p);
  for (auto& p : x.e) ntt(p);
  // t = A s + e, all in the transform domain.
  for (size_t i = 0; i < k; ++i) {
    innerProductMontgomery(t[i], a[i], x.s);
    toMont(t[i]);
    add(t[i], t[i], x.e[i]);
    reduce(t[i]);
  }
  for (size_t i = 0; i < k; ++i) polyToBytes(secretKey.subspan(i * polyBytes).first<polyBytes>(), x.s[i]);
  encodePublicKey(publicKey, t, rho);
  return true;
}

bool pkeEncrypt(const PkePublicKey& key, std::span<const uint8_t, messageBytes> message,
                std::span<const uint8_t, seedBytes> coins, std::span<uint8_t, pkeCiphertextBytes> ciphertext) {
  // r, the noise and everything computed from them would reveal the message.
  struct Secrets {
    PolyVec r, e1, u;
    Poly e2, m, v;
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  PolyMatrix at;
  if (!generateMatrix(at, key.rho, true)) return false;
  uint8_t nonce = 0;
  for (auto& p : x.r) {
    if (!sampleNoise(p, coins, nonce++)) return false;
  }
  for (auto& p : x.e1) {
    if (!sampleNoise(p, coins, nonce++)) return false;
  }
  if (!sampleNoise(x.e2, coins, nonce++)) return false;
  polyFromMessage(x.m, message);

  for (auto& p : x.r) ntt(p);
  // u = A^T r + e1; v = t^T r + e2 + message.
  for (size_t i = 0; i < k; ++i) {
    innerProductMontgomery(x.u[i], at[i], x.r);
    invNttToMont(x.u[i]);
    add(x.u[i], x.u[i], x.e1[i]);
    reduce(x.u[i]);
  }
  innerProductMontgomery(x.v, key.t, x.r);
  invNttToMont(x.v);
  add(x.v, x.v, x.e2);
  add(x.v, x.v, x.m);
  reduce(x.v);

  for (size_t i = 0; i < k; ++i) {
    polyCompress10(ciphertext.subspan(i * compressedVecPolyBytes).first<compressedVecPolyBytes>(), x.u[i]);
  }
  polyCompress4(ciphertext.last<compressedPolyBytes>(), x.v);
  return true;
}

void pkeDecrypt(std::span<const uint8_t, pkeSecretKeyBytes> secretKey,
                std::span<const uint8_t, pkeCiphertextBytes> ciphertext, std::span<uint8_t, messageBytes> message) {
  struct Secrets {
    PolyVec s, u;
    Poly v, w;
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  for (size_t i = 0; i < k; ++i) {
    polyDecompress10(x.u[i], ciphertext.subspan(i * compressedVecPolyBytes).first<compressedVecPolyBytes>());
    // Our own secret keys are canonical; a foreign one decodes all the same.
    (void)polyFromBytes(x.s[i], secretKey.subspan(i * polyBytes).first<polyBytes>());
  }
  polyDecompress4(x.v, ciphertext.last<compressedPolyBytes>());
  // w = v - s^T u.
  for (auto& p : x.u) ntt(p);
  innerProductMontgomery(x.w, x.s, x.u);
  invNttToMont(x.w);
  sub(x.w, x.v, x.w);
  reduce(x.w);
  polyToMessage(message, x.w);
}

}  // namespace lantrel::kyber768::detail
