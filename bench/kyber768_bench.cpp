// Kyber768 costs: encapsulation is what the server pays per hybrid
// handshake; key generation and decapsulation are what a client pays.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>

#include "transport/tls/kyber768.h"

namespace {

using namespace lantrel::kyber768;

struct Keys {
  std::array<uint8_t, publicKeyBytes> pk;
  std::array<uint8_t, secretKeyBytes> sk;
  std::array<uint8_t, ciphertextBytes> ct;
  Keys() {
    std::array<uint8_t, 64> coins{7};
    std::array<uint8_t, 32> encapsCoins{9};
    std::array<uint8_t, sharedSecretBytes> ss;
    if (!generateKeyPair(coins, pk, sk) || !encapsulate(pk, encapsCoins, ct, ss)) std::abort();
  }
};

void BM_Encapsulate(benchmark::State& state) {
  Keys keys;
  std::array<uint8_t, 32> coins{};
  std::array<uint8_t, ciphertextBytes> ct;
  std::array<uint8_t, sharedSecretBytes> ss;
  for (auto _ : state) {
    ++coins[0];
    if (!encapsulate(keys.pk, coins, ct, ss)) state.SkipWithError("encapsulate failed");
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_Encapsulate);

void BM_GenerateKeyPair(benchmark::State& state) {
  std::array<uint8_t, 64> coins{};
  std::array<uint8_t, publicKeyBytes> pk;
  std::array<uint8_t, secretKeyBytes> sk;
  for (auto _ : state) {
    ++coins[0];
    if (!generateKeyPair(coins, pk, sk)) state.SkipWithError("generateKeyPair failed");
    benchmark::DoNotOptimize(pk);
  }
}
BENCHMARK(BM_GenerateKeyPair);

void BM_Decapsulate(benchmark::State& state) {
  Keys keys;
  std::array<uint8_t, sharedSecretBytes> ss;
  for (auto _ : state) {
    if (!decapsulate(keys.sk, keys.ct, ss)) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_Decapsulate);

}  // namespace
