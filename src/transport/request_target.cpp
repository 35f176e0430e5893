#include "transport/request_target.h"

#include "transport/http_syntax.h"

namespace lantrel {

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// encodesTo: whether encoding decoded (every unsafe byte as upper-case
// "%XX") gives exactly raw; compared in place so no copy is made.
bool encodesTo(std::string_view decoded, std::string_view raw) {
  static constexpr char hex[] = "0123456789ABCDEF";
  size_t j = 0;
  for (unsigned char c : decoded) {
    if (isPathSafe(c)) {
      if (j >= raw.size() || static_cast<unsigned char>(raw[j]) != c) return false;
      ++j;
    } else {
      if (j + 3 > raw.size() || raw[j] != '%' || raw[j + 1] != hex[c >> 4] || raw[j + 2] != hex[c & 15]) return false;
      j += 3;
    }
  }
  return j == raw.size();
}

// percentDecodeInto: decodes %XX escapes of text into out; false on a
// malformed escape.
bool percentDecodeInto(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = hexValue(static_cast<unsigned char>(text[i + 1]));
    int lo = hexValue(static_cast<unsigned char>(text[i + 2]));
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// RFC 3986 section 3.2.2 reg-name and IP-literal bytes, plus ":" for the
// port, "[" "]" for IPv6, and < > " which no encoder escapes in practice.
bool isHostByte(unsigned char c) {
  if (isAlnum(c) || c >= 0x80) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

enum class HostPart { host, zone };

// decodeHostInto: appends the decoded host text. In a host, escapes may only
// stand for non-ASCII bytes (or "%25"), so "%2F" cannot smuggle a path
// separator into the authority; an IPv6 zone (RFC 6874) may escape anything.
bool decodeHostInto(std::string_view text, HostPart part, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int hi = hexValue(static_cast<unsigned char>(text[i + 1]));
      int lo = hexValue(static_cast<unsigned char>(text[i + 2]));
      if (hi < 0 || lo < 0) return false;
      if (part == HostPart::host && hi < 8 && text.substr(i, 3) != "%25") return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (!isHostByte(c)) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// validOptionalPort: "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
        hexValue(static_cast<unsigned char>(s[i + 2])) < 0)
      return false;
    i += 2;
  }
  return true;
}

// parseAuthority: "[userinfo@]host[:port]" into host (decoded, case kept).
Result<void> parseAuthority(std::string_view authority, std::string& host) {
  host.clear();
  size_t at = authority.rfind('@');
  std::string_view h = authority;
  if (at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return Error{"http: invalid userinfo in request target"};
    h = authority.substr(at + 1);
  }
  if (!h.empty() && h[0] == '[') {
    size_t close = h.rfind(']');
    if (close == std::string_view::npos) return Error{"http: missing ']' in host"};
    if (!validOptionalPort(h.substr(close + 1))) return Error{"http: invalid port after host"};
    size_t zone = h.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (!decodeHostInto(h.substr(0, zone), HostPart::host, host) ||
          !decodeHostInto(h.substr(zone, close - zone), HostPart::zone, host) ||
          !decodeHostInto(h.substr(close), HostPart::host, host))
        return Error{"http: invalid host in request target"};
      return {};
    }
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(h.substr(colon))) return Error{"http: invalid port after host"};
  }
  if (!decodeHostInto(h, HostPart::host, host)) return Error{"http: invalid host in request target"};
  return {};
}

// setPath: the decoded path, and the raw form when it would not re-encode
// to itself (so "%2F" inside a segment survives).
Result<void> setPath(std::string_view raw, Url& url) {
  if (!percentDecodeInto(raw, url.path)) return Error{"http: invalid URL escape in request target"};
  if (encodesTo(url.path, raw)) url.rawPath.clear();
  else url.rawPath.assign(raw);
  return {};
}

// parseAfterScheme: the part of a target after any scheme and ":". With a
// scheme, "//" starts an authority; without one, "//x" is just a path.
Result<void> parseAfterScheme(std::string_view rest, Url& url) {
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // A rootless absolute URI ("urn:x") is opaque: no path to serve.
    if (!url.scheme.empty()) return {};
    return Error{"http: invalid URI for request"};
  }
  if (!url.scheme.empty() && rest.size() >= 2 && rest[1] == '/') {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    if (auto r = parseAuthority(auth.substr(0, slash), url.host); !r) return r;
    rest = slash == std::string_view::npos ? std::string_view{} : auth.substr(slash);
  }
  return setPath(rest, url);
}

}  // namespace

Result<void> parseRequestTarget(std::string_view method, std::string_view target, Url& url) {
  url.scheme.clear();
  url.host.clear();
  url.path.clear();
  url.rawPath.clear();
  url.rawQuery.clear();
  // Control bytes would let a target smuggle line breaks into logs and
  // redirects.
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7f) return Error{"http: invalid control character in request target"};
  if (target.empty()) return Error{"http: empty request target"};
  if (target == "*") {
    url.path.assign("*");
    return {};
  }
  if (method == "CONNECT" && target[0] != '/') {
    // RFC 9112 section 3.2.3: the authority form, "host:port" alone.
    std::string_view rest = target;
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      url.rawQuery.assign(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    size_t slash = rest.find('/');
    if (auto r = parseAuthority(rest.substr(0, slash), url.host); !r) return r;
    if (slash == std::string_view::npos) return {};
    return setPath(rest.substr(slash), url);
  }
  // RFC 3986 section 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
  for (size_t i = 0; i < target.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error{"http: missing protocol scheme in request target"};
      url.scheme.assign(target.substr(0, i));
      for (char& ch : url.scheme) ch = asciiLower(ch);
      return parseAfterScheme(target.substr(i + 1), url);
    }
    break;
  }
  return parseAfterScheme(target, url);
}

}  // namespace lantrel
