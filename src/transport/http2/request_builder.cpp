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
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool buildRequest(std::vector<HeaderField>& fields, bool endStream, Request& req, RequestHead& head) {
  std::string method, scheme, authority, path;
  size_t i = 0;
  for (; i < fields.size() && !fields[i].name.empty() && fields[i].name[0] == ':'; ++i) {
    HeaderField& f = fields[i];
    if (f.name == ":method")
      method = std::move(f.value);
    else if (f.name == ":scheme")
      scheme = std::move(f.value);
    else if (f.name == ":authority")
      authority = std::move(f.value);
    else if (f.name == ":path")
      path = std::move(f.value);
    else
      return false;  // ":status" in a request
  }
  const bool connect = method == "CONNECT";
  if (connect) {
    if (!path.empty() || !scheme.empty() || authority.empty()) return false;
  } else if (method.empty() || path.empty() || (scheme != "http" && scheme != "https")) {
    return false;
  }

  HeaderMap& h = req.headers;
  h.clear();
  size_t cookies = 0;
  for (; i < fields.size(); ++i) {
    if (fields[i].name == "cookie") ++cookies;
    h.addCanonical(canonicalHeaderKey(fields[i].name), fields[i].value);
  }
  // Several cookie fields (RFC 9113 section 8.2.3) become one value.
  if (cookies > 1) {
    std::vector<std::string>& v = *h.values("Cookie");
    std::string joined;
    for (size_t k = 0; k < v.size(); ++k) {
      if (k > 0) joined += "; ";
      joined += v[k];
    }
    v.assign(1, std::move(joined));
  }

  req.host = !authority.empty() ? authority : std::string(h.get("Host"));

  head = RequestHead{};
  if (const auto* v = h.values("Expect")) {
    for (const std::string& e : *v)
      if (hasToken(e, "100-continue")) head.expectContinue = true;
    if (head.expectContinue) h.remove("Expect");
  }
  if (const auto* v = h.values("Trailer")) {
    for (std::string_view value : *v) {
      while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view name = trimBlanks(value.substr(0, comma));
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        if (name.empty()) continue;
        std::string key = canonicalHeaderKey(name);
        if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length") continue;
        if (std::find(head.trailerNames.begin(), head.trailerNames.end(), key) == head.trailerNames.end())
          head.trailerNames.push_back(std::move(key));
      }
    }
    h.remove("Trailer");
  }

  req.method = std::move(method);
  if (connect) {
    req.target = authority;
    req.url = Url{};
    req.url.host = authority;
  } else {
    req.target = std::move(path);
    if (!parseRequestTarget(req.method, req.target, req.url)) return false;
  }
  req.protocol = "HTTP/2.0";
  req.major = 2;
  req.minor = 0;
  req.close = false;

  if (endStream) {
    req.contentLength = 0;
  } else if (const auto* v = h.values("Content-Length"); v && !v->empty()) {
    req.contentLength = parseDecimalLength(v->front()).value_or(0);
  } else {
    req.contentLength = -1;
  }
  head.declaredLength = endStream ? 0 : req.contentLength;
  return true;
}

std::optional<Refusal> requestRefusal(const Request& req) {
  // Connection-specific fields have no meaning in HTTP/2 (RFC 9113 section
  // 8.2.2); a request carrying one is malformed.
  for (std::string_view name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"})
    if (req.headers.has(name)) return Refusal{400, "request header " + quoteText(name) + " is not valid in HTTP/2"};
  if (const auto* te = req.headers.values("Te")) {
    if (te->size() > 1 || (te->front() != "trailers" && !te->front().empty()))
      return Refusal{400, "request header \"TE\" may only be \"trailers\" in HTTP/2"};
  }
  return std::nullopt;
}

}  // namespace lantrel::http2
