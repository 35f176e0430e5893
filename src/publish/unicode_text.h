// Unicode text helpers for names and media-type files: UTF-8 validity,
// lower-casing and white space. Pure functions over bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lantrel {

// isValidUtf8: true when text is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

// unicodeLower: text with every character replaced by its simple lower-case
// mapping of the Unicode Character Database; bytes that are not well-formed
// UTF-8 are copied unchanged.
std::string unicodeLower(std::string_view text);

// isUnicodeSpace: the White_Space property (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

// splitUnicodeFields: the runs of text between runs of Unicode white space;
// the views point into text.
std::vector<std::string_view> splitUnicodeFields(std::string_view text);

}  // namespace lantrel
