#include <gtest/gtest.h>

#include "transport/request_target.h"

namespace lantrel {
namespace {

struct Case {
  const char* method;
  std::string target;
  bool ok;
  Url want;
};

TEST(RequestTarget, Forms) {
  const Case cases[] = {
      {"GET", "/a/b?x=1&y", true, {"", "", "/a/b", "", "x=1&y"}},
      {"GET", "/?", true, {"", "", "/", "", ""}},
      {"GET", "/q?a?b", true, {"", "", "/q", "", "a?b"}},
      {"GET", "/a%20b", true, {"", "", "/a b", "", ""}},
      // Escapes that re-encode differently keep the raw path.
      {"GET", "/a%2fb", true, {"", "", "/a/b", "/a%2fb", ""}},
      {"GET", "/%41", true, {"", "", "/A", "/%41", ""}},
      {"GET", "/%c3%a9", true, {"", "", "/\xc3\xa9", "/%c3%a9", ""}},
      {"GET", "/\xc3\xa9", true, {"", "", "/\xc3\xa9", "/\xc3\xa9", ""}},
      {"GET", "/a b", true, {"", "", "/a b", "/a b", ""}},
      {"GET", "//x/y", true, {"", "", "//x/y", "", ""}},
      {"GET", "*", true, {"", "", "*", "", ""}},
      {"OPTIONS", "*", true, {"", "", "*", "", ""}},
      {"GET", "HTTP://Example.COM:8080/x?Q", true, {"http", "Example.COM:8080", "/x", "", "Q"}},
      {"GET", "https://host", true, {"https", "host", "", "", ""}},
      {"GET", "http://user:p%41ss@host/p", true, {"http", "host", "/p", "", ""}},
      {"GET", "http://[::1]:443/a", true, {"http", "[::1]:443", "/a", "", ""}},
      {"GET", "http://[fe80::1%25EN0]/", true, {"http", "[fe80::1%EN0]", "/", "", ""}},
      {"GET", "http://%C3%A9.example/", true, {"http", "\xc3\xa9.example", "/", "", ""}},
      {"GET", "http:/only-path", true, {"http", "", "/only-path", "", ""}},
      {"GET", "urn:isbn:0451450523", true, {"urn", "", "", "", ""}},
      {"GET", "example.com:443", true, {"example.com", "", "", "", ""}},
      {"CONNECT", "Example.com:443", true, {"", "Example.com:443", "", "", ""}},
      {"CONNECT", "example.com:443/p?q", true, {"", "example.com:443", "/p", "", "q"}},
      {"CONNECT", "/rpc", true, {"", "", "/rpc", "", ""}},
      {"GET", "", false, {}},
      {"GET", "a/b", false, {}},
      {"GET", "1http://x/", false, {}},
      {"GET", ":x", false, {}},
      {"GET", "/%", false, {}},
      {"GET", "/%4", false, {}},
      {"GET", "/%zz", false, {}},
      {"GET", "/a?%zz", true, {"", "", "/a", "", "%zz"}},
      {"GET", std::string("/a\x01", 3), false, {}},
      {"GET", "/a\x7f", false, {}},
      {"GET", "/a\tb", false, {}},
      {"GET", "http://host:port/", false, {}},
      {"GET", "http://[::1/", false, {}},
      {"GET", "http://[::1]x/", false, {}},
      {"GET", "http://%41/", false, {}},
      {"GET", "http://a{b/", false, {}},
      {"GET", "http://us{er@host/", false, {}},
      {"CONNECT", "host:x", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Url url{"junk", "junk", "junk", "junk", "junk"};
    auto r = parseRequestTarget(c.method, c.target, url);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message);
    if (!c.ok) continue;
    EXPECT_EQ(url.scheme, c.want.scheme);
    EXPECT_EQ(url.host, c.want.host);
    EXPECT_EQ(url.path, c.want.path);
    EXPECT_EQ(url.rawPath, c.want.rawPath);
    EXPECT_EQ(url.rawQuery, c.want.rawQuery);
  }
}

}  // namespace
}  // namespace lantrel
