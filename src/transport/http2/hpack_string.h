// HPACK string literals (RFC 7541 section 5.2): an H flag and a 7-bit-prefix
// length, then the octets, raw or Huffman-coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/byte_reader.h"
#include "transport/http2/hpack_status.h"

namespace lantrel::hpack {

// decodeString: reads one string literal from r into out (replacing its
// contents). Returns ok and advances r; needMore with r unchanged and needed
// set to the octets the literal takes at least; stringTooLong when the
// string (decoded) would pass maxLength; badHuffman or integerOverflow.
Status decodeString(ByteReader& r, size_t maxLength, std::string& out, size_t& needed);

// HuffmanPolicy: when the encoder codes a string with Huffman.
enum class HuffmanPolicy : uint8_t { never, always, shorter };

// encodeString: appends s as a string literal.
void encodeString(std::vector<uint8_t>& out, std::string_view s, HuffmanPolicy policy);

}  // namespace lantrel::hpack
