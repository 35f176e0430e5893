// ML-KEM-768 decapsulation and the server's parsing of hybrid key shares.
// The first input byte picks what the rest is:
//   even:     bytes XORed into a genuine ciphertext for a fixed ML-KEM-768
//             key: decapsulation must give the encapsulated key exactly when
//             the ciphertext is unchanged, and otherwise the implicit-
//             rejection key SHAKE-256(z || c), computed here on its own.
//   odd:      a client share for X25519MLKEM768 (bit 1 clear) or
//             X25519Kyber768Draft00 (bit 1 set), XORed into a valid share
//             over its first 1216 bytes: only a 1216-byte share whose
//             encapsulation key has every coefficient below 3329 may be
//             accepted, refusals carry one of the known messages and write
//             nothing, and an accepted one yields a 1120-byte server share
//             and a 64-byte secret.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/tls/hybrid_key_share.h"
#include "transport/tls/mlkem768.h"

using namespace lantrel;

namespace {

struct Fixture {
  std::array<uint8_t, mlkem768::publicKeyBytes> ek;
  std::array<uint8_t, mlkem768::secretKeyBytes> dk;
  std::array<uint8_t, mlkem768::ciphertextBytes> ct;
  std::array<uint8_t, mlkem768::sharedSecretBytes> key;
  // Alice's public key from RFC 7748 6.1: fixed, so runs repeat.
  std::array<uint8_t, 32> x25519 = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                                    0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                                    0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::array<uint8_t, 64> seed{};
    std::array<uint8_t, 32> m{};
    seed[0] = m[0] = 1;
    if (!mlkem768::generateKeyPair(seed, f.ek, f.dk) || !mlkem768::encapsulate(f.ek, m, f.ct, f.key)) std::abort();
    return f;
  }();
  return f;
}

// rejectionKey: J(z || c) of FIPS 203, straight from libcrypto.
std::array<uint8_t, 32> rejectionKey(std::span<const uint8_t> z, std::span<const uint8_t> c) {
  std::array<uint8_t, 32> out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex2(ctx, EVP_shake256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, z.data(), z.size()) != 1 || EVP_DigestUpdate(ctx, c.data(), c.size()) != 1 ||
      EVP_DigestFinalXOF(ctx, out.data(), out.size()) != 1)
    std::abort();
  EVP_MD_CTX_free(ctx);
  return out;
}

void decapsulation(std::span<const uint8_t> in) {
  const Fixture& f = fixture();
  auto ct = f.ct;
  for (size_t i = 0; i < in.size() && i < ct.size(); ++i) ct[i] ^= in[i];
  std::array<uint8_t, 32> ss;
  if (!mlkem768::decapsulate(f.dk, ct, ss)) std::abort();
  const auto want = ct == f.ct ? f.key : rejectionKey(std::span(f.dk).last<32>(), ct);
  if (ss != want) std::abort();
}

bool coefficientsBelowQ(std::span<const uint8_t> ek) {
  for (size_t i = 0; i < 1152; i += 3) {
    const unsigned c0 = ek[i] | (ek[i + 1] & 0x0f) << 8;
    const unsigned c1 = ek[i + 1] >> 4 | ek[i + 2] << 4;
    if (c0 >= 3329 || c1 >= 3329) return false;
  }
  return true;
}

void keyShare(bool kyber, std::span<const uint8_t> in) {
  const Fixture& f = fixture();
  // The valid share: the KEM key after the x25519 key for the Kyber draft,
  // before it for X25519MLKEM768.
  std::vector<uint8_t> share(in.begin(), in.end());
  const size_t ekAt = kyber ? 32 : 0, xAt = kyber ? 0 : mlkem768::publicKeyBytes;
  for (size_t i = 0; i < share.size() && i < 1216; ++i) {
    const bool inKey = i >= ekAt && i < ekAt + mlkem768::publicKeyBytes;
    share[i] ^= inKey ? f.ek[i - ekAt] : f.x25519[i - xAt];
  }
  const auto group = kyber ? tls::NamedGroup::x25519Kyber768Draft00 : tls::NamedGroup::x25519MlKem768;
  const std::string invalidKem = kyber ? "tls: invalid Kyber client key share" : "tls: invalid ML-KEM client key share";
  std::vector<uint8_t> serverShare;
  tls::Secret secret;
  const auto failure = tls::hybridKeyExchange(group, share, serverShare, secret);
  const bool keyValid = share.size() == 1216 && coefficientsBelowQ(std::span(share).subspan(ekAt, 1152));
  if (!failure) {
    if (!keyValid || serverShare.size() != 1120 || secret.size() != 64) std::abort();
    return;
  }
  if (!serverShare.empty() || !secret.empty() || failure->alert != tls::AlertDescription::illegalParameter)
    std::abort();
  if (share.size() != 1216 && failure->message != invalidKem) std::abort();
  if (failure->message != invalidKem && failure->message != "tls: invalid client key share") std::abort();
  if (keyValid && failure->message == invalidKem) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    decapsulation(rest);
  } else {
    keyShare((data[0] & 2) != 0, rest);
  }
  return 0;
}
