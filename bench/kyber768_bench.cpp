// Kyber768 (round 3) and ML-KEM-768 (FIPS 203) costs: encapsulation is what
// the server pays per hybrid handshake; key generation and decapsulation
// are what a client pays.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>

#include "transport/tls/kyber768.h"
#include "transport/tls/mlkem768.h"

namespace {

using namespace lantrel;

// Kyber768 and MlKem768 expose the two implementations under the same three names, so each
// templated benchmark can be instantiated for either one.
struct Kyber768 {
  static constexpr auto generateKeyPair = kyber768::generateKeyPair;
  static constexpr auto encapsulate = kyber768::encapsulate;
  static constexpr auto decapsulate = kyber768::decapsulate;
};
struct MlKem768 {
  static constexpr auto generateKeyPair = mlkem768::generateKeyPair;
  static constexpr auto encapsulate = mlkem768::encapsulate;
  static constexpr auto decapsulate = mlkem768::decapsulate;
};

using PublicKey = std::array<uint8_t, mlkem768::publicKeyBytes>;
using SecretKey = std::array<uint8_t, mlkem768::secretKeyBytes>;
using Ciphertext = std::array<uint8_t, mlkem768::ciphertextBytes>;
using SharedSecret = std::array<uint8_t, mlkem768::sharedSecretBytes>;

// Builds one fixed key pair and one ciphertext for a KEM before timing, with array sizes taken
// from mlkem768 for both KEMs; any failure aborts, since the benchmarks cannot run without them.
template <typename Kem>
struct Keys {
  PublicKey pk;
  SecretKey sk;
  Ciphertext ct;
  Keys() {
    // Only the first byte is set (7 and 9) and the rest are zero, so the keys are the same on
    // every run.
    std::array<uint8_t, 64> coins{7};
    std::array<uint8_t, 32> encapsCoins{9};
    SharedSecret ss;
    if (!Kem::generateKeyPair(coins, pk, sk) || !Kem::encapsulate(pk, encapsCoins, ct, ss)) std::abort();
  }
};

template <typename Kem>
void BM_Encapsulate(benchmark::State& state) {
  Keys<Kem> keys;
  std::array<uint8_t, 32> coins{};
  Ciphertext ct;
  SharedSecret ss;
  for (auto _ : state) {
    // Bumping the first coin byte gives each encapsulation different randomness; since it is
    // uint8_t, it wraps after 256 iterations and the values repeat.
    ++coins[0];
    if (!Kem::encapsulate(keys.pk, coins, ct, ss)) state.SkipWithError("encapsulate failed");
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK_TEMPLATE(BM_Encapsulate, Kyber768);
BENCHMARK_TEMPLATE(BM_Encapsulate, MlKem768);

template <typename Kem>
void BM_GenerateKeyPair(benchmark::State& state) {
  std::array<uint8_t, 64> coins{};
  PublicKey pk;
  SecretKey sk;
  for (auto _ : state) {
    ++coins[0];
    if (!Kem::generateKeyPair(coins, pk, sk)) state.SkipWithError("generateKeyPair failed");
    benchmark::DoNotOptimize(pk);
  }
}
BENCHMARK_TEMPLATE(BM_GenerateKeyPair, Kyber768);
BENCHMARK_TEMPLATE(BM_GenerateKeyPair, MlKem768);

template <typename Kem>
void BM_Decapsulate(benchmark::State& state) {
  Keys<Kem> keys;
  SharedSecret ss;
  for (auto _ : state) {
    // The same ciphertext is decapsulated with the same secret key on every iteration.
    if (!Kem::decapsulate(keys.sk, keys.ct, ss)) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK_TEMPLATE(BM_Decapsulate, Kyber768);
BENCHMARK_TEMPLATE(BM_Decapsulate, MlKem768);

}  // namespace
