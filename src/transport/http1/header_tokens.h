// Token tests on header values: Connection, Expect and the like.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lantrel {

// asciiEqualFold: equal ignoring the case of ASCII letters.
bool asciiEqualFold(std::string_view a, std::string_view b);

// hasToken: whether value holds token, compared without regard to case,
// where tokens are delimited by commas, blanks and tabs ("close",
// "Keep-Alive, Upgrade").
bool hasToken(std::string_view value, std::string_view token);

// anyHasToken: hasToken over every value of a header; false for nullptr.
bool anyHasToken(const std::vector<std::string>* values, std::string_view token);

// isBlank: a blank or a tab (optional white space of RFC 9110 section 5.6.3).
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// trimBlanks: value without leading and trailing blanks and tabs.
std::string_view trimBlanks(std::string_view value);

}  // namespace lantrel
