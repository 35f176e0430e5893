// Byte encodings of Kyber768 (round 3) polynomials: the 12-bit packing of
// keys, the lossy compression of ciphertexts, and messages as polynomials.
//
// Everything here runs in time independent of coefficient values: rounding
// divides by q through multiply-and-shift, never a division instruction, whose
// timing can depend on its operands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/tls/kyber768_poly.h"

namespace lantrel::kyber768::detail {

inline constexpr size_t polyBytes = 384;               // 256 coefficients of 12 bits
inline constexpr size_t polyVecBytes = k * polyBytes;  // 1152
inline constexpr size_t messageBytes = 32;
inline constexpr size_t compressedPolyBytes = 128;     // 4 bits a coefficient
inline constexpr size_t compressedVecPolyBytes = 320;  // 10 bits a coefficient

// canonical: the representative in [0, q) of a coefficient in (-q, q).
inline uint16_t canonical(int16_t x) {
  return static_cast<uint16_t>(x + ((x >> 15) & q));
}

// compress: round(x * 2^bits / q) mod 2^bits for x in (-q, q); bits is 1, 4 or 10.
// The division by q is a multiplication by 2^shift / q (a division
// instruction's timing can leak its operands). The multipliers are slightly
// below 2^shift / q, so the rounding offset is q/2 + 1 rather than q/2; the
// pair is exact for every x (the tests check all of them).
template <unsigned bits>
inline uint16_t compress(int16_t x) {
  static_assert(bits == 1 || bits == 4 || bits == 10);
  constexpr uint64_t multiplier = bits == 10 ? 1290167 : 80635;
  constexpr unsigned shift = bits == 10 ? 32 : 28;
  const uint64_t v = ((uint64_t{canonical(x)} << bits) + q / 2 + 1) * multiplier;
  return static_cast<uint16_t>((v >> shift) & ((1u << bits) - 1));
}

// decompress: round(y * q / 2^bits), the value in [0, q) that y stands for.
template <unsigned bits>
inline int16_t decompress(uint16_t y) {
  return static_cast<int16_t>((uint32_t{y} * q + (1u << (bits - 1))) >> bits);
}

// polyToBytes: the coefficients (in (-q, q)) in canonical form, 12 bits each, little-endian.
void polyToBytes(std::span<uint8_t, polyBytes> out, const Poly& p);
// polyFromBytes: the 12-bit values as they stand; returns false when one of
// them is q or more (a non-canonical encoding), in time independent of which.
[[nodiscard]] bool polyFromBytes(Poly& p, std::span<const uint8_t, polyBytes> in);

// polyCompress4, polyDecompress4: the second ciphertext part, 4 bits a coefficient.
void polyCompress4(std::span<uint8_t, compressedPolyBytes> out, const Poly& p);
void polyDecompress4(Poly& p, std::span<const uint8_t, compressedPolyBytes> in);
// polyCompress10, polyDecompress10: one polynomial of the first ciphertext part.
void polyCompress10(std::span<uint8_t, compressedVecPolyBytes> out, const Poly& p);
void polyDecompress10(Poly& p, std::span<const uint8_t, compressedVecPolyBytes> in);

// polyFromMessage: bit i of the message becomes coefficient i, 0 or (q + 1) / 2.
void polyFromMessage(Poly& p, std::span<const uint8_t, messageBytes> message);
// polyToMessage: each coefficient (in (-q, q)) rounded to the nearer of 0 and q / 2.
void polyToMessage(std::span<uint8_t, messageBytes> message, const Poly& p);

}  // namespace lantrel::kyber768::detail
