/*
 * Builds the reply forms for file errors, 301 redirects and the Last-Modified header, each written
 * through the given ReplyWriter; only the two coroutines wait, on the error reply and on the
 * redirect body.
 */
#include "publish/reply_forms.h"

#include <cstdint>
#include <string>

#include "publish/path_helpers.h"
#include "transport/status_text.h"

namespace lantrel {

asio::awaitable<void> fileErrorReply(ReplyWriter& w, std::string_view text, int status) {
  HeaderMap& h = w.headers();
  h.remove("Cache-Control");
  h.remove("Content-Encoding");
  h.remove("Etag");
  h.remove("Last-Modified");
  co_await errorReply(w, text, status);
}

asio::awaitable<void> canonicalRedirect(ReplyWriter& w, const Request& r, std::string_view location) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(location.size());
  // Each byte at or above 0x80 becomes %XX in lower-case hex (0xC3 gives "%c3"); ASCII bytes,
  // including '%' and spaces, pass unchanged.
  for (unsigned char c : location) {
    if (c >= 0x80) {
      escaped.push_back('%');
      escaped.push_back(hex[c >> 4]);
      escaped.push_back(hex[c & 15]);
    } else {
      escaped.push_back(static_cast<char>(c));
    }
  }
  w.headers().set("Location", escaped);
  bool get = r.method == "GET";
  // HEAD gets the same headers as GET but no body.
  if (get || r.method == "HEAD") w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.writeStatus(301);
  if (get) {
    // The link is built from the unescaped location, HTML-escaped, while the Location header
    // carries the percent-escaped form.
    std::string body = "<a href=\"" + escapeHtml(location) + "\">";
    body += statusText(301);
    body += "</a>.\n\n";
    (void)co_await w.write(body);
  }
}

void relativeRedirect(ReplyWriter& w, const Request& r, std::string_view target) {
  std::string location(target);
  if (!r.url.rawQuery.empty()) {
    location.push_back('?');
    location += r.url.rawQuery;
  }
  w.headers().set("Location", location);
  w.writeStatus(301);
}

void stampLastModified(ReplyWriter& w, Timestamp t) {
  // Both values mean no modification time is known, so no header is sent.
  if (t == zeroTime || t == Timestamp{0, 0}) return;
  // Files served one after the other tend to share their second; the
  // text of the last one is kept (it depends on nothing else).
  thread_local int64_t second = INT64_MIN;
  // Kept per thread so that workers never share the cached second or its text.
  thread_local HttpDateText text;
  if (t.seconds != second) {
    text = httpDateText(t.seconds);
    second = t.seconds;
  }
  w.headers().set("Last-Modified", text.view());
}

}  // namespace lantrel
