/*
 * Turns Kyber768 polynomials into bytes and back: a 12-bit packing for keys, 4- and 10-bit
 * compression for the two ciphertext parts, and one bit per coefficient for messages. Each writer
 * has a reader with the same bit layout, lower coefficients in lower bits. Only polyFromBytes
 * rejects input; the other readers accept any bytes.
 */
#include "transport/tls/kyber768_encoding.h"

namespace lantrel::kyber768::detail {

void polyToBytes(std::span<uint8_t, polyBytes> out, const Poly& p) {
  // Each pass packs coefficients 2i and 2i + 1 into three bytes; for example 0xABC and 0x123
  // become 0xBC, 0x3A, 0x12.
  for (size_t i = 0; i < degree / 2; ++i) {
    const uint16_t t0 = canonical(p.c[2 * i]);
    const uint16_t t1 = canonical(p.c[2 * i + 1]);
    out[3 * i] = static_cast<uint8_t>(t0);
    out[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}

bool polyFromBytes(Poly& p, std::span<const uint8_t, polyBytes> in) {
  // Collects "some value >= q" in the borrow bit of q - 1 - value, so a key's
  // check costs the same wherever the bad coefficient sits.
  uint32_t tooLarge = 0;
  for (size_t i = 0; i < degree / 2; ++i) {
    const uint16_t t0 = (in[3 * i] | uint16_t(in[3 * i + 1] << 8)) & 0xfff;
    const uint16_t t1 = ((in[3 * i + 1] >> 4) | uint16_t(in[3 * i + 2] << 4)) & 0xfff;
    // For a value of q or more, q - 1 - t wraps in 32 bits and sets bit 31: t = q gives
    // 0xFFFFFFFF, while t = q - 1 gives 0.
    tooLarge |= (uint32_t{q - 1} - t0) | (uint32_t{q - 1} - t1);
    // The values are stored even when the check fails, so on false p holds out-of-range
    // coefficients.
    p.c[2 * i] = static_cast<int16_t>(t0);
    p.c[2 * i + 1] = static_cast<int16_t>(t1);
  }
  return (tooLarge >> 31) == 0;
}

void polyCompress4(std::span<uint8_t, compressedPolyBytes> out, const Poly& p) {
  for (size_t i = 0; i < degree / 2; ++i) {
    out[i] = static_cast<uint8_t>(compress<4>(p.c[2 * i]) | (compress<4>(p.c[2 * i + 1]) << 4));
  }
}

void polyDecompress4(Poly& p, std::span<const uint8_t, compressedPolyBytes> in) {
  for (size_t i = 0; i < degree / 2; ++i) {
    p.c[2 * i] = decompress<4>(in[i] & 15);
    p.c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

void polyCompress10(std::span<uint8_t, compressedVecPolyBytes> out, const Poly& p) {
  // Four 10-bit values fill exactly five bytes, so each pass handles coefficients 4i to 4i + 3.
  for (size_t i = 0; i < degree / 4; ++i) {
    uint16_t t[4];
    for (size_t j = 0; j < 4; ++j) t[j] = compress<10>(p.c[4 * i + j]);
    uint8_t* o = &out[5 * i];
    o[0] = static_cast<uint8_t>(t[0]);
    o[1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    o[2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    o[3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    o[4] = static_cast<uint8_t>(t[3] >> 2);
  }
}

void polyDecompress10(Poly& p, std::span<const uint8_t, compressedVecPolyBytes> in) {
  for (size_t i = 0; i < degree / 4; ++i) {
    const uint8_t* a = &in[5 * i];
    const uint16_t t[4] = {
        static_cast<uint16_t>(a[0] | (a[1] << 8)),
        static_cast<uint16_t>((a[1] >> 2) | (a[2] << 6)),
        static_cast<uint16_t>((a[2] >> 4) | (a[3] << 4)),
        static_cast<uint16_t>((a[3] >> 6) | (a[4] << 2)),
    };
    // Each shifted pair of bytes still carries low bits of the next value, which the 0x3ff mask
    // cuts off.
    for (size_t j = 0; j < 4; ++j) p.c[4 * i + j] = decompress<10>(t[j] & 0x3ff);
  }
}

void polyFromMessage(Poly& p, std::span<const uint8_t, messageBytes> message) {
  for (size_t i = 0; i < messageBytes; ++i) {
    for (size_t j = 0; j < 8; ++j) {
      // Negating the bit gives a mask of 0 or all ones, so the coefficient is chosen without
      // branching on the message.
      const auto mask = valueBarrier(static_cast<int16_t>(-((message[i] >> j) & 1)));
      p.c[8 * i + j] = static_cast<int16_t>(mask & ((q + 1) / 2));
    }
  }
}

void polyToMessage(std::span<uint8_t, messageBytes> message, const Poly& p) {
  for (size_t i = 0; i < messageBytes; ++i) {
    uint8_t byte = 0;
    // Bit j of byte i comes from coefficient 8i + j, the order polyFromMessage writes them in.
    for (size_t j = 0; j < 8; ++j) byte |= static_cast<uint8_t>(compress<1>(p.c[8 * i + j]) << j);
    message[i] = byte;
  }
}

}  // namespace lantrel::kyber768::detail
