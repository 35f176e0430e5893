// The line formats of the host's media-type files (the Shared MIME-info
// Database's globs2 and the classic mime.types) and the validation of the
// type text they carry. Pure functions over bytes: no files, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lantrel {

// isMediaTokenChar: RFC 2045 token characters: 0x21..0x7E except the
// tspecials ( ) < > @ , ; : \ " / [ ] ? =
bool isMediaTokenChar(unsigned char c);

// mediaTypeValue: the value to store for a type text, or nullopt when the
// text is not a valid media type. The part before the first ";" must be a
// token, optionally "/" and a second token (blanks around it allowed); the
// parameters after it, if any, must each be name=value with a token name
// and a token or quoted-string value. A type text beginning with "text/"
// that names no charset becomes the lower-cased media type, its parameters
// and "; charset=utf-8"; every other text is returned exactly as written.
std::optional<std::string> mediaTypeValue(std::string_view typeText);

// Globs2Entry: one usable line of a globs2 file; views into the line.
struct Globs2Entry {
  std::string_view extension;  // "*" dropped: starts with "."
  std::string_view type;
};

// parseGlobs2Line: the entry of a "weight:type:*.ext[:flags...]" line, or
// nullopt for a comment, a line with fewer than three fields or an empty
// weight, and a pattern that is not "*." plus a literal extension (one
// holding "?", "*" or "[" is a real glob and is skipped).
std::optional<Globs2Entry> parseGlobs2Line(std::string_view line);

// MimeTypesLine: a type and its extensions (written without the dot), views
// into the line.
struct MimeTypesLine {
  std::string_view type;
  std::vector<std::string_view> extensions;
};

// parseMimeTypesLine: a "type ext ext ... [# comment]" line split at runs of
// Unicode white space, or nullopt for a comment line or one with fewer than
// two fields. The extensions end at the first field beginning with "#".
std::optional<MimeTypesLine> parseMimeTypesLine(std::string_view line);

// extensionOf: the suffix of name from the last "." after the last "/", the
// dot included; "" when there is none.
std::string_view extensionOf(std::string_view name);

}  // namespace lantrel
