// Polynomial arithmetic of Kyber768 (round 3): the ring Z_q[X]/(X^256 + 1)
// with q = 3329, its number-theoretic transform, and sampling from bytes.
//
// Every function here runs in time independent of the coefficient values
// (no branches or table lookups on them): the polynomials carry secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lantrel::kyber768::detail {

inline constexpr int16_t q = 3329;
inline constexpr size_t degree = 256;
// k: the module rank of Kyber768 (vectors of three polynomials).
inline constexpr size_t k = 3;
// noiseBytes: the PRF output one centred binomial sample with eta = 2 consumes.
inline constexpr size_t noiseBytes = 2 * degree / 4;

// Poly: coefficients as signed 16-bit values. Unless a function says
// otherwise, coefficients are only known to be congruent mod q and small
// enough not to overflow the next step.
struct Poly {
  std::array<int16_t, degree> c{};
};
using PolyVec = std::array<Poly, k>;
using PolyMatrix = std::array<PolyVec, k>;

// valueBarrier: returns v unchanged but hides it from the optimiser, so mask
// arithmetic on a secret is not turned back into a branch.
template <typename T>
inline T valueBarrier(T v) {
  asm volatile("" : "+r"(v));
  return v;
}

// montgomeryReduce: a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
int16_t montgomeryReduce(int32_t a);
// barrettReduce: the representative of a mod q in [-(q-1)/2, (q-1)/2].
int16_t barrettReduce(int16_t a);

// ntt: the forward transform in place (bit-reversed order), then every
// coefficient Barrett-reduced. Input coefficients must be below q in magnitude.
void ntt(Poly& p);
// invNttToMont: the inverse transform in place, leaving each coefficient
// multiplied by the Montgomery factor 2^16 (which cancels the 2^-16 of a
// preceding baseMulMontgomery).
void invNttToMont(Poly& p);
// baseMulMontgomery: the product of two transformed polynomials, times 2^-16.
void baseMulMontgomery(Poly& r, const Poly& a, const Poly& b);
// innerProductMontgomery: sum of a[i] * b[i] over the vector (transformed
// inputs, 2^-16 factor), Barrett-reduced.
void innerProductMontgomery(Poly& r, const PolyVec& a, const PolyVec& b);
// toMont: multiplies every coefficient by 2^16 mod q.
void toMont(Poly& p);
// reduce: Barrett-reduces every coefficient.
void reduce(Poly& p);
// add, sub: coefficient-wise r = a + b and r = a - b, without reduction.
void add(Poly& r, const Poly& a, const Poly& b);
void sub(Poly& r, const Poly& a, const Poly& b);

// rejectUniform: fills out with the 12-bit values of buf that are below q,
// read three bytes (two values) at a time in order, until out is full or buf
// is used up; returns how many coefficients it filled (the entries after
// those are unspecified). Only for public seeds: its timing depends on the data.
size_t rejectUniform(std::span<int16_t, degree> out, std::span<const uint8_t> buf);
// centredBinomial: the eta = 2 noise polynomial from 128 PRF bytes, each
// coefficient in [-2, 2].
void centredBinomial(Poly& r, std::span<const uint8_t, noiseBytes> buf);

}  // namespace lantrel::kyber768::detail
