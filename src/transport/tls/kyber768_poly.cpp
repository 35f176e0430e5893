#include "transport/tls/kyber768_poly.h"

namespace lantrel::kyber768::detail {
namespace {

constexpr int32_t montgomeryFactor = (int32_t{1} << 16) % q;  // 2^16 mod q
constexpr int16_t qInverse = -3327;                           // q^-1 mod 2^16
static_assert((int32_t{q} * qInverse - 1) % 65536 == 0);

// The twiddle factors: 2^16 * 17^bitreverse7(i) mod q, centred. 17 is a
// primitive 256th root of unity mod q; the 2^16 keeps them in Montgomery form.
constexpr std::array<int16_t, 128> makeZetas() {
  std::array<int16_t, 128> zetas{};
  for (int i = 0; i < 128; ++i) {
    int reversed = 0;
    for (int bit = 0; bit < 7; ++bit) {
      if ((i >> bit) & 1) reversed |= 1 << (6 - bit);
    }
    int32_t z = montgomeryFactor;
    for (int e = 0; e < reversed; ++e) z = z * 17 % q;
    zetas[i] = static_cast<int16_t>(z > q / 2 ? z - q : z);
  }
  return zetas;
}
constexpr std::array<int16_t, 128> zetas = makeZetas();
static_assert(zetas[0] == -1044 && zetas[1] == -758 && zetas[127] == 1628);

// 2^32 / 128 mod q: undoes the 128 of the inverse transform's butterflies and
// leaves the Montgomery factor 2^16 on the result.
constexpr int16_t inverseScale = 1441;
static_assert(int32_t{inverseScale} * 128 % q == montgomeryFactor * montgomeryFactor % q);

int16_t fqmul(int16_t a, int16_t b) {
  return montgomeryReduce(int32_t{a} * b);
}

// The product of a0 + a1 X and b0 + b1 X modulo X^2 - zeta.
void baseMul(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta) {
  r[0] = static_cast<int16_t>(fqmul(fqmul(a[1], b[1]), zeta) + fqmul(a[0], b[0]));
  r[1] = static_cast<int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

}  // namespace

int16_t montgomeryReduce(int32_t a) {
  const auto t = static_cast<int16_t>(static_cast<int16_t>(a) * qInverse);
  return static_cast<int16_t>((a - int32_t{t} * q) >> 16);
}

int16_t barrettReduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + q / 2) / q;
  const int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * q);
}

void ntt(Poly& p) {
  auto& r = p.c;
  size_t z = 1;
  for (size_t len = 128; len >= 2; len >>= 1) {
    for (size_t start = 0; start < degree; start += 2 * len) {
      const int16_t zeta = zetas[z++];
      for (size_t j = start; j < start + len; ++j) {
        const int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
  reduce(p);
}

void invNttToMont(Poly& p) {
  auto& r = p.c;
  size_t z = 127;
  for (size_t len = 2; len <= 128; len <<= 1) {
    for (size_t start = 0; start < degree; start += 2 * len) {
      const int16_t zeta = zetas[z--];
      for (size_t j = start; j < start + len; ++j) {
        const int16_t t = r[j];
        r[j] = barrettReduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& x : r) x = fqmul(x, inverseScale);
}

void baseMulMontgomery(Poly& r, const Poly& a, const Poly& b) {
  // The transform stops at degree-one factors X^2 - zeta and X^2 + zeta.
  for (size_t i = 0; i < degree / 4; ++i) {
    baseMul(&r.c[4 * i], &a.c[4 * i], &b.c[4 * i], zetas[64 + i]);
    baseMul(&r.c[4 * i + 2], &a.c[4 * i + 2], &b.c[4 * i + 2], static_cast<int16_t>(-zetas[64 + i]));
  }
}

void innerProductMontgomery(Poly& r, const PolyVec& a, const PolyVec& b) {
  Poly t;
  baseMulMontgomery(r, a[0], b[0]);
  for (size_t i = 1; i < k; ++i) {
    baseMulMontgomery(t, a[i], b[i]);
    add(r, r, t);
  }
  reduce(r);
}

void toMont(Poly& p) {
  constexpr int16_t factor = static_cast<int16_t>((uint64_t{1} << 32) % q);
  for (auto& x : p.c) x = montgomeryReduce(int32_t{x} * factor);
}

void reduce(Poly& p) {
  for (auto& x : p.c) x = barrettReduce(x);
}

void add(Poly& r, const Poly& a, const Poly& b) {
  for (size_t i = 0; i < degree; ++i) r.c[i] = static_cast<int16_t>(a.c[i] + b.c[i]);
}

void sub(Poly& r, const Poly& a, const Poly& b) {
  for (size_t i = 0; i < degree; ++i) r.c[i] = static_cast<int16_t>(a.c[i] - b.c[i]);
}

size_t rejectUniform(std::span<int16_t, degree> out, std::span<const uint8_t> buf) {
  size_t filled = 0;
  for (size_t pos = 0; filled < degree && pos + 3 <= buf.size(); pos += 3) {
    const uint16_t v0 = (buf[pos] | uint16_t(buf[pos + 1] << 8)) & 0xfff;
    const uint16_t v1 = ((buf[pos + 1] >> 4) | uint16_t(buf[pos + 2] << 4)) & 0xfff;
    if (v0 < q) out[filled++] = static_cast<int16_t>(v0);
    if (filled < degree && v1 < q) out[filled++] = static_cast<int16_t>(v1);
  }
  return filled;
}

void centredBinomial(Poly& r, std::span<const uint8_t, noiseBytes> buf) {
  // Each coefficient is (b0 + b1) - (b2 + b3) over four consecutive bits:
  // sum adjacent bit pairs in one step, then subtract the pair counts.
  for (size_t i = 0; i < degree / 8; ++i) {
    const uint32_t t = uint32_t{buf[4 * i]} | uint32_t{buf[4 * i + 1]} << 8 | uint32_t{buf[4 * i + 2]} << 16 |
                       uint32_t{buf[4 * i + 3]} << 24;
    const uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (size_t j = 0; j < 8; ++j) {
      const auto a = static_cast<int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      r.c[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
}

}  // namespace lantrel::kyber768::detail
