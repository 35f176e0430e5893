#include "transport/tls/kyber768.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "transport/tls/kyber768_encoding.h"
#include "transport/tls/kyber768_hash.h"
#include "transport/tls/kyber768_poly.h"

namespace lantrel::kyber768 {
namespace {

using Bytes = std::vector<uint8_t>;
using Block = std::map<std::string, Bytes, std::less<>>;

Bytes fromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

std::string toHex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The vector file: "# ..." comments, then blocks of "name = hex" lines
// separated by blank lines.
std::vector<Block> loadVectors() {
  std::ifstream in(LANTREL_TESTDATA_DIR "/kyber768-round3.txt");
  std::vector<Block> blocks;
  Block current;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
      continue;
    }
    current[line.substr(0, eq)] = fromHex(std::string_view(line).substr(eq + 3));
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

TEST(Kyber768, ReproducesEveryKnownAnswerVector) {
  const auto blocks = loadVectors();
  size_t full = 0, rejections = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i + 1));
    const Block& b = blocks[i];
    ASSERT_EQ(b.at("sk").size(), secretKeyBytes);
    ASSERT_EQ(b.at("ct").size(), ciphertextBytes);
    ASSERT_EQ(b.at("ss").size(), sharedSecretBytes);
    std::array<uint8_t, sharedSecretBytes> decapsulated;
    if (b.contains("keypair_coins")) {
      ++full;
      ASSERT_EQ(b.at("keypair_coins").size(), 64u);
      ASSERT_EQ(b.at("encaps_coins").size(), 32u);
      std::array<uint8_t, publicKeyBytes> pk;
      std::array<uint8_t, secretKeyBytes> sk;
      ASSERT_TRUE(generateKeyPair(std::span<const uint8_t, 64>(b.at("keypair_coins")), pk, sk));
      EXPECT_EQ(toHex(pk), toHex(b.at("pk")));
      EXPECT_EQ(toHex(sk), toHex(b.at("sk")));

      std::array<uint8_t, ciphertextBytes> ct;
      std::array<uint8_t, sharedSecretBytes> ss;
      ASSERT_TRUE(encapsulate(pk, std::span<const uint8_t, 32>(b.at("encaps_coins")), ct, ss));
      EXPECT_EQ(toHex(ct), toHex(b.at("ct")));
      EXPECT_EQ(toHex(ss), toHex(b.at("ss")));
    } else {
      ++rejections;
    }
    // A rejection block's ciphertext is corrupted: the secret must come from
    // the rejection seed, not from the decrypted message.
    ASSERT_TRUE(decapsulate(std::span<const uint8_t, secretKeyBytes>(b.at("sk")),
                            std::span<const uint8_t, ciphertextBytes>(b.at("ct")), decapsulated));
    EXPECT_EQ(toHex(decapsulated), toHex(b.at("ss")));
  }
  EXPECT_EQ(full, 16u);
  EXPECT_EQ(rejections, 2u);
}

// setCoefficient: writes a 12-bit value into coefficient i of an encoded polynomial vector.
void setCoefficient(std::span<uint8_t> key, size_t i, uint16_t value) {
  uint8_t* p = &key[3 * (i / 2)];
  if (i % 2 == 0) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>((p[1] & 0xf0) | (value >> 8));
  } else {
    p[1] = static_cast<uint8_t>((p[1] & 0x0f) | ((value & 0xf) << 4));
    p[2] = static_cast<uint8_t>(value >> 4);
  }
}

TEST(Kyber768, EncapsulationRejectsPublicKeysWithCoefficientsOfQOrMore) {
  const auto blocks = loadVectors();
  ASSERT_FALSE(blocks.empty());
  const Bytes& validKey = blocks[0].at("pk");
  ASSERT_EQ(validKey.size(), publicKeyBytes);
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
  const std::array<uint8_t, 32> coins{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key = validKey;
    if (c.coefficient < 768) {
      setCoefficient(key, c.coefficient, c.value);
    } else {
      std::fill(key.end() - 32, key.end(), 0xff);
    }
    std::array<uint8_t, ciphertextBytes> ct;
    std::array<uint8_t, sharedSecretBytes> ss;
    ct.fill(0xaa);
    ss.fill(0xaa);
    auto r = encapsulate(std::span<const uint8_t, publicKeyBytes>(key), coins, ct, ss);
    EXPECT_EQ(r.ok(), c.accepted);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "tls: invalid Kyber768 public key");
      EXPECT_EQ(ct, decltype(ct){});
      EXPECT_EQ(ss, decltype(ss){});
    }
  }
}

TEST(Kyber768, EveryLibcryptoFailureIsAnErrorAndLeavesNoOutput) {
  std::array<uint8_t, 64> keyCoins{1, 2, 3};
  std::array<uint8_t, 32> encapsCoins{4, 5, 6};
  std::array<uint8_t, publicKeyBytes> pk;
  std::array<uint8_t, secretKeyBytes> sk;
  std::array<uint8_t, ciphertextBytes> ct;
  std::array<uint8_t, sharedSecretBytes> ss;
  ASSERT_TRUE(generateKeyPair(keyCoins, pk, sk));
  ASSERT_TRUE(encapsulate(pk, encapsCoins, ct, ss));

  auto allZero = [](std::span<const uint8_t> s) {
    return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
  };
  struct Operation {
    const char* name;
    std::function<Result<void>()> run;
    std::function<bool()> outputsCleared;
  };
  std::array<uint8_t, publicKeyBytes> pk2;
  std::array<uint8_t, secretKeyBytes> sk2;
  std::array<uint8_t, ciphertextBytes> ct2;
  std::array<uint8_t, sharedSecretBytes> ss2;
  const Operation operations[] = {
      {"generateKeyPair", [&] { return generateKeyPair(keyCoins, pk2, sk2); },
       [&] { return allZero(pk2) && allZero(sk2); }},
      {"encapsulate", [&] { return encapsulate(pk, encapsCoins, ct2, ss2); },
       [&] { return allZero(ct2) && allZero(ss2); }},
      {"decapsulate", [&] { return decapsulate(sk, ct, ss2); }, [&] { return allZero(ss2); }},
  };
  for (const Operation& op : operations) {
    int failures = 0;
    for (int calls = 0; calls < 100; ++calls) {
      SCOPED_TRACE(std::string(op.name) + " failing after " + std::to_string(calls) + " digests");
      pk2.fill(0xaa);
      sk2.fill(0xaa);
      ct2.fill(0xaa);
      ss2.fill(0xaa);
      detail::failDigestsAfterForTesting(calls);
      auto r = op.run();
      detail::failDigestsAfterForTesting(-1);
      if (r.ok()) break;
      ++failures;
      EXPECT_EQ(r.error().message, "tls: Kyber768 hashing failed in libcrypto");
      EXPECT_TRUE(op.outputsCleared());
    }
    // Each operation hashes at least a dozen times; a run that never failed
    // would mean the hook is not reached.
    EXPECT_GE(failures, 10) << op.name;
  }
  // Nothing is left broken: the operations still agree afterwards.
  ASSERT_TRUE(decapsulate(sk, ct, ss2));
  EXPECT_EQ(ss2, ss);
}

TEST(Kyber768Encoding, CompressionRoundsExactlyWithoutDividing) {
  using detail::q;
  for (int x = -q + 1; x < q; ++x) {
    SCOPED_TRACE(x);
    const int canonical = x < 0 ? x + q : x;
    auto exact = [&](int bits) { return ((canonical << bits) + q / 2) / q % (1 << bits); };
    ASSERT_EQ(detail::compress<1>(static_cast<int16_t>(x)), exact(1));
    ASSERT_EQ(detail::compress<4>(static_cast<int16_t>(x)), exact(4));
    ASSERT_EQ(detail::compress<10>(static_cast<int16_t>(x)), exact(10));
  }
  // Decompression picks a value that compresses back to the same code.
  for (uint16_t y = 0; y < 16; ++y) EXPECT_EQ(detail::compress<4>(detail::decompress<4>(y)), y);
  for (uint16_t y = 0; y < 1024; ++y) EXPECT_EQ(detail::compress<10>(detail::decompress<10>(y)), y);
}

TEST(Kyber768Poly, ReductionsStayCongruentAndInRange) {
  using detail::q;
  for (int a = INT16_MIN; a <= INT16_MAX; ++a) {
    const int r = detail::barrettReduce(static_cast<int16_t>(a));
    ASSERT_TRUE(r >= -(q - 1) / 2 && r <= (q - 1) / 2 && (a - r) % q == 0) << a;
  }
  // Montgomery reduction on products of reduced values: a * 2^-16 mod q.
  for (int32_t a = -q * 32768 + 1; a < q * 32768; a += 7919) {
    const int r = detail::montgomeryReduce(a);
    ASSERT_TRUE(r > -q && r < q && ((int64_t{r} << 16) - a) % q == 0) << a;
  }
}

// The whole-polynomial operations work on several coefficients at once; they
// must give, for every 16-bit input, exactly what the one-coefficient
// reductions give (wrapping and all), or the transforms built on them drift.
TEST(Kyber768Poly, WholePolynomialReductionsMatchTheScalarOnesForEveryInput) {
  using detail::degree;
  for (int first = INT16_MIN; first <= INT16_MAX; first += static_cast<int>(degree)) {
    detail::Poly barrett, montgomery;
    for (size_t i = 0; i < degree; ++i) barrett.c[i] = montgomery.c[i] = static_cast<int16_t>(first + static_cast<int>(i));
    detail::reduce(barrett);
    detail::toMont(montgomery);
    for (size_t i = 0; i < degree; ++i) {
      const int32_t a = first + static_cast<int>(i);
      ASSERT_EQ(barrett.c[i], detail::barrettReduce(static_cast<int16_t>(a))) << a;
      // 1353 = 2^32 mod q: toMont multiplies by 2^16 in Montgomery form.
      ASSERT_EQ(montgomery.c[i], detail::montgomeryReduce(a * 1353)) << a;
    }
  }
}

TEST(Kyber768Poly, CentredBinomialCountsBitsOfEachNibble) {
  std::array<uint8_t, detail::noiseBytes> buf;
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 151 + 7);  // every nibble pattern
  buf[0] = 0x0f;  // (1 + 1) - (1 + 1) and 0
  buf[1] = 0x3c;  // 0 - 2 and 2 - 0
  detail::Poly r;
  detail::centredBinomial(r, buf);
  EXPECT_EQ(r.c[0], 0);
  EXPECT_EQ(r.c[1], 0);
  EXPECT_EQ(r.c[2], -2);
  EXPECT_EQ(r.c[3], 2);
  for (size_t i = 0; i < detail::degree; ++i) {
    const unsigned nibble = (buf[i / 2] >> (4 * (i % 2))) & 15;
    const int want = std::popcount(nibble & 3u) - std::popcount(nibble >> 2);
    ASSERT_EQ(r.c[i], want) << "coefficient " << i;
  }
}

// Matrix sampling stops at the 256th value below q and must pick up a short
// stream exactly where a longer one would be: checked against a plain
// reading of the rule on streams that end early, reject much, or fill the
// polynomial in the middle of a three-byte group.
TEST(Kyber768Poly, RejectionSamplingKeepsValuesBelowQInStreamOrder) {
  auto reference = [](std::span<const uint8_t> buf) {
    std::vector<int16_t> values;
    for (size_t pos = 0; pos + 3 <= buf.size(); pos += 3) {
      const int v[2] = {buf[pos] | (buf[pos + 1] & 15) << 8, buf[pos + 1] >> 4 | buf[pos + 2] << 4};
      for (int x : v) {
        if (x < detail::q && values.size() < detail::degree) values.push_back(static_cast<int16_t>(x));
      }
    }
    return values;
  };
  auto stream = [](size_t bytes, uint32_t seed) {
    Bytes out(bytes);
    for (auto& b : out) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    return out;
  };
  // One rejected value (4095), then zeros: the 256th value is the first of
  // its group, and the group's second, though below q, must be left out.
  Bytes fullMidGroup(3 * 130, 0);
  fullMidGroup[1] = 0xf0;
  fullMidGroup[2] = 0xff;
  const struct {
    const char* name;
    Bytes buf;
  } cases[] = {
      {"random, three blocks", stream(504, 1)},
      {"random, too short to fill", stream(300, 2)},
      {"a partial group at the end", stream(301, 3)},
      {"mostly rejected", Bytes(600, 0xff)},
      {"filled on a group's first value", fullMidGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Poly p;
    const size_t filled = detail::rejectUniform(p.c, c.buf);
    const auto want = reference(c.buf);
    ASSERT_EQ(filled, want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), p.c.begin()));
  }
}

TEST(Kyber768Poly, TransformMultiplicationMatchesSchoolbookProduct) {
  using detail::degree;
  using detail::q;
  uint32_t state = 12345;
  auto next = [&] { return static_cast<int16_t>((state = state * 1103515245 + 12345) >> 16 & 0xfff) % q; };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    detail::Poly a, b;
    for (size_t i = 0; i < degree; ++i) {
      a.c[i] = next();
      // Centred-binomial sized values, as the secrets are.
      b.c[i] = static_cast<int16_t>(next() % 5 - 2);
    }
    // Negacyclic product: X^256 = -1.
    std::array<int64_t, degree> want{};
    for (size_t i = 0; i < degree; ++i) {
      for (size_t j = 0; j < degree; ++j) {
        const int64_t term = int64_t{a.c[i]} * b.c[j];
        if (i + j < degree)
          want[i + j] += term;
        else
          want[i + j - degree] -= term;
      }
    }
    detail::Poly product;
    detail::ntt(a);
    detail::ntt(b);
    detail::baseMulMontgomery(product, a, b);
    detail::invNttToMont(product);
    detail::reduce(product);
    for (size_t i = 0; i < degree; ++i) {
      ASSERT_EQ(((product.c[i] - want[i]) % q + q) % q, 0) << "coefficient " << i;
    }
  }
}

}  // namespace
}  // namespace lantrel::kyber768
