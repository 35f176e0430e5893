/*
 * Tests the request dispatcher and the helpers it builds on. Dispatcher wraps one Handler and
 * either forwards a request to it or answers itself, with a 400 for target * or a 301 to the
 * cleaned path. Each case runs the coroutine to completion with run against a RecordingWriter,
 * then reads the status, the headers sent and the captured body. ProbeRoute counts the requests
 * that reached the route, and the reply-form and path helpers are checked directly.
 */
#include <gtest/gtest.h>

#include "publish/dispatcher.h"
#include "publish/path_helpers.h"
#include "publish/reply_forms.h"
#include "support/recording_writer.h"

namespace lantrel {
namespace {

using test::RecordingWriter;
using test::run;

// A route that records what reached it.
struct ProbeRoute : Handler {
  int calls = 0;
  std::string path;
  // Answers 200 with no headers or body, so any header in a routed reply would have come from the
  // dispatcher.
  asio::awaitable<void> handle(ReplyWriter& w, Request& r) override {
    ++calls;
    path = r.url.path;
    w.writeStatus(200);
    co_return;
  }
};

// Each part is set separately, so a case can give a decoded path that differs from its raw path,
// as the encoded-dot rows do. The HTTP version defaults to 1.1.
Request makeRequest(std::string method, std::string target, std::string path, std::string rawPath = "",
                    std::string query = "", int major = 1, int minor = 1) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.url.path = std::move(path);
  r.url.rawPath = std::move(rawPath);
  r.url.rawQuery = std::move(query);
  r.major = major;
  r.minor = minor;
  return r;
}

// The expected outcome of one request: the status, whether each of three headers was sent and with
// what value, the body, and whether the route ran.
struct DispatchCase {
  const char* name;
  Request request;
  int status;
  const char* location;     // nullptr: no Location
  const char* contentType;  // nullptr: no Content-Type
  const char* connection;   // nullptr: no Connection
  std::string body;
  bool routed;
};

TEST(Dispatcher, Table) {
  const std::string e9 = "\xC3\xA9";
  // Target * gets 400, with Connection: close only on HTTP/1.1. A non-canonical path gets 301 to
  // its canonical encoded form with the query appended; GET also gets an HTML link body, HEAD gets
  // only the Content-Type, and other methods get neither. Dots or slashes that were
  // percent-encoded in the raw path do not trigger a redirect. CONNECT with a path is routed
  // uncleaned.
  DispatchCase cases[] = {
      {"star 1.1", makeRequest("GET", "*", "*"), 400, nullptr, nullptr, "close", "", false},
      {"star 1.0", makeRequest("GET", "*", "*", "", "", 1, 0), 400, nullptr, nullptr, nullptr, "", false},
      {"star DELETE", makeRequest("DELETE", "*", "*"), 400, nullptr, nullptr, "close", "", false},
      {"dot segments with query", makeRequest("GET", "/a/./b/../c?x=1", "/a/./b/../c", "", "x=1"), 301,
       "/a/c?x=1", "text/html; charset=utf-8", nullptr, "<a href=\"/a/c?x=1\">Moved Permanently</a>.\n\n", false},
      {"HEAD double slash", makeRequest("HEAD", "//", "//"), 301, "/", "text/html; charset=utf-8", nullptr, "", false},
      {"POST no type no body", makeRequest("POST", "/a/../b", "/a/../b"), 301, "/b", nullptr, nullptr, "", false},
      {"trailing slash kept", makeRequest("GET", "/docs/", "/docs/"), 200, nullptr, nullptr, nullptr, "", true},
      {"double trailing slash", makeRequest("GET", "/docs//", "/docs//"), 301, "/docs/", "text/html; charset=utf-8",
       nullptr, "<a href=\"/docs/\">Moved Permanently</a>.\n\n", false},
      {"encoded dots pass", makeRequest("GET", "/a/%2e%2e/b", "/a/../b", "/a/%2e%2e/b"), 200, nullptr, nullptr,
       nullptr, "", true},
      {"encoded slash passes", makeRequest("GET", "/a%2Fb", "/a/b", "/a%2Fb"), 200, nullptr, nullptr, nullptr, "", true},
      {"encoded dot passes", makeRequest("GET", "/%2E/x", "/./x", "/%2E/x"), 200, nullptr, nullptr, nullptr, "", true},
      {"blank", makeRequest("GET", "/x/../a%20b", "/x/../a b"), 301, "/a%20b", "text/html; charset=utf-8", nullptr,
       "<a href=\"/a%20b\">Moved Permanently</a>.\n\n", false},
      {"bang as sent", makeRequest("GET", "/x/../a!b", "/x/../a!b", "/x/../a!b"), 301, "/a!b",
       "text/html; charset=utf-8", nullptr, "<a href=\"/a!b\">Moved Permanently</a>.\n\n", false},
      {"utf-8 path and query", makeRequest("GET", "/x/../" + e9 + "?" + e9, "/x/../" + e9, "", e9), 301,
       "/%C3%A9?%c3%a9", "text/html; charset=utf-8", nullptr,
       "<a href=\"/%C3%A9?" + e9 + "\">Moved Permanently</a>.\n\n", false},
      {"bare question mark", makeRequest("GET", "/a/../b?", "/a/../b"), 301, "/b", "text/html; charset=utf-8",
       nullptr, "<a href=\"/b\">Moved Permanently</a>.\n\n", false},
      {"absolute no path", makeRequest("GET", "http://example.com", ""), 301, "/", "text/html; charset=utf-8",
       nullptr, "<a href=\"/\">Moved Permanently</a>.\n\n", false},
      {"absolute no path query", makeRequest("GET", "http://example.com?q", "", "", "q"), 301, "/?q",
       "text/html; charset=utf-8", nullptr, "<a href=\"/?q\">Moved Permanently</a>.\n\n", false},
      {"CONNECT authority", makeRequest("CONNECT", "host:443", ""), 301, "/", nullptr, nullptr, "", false},
      {"CONNECT path uncleaned", makeRequest("CONNECT", "/a/../b", "/a/../b"), 200, nullptr, nullptr, nullptr, "",
       true},
      {"lower-case get is its own method", makeRequest("get", "/a/../b", "/a/../b"), 301, "/b", nullptr, nullptr, "",
       false},
      {"query escaped in html", makeRequest("GET", "/a/../b?x=<'&\">", "/a/../b", "", "x=<'&\">"), 301,
       "/b?x=<'&\">", "text/html; charset=utf-8", nullptr,
       "<a href=\"/b?x=&lt;&#39;&amp;&#34;&gt;\">Moved Permanently</a>.\n\n", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh route, dispatcher and writer for each case keep the call counts and recorded headers
    // of the rows apart.
    ProbeRoute route;
    Dispatcher d(route);
    RecordingWriter w;
    run(d.handle(w, c.request));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.sent().has("Location"), c.location != nullptr);
    if (c.location) { EXPECT_EQ(w.sent().get("Location"), c.location); }
    EXPECT_EQ(w.sent().has("Content-Type"), c.contentType != nullptr);
    if (c.contentType) { EXPECT_EQ(w.sent().get("Content-Type"), c.contentType); }
    EXPECT_EQ(w.sent().has("Connection"), c.connection != nullptr);
    if (c.connection) { EXPECT_EQ(w.sent().get("Connection"), c.connection); }
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(route.calls, c.routed ? 1 : 0);
  }
}

TEST(Dispatcher, HostsDoNotChangeTheReply) {
  ProbeRoute route;
  Dispatcher d(route);
  // The Host value changes neither routing nor status. The same dispatcher and route serve all
  // three requests, so calls adds up to 3 and path holds the last one.
  for (const char* host : {"a.example", "b.example", ""}) {
    Request r = makeRequest("GET", "/x/", "/x/");
    r.host = host;
    RecordingWriter w;
    run(d.handle(w, r));
    EXPECT_EQ(w.status(), 200);
  }
  EXPECT_EQ(route.calls, 3);
  EXPECT_EQ(route.path, "/x/");
}

// errorReply sends the message plus a line feed as a plain-text body marked nosniff, and drops a
// preset Content-Length while leaving other preset headers. fileErrorReply also clears the caching
// and encoding headers in the list below, but keeps Content-Range.
TEST(ReplyForms, ErrorReplies) {
  RecordingWriter w;
  w.headers().set("Content-Length", "99");
  w.headers().set("Content-Range", "bytes */10");
  w.headers().set("Last-Modified", "x");
  run(errorReply(w, "404 page not found", 404));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  // 19 bytes: the 18-character message and its line feed.
  EXPECT_EQ(w.body().size(), 19u);
  EXPECT_EQ(w.sent().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent().get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent().has("Content-Length"));
  EXPECT_EQ(w.sent().get("Content-Range"), "bytes */10");
  EXPECT_EQ(w.sent().get("Last-Modified"), "x");

  RecordingWriter f;
  for (const char* h : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Range"})
    f.headers().set(h, "v");
  run(fileErrorReply(f, "403 Forbidden", 403));
  EXPECT_EQ(f.status(), 403);
  EXPECT_EQ(f.body(), "403 Forbidden\n");
  for (const char* h : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) EXPECT_FALSE(f.sent().has(h)) << h;
  EXPECT_TRUE(f.sent().has("Content-Range"));
}

// Location is the target exactly as given, not percent-encoded, with the request's raw query
// appended, and neither a Content-Type nor a body is written.
TEST(ReplyForms, RelativeRedirectIsUnescapedAndBodiless) {
  Request r = makeRequest("GET", "/d?x=%20", "/d", "", "x=%20");
  RecordingWriter w;
  relativeRedirect(w, r, "d/ é");
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.sent().get("Location"), "d/ é?x=%20");
  EXPECT_FALSE(w.sent().has("Content-Type"));
  EXPECT_EQ(w.body(), "");
}

// A timestamp of {0, 0} or zeroTime sets no header. Any other timestamp is written as an HTTP date
// in GMT from its seconds, and its nanoseconds are ignored, as the 500000000 row shows by still
// giving the epoch.
TEST(ReplyForms, StampLastModified) {
  struct {
    Timestamp t;
    const char* want;  // nullptr: no header
  } cases[] = {
      {{0, 0}, nullptr},
      {zeroTime, nullptr},
      {{0, 500000000}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {{784111777, 999999999}, "Sun, 06 Nov 1994 08:49:37 GMT"},
  };
  for (auto& c : cases) {
    RecordingWriter w;
    stampLastModified(w, c.t);
    EXPECT_EQ(w.headers().has("Last-Modified"), c.want != nullptr);
    if (c.want) { EXPECT_EQ(w.headers().get("Last-Modified"), c.want); }
  }
}

TEST(PathHelpers, Table) {
  // pathEncode escapes space, ?, %, ", # and non-ASCII bytes with upper-case hex, and leaves the
  // punctuation in the next line as it is.
  EXPECT_EQ(pathEncode("/a b?%\"#é"), "/a%20b%3F%25%22%23%C3%A9");
  EXPECT_EQ(pathEncode("-._~$&+,/:;=@AZaz09"), "-._~$&+,/:;=@AZaz09");
  // canonicalPath adds a leading slash, collapses repeated slashes and resolves dot segments
  // without climbing above the root. A trailing slash is kept unless the path ends in a dot
  // segment.
  const std::pair<const char*, const char*> canon[] = {
      {"", "/"},        {"a", "/a"},       {"/a/./b/../c/", "/a/c/"}, {"//", "/"},     {"/..", "/"},
      {"/a//", "/a/"},  {"/a/b/..", "/a"}, {"/../../x", "/x"},        {"/.", "/"},     {"/a/.", "/a"},
  };
  for (auto [in, want] : canon) EXPECT_EQ(canonicalPath(in), want) << in;
  // The dispatcher's shortcut: a path that is its own encoding and its own
  // canonical form; any doubt leaves it to the full route.
  for (const char* in : {"/", "/a", "/a/", "/a.b/c~d", "/.well-known/x", "/a/...", "/..a/b.."}) {
    EXPECT_TRUE(isPlainCanonicalPath(in)) << in;
    EXPECT_EQ(pathEncode(in), in);
    EXPECT_EQ(canonicalPath(in), in);
  }
  // Each of these either changes under pathEncode or under canonicalPath, or is not a rooted path,
  // so the dispatcher cannot take its shortcut.
  for (const char* in : {"", "a", "//", "/a//b", "/a/./b", "/a/..", "/.", "/a/../", "/a b", "/a%20b", "/é"})
    EXPECT_FALSE(isPlainCanonicalPath(in)) << in;
  EXPECT_EQ(lexicalClean("/a/b/../../.."), "/");
  // Unlike canonicalPath, lexicalClean drops a trailing slash.
  EXPECT_EQ(lexicalClean("/a/"), "/a");
  EXPECT_EQ(escapeHtml("<a href='x'>&\"é"), "&lt;a href=&#39;x&#39;&gt;&amp;&#34;é");

  // encodedPath returns rawPath only when it is a well-formed escape of raw-path characters;
  // otherwise it encodes path, and * comes back unchanged.
  Url u;
  u.path = "/a b";
  u.rawPath = "/a%20b";
  EXPECT_EQ(encodedPath(u), "/a%20b");
  u.rawPath = "/a%2";  // malformed escape: falls back to encoding
  EXPECT_EQ(encodedPath(u), "/a%20b");
  u.rawPath = "/a b";  // not raw-path characters
  EXPECT_EQ(encodedPath(u), "/a%20b");
  u.path = "*";
  u.rawPath = "";
  EXPECT_EQ(encodedPath(u), "*");
}

}  // namespace
}  // namespace lantrel
