// The HTTP syntax both connection layers share (RFC 9110 section 5): tokens,
// field names and values, token lists, decimal lengths, path-safe bytes and
// the quoted form of text in log lines and error messages. Pure functions
// over bytes, so parsers and fuzz targets use them without Asio.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lantrel {

namespace detail {
inline constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();
}  // namespace detail

// isTokenChar: tchar of RFC 9110 section 5.6.2. A table, as it runs over
// every header name looked up.
inline bool isTokenChar(unsigned char c) { return detail::tokenChars[c]; }

// isToken: one or more token characters; what a method or a field name is.
bool isToken(std::string_view s);

// isFieldValueByte: a byte a field value may hold (RFC 9110 section 5.5):
// tab, visible ASCII, blank and obs-text; no other control byte and no DEL.
inline bool isFieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// isFieldValue: every byte passes isFieldValueByte. CR, LF and NUL would let
// a value smuggle a field of its own into an HTTP/1 hop.
bool isFieldValue(std::string_view value);

// asciiLower: ASCII letters in lower case, every other byte unchanged.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLower(std::string_view s);

// asciiEqualFold: equal ignoring the case of ASCII letters.
bool asciiEqualFold(std::string_view a, std::string_view b);

// isBlank: a blank or a tab (optional white space of RFC 9110 section 5.6.3).
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// trimBlanks: value without leading and trailing blanks and tabs.
std::string_view trimBlanks(std::string_view value);

// hasToken: whether value holds token, compared without regard to case,
// where tokens are delimited by commas, blanks and tabs ("close",
// "Keep-Alive, Upgrade", "100-continue").
bool hasToken(std::string_view value, std::string_view token);

// anyHasToken: hasToken over every value of a header; false for nullptr.
bool anyHasToken(const std::vector<std::string>* values, std::string_view token);

// parseDecimalLength: a Content-Length value: one or more decimal digits
// (leading zeros allowed, no sign, no blanks) with a value below 2^63.
std::optional<int64_t> parseDecimalLength(std::string_view s);

// isPathSafe: the bytes a path keeps unescaped when encoded: letters, digits
// and - . _ ~ $ & + , / : ; = @
bool isPathSafe(unsigned char c);

// quoteText: s in double quotes, with quotes and backslashes escaped by a
// backslash, control bytes as \a \b \f \n \r \t \v or \xhh, and bytes above
// 0x7e as \xhh (lower-case hexadecimal); the %q form of log lines and of
// error texts that quote what a client sent.
std::string quoteText(std::string_view s);

}  // namespace lantrel
