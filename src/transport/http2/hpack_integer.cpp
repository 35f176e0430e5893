/*
 * Reads and writes HPACK prefixed integers and gives each Status a log text. decodeInteger takes
 * the value from the low bits of one octet and, when those bits are all ones, adds 7-bit
 * continuation groups; encodeInteger writes the same shape, so both agree for a given prefix
 * width.
 */
#include "transport/http2/hpack_integer.h"

namespace lantrel::hpack {

std::string_view statusText(Status s) {
  switch (s) {
    case Status::ok: return "ok";
    case Status::needMore: return "need more input";
    case Status::integerOverflow: return "integer overflow";
    case Status::badIndex: return "bad index";
    case Status::badHuffman: return "bad huffman code";
    case Status::stringTooLong: return "string too long";
    case Status::sizeUpdateTooLarge: return "table size update too large";
    case Status::sizeUpdateNotAtStart: return "table size update not at block start";
    case Status::truncated: return "truncated header block";
  }
  return "unknown";
}

Status decodeInteger(ByteReader& r, int prefixBits, uint32_t& value, size_t& needed) {
  // A copy of the reader, restored on needMore so the caller re-reads the whole integer once more
  // input arrives.
  ByteReader start = r;
  uint8_t b = 0;
  if (!r.u8(b)) {
    needed = 1;
    return Status::needMore;
  }
  const uint32_t prefixMax = (1u << prefixBits) - 1;
  uint64_t v = b & prefixMax;
  if (v < prefixMax) {
    value = static_cast<uint32_t>(v);
    return Status::ok;
  }
  // Continuation octets carry 7 bits each, least significant group first.
  // Five of them already reach 2^35; more can only be padding or overflow.
  for (int shift = 0;; shift += 7) {
    if (shift > 28) return Status::integerOverflow;
    if (!r.u8(b)) {
      needed = start.size() - r.size() + 1;
      r = start;
      return Status::needMore;
    }
    // With a 5-bit prefix, 1337 arrives as 31, 0x9a, 0x0a: 31 + 26 + (10 << 7) = 1337.
    v += static_cast<uint64_t>(b & 0x7f) << shift;
    if (v > maxInteger) return Status::integerOverflow;
    if ((b & 0x80) == 0) break;
  }
  value = static_cast<uint32_t>(v);
  return Status::ok;
}

void encodeInteger(std::vector<uint8_t>& out, uint8_t firstBits, int prefixBits, uint32_t value) {
  const uint32_t prefixMax = (1u << prefixBits) - 1;
  const uint8_t high = static_cast<uint8_t>(firstBits & ~prefixMax);
  if (value < prefixMax) {
    out.push_back(static_cast<uint8_t>(high | value));
    return;
  }
  out.push_back(static_cast<uint8_t>(high | prefixMax));
  // Continuations hold value minus the prefix maximum: 1337 with a 5-bit prefix leaves 1306,
  // written as 0x9a then 0x0a.
  value -= prefixMax;
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace lantrel::hpack
