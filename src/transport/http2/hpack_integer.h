// HPACK primitive integers (RFC 7541 section 5.1): an N-bit prefix in the
// first octet followed by 7-bit continuation octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/byte_reader.h"
#include "transport/http2/hpack_status.h"

namespace lantrel::hpack {

// maxInteger: the largest integer accepted. Larger values (and long runs of
// zero-valued continuation octets) are refused as overflow, so a peer cannot
// make the decoder spin or wrap a length around.
inline constexpr uint32_t maxInteger = 0xffffffffu;

// decodeInteger: reads an integer whose prefix occupies the low prefixBits
// (1 to 8) of the next octet; the bits above the prefix are ignored. Returns
// ok and advances r; needMore when r ends inside the integer (r unchanged,
// needed = octets the integer takes at least); integerOverflow when the
// value passes maxInteger.
Status decodeInteger(ByteReader& r, int prefixBits, uint32_t& value, size_t& needed);

// encodeInteger: appends value with the given prefix; firstBits supplies the
// bits above the prefix in the first octet.
void encodeInteger(std::vector<uint8_t>& out, uint8_t firstBits, int prefixBits, uint32_t value);

}  // namespace lantrel::hpack
