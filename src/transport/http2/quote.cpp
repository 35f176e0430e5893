/*
 * Builds a double-quoted, escaped copy of a string, using C-style escapes for common control
 * characters and two lowercase hex digits for other bytes outside printable ASCII.
 */
#include "transport/http2/quote.h"

namespace lantrel::http2 {

std::string quoteText(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned char keeps c >> 4 within 0 to 15, so byte 0xc3 becomes \xc3.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace lantrel::http2
