// The per-record cost of the AEAD calls around the cipher: sealing and
// opening a 16 KiB and a 100-byte TLS 1.3 record as RecordProtection13
// does (the nonce, the 5-byte header as additional data, the content and
// the inner type byte, the tag), through the product's RecordProtection13
// and through bare libcrypto contexts that set the nonce and move the tag
// by each route libcrypto 3.0 documents. Every route is checked against
// the product's bytes before it is timed.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "transport/tls/key_schedule.h"
#include "transport/tls/record_protection.h"

using namespace lantrel::tls;
using lantrel::Result;

namespace {

constexpr uint16_t aes128 = 0x1301;
constexpr uint16_t chacha = 0x1303;

Secret secretFor(uint16_t suite) { return Secret(std::vector<uint8_t>(hashSize(findSuite13(suite)->hash), 0x33)); }

std::array<uint8_t, 5> headerFor(size_t content) {
  const size_t n = content + RecordProtection13::overhead;
  return {23, 3, 3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// The product: RecordProtection13 sealing, and opening what it sealed.
void productSeal(benchmark::State& state) {
  const auto suite = static_cast<uint16_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  RecordProtection13 p;
  p.init(*findSuite13(suite), secretFor(suite), true);
  std::vector<uint8_t> data(size, 'd'), out(size + 1);
  std::array<uint8_t, aeadTagSize> tag;
  const auto header = headerFor(size);
  for (auto _ : state) {
    if (!p.seal(header, data, 23, out.data(), tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// productSealPieces: a full record whose content comes in pieces, as an
// HTTP/2 batch gives it: a DATA payload's end, the next frame's 9-octet
// header and the start of its payload (range(0) octets before the header).
void productSealPieces(benchmark::State& state) {
  const auto before = static_cast<size_t>(state.range(0));
  constexpr size_t size = 16384;
  RecordProtection13 p;
  p.init(*findSuite13(aes128), secretFor(aes128), true);
  std::vector<uint8_t> data(size, 'd'), out(size + 1);
  std::array<uint8_t, aeadTagSize> tag;
  const auto header = headerFor(size);
  std::vector<std::span<const uint8_t>> pieces;
  if (before == size) {
    pieces.push_back(data);
  } else {
    if (before > 0) pieces.push_back(std::span<const uint8_t>(data).first(before));
    pieces.push_back(std::span<const uint8_t>(data).subspan(before, 9));
    pieces.push_back(std::span<const uint8_t>(data).subspan(before + 9));
  }
  for (auto _ : state) {
    if (!p.seal(header, pieces, 23, out.data(), tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

constexpr int openRecords = 4096;

void productOpen(benchmark::State& state) {
  const auto suite = static_cast<uint16_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  RecordProtection13 sealer, opener;
  sealer.init(*findSuite13(suite), secretFor(suite), true);
  opener.init(*findSuite13(suite), secretFor(suite), false);
  std::vector<uint8_t> data(size, 'd');
  const auto header = headerFor(size);
  std::vector<std::vector<uint8_t>> records(openRecords, std::vector<uint8_t>(size + 1 + aeadTagSize));
  for (auto& r : records)
    sealer.seal(header, data, 23, r.data(), std::span<uint8_t, aeadTagSize>(r.data() + size + 1, aeadTagSize));
  size_t i = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& r = records[i++];
    if (!opener.open(header, std::span<uint8_t>(r.data(), size + 1),
                     std::span<const uint8_t, aeadTagSize>(r.data() + size + 1, aeadTagSize)))
      state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The routes for the nonce and the tag on a context keyed once.
enum Route : int {
  ctrl = 0,        // EVP_CTRL_GCM_SET_IV_FIXED -1; EVP_CTRL_AEAD_GET_TAG / SET_TAG
  initEx2 = 1,     // EVP_CipherInit_ex2 with only the nonce; tag by ctrl
  initEx = 2,      // EVP_CipherInit_ex with only the nonce; tag by ctrl
  params = 3,      // prepared OSSL_PARAM arrays: "tlsivfixed" and "tag"
  initEx2Params = 4,  // EVP_CipherInit_ex2 for the nonce, prepared "tag" arrays
};

struct Bare {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  std::array<uint8_t, aeadNonceSize> iv{};
  uint64_t sequence = 0;
  std::array<uint8_t, aeadNonceSize> nonce{};
  std::array<uint8_t, aeadTagSize> tagBuf{};
  OSSL_PARAM ivParams[2];
  OSSL_PARAM tagParams[2];

  Bare(uint16_t suite, bool sealing) {
    const Suite13& s = *findSuite13(suite);
    Result<TrafficKeys> keys = trafficKeys(s.hash, s.aead, secretFor(suite));
    iv = keys->iv;
    cipher = EVP_CIPHER_fetch(nullptr, suite == aes128 ? "AES-128-GCM" : "ChaCha20-Poly1305", nullptr);
    ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, keys->key.bytes().data(), nullptr, sealing ? 1 : 0, nullptr);
    // (size_t)-1 is what the ctrl's length of -1 stands for: the whole nonce.
    ivParams[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce.data(),
                                                    static_cast<size_t>(-1));
    ivParams[1] = OSSL_PARAM_construct_end();
    tagParams[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tagBuf.data(), aeadTagSize);
    tagParams[1] = OSSL_PARAM_construct_end();
  }
  ~Bare() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }

  bool begin(Route route, std::span<const uint8_t> aad) {
    nonce = iv;
    for (size_t i = 0; i < 8; ++i) nonce[aeadNonceSize - 1 - i] ^= static_cast<uint8_t>(sequence >> (8 * i));
    ++sequence;
    bool ok = false;
    switch (route) {
      case ctrl:
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, -1, nonce.data()) == 1;
        break;
      case initEx2:
      case initEx2Params:
        ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), -1, nullptr) == 1;
        break;
      case initEx:
        ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1) == 1;
        break;
      case params:
        ok = EVP_CIPHER_CTX_set_params(ctx, ivParams) == 1;
        break;
    }
    int len = 0;
    return ok && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }

  bool update(std::span<const uint8_t> in, uint8_t* out) {
    int len = 0;
    return EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1;
  }

  bool finishSeal(Route route, uint8_t* tag) {
    uint8_t none[1];
    int len = 0;
    if (EVP_CipherFinal_ex(ctx, none, &len) != 1) return false;
    if (route == params || route == initEx2Params) {
      tagParams[0].data = tag;
      return EVP_CIPHER_CTX_get_params(ctx, tagParams) == 1;
    }
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, aeadTagSize, tag) == 1;
  }

  bool finishOpen(Route route, const uint8_t* tag) {
    uint8_t none[1];
    int len = 0;
    bool ok;
    if (route == params || route == initEx2Params) {
      tagParams[0].data = const_cast<uint8_t*>(tag);
      ok = EVP_CIPHER_CTX_set_params(ctx, tagParams) == 1;
    } else {
      ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, aeadTagSize, const_cast<uint8_t*>(tag)) == 1;
    }
    return ok && EVP_CipherFinal_ex(ctx, none, &len) == 1;
  }

  bool seal(Route route, std::span<const uint8_t> header, std::span<const uint8_t> content, uint8_t* out) {
    const uint8_t type = 23;
    return begin(route, header) && update(content, out) && update({&type, 1}, out + content.size()) &&
           finishSeal(route, out + content.size() + 1);
  }
};

// The first records of a route must be the product's, byte for byte, and
// open under the product's opener.
bool sameAsProduct(uint16_t suite, Route route, size_t size) {
  RecordProtection13 p;
  p.init(*findSuite13(suite), secretFor(suite), true);
  Bare b(suite, true), o(suite, false);
  std::vector<uint8_t> data(size, 'd'), want(size + 1 + aeadTagSize), got(want.size());
  const auto header = headerFor(size);
  for (int i = 0; i < 3; ++i) {
    p.seal(header, data, 23, want.data(), std::span<uint8_t, aeadTagSize>(want.data() + size + 1, aeadTagSize));
    if (!b.seal(route, header, data, got.data()) || got != want) return false;
    if (!o.begin(route, header) || !o.update({got.data(), size + 1}, got.data()) ||
        !o.finishOpen(route, got.data() + size + 1))
      return false;
  }
  // A changed tag must not verify.
  b.seal(route, header, data, got.data());
  got[size + 1] ^= 1;
  return !(o.begin(route, header) && o.update({got.data(), size + 1}, got.data()) &&
           o.finishOpen(route, got.data() + size + 1));
}

void bareSeal(benchmark::State& state) {
  const auto suite = static_cast<uint16_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  const auto route = static_cast<Route>(state.range(2));
  if (!sameAsProduct(suite, route, size)) {
    state.SkipWithError("route differs from the product");
    return;
  }
  Bare b(suite, true);
  std::vector<uint8_t> data(size, 'd'), out(size + 1 + aeadTagSize);
  const auto header = headerFor(size);
  for (auto _ : state) {
    if (!b.seal(route, header, data, out.data())) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void bareOpen(benchmark::State& state) {
  const auto suite = static_cast<uint16_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  const auto route = static_cast<Route>(state.range(2));
  Bare sealer(suite, true), opener(suite, false);
  std::vector<uint8_t> data(size, 'd');
  const auto header = headerFor(size);
  std::vector<std::vector<uint8_t>> records(openRecords, std::vector<uint8_t>(size + 1 + aeadTagSize));
  for (auto& r : records) sealer.seal(ctrl, header, data, r.data());
  size_t i = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& r = records[i++];
    if (!opener.begin(route, header) || !opener.update({r.data(), size + 1}, r.data()) ||
        !opener.finishOpen(route, r.data() + size + 1))
      state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t suite : {aes128, chacha})
    for (int64_t size : {16384, 100}) b->Args({suite, size});
}

void routes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {16384, 100})
    for (int64_t route : {ctrl, initEx2, initEx, params, initEx2Params}) b->Args({aes128, size, route});
}

// On a shared machine the fastest repetition is the steadiest figure; run
// with --benchmark_repetitions and --benchmark_enable_random_interleaving.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(productSeal)->Apply(sizes)->ComputeStatistics("min", fastest);
BENCHMARK(productSealPieces)->Arg(16384)->Arg(0)->Arg(36)->Arg(7000)->ComputeStatistics("min", fastest);
BENCHMARK(productOpen)->Apply(sizes)->Iterations(openRecords)->ComputeStatistics("min", fastest);
BENCHMARK(bareSeal)->Apply(routes)->ComputeStatistics("min", fastest);
BENCHMARK(bareOpen)->Apply(routes)->Iterations(openRecords)->ComputeStatistics("min", fastest);
