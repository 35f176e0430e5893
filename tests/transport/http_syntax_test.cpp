// The shared HTTP syntax helpers, one table each. The rows pin the points
// where the layers' former copies differed: token lists split at blanks as
// well as commas, lengths with any number of leading zeros, and the short
// escapes of the quoted form.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/http_syntax.h"

namespace lantrel {
namespace {

using namespace std::string_literals;

// Tokens must be non-empty and made only of letters, digits and the listed symbols; blanks, tabs,
// separators, DEL, bytes above 0x7f and an embedded NUL all fail, the s suffix keeping the NUL
// inside the string.
TEST(HttpSyntax, IsToken) {
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"GET", true},
      {"Content-Type", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a:b", false},
      {"(x)", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\x7f", false},
      {"\xc3\xa9", false},
      {"a\0b"s, false},
  };
  for (const auto& c : cases) {
    // quoteText makes control and non-ASCII bytes readable in the trace.
    SCOPED_TRACE(quoteText(c.in));
    EXPECT_EQ(isToken(c.in), c.want);
  }
}

// A field value may be empty and may hold tabs, spaces and bytes from 0x80 up, but not CR, LF,
// NUL, other controls below 0x20 or DEL.
TEST(HttpSyntax, IsFieldValue) {
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},
      {"text/html; q=0.9", true},
      {"a\tb", true},
      {" padded ", true},
      {"obs-text \x80\xff", true},
      {"~", true},
      {"a\rb", false},
      {"a\nb", false},
      {"a\0b"s, false},
      {"a\x01", false},
      {"a\x1f", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteText(c.in));
    EXPECT_EQ(isFieldValue(c.in), c.want);
  }
}

// Only A to Z are lowered; the symbols next to them in ASCII and multi-byte UTF-8 letters pass
// through as they are.
TEST(HttpSyntax, AsciiLower) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"X-ABC-09_@[`{", "x-abc-09_@[`{"},
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // only ASCII letters change
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteText(c.in));
    EXPECT_EQ(asciiLower(c.in), c.want);
  }
}

// Case is folded for letters only and the lengths must match, so a trailing blank fails.
TEST(HttpSyntax, AsciiEqualFold) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Keep-Alive", "keep-alive", true},
      {"CHUNKED", "chunked", true},
      {"chunked", "chunked ", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteText(c.a) + " " + quoteText(c.b));
    EXPECT_EQ(asciiEqualFold(c.a, c.b), c.want);
  }
}

// Only spaces and tabs are trimmed, from both ends; CR and LF stay.
TEST(HttpSyntax, TrimBlanks) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\t a b \t", "a b"},
      {"\r\nx\r\n", "\r\nx\r\n"},  // only blanks and tabs are white space here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteText(c.in));
    EXPECT_EQ(trimBlanks(c.in), c.want);
  }
}

// The token must match a whole element case-insensitively, with commas, blanks and tabs as
// delimiters; a semicolon is not one, so close;x fails, and an empty value or token never matches.
TEST(HttpSyntax, HasToken) {
  const struct {
    std::string value, token;
    bool want;
  } cases[] = {
      {"close", "close", true},
      {"Close", "close", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {"keep-alive,close", "close", true},
      {" \tclose\t ", "close", true},
      {"foo close", "close", true},  // blanks delimit tokens, not only commas
      {"100-continue\tx", "100-continue", true},
      {"closed", "close", false},
      {"enclose", "close", false},
      {"close;x", "close", false},
      {"", "close", false},
      {"close", "", false},
      {"clo", "close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteText(c.value) + " " + quoteText(c.token));
    EXPECT_EQ(hasToken(c.value, c.token), c.want);
  }
}

// Only plain decimal digits are accepted; signs, blanks, separators, hex and exponents fail.
// Leading zeros do not count toward overflow, so INT64_MAX still parses after a zero, while 2^63
// or more gives no value.
TEST(HttpSyntax, ParseDecimalLength) {
  const struct {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"00000000000000000000000000005", 5},  // leading zeros of any count
      {"9223372036854775807", INT64_MAX},
      {"09223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // 2^63
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5,5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteText(c.in));
    EXPECT_EQ(parseDecimalLength(c.in), c.want);
  }
}

TEST(HttpSyntax, IsPathSafe) {
  // Unreserved characters plus the listed sub-delimiters, slash, colon and at sign pass; every
  // byte of the second list is rejected, including the trailing NUL that the s suffix keeps.
  const std::string_view safe = "azAZ09-._~$&+,/:;=@";
  const std::string unsafe = " !\"#%'()*<>?[\\]^`{|}\x7f\x80\xff\n\0"s;
  for (char c : safe) {
    SCOPED_TRACE(quoteText(std::string(1, c)));
    EXPECT_TRUE(isPathSafe(static_cast<unsigned char>(c)));
  }
  for (char c : unsafe) {
    SCOPED_TRACE(quoteText(std::string(1, c)));
    EXPECT_FALSE(isPathSafe(static_cast<unsigned char>(c)));
  }
}

// Output is wrapped in double quotes with quote and backslash escaped, C short escapes for bell
// through vertical tab, and every other byte below 0x20 or from 0x7f up as a lowercase two-digit
// hex escape, byte by byte.
TEST(HttpSyntax, QuoteText) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text ~", R"("plain text ~")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1b\x1f"s, R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", R"("caf\xc3\xa9")"},  // bytes, not characters
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoteText(c.in), c.want);
  }
}

}  // namespace
}  // namespace lantrel
