/*
 * Decodes and encodes HPACK string literals on top of the integer and Huffman layers: the top bit
 * of the first octet picks raw or Huffman text, and a 7-bit-prefix integer gives the coded length
 * in octets.
 */
#include "transport/http2/hpack_string.h"

#include "transport/http2/hpack_huffman.h"
#include "transport/http2/hpack_integer.h"

namespace lantrel::hpack {

Status decodeString(ByteReader& r, size_t maxLength, std::string& out, size_t& needed) {
  ByteReader start = r;
  std::span<const uint8_t> first = r.rest();
  if (first.empty()) {
    needed = 1;
    return Status::needMore;
  }
  const bool huffman = (first[0] & 0x80) != 0;
  uint32_t length = 0;
  if (Status s = decodeInteger(r, 7, length, needed); s != Status::ok) return s;
  // Refuse oversized strings before waiting for their octets: a Huffman
  // code is at least 5 bits a symbol, so n octets decode to at least
  // 8n/30 symbols.
  if (!huffman && length > maxLength) return Status::stringTooLong;
  // The product is taken in 64 bits; with maxLength 100, 400 coded octets give 106 and are
  // refused.
  if (huffman && uint64_t{length} * 8 / 30 > maxLength) return Status::stringTooLong;
  std::span<const uint8_t> body;
  if (!r.bytes(length, body)) {
    // The length prefix already read plus the whole body; out has not been touched yet.
    needed = start.size() - r.size() + length;
    r = start;
    return Status::needMore;
  }
  out.clear();
  if (!huffman) {
    out.assign(reinterpret_cast<const char*>(body.data()), body.size());
    return Status::ok;
  }
  return huffmanDecode(body, out, maxLength);
}

void encodeString(std::vector<uint8_t>& out, std::string_view s, HuffmanPolicy policy) {
  bool huffman = false;
  size_t coded = 0;
  if (policy != HuffmanPolicy::never) {
    coded = huffmanEncodedLength(s);
    // With shorter, Huffman is used only when strictly fewer octets result; equal lengths stay
    // raw.
    huffman = policy == HuffmanPolicy::always || coded < s.size();
  }
  if (huffman) {
    encodeInteger(out, 0x80, 7, static_cast<uint32_t>(coded));
    huffmanEncode(s, out);
  } else {
    encodeInteger(out, 0x00, 7, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
}

}  // namespace lantrel::hpack
