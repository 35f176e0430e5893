/*
 * Encodes, decodes and cleans URL paths, and escapes text for HTML. lexicalCleanInto does the
 * cleaning, and lexicalClean and canonicalPath are built on it. encodedPath combines
 * percentDecode, isRawPathChar and pathEncode to choose between the path as sent and a fresh
 * encoding.
 */
#include "publish/path_helpers.h"

#include <vector>

#include "transport/http_syntax.h"

namespace lantrel {

// Besides the path-safe set, it allows characters that may stand unencoded in a path that is
// received, and "%" so that escapes pass.
bool isRawPathChar(unsigned char c) {
  if (isPathSafe(c)) return true;
  switch (c) {
    case '!': case '\'': case '(': case ')': case '*': case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

// For example, "a b" becomes "a%20b". The output grows by two bytes for each byte that is escaped.
std::string pathEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isPathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
// Returns -1 for a byte that is not a hexadecimal digit, and the caller refuses the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two bytes after the "%". A trailing "%" or "%4" gives nullopt. A "+" is kept
    // as it is.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Any byte may result, NUL included; callers check the decoded text themselves.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string encodedPath(const Url& url) {
  if (!url.rawPath.empty()) {
    bool rawOnly = true;
    for (unsigned char c : url.rawPath) rawOnly = rawOnly && isRawPathChar(c);
    if (rawOnly) {
      auto decoded = percentDecode(url.rawPath);
      // The raw form is kept only if it decodes to exactly the stored path. For example, the raw
      // "/a%20b" with the path "/a b" is returned unchanged.
      if (decoded && *decoded == url.path) return url.rawPath;
    }
  }
  if (url.path == "*") return "*";
  return pathEncode(url.path);
}

void lexicalCleanInto(std::string_view path, std::string& out) {
  // out is its own stack of kept elements: ".." drops back to the slash
  // before the last one. It may not alias path.
  out.clear();
  size_t start = 0;
  // Using <= lets the last element, after the final "/", be handled too.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(start, slash - start);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      // For example, "/a/b/.." keeps "/a/b", then cuts at the last "/" to give "/a". A ".." at the
      // root empties out, and the last step turns that into "/".
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else {
      out.push_back('/');
      out.append(elem);
    }
    start = slash + 1;
  }
  if (out.empty()) out = "/";
}

std::string lexicalClean(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  lexicalCleanInto(path, out);
  return out;
}

bool isPlainCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;  // the element after each "/"
  // i runs one past the end so that the last element is checked as well. For "/", the only element
  // is empty and at the end, so the path is accepted.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') {
      if (!isPathSafe(static_cast<unsigned char>(path[i]))) return false;
      continue;
    }
    const std::string_view elem = path.substr(start, i - start);
    // An empty element is a trailing "/" (or the root) only at the end.
    if ((elem.empty() && i < path.size()) || elem == "." || elem == "..") return false;
    start = i + 1;
  }
  return true;
}

std::string canonicalPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/";
    rooted.append(p);
    p = rooted;
  }
  std::string c = lexicalClean(p);
  // For example, "a/b/../c/" is rooted, cleaned to "/a/c", then given its trailing slash back as
  // "/a/c/".
  if (p.back() == '/' && c != "/") c.push_back('/');
  return c;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace lantrel
