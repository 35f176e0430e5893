#include "transport/tls/kyber768_poly.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lantrel::kyber768::detail {
namespace {

constexpr int32_t montgomeryFactor = (int32_t{1} << 16) % q;  // 2^16 mod q
constexpr int16_t qInverse = -3327;                           // q^-1 mod 2^16
static_assert((int32_t{q} * qInverse - 1) % 65536 == 0);
// round(2^26 / q): Barrett's approximation of 1/q.
constexpr int16_t barrettMultiplier = ((1 << 26) + q / 2) / q;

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

// Lanes: eight coefficients that one instruction handles together (a 128-bit
// vector register: SSE2 on x86-64, NEON on ARMv8; GCC and clang lower the
// type to scalar code where there is none). Every operation below wraps
// modulo 2^16 exactly as the scalar casts to int16_t do, so the lanes compute
// the very values of the one-coefficient-at-a-time arithmetic, and none of it
// branches on or indexes by a coefficient.
using Lanes = int16_t __attribute__((vector_size(16)));
using WrappingLanes = uint16_t __attribute__((vector_size(16)));
constexpr size_t lanes = 8;
constexpr size_t blocks = degree / (2 * lanes);  // 16-coefficient blocks

Lanes load(const int16_t* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store(int16_t* p, Lanes v) {
  std::memcpy(p, &v, sizeof v);
}
Lanes splat(int16_t x) {
  return Lanes{x, x, x, x, x, x, x, x};
}
// Sums, differences and low product halves modulo 2^16.
Lanes plus(Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>(reinterpret_cast<WrappingLanes>(a) + reinterpret_cast<WrappingLanes>(b));
}
Lanes minus(Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>(reinterpret_cast<WrappingLanes>(a) - reinterpret_cast<WrappingLanes>(b));
}
Lanes mulLow(Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>(reinterpret_cast<WrappingLanes>(a) * reinterpret_cast<WrappingLanes>(b));
}
// mulHigh: the upper 16 bits of each 32-bit product, (a * b) >> 16.
Lanes mulHigh(Lanes a, Lanes b) {
#if defined(__SSE2__)
  return reinterpret_cast<Lanes>(_mm_mulhi_epi16(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
#else
  Lanes r;
  for (size_t i = 0; i < lanes; ++i) r[i] = static_cast<int16_t>((int32_t{a[i]} * b[i]) >> 16);
  return r;
#endif
}

// fqmul: montgomeryReduce(a * b) lane by lane. With t = (a * b) * q^-1 mod
// 2^16, a * b and t * q agree in their low 16 bits, so (a * b - t * q) / 2^16
// is exactly the difference of the two high halves.
Lanes fqmul(Lanes a, Lanes b) {
  const Lanes t = mulLow(mulLow(a, b), splat(qInverse));
  return minus(mulHigh(a, b), mulHigh(t, splat(q)));
}

// barrett: barrettReduce lane by lane. (v * a) >> 16 and then >> 10 with the
// rounding 2^9 is (v * a + 2^25) >> 26, as floor(floor(x) / n) = floor(x / n).
Lanes barrett(Lanes a) {
  const Lanes t = plus(mulHigh(a, splat(barrettMultiplier)), splat(1 << 9)) >> 10;
  return minus(a, mulLow(t, splat(q)));
}

// The transform's last two layers (and the inverse's first two) pair
// coefficients 4 and 2 apart, inside one 16-coefficient block; their twiddle
// factors, laid out as the lanes meet them, one row per block.
using LaneTable = std::array<std::array<int16_t, lanes>, blocks>;
// zetaLanes: row b, lane i holds zetas[first + blockStep * b + step * (i / width)].
constexpr LaneTable zetaLanes(int first, int blockStep, int step, size_t width) {
  LaneTable t{};
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < lanes; ++i) {
      t[b][i] = zetas[first + blockStep * static_cast<int>(b) + step * static_cast<int>(i / width)];
    }
  }
  return t;
}
constexpr LaneTable forwardLen4 = zetaLanes(32, 2, 1, 4);
constexpr LaneTable forwardLen2 = zetaLanes(64, 4, 1, 2);
constexpr LaneTable inverseLen2 = zetaLanes(127, -4, -1, 2);
constexpr LaneTable inverseLen4 = zetaLanes(63, -2, -1, 4);
// The base multiplication's factors X^2 - zeta and X^2 + zeta alternate pair by pair.
constexpr LaneTable makeBaseMulZetas() {
  LaneTable t{};
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < lanes; ++i) {
      const int16_t z = zetas[64 + 4 * b + i / 2];
      t[b][i] = static_cast<int16_t>(i % 2 == 0 ? z : -z);
    }
  }
  return t;
}
constexpr LaneTable baseMulZetas = makeBaseMulZetas();

// Forward butterfly (x, y) -> (x + zeta y, x - zeta y); inverse butterfly
// (x, y) -> (x + y, zeta (y - x)) with the sum reduced.
void forwardButterfly(Lanes& x, Lanes& y, Lanes zeta) {
  const Lanes t = fqmul(zeta, y);
  y = minus(x, t);
  x = plus(x, t);
}
void inverseButterfly(Lanes& x, Lanes& y, Lanes zeta) {
  const Lanes t = x;
  x = barrett(plus(t, y));
  y = fqmul(zeta, minus(y, t));
}

// productPairs: for eight pairs (a0 + a1 X), (b0 + b1 X) given as even and
// odd lanes, the Montgomery products modulo X^2 - zeta, added to r0 and r1.
void productPairs(Lanes& r0, Lanes& r1, Lanes a0, Lanes a1, Lanes b0, Lanes b1, Lanes zeta) {
  r0 = plus(r0, plus(fqmul(fqmul(a1, b1), zeta), fqmul(a0, b0)));
  r1 = plus(r1, plus(fqmul(a0, b1), fqmul(a1, b0)));
}

Lanes evens(Lanes a, Lanes b) {
  return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
}
Lanes odds(Lanes a, Lanes b) {
  return __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}

// vectorProduct: sum over i of a[i] * b[i] in the transform domain, times
// 2^-16, without reduction (each term is below 2q in magnitude).
void vectorProduct(Poly& r, const Poly* a, const Poly* b, size_t count) {
  for (size_t blk = 0; blk < blocks; ++blk) {
    const size_t j = 2 * lanes * blk;
    const Lanes zeta = load(baseMulZetas[blk].data());
    Lanes r0{}, r1{};
    for (size_t i = 0; i < count; ++i) {
      const Lanes x = load(&a[i].c[j]), y = load(&a[i].c[j + lanes]);
      const Lanes u = load(&b[i].c[j]), v = load(&b[i].c[j + lanes]);
      productPairs(r0, r1, evens(x, y), odds(x, y), evens(u, v), odds(u, v), zeta);
    }
    store(&r.c[j], __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 2, 10, 3, 11));
    store(&r.c[j + lanes], __builtin_shufflevector(r0, r1, 4, 12, 5, 13, 6, 14, 7, 15));
  }
}

}  // namespace

int16_t montgomeryReduce(int32_t a) {
  const auto t = static_cast<int16_t>(static_cast<int16_t>(a) * qInverse);
  return static_cast<int16_t>((a - int32_t{t} * q) >> 16);
}

int16_t barrettReduce(int16_t a) {
  constexpr int32_t v = barrettMultiplier;
  const int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * q);
}

void ntt(Poly& p) {
  int16_t* r = p.c.data();
  // Layers whose butterflies pair coefficients at least eight apart: whole
  // lanes against whole lanes, one twiddle factor per group.
  size_t z = 1;
  for (size_t len = 128; len >= lanes; len >>= 1) {
    for (size_t start = 0; start < degree; start += 2 * len) {
      const Lanes zeta = splat(zetas[z++]);
      for (size_t j = start; j < start + len; j += lanes) {
        Lanes x = load(r + j), y = load(r + j + len);
        forwardButterfly(x, y, zeta);
        store(r + j, x);
        store(r + j + len, y);
      }
    }
  }
  // Distances 4 and 2, inside each block of sixteen: shuffle the partners
  // into separate lanes, and back.
  for (size_t blk = 0; blk < blocks; ++blk) {
    int16_t* block = r + 2 * lanes * blk;
    const Lanes a = load(block), b = load(block + lanes);
    Lanes x = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
    Lanes y = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    forwardButterfly(x, y, load(forwardLen4[blk].data()));
    Lanes x2 = __builtin_shufflevector(x, y, 0, 1, 8, 9, 4, 5, 12, 13);
    Lanes y2 = __builtin_shufflevector(x, y, 2, 3, 10, 11, 6, 7, 14, 15);
    forwardButterfly(x2, y2, load(forwardLen2[blk].data()));
    store(block, __builtin_shufflevector(x2, y2, 0, 1, 8, 9, 2, 3, 10, 11));
    store(block + lanes, __builtin_shufflevector(x2, y2, 4, 5, 12, 13, 6, 7, 14, 15));
  }
  reduce(p);
}

void invNttToMont(Poly& p) {
  int16_t* r = p.c.data();
  for (size_t blk = 0; blk < blocks; ++blk) {
    int16_t* block = r + 2 * lanes * blk;
    const Lanes a = load(block), b = load(block + lanes);
    Lanes x = __builtin_shufflevector(a, b, 0, 1, 4, 5, 8, 9, 12, 13);
    Lanes y = __builtin_shufflevector(a, b, 2, 3, 6, 7, 10, 11, 14, 15);
    inverseButterfly(x, y, load(inverseLen2[blk].data()));
    Lanes x4 = __builtin_shufflevector(x, y, 0, 1, 8, 9, 4, 5, 12, 13);
    Lanes y4 = __builtin_shufflevector(x, y, 2, 3, 10, 11, 6, 7, 14, 15);
    inverseButterfly(x4, y4, load(inverseLen4[blk].data()));
    store(block, __builtin_shufflevector(x4, y4, 0, 1, 2, 3, 8, 9, 10, 11));
    store(block + lanes, __builtin_shufflevector(x4, y4, 4, 5, 6, 7, 12, 13, 14, 15));
  }
  size_t z = 31;
  for (size_t len = lanes; len <= 128; len <<= 1) {
    for (size_t start = 0; start < degree; start += 2 * len) {
      const Lanes zeta = splat(zetas[z--]);
      for (size_t j = start; j < start + len; j += lanes) {
        Lanes x = load(r + j), y = load(r + j + len);
        inverseButterfly(x, y, zeta);
        store(r + j, x);
        store(r + j + len, y);
      }
    }
  }
  const Lanes scale = splat(inverseScale);
  for (size_t j = 0; j < degree; j += lanes) store(r + j, fqmul(load(r + j), scale));
}

void baseMulMontgomery(Poly& r, const Poly& a, const Poly& b) {
  vectorProduct(r, &a, &b, 1);
}

void innerProductMontgomery(Poly& r, const PolyVec& a, const PolyVec& b) {
  vectorProduct(r, a.data(), b.data(), k);
  reduce(r);
}

void toMont(Poly& p) {
  const Lanes factor = splat(static_cast<int16_t>((uint64_t{1} << 32) % q));
  for (size_t j = 0; j < degree; j += lanes) store(&p.c[j], fqmul(load(&p.c[j]), factor));
}

void reduce(Poly& p) {
  for (size_t j = 0; j < degree; j += lanes) store(&p.c[j], barrett(load(&p.c[j])));
}

void add(Poly& r, const Poly& a, const Poly& b) {
  for (size_t j = 0; j < degree; j += lanes) store(&r.c[j], plus(load(&a.c[j]), load(&b.c[j])));
}

void sub(Poly& r, const Poly& a, const Poly& b) {
  for (size_t j = 0; j < degree; j += lanes) store(&r.c[j], minus(load(&a.c[j]), load(&b.c[j])));
}

size_t rejectUniform(std::span<int16_t, degree> out, std::span<const uint8_t> buf) {
  size_t filled = 0;
  size_t pos = 0;
  // While two more values surely fit, each candidate is stored and kept by
  // advancing past it only when it is below q: no branch on the one value in
  // five that is rejected, which a predictor would mostly get wrong.
  for (; filled + 2 <= degree && pos + 3 <= buf.size(); pos += 3) {
    const uint16_t v0 = (buf[pos] | uint16_t(buf[pos + 1] << 8)) & 0xfff;
    const uint16_t v1 = ((buf[pos + 1] >> 4) | uint16_t(buf[pos + 2] << 4)) & 0xfff;
    out[filled] = static_cast<int16_t>(v0);
    filled += v0 < q;
    out[filled] = static_cast<int16_t>(v1);
    filled += v1 < q;
  }
  for (; filled < degree && pos + 3 <= buf.size(); pos += 3) {
    const uint16_t v0 = (buf[pos] | uint16_t(buf[pos + 1] << 8)) & 0xfff;
    const uint16_t v1 = ((buf[pos + 1] >> 4) | uint16_t(buf[pos + 2] << 4)) & 0xfff;
    if (v0 < q) out[filled++] = static_cast<int16_t>(v0);
    if (filled < degree && v1 < q) out[filled++] = static_cast<int16_t>(v1);
  }
  return filled;
}

void centredBinomial(Poly& r, std::span<const uint8_t, noiseBytes> buf) {
  // Each coefficient is (b0 + b1) - (b2 + b3) over four consecutive bits, so
  // each byte gives two, low nibble first: sum adjacent bit pairs in one
  // step, then subtract the pair counts, eight bytes at a time.
  using EightBytes = uint8_t __attribute__((vector_size(lanes)));
  for (size_t i = 0; i < noiseBytes; i += lanes) {
    EightBytes raw;
    std::memcpy(&raw, &buf[i], sizeof raw);
    const Lanes x = __builtin_convertvector(raw, Lanes);
    const Lanes d = (x & 0x55) + ((x >> 1) & 0x55);
    const Lanes low = (d & 3) - ((d >> 2) & 3);
    const Lanes high = ((d >> 4) & 3) - (d >> 6);
    store(&r.c[2 * i], __builtin_shufflevector(low, high, 0, 8, 1, 9, 2, 10, 3, 11));
    store(&r.c[2 * i + lanes], __builtin_shufflevector(low, high, 4, 12, 5, 13, 6, 14, 7, 15));
  }
}

}  // namespace lantrel::kyber768::detail
