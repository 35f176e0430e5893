// PEM scanner: never reads out of bounds; every block it yields re-encodes
// to a body that decodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/keypair/pem.h"

namespace {
// Encodes Base64 three bytes at a time, padding the last group with '=', so the output length is
// always a multiple of four and empty input gives an empty string.
std::string encodeBase64(const std::vector<uint8_t>& in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= in[i + 2];
    out.push_back(table[(n >> 18) & 63]);
    out.push_back(table[(n >> 12) & 63]);
    // A final group of one byte yields two characters then "=="; of two bytes, three then "=".
    // Four input bytes give eight characters ending in "==".
    out.push_back(i + 1 < in.size() ? table[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? table[n & 63] : '=');
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& block : lantrel::scanPem(text)) {
    // The whole body sits on one unwrapped line between the markers.
    std::string again = "-----BEGIN " + block.type + "-----\n" + encodeBase64(block.bytes) + "\n-----END " +
                        block.type + "-----\n";
    auto reparsed = lantrel::scanPem(again);
    // Only the bytes are compared, not the type name.
    if (reparsed.size() != 1 || reparsed[0].bytes != block.bytes) std::abort();
  }
  return 0;
}
