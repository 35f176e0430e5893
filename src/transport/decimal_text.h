// DecimalText: an integer in decimal, formatted on the stack (no locale,
// no allocation), for header values and lengths on the request path.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace lantrel {

struct DecimalText {
  char digits[24];
  size_t size = 0;
  std::string_view view() const { return {digits, size}; }
};

inline DecimalText decimalText(int64_t v) {
  DecimalText d;
  d.size = static_cast<size_t>(std::to_chars(d.digits, d.digits + sizeof d.digits, v).ptr - d.digits);
  return d;
}

}  // namespace lantrel
