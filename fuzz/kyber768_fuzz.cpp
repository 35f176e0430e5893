// Kyber768 public-key decoding and encapsulation. The first 96 input bytes
// (zero-padded) are key-generation and encapsulation coins: the key they make
// must encapsulate and decapsulate to the same secret. The remaining bytes are
// XORed into that public key: encapsulation must then succeed exactly when
// every 12-bit coefficient stays below 3329, and a refusal leaves no output.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/tls/kyber768.h"

using namespace lantrel::kyber768;

namespace {

bool allCoefficientsBelowQ(const std::array<uint8_t, publicKeyBytes>& pk) {
  for (size_t i = 0; i < 1152; i += 3) {
    const unsigned c0 = pk[i] | (pk[i + 1] & 0x0f) << 8;
    const unsigned c1 = pk[i + 1] >> 4 | pk[i + 2] << 4;
    if (c0 >= 3329 || c1 >= 3329) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 96> coins{};
  const size_t coinBytes = std::min(size, coins.size());
  if (coinBytes > 0) std::memcpy(coins.data(), data, coinBytes);
  const auto keyCoins = std::span(coins).first<64>();
  const auto encapsCoins = std::span(coins).last<32>();

  std::array<uint8_t, publicKeyBytes> pk;
  std::array<uint8_t, secretKeyBytes> sk;
  std::array<uint8_t, ciphertextBytes> ct;
  std::array<uint8_t, sharedSecretBytes> ss, back;
  if (!generateKeyPair(keyCoins, pk, sk) || !encapsulate(pk, encapsCoins, ct, ss) || !decapsulate(sk, ct, back) ||
      ss != back) {
    std::abort();
  }

  for (size_t i = coinBytes; i < size && i - coinBytes < pk.size(); ++i) pk[i - coinBytes] ^= data[i];
  ct.fill(0xaa);
  ss.fill(0xaa);
  const auto r = encapsulate(pk, encapsCoins, ct, ss);
  if (r.ok() != allCoefficientsBelowQ(pk)) std::abort();
  if (!r.ok()) {
    if (r.error().message != "tls: invalid Kyber768 public key") std::abort();
    if (std::any_of(ct.begin(), ct.end(), [](uint8_t b) { return b != 0; }) ||
        std::any_of(ss.begin(), ss.end(), [](uint8_t b) { return b != 0; })) {
      std::abort();
    }
  }
  return 0;
}
