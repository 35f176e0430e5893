/*
 * Byte-level HTTP checks and helpers: token and field-value validation, ASCII case folding and
 * comparison, blank trimming, token-list search, strict decimal parsing, path-safe bytes and
 * escaped quoting. The functions keep no state and build on one another: hasToken relies on
 * asciiEqualFold, which relies on the single-character asciiLower.
 */
#include "transport/http_syntax.h"

namespace lantrel {

bool isToken(std::string_view s) {
  // An empty string is never a token, so an empty method or field name is rejected.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// An empty value passes, since it has no byte that could fail the check.
bool isFieldValue(std::string_view value) {
  for (unsigned char c : value)
    if (!isFieldValueByte(c)) return false;
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  return v;
}

namespace {
bool isListBoundary(char c) { return c == ',' || isBlank(c); }
}  // namespace

bool hasToken(std::string_view v, std::string_view token) {
  if (token.empty() || token.size() > v.size()) return false;
  // Each start position is tried, and a match must have a list boundary or the end of the value on
  // both sides. For "Keep-Alive, Upgrade" and "upgrade", sp 12 follows a blank and ends at the
  // value's end (19), so it matches. "close" inside "x-close" is skipped because '-' precedes it.
  for (size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
    if (sp > 0 && !isListBoundary(v[sp - 1])) continue;
    size_t end = sp + token.size();
    if (end != v.size() && !isListBoundary(v[end])) continue;
    if (asciiEqualFold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

bool anyHasToken(const std::vector<std::string>* values, std::string_view token) {
  if (!values) return false;
  for (const auto& v : *values)
    if (hasToken(v, token)) return true;
  return false;
}

std::optional<int64_t> parseDecimalLength(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // The check comes before the multiply, so n*10+d never passes INT64_MAX. "9223372036854775807"
    // is accepted. With a final 8 instead, n is 922337203685477580, which is above
    // (INT64_MAX-8)/10 = 922337203685477579, so it is rejected.
    if (n > (INT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool isPathSafe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string quoteText(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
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
        // Remaining control bytes, DEL and bytes above 0x7e become the high and low nibble as
        // lower-case hex, e.g. 0xe9 gives \xe9.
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

}  // namespace lantrel
