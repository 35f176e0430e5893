/*
 * Tests header values for ASCII tokens without regard to case: asciiEqualFold compares byte by
 * byte after lowering A to Z, hasToken slides the token along the value and keeps only matches
 * bounded by commas, blanks, tabs or the value's ends, and anyHasToken runs hasToken over each
 * value.
 */
#include "transport/http1/header_tokens.h"

namespace lantrel {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isBoundary(char c) { return c == ' ' || c == ',' || c == '\t'; }
}  // namespace

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool hasToken(std::string_view v, std::string_view token) {
  if (token.empty() || token.size() > v.size()) return false;
  for (size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
    // A match must start at the value's start or after a boundary: in "Keep-Alive, Upgrade" the
    // token "upgrade" passes at offset 12, after the blank.
    if (sp > 0 && !isBoundary(v[sp - 1])) continue;
    size_t end = sp + token.size();
    if (end != v.size() && !isBoundary(v[end])) continue;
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

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace lantrel
