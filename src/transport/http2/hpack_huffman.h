// The static Huffman code of HPACK (RFC 7541 section 5.2 and Appendix B).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http2/hpack_status.h"

namespace lantrel::hpack {

// HuffmanCode: one symbol's code, right-aligned in bits.
struct HuffmanCode {
  uint32_t bits;
  uint8_t length;
};

// huffmanCode: the code of a symbol 0 to 255, or 256 for EOS.
HuffmanCode huffmanCode(unsigned symbol);

// huffmanEncodedLength: octets that huffmanEncode appends for s.
size_t huffmanEncodedLength(std::string_view s);

// huffmanEncode: appends s coded, padded to an octet with the leading bits
// of EOS (all ones).
void huffmanEncode(std::string_view s, std::vector<uint8_t>& out);

// huffmanDecode: appends the decoding of in to out. Returns ok; badHuffman
// when the input holds EOS, or ends with padding longer than 7 bits or not
// made of ones; stringTooLong when out would grow past maxLength.
Status huffmanDecode(std::span<const uint8_t> in, std::string& out, size_t maxLength);

}  // namespace lantrel::hpack
