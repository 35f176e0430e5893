// Kyber768 (round 3) and ML-KEM-768 (FIPS 203), one suite for both: their
// known-answer vectors, the public-key check, libcrypto failures and heap use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "tls/kem_vectors.h"
#include "tls/record_test_support.h"
#include "transport/tls/kyber768.h"
#include "transport/tls/kyber768_hash.h"
#include "transport/tls/mlkem768.h"

namespace lantrel {
namespace {

using test::Bytes;
using test::toHex;

// Both KEM types are tested with these ML-KEM-768 sizes.
constexpr size_t pkBytes = mlkem768::publicKeyBytes, skBytes = mlkem768::secretKeyBytes,
                 ctBytes = mlkem768::ciphertextBytes, ssBytes = mlkem768::sharedSecretBytes;
using PublicKey = std::array<uint8_t, pkBytes>;
using SecretKey = std::array<uint8_t, skBytes>;
using Ciphertext = std::array<uint8_t, ctBytes>;
using SharedSecret = std::array<uint8_t, ssBytes>;

// Counts: how many blocks of each kind a vector file holds, so a file that
// lost blocks (or could not be read) fails.
struct Counts {
  // Number of full keygen/encaps/decaps blocks, decapsulation-only rejection blocks,
  // encapsulation-only blocks and invalid-public-key blocks.
  size_t full, rejections, encapsulations, invalidKeys;
};

// Per-KEM parameters for the typed tests: the three operations, the vector file, the expected
// block counts and the exact error messages.
struct Kyber768 {
  static constexpr auto generateKeyPair = kyber768::generateKeyPair;
  static constexpr auto encapsulate = kyber768::encapsulate;
  static constexpr auto decapsulate = kyber768::decapsulate;
  static constexpr const char* vectors = "kyber768-round3.txt";
  // Kyber768's file is expected to hold only full and rejection blocks.
  static constexpr Counts counts{16, 2, 0, 0};
  static constexpr const char* invalidKey = "tls: invalid Kyber768 public key";
  static constexpr const char* hashFailure = "tls: Kyber768 hashing failed in libcrypto";
};

struct MlKem768 {
  static constexpr auto generateKeyPair = mlkem768::generateKeyPair;
  static constexpr auto encapsulate = mlkem768::encapsulate;
  static constexpr auto decapsulate = mlkem768::decapsulate;
  static constexpr const char* vectors = "mlkem768-fips203.txt";
  // ML-KEM-768's file holds 16 full, 4 rejection, 3 encapsulation-only and 5 invalid-key blocks.
  static constexpr Counts counts{16, 4, 3, 5};
  static constexpr const char* invalidKey = "tls: invalid ML-KEM-768 encapsulation key";
  static constexpr const char* hashFailure = "tls: ML-KEM-768 hashing failed in libcrypto";
};

template <typename Kem>
class LatticeKem : public ::testing::Test {};
using Kems = ::testing::Types<Kyber768, MlKem768>;
// Gives each typed instantiation a readable name in test output instead of a numeric suffix.
class KemNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, Kyber768> ? "Kyber768" : "MlKem768";
  }
};
TYPED_TEST_SUITE(LatticeKem, Kems, KemNames);

template <size_t n>
std::span<const uint8_t, n> fixed(const Bytes& b) {
  // A wrong-sized vector entry is reported as a non-fatal failure.
  EXPECT_EQ(b.size(), n);
  return std::span<const uint8_t, n>(b.data(), n);
}

bool allZero(std::span<const uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

TYPED_TEST(LatticeKem, ReproducesEveryKnownAnswerVector) {
  using Kem = TypeParam;
  const auto blocks = test::loadVectors(Kem::vectors);
  Counts seen{0, 0, 0, 0};
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i + 1));
    const test::VectorBlock& b = blocks[i];
    Ciphertext ct;
    SharedSecret ss;
    // A block is classified by its keys: invalid_pk alone, keypair_coins for a full run, pk
    // without sk for encapsulation only, sk without pk for a rejection. A full block has pk and
    // sk, so it runs all three steps.
    if (b.contains("invalid_pk")) {
      // Refused before anything is computed, and no output is left behind.
      ++seen.invalidKeys;
      // Filled with 0xaa so that allZero afterwards shows the outputs were actively cleared.
      ct.fill(0xaa);
      ss.fill(0xaa);
      auto r = Kem::encapsulate(fixed<pkBytes>(b.at("invalid_pk")), SharedSecret{}, ct, ss);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, Kem::invalidKey);
      EXPECT_TRUE(allZero(ct) && allZero(ss));
      continue;
    }
    if (b.contains("keypair_coins")) {
      ++seen.full;
      PublicKey pk;
      SecretKey sk;
      ASSERT_TRUE(Kem::generateKeyPair(fixed<64>(b.at("keypair_coins")), pk, sk));
      EXPECT_EQ(toHex(pk), toHex(b.at("pk")));
      EXPECT_EQ(toHex(sk), toHex(b.at("sk")));
    }
    // Encapsulation uses the file's pk, not the freshly generated one, so each step is checked on
    // its own.
    if (b.contains("pk")) {
      if (!b.contains("sk")) ++seen.encapsulations;
      ASSERT_TRUE(Kem::encapsulate(fixed<pkBytes>(b.at("pk")), fixed<32>(b.at("encaps_coins")), ct, ss));
      EXPECT_EQ(toHex(ct), toHex(b.at("ct")));
      EXPECT_EQ(toHex(ss), toHex(b.at("ss")));
    }
    if (b.contains("sk")) {
      // A rejection block's ciphertext is corrupted: the secret must come
      // from the rejection seed, not from the decrypted message.
      if (!b.contains("pk")) ++seen.rejections;
      ASSERT_TRUE(Kem::decapsulate(fixed<skBytes>(b.at("sk")), fixed<ctBytes>(b.at("ct")), ss));
      EXPECT_EQ(toHex(ss), toHex(b.at("ss")));
    }
  }
  EXPECT_EQ(seen.full, Kem::counts.full);
  EXPECT_EQ(seen.rejections, Kem::counts.rejections);
  EXPECT_EQ(seen.encapsulations, Kem::counts.encapsulations);
  EXPECT_EQ(seen.invalidKeys, Kem::counts.invalidKeys);
}

TYPED_TEST(LatticeKem, EncapsulationRefusesPublicKeysWithCoefficientsOfQOrMore) {
  using Kem = TypeParam;
  const auto blocks = test::loadVectors(Kem::vectors);
  ASSERT_FALSE(blocks.empty());
  // The first block's public key serves as a known-valid base that each case alters in one place.
  const Bytes& validKey = blocks[0].at("pk");
  ASSERT_EQ(validKey.size(), pkBytes);
  struct Case {
    const char* name;
    size_t coefficient;  // 0..767, or 768 for "set the seed bytes"
    uint16_t value;
    bool accepted;
  };
  const Case cases[] = {
      {"first coefficient q", 0, 3329, false},     {"first coefficient q - 1", 0, 3328, true},
      {"second coefficient 4095", 1, 4095, false}, {"middle coefficient q", 383, 3329, false},
      {"last coefficient q", 767, 3329, false},    {"last coefficient q - 1", 767, 3328, true},
      {"last coefficient 4095", 767, 4095, false}, {"seed bytes all 0xff", 768, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key = validKey;
    // Coefficients are packed two per three bytes: for example, coefficient 1 set to 4095 writes
    // the high nibble of byte 1 and all of byte 2.
    if (c.coefficient < 768) {
      test::setCoefficient(key, c.coefficient, c.value);
    } else {
      // The last 32 bytes are the seed, which is not range-checked, so all 0xff is still accepted.
      std::fill(key.end() - 32, key.end(), 0xff);
    }
    Ciphertext ct;
    SharedSecret ss;
    ct.fill(0xaa);
    ss.fill(0xaa);
    auto r = Kem::encapsulate(fixed<pkBytes>(key), SharedSecret{}, ct, ss);
    EXPECT_EQ(r.ok(), c.accepted);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, Kem::invalidKey);
      EXPECT_TRUE(allZero(ct) && allZero(ss));
    }
  }
}

TYPED_TEST(LatticeKem, EveryLibcryptoFailureIsAnErrorAndLeavesNoOutput) {
  using Kem = TypeParam;
  std::array<uint8_t, 64> keyCoins{1, 2, 3};
  std::array<uint8_t, 32> encapsCoins{4, 5, 6};
  PublicKey pk, pk2;
  SecretKey sk, sk2;
  Ciphertext ct, ct2;
  SharedSecret ss, ss2;
  ASSERT_TRUE(Kem::generateKeyPair(keyCoins, pk, sk));
  ASSERT_TRUE(Kem::encapsulate(pk, encapsCoins, ct, ss));

  struct Operation {
    const char* name;
    std::function<Result<void>()> run;
    std::function<bool()> outputsCleared;
  };
  const Operation operations[] = {
      {"generateKeyPair", [&] { return Kem::generateKeyPair(keyCoins, pk2, sk2); },
       [&] { return allZero(pk2) && allZero(sk2); }},
      {"encapsulate", [&] { return Kem::encapsulate(pk, encapsCoins, ct2, ss2); },
       [&] { return allZero(ct2) && allZero(ss2); }},
      {"decapsulate", [&] { return Kem::decapsulate(sk, ct, ss2); }, [&] { return allZero(ss2); }},
  };
  for (const Operation& op : operations) {
    // Each pass lets `calls` digests succeed before the hook makes the next one fail, raising the
    // count until the operation completes; every failing count must give the hashing error and
    // zeroed outputs.
    int failures = 0;
    for (int calls = 0; calls < 100; ++calls) {
      SCOPED_TRACE(std::string(op.name) + " failing after " + std::to_string(calls) + " digests");
      pk2.fill(0xaa);
      sk2.fill(0xaa);
      ct2.fill(0xaa);
      ss2.fill(0xaa);
      kyber768::detail::failDigestsAfterForTesting(calls);
      auto r = op.run();
      // The hook is reset right after each run so that neither the assertions nor the later
      // operations see injected failures.
      kyber768::detail::failDigestsAfterForTesting(-1);
      if (r.ok()) break;
      ++failures;
      EXPECT_EQ(r.error().message, Kem::hashFailure);
      EXPECT_TRUE(op.outputsCleared());
    }
    // Each operation hashes at least a dozen times; a run that never failed
    // would mean the hook is not reached.
    EXPECT_GE(failures, 10) << op.name;
  }
  // Nothing is left broken: the operations still agree afterwards.
  ASSERT_TRUE(Kem::decapsulate(sk, ct, ss2));
  // The failing runs wrote only to the second set of buffers, so pk, sk, ct and ss must still
  // agree.
  EXPECT_EQ(ss2, ss);
}

#if defined(__SANITIZE_ADDRESS__)
// A key exchange runs on every hybrid handshake: once warm, the three
// operations allocate nothing of their own. libcrypto 3.0 allocates one
// provider context whenever a digest starts, so the heap may see at most
// one allocation per digest.
TYPED_TEST(LatticeKem, AllocatesNothingButLibcryptosDigestContexts) {
  using Kem = TypeParam;
  std::array<uint8_t, 64> keyCoins{7};
  std::array<uint8_t, 32> encapsCoins{8};
  PublicKey pk;
  SecretKey sk;
  Ciphertext ct;
  SharedSecret ss, back;
  // A warm-up round runs before counting, so one-time setup allocations are not counted.
  ASSERT_TRUE(Kem::generateKeyPair(keyCoins, pk, sk));
  ASSERT_TRUE(Kem::encapsulate(pk, encapsCoins, ct, ss));
  ASSERT_TRUE(Kem::decapsulate(sk, ct, back));
  const uint64_t digestsBefore = kyber768::detail::digestCallsForTesting();
  tls::test::AllocationCounter counter;
  for (uint8_t i = 0; i < 8; ++i) {
    // Different coins each round make every iteration hash different inputs.
    keyCoins[1] = encapsCoins[1] = i;
    ASSERT_TRUE(Kem::generateKeyPair(keyCoins, pk, sk));
    ASSERT_TRUE(Kem::encapsulate(pk, encapsCoins, ct, ss));
    ASSERT_TRUE(Kem::decapsulate(sk, ct, back));
    ASSERT_EQ(ss, back);
  }
  const long allocations = counter.stop();
  const uint64_t digests = kyber768::detail::digestCallsForTesting() - digestsBefore;
  // The lower bound shows that the digest counter advances; eight rounds must exceed 400 digests.
  EXPECT_GT(digests, 8u * 50);
  // Allocations are allowed only up to one per digest started while counting.
  EXPECT_LE(static_cast<uint64_t>(allocations), digests);
}
#endif

}  // namespace
}  // namespace lantrel
