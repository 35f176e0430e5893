// The lattice arithmetic and encodings that Kyber768 and ML-KEM-768 share.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "tls/kem_vectors.h"
#include "transport/tls/kyber768_encoding.h"
#include "transport/tls/kyber768_poly.h"

namespace lantrel::kyber768 {
namespace {

using test::Bytes;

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
