/*
 * Turns a decoded HTTP/2 header list into the server's Request and the per-stream RequestHead, and
 * checks requests for fields HTTP/2 forbids. buildRequest validates the pseudo-headers, copies the
 * regular fields into the header map under canonical names, then pulls out Expect and Trailer, the
 * target and the body length. requestRefusal is a separate pass over the finished headers, and
 * heldOctets measures the storage a Request keeps.
 */
#include "transport/http2/request_builder.h"

#include <algorithm>
#include <array>

#include "transport/http_syntax.h"
#include "transport/request_target.h"

namespace lantrel::http2 {

bool forbiddenTrailer(std::string_view name) {
  static constexpr std::array<std::string_view, 21> names = {"Authorization",
                                                             "Cache-Control",
                                                             "Connection",
                                                             "Content-Encoding",
                                                             "Content-Length",
                                                             "Content-Range",
                                                             "Content-Type",
                                                             "Expect",
                                                             "Host",
                                                             "Keep-Alive",
                                                             "Max-Forwards",
                                                             "Pragma",
                                                             "Proxy-Authenticate",
                                                             "Proxy-Authorization",
                                                             "Proxy-Connection",
                                                             "Range",
                                                             "Realm",
                                                             "Te",
                                                             "Trailer",
                                                             "Transfer-Encoding",
                                                             "Www-Authenticate"};
  // The match is exact and case-sensitive: "Content-Length" is found, "content-length" is not.
  return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// CanonicalName: the canonical form of a lower-case field name, folded on
// the stack for names of ordinary length.
class CanonicalName {
 public:
  // The view points into this object's own buffer or string, so it lasts only as long as the
  // object; buildRequest uses it within one expression.
  explicit CanonicalName(std::string_view lower) {
    if (lower.size() > sizeof buf_) {
      long_ = canonicalHeaderKey(lower);
      view_ = long_;
      return;
    }
    // Names are tokens without upper case (the block reader checked), so
    // folding is a matter of the letters after "-" and the first one.
    bool upper = true;
    for (size_t i = 0; i < lower.size(); ++i) {
      char c = lower[i];
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      buf_[i] = c;
      // Only the first character and those right after a hyphen are raised: "content-md5" becomes
      // "Content-Md5", and "x-1a" becomes "X-1a".
      upper = c == '-';
    }
    view_ = {buf_, lower.size()};
  }
  std::string_view view() const { return view_; }

 private:
  char buf_[64];
  std::string long_;
  std::string_view view_;
};

}  // namespace

bool buildRequest(std::span<const HeaderField> fields, bool endStream, Request& req, RequestHead& head) {
  // Views into the fields: the request's own strings are assigned, so their
  // storage serves stream after stream.
  std::string_view method, scheme, authority, path;
  size_t i = 0;
  // Pseudo-headers are read only while the leading run of names starting with ':' lasts; the first
  // regular field ends it.
  for (; i < fields.size() && !fields[i].name.empty() && fields[i].name[0] == ':'; ++i) {
    const HeaderField& f = fields[i];
    if (f.name == ":method")
      method = f.value;
    else if (f.name == ":scheme")
      scheme = f.value;
    else if (f.name == ":authority")
      authority = f.value;
    else if (f.name == ":path")
      path = f.value;
    else
      return false;  // ":status" in a request
  }
  const bool connect = method == "CONNECT";
  // CONNECT needs an authority and no path or scheme; every other method needs a method, a path
  // and the scheme http or https.
  if (connect) {
    if (!path.empty() || !scheme.empty() || authority.empty()) return false;
  } else if (method.empty() || path.empty() || (scheme != "http" && scheme != "https")) {
    return false;
  }

  HeaderMap& h = req.headers;
  h.clear();
  size_t cookies = 0;
  // These flags spare a map lookup for Expect and Trailer in the common case where neither is
  // present.
  bool expect = false, trailer = false;
  for (; i < fields.size(); ++i) {
    const std::string_view name = fields[i].name;
    if (name == "cookie") ++cookies;
    if (name == "expect") expect = true;
    if (name == "trailer") trailer = true;
    h.addCanonical(CanonicalName(name).view(), fields[i].value);
  }
  // Several cookie fields (RFC 9113 section 8.2.3) become one value.
  if (cookies > 1) {
    // Two or more Cookie values were just added under this name; "a=1" and "b=2" become the one
    // value "a=1; b=2".
    std::vector<std::string>& v = *h.canonicalValues("Cookie");
    std::string joined;
    for (size_t k = 0; k < v.size(); ++k) {
      if (k > 0) joined += "; ";
      joined += v[k];
    }
    v.assign(1, std::move(joined));
  }

  req.host.assign(!authority.empty() ? authority : h.get("Host"));

  head.expectContinue = false;
  head.trailerNames.clear();
  // On a false return from here on, req and head may already be partly rewritten for this stream.
  head.declaredLength = -1;
  if (const auto* v = expect ? h.canonicalValues("Expect") : nullptr) {
    for (const std::string& e : *v)
      if (hasToken(e, "100-continue")) head.expectContinue = true;
    // Expect is removed only when it holds 100-continue; other expectations stay in the headers.
    if (head.expectContinue) h.remove("Expect");
  }
  if (const auto* v = trailer ? h.canonicalValues("Trailer") : nullptr) {
    for (std::string_view value : *v) {
      while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view name = trimBlanks(value.substr(0, comma));
        // Each pass takes the text up to the next comma; with no comma left the whole remainder is
        // consumed, so "a,,b" yields a and b and skips the empty middle.
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        if (name.empty()) continue;
        std::string key = canonicalHeaderKey(name);
        if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length") continue;
        // Names are kept once, canonical, in first-seen order: "grpc-status, Grpc-Status,
        // content-length" gives only "Grpc-Status".
        if (std::find(head.trailerNames.begin(), head.trailerNames.end(), key) == head.trailerNames.end())
          head.trailerNames.push_back(std::move(key));
      }
    }
    h.remove("Trailer");
  }

  req.method.assign(method);
  if (connect) {
    req.target.assign(authority);
    // For CONNECT the authority is the whole target; the URL is reset so only its host is set.
    req.url = Url{};
    req.url.host.assign(authority);
  } else {
    req.target.assign(path);
    if (!parseRequestTarget(req.method, req.target, req.url)) return false;
  }
  req.protocol.assign("HTTP/2.0");
  req.major = 2;
  req.minor = 0;
  req.close = false;

  if (endStream) {
    req.contentLength = 0;
  } else if (const auto* v = h.canonicalValues("Content-Length"); v && !v->empty()) {
    // Only the first Content-Length value is read; text that does not parse as a decimal length
    // gives 0.
    req.contentLength = parseDecimalLength(v->front()).value_or(0);
  } else {
    req.contentLength = -1;
  }
  head.declaredLength = endStream ? 0 : req.contentLength;
  return true;
}

size_t heldOctets(const Request& req) {
  // Counts capacities, not sizes, because the strings keep their storage between streams; each
  // header entry also counts its values vector's slots.
  size_t n = req.method.capacity() + req.target.capacity() + req.protocol.capacity() + req.host.capacity() +
             req.url.scheme.capacity() + req.url.host.capacity() + req.url.path.capacity() +
             req.url.rawPath.capacity() + req.url.rawQuery.capacity();
  for (const auto& e : req.headers.entries()) {
    n += e.name.capacity() + e.values.capacity() * sizeof(std::string);
    for (const auto& v : e.values) n += v.capacity();
  }
  return n;
}

std::optional<Refusal> requestRefusal(const Request& req) {
  // Connection-specific fields have no meaning in HTTP/2 (RFC 9113 section
  // 8.2.2); a request carrying one is malformed.
  // One pass over the fields (names are canonical) instead of a lookup for
  // each name; the first refused name in this order is the one reported.
  static constexpr std::string_view refused[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                                                 "Upgrade"};
  // first holds the lowest refused index seen; the inner loop only checks earlier names, so
  // headers with Upgrade then Connection report "Connection".
  size_t first = std::size(refused);
  const std::vector<std::string>* te = nullptr;
  for (const HeaderMap::Entry& e : req.headers.entries()) {
    if (e.name == "Te") te = &e.values;
    for (size_t k = 0; k < first; ++k)
      if (e.name == refused[k]) first = k;
  }
  if (first < std::size(refused))
    return Refusal{400, "request header " + quoteText(refused[first]) + " is not valid in HTTP/2"};
  if (te) {
    // TE passes only as a single value that is "trailers" or empty.
    if (te->size() > 1 || (te->front() != "trailers" && !te->front().empty()))
      return Refusal{400, "request header \"TE\" may only be \"trailers\" in HTTP/2"};
  }
  return std::nullopt;
}

}  // namespace lantrel::http2
