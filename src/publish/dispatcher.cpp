#include "publish/dispatcher.h"

#include <string>

#include "publish/path_helpers.h"
#include "publish/reply_forms.h"

namespace lantrel {

namespace {
std::string withQuery(std::string path, const Url& url) {
  if (!url.rawQuery.empty()) {
    path.push_back('?');
    path += url.rawQuery;
  }
  return path;
}
}  // namespace

asio::awaitable<void> Dispatcher::handle(ReplyWriter& w, Request& r) {
  // Encoded and made canonical, such a path stays as it is (CONNECT's
  // included), so it goes to the route as dispatch would send it.
  if (r.target != "*" && r.url.rawPath.empty() && isPlainCanonicalPath(r.url.path)) return route_.handle(w, r);
  return dispatch(w, r);
}

asio::awaitable<void> Dispatcher::dispatch(ReplyWriter& w, Request& r) {
  if (r.target == "*") {
    if (r.major > 1 || (r.major == 1 && r.minor >= 1)) w.headers().set("Connection", "close");
    w.writeStatus(400);
    co_return;
  }
  std::string e = encodedPath(r.url);
  if (r.method == "CONNECT") {
    // CONNECT paths are passed on uncleaned; only the authority form, which
    // has no path at all, is sent to the root.
    if (e.empty()) {
      co_await canonicalRedirect(w, r, withQuery("/", r.url));
      co_return;
    }
    co_await route_.handle(w, r);
    co_return;
  }
  // The canonical test works on the encoded form and never decodes, so
  // %2e%2e and %2F are left to the publisher's own cleaning.
  std::string c = canonicalPath(e);
  if (c != e) {
    co_await canonicalRedirect(w, r, withQuery(std::move(c), r.url));
    co_return;
  }
  co_await route_.handle(w, r);
}

}  // namespace lantrel
