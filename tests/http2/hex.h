// Hex helpers for tests: "82 86 84" and "8286 84be" both decode; spaces and
// line breaks are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lantrel::test {

// Any non-hex character is skipped, and each pair of hex digits makes one byte, the first digit as
// the high nibble; an odd trailing digit is dropped. Example: "8 2" gives 0x82.
inline std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Two lower-case digits per byte with no separators, a form unhex reads back.
inline std::string hex(const std::vector<uint8_t>& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

}  // namespace lantrel::test
