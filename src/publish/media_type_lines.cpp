/*
 * Checks the type text found in media-type files and splits the lines of the two file formats into
 * views of each line. mediaTypeValue checks the type and its parameters with the token and
 * quoted-string tests, and may add a charset. parseGlobs2Line and parseMimeTypesLine only cut
 * fields and do not check the type they return. extensionOf gives the key that callers look up by.
 */
#include "publish/media_type_lines.h"

#include "publish/unicode_text.h"
#include "transport/http_syntax.h"

namespace lantrel {

namespace {

// Matches the C locale's isspace set, without depending on the current locale.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An empty text is never a token, so "text/" or "/html" is refused.
bool isMediaToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isMediaTokenChar(c)) return false;
  return true;
}

// RFC 2045 quoted-string: a backslash escapes the next byte; no bare quote inside.
bool isQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  // The loop stops before the closing quote; an escape there uses that quote, so "a\" (quote, a,
  // backslash, quote) is refused.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') {
      // The backslash must be followed by a byte other than the closing quote.
      if (++i + 1 >= s.size()) return false;
    } else if (s[i] == '"') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isMediaTokenChar(unsigned char c) {
  if (c < 0x21 || c > 0x7E) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return false;
    default:
      return true;
  }
}

std::optional<std::string> mediaTypeValue(std::string_view typeText) {
  const size_t semi = typeText.find(';');
  // With no ";" the whole text is the type; blanks around it are cut and it is lower-cased.
  std::string mediaType = asciiLower(trimAscii(typeText.substr(0, semi)));
  const size_t slash = mediaType.find('/');
  // A text without "/" is checked as a single token, so "text" alone passes.
  if (!isMediaToken(std::string_view(mediaType).substr(0, slash))) return std::nullopt;
  if (slash != std::string::npos && !isMediaToken(std::string_view(mediaType).substr(slash + 1))) return std::nullopt;

  // Parameters lie outside both file formats; accept only well-formed ones,
  // so that what we store is a sound Content-Type value.
  std::vector<std::string_view> params;
  bool hasCharset = false;
  if (semi != std::string_view::npos) {
    std::string_view rest = typeText.substr(semi + 1);
    while (true) {
      const size_t next = rest.find(';');
      std::string_view param = trimAscii(rest.substr(0, next));
      // Empty pieces, as in "a;;b" or a trailing ";", are skipped and not kept.
      if (!param.empty()) {
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = param.substr(0, eq), value = param.substr(eq + 1);
        if (!isMediaToken(name) || !(isMediaToken(value) || isQuotedString(value))) return std::nullopt;
        // The charset name matches without regard to ASCII case, so "CharSet=x" stops utf-8 from
        // being added.
        hasCharset = hasCharset || asciiEqualFold(name, "charset");
        params.push_back(param);
      }
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }

  // The test uses the text as written. For example, "text/html;level=1" becomes "text/html;
  // level=1; charset=utf-8", with the parameters joined by "; ".
  if (typeText.starts_with("text/") && !hasCharset) {
    std::string value = mediaType;
    for (std::string_view p : params) {
      value += "; ";
      value += p;
    }
    value += "; charset=utf-8";
    return value;
  }
  return std::string(typeText);
}

std::optional<Globs2Entry> parseGlobs2Line(std::string_view line) {
  // Fields: weight, type, glob, then optional fields we do not use. The
  // weight is never read: the file lists entries by falling weight.
  const size_t c1 = line.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const size_t c3 = line.find(':', c2 + 1);
  std::string_view weight = line.substr(0, c1);
  std::string_view type = line.substr(c1 + 1, c2 - c1 - 1);
  // Without a fourth field the glob runs to the end of the line. For example,
  // "50:text/html:*.html" gives extension ".html" and type "text/html".
  std::string_view glob = line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1);
  if (weight.empty() || weight.front() == '#') return std::nullopt;
  // At least "*." and one character are needed, as in "*.c".
  if (glob.size() < 3 || glob[0] != '*' || glob[1] != '.') return std::nullopt;
  std::string_view extension = glob.substr(1);
  if (extension.find_first_of("?*[") != std::string_view::npos) return std::nullopt;
  return Globs2Entry{extension, type};
}

std::optional<MimeTypesLine> parseMimeTypesLine(std::string_view line) {
  std::vector<std::string_view> fields = splitUnicodeFields(line);
  // The size test comes first, so fields[0] exists before its first byte is read.
  if (fields.size() < 2 || fields[0].front() == '#') return std::nullopt;
  MimeTypesLine out{fields[0], {}};
  // For example, "text/html html htm # web" yields html and htm.
  for (size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) out.extensions.push_back(fields[i]);
  return out;
}

std::string_view extensionOf(std::string_view name) {
  // The scan runs backwards and stops at the first "/". So "a/b.tar.gz" gives ".gz", and
  // "dir.v1/file" gives "".
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace lantrel
