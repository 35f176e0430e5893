// The connection loop over a real loopback connection: request heads, the
// raw error replies, keep-alive, pipelining, Expect, OPTIONS *, the head
// budget, the end-of-stream watch and handler failures.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "http1_fixture.h"
#include "publish/dispatcher.h"
#include "publish/file_publisher.h"
#include "transport/http1/request_head.h"

namespace lantrel {
namespace {

using test::Client;
using test::exchange;
using test::fixedDate;
using test::Http1Server;
using test::LambdaHandler;

const std::string E = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
const std::string badRequest = "HTTP/1.1 400 Bad Request" + E + "400 Bad Request";
std::string texted(int code, const std::string& phrase, const std::string& text) {
  std::string status = std::to_string(code) + " " + phrase + ": " + text;
  return "HTTP/1.1 " + status + E + status;
}

// okHandler: "ok" as text/plain.
LambdaHandler okHandler([](ReplyWriter& w, Request&) -> asio::awaitable<void> {
  w.headers().set("Content-Type", "text/plain");
  (void)co_await w.write("ok");
});

std::string ok(const std::string& version = "HTTP/1.1", const std::string& extra = "") {
  return version + " 200 OK\r\nContent-Type: text/plain\r\n" + fixedDate + "Content-Length: 2\r\n" + extra + "\r\nok";
}

struct Case {
  const char* name;
  std::string request;
  std::string reply;  // everything until the server closes
  bool halfClose = false;
};

TEST(Http1Serve, RawRepliesAndHeadGrammar) {
  Http1Server server(okHandler);
  const std::string host = "Host: example.com\r\n";
  const Case cases[] = {
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", texted(400, "Bad Request", "missing required Host header")},
      {"no Host on 1.0 is served", "GET / HTTP/1.0\r\n\r\n", ok("HTTP/1.0")},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", texted(505, "HTTP Version Not Supported", "unsupported protocol version")},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n" + host + "\r\n", texted(505, "HTTP Version Not Supported", "unsupported protocol version")},
      {"HTTP/1.10", "GET / HTTP/1.10\r\n" + host + "\r\n", badRequest},
      {"trailing blank after version", "GET / HTTP/1.1 \r\n" + host + "\r\n", badRequest},
      {"lower-case version", "GET / http/1.1\r\n" + host + "\r\n", badRequest},
      {"HTTP/1.2 is served as 1.1", "GET / HTTP/1.2\r\n" + host + "Connection: close\r\n\r\n", ok("HTTP/1.1", "Connection: close\r\n")},
      {"equal lengths merge", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length:  5 \r\nConnection: close\r\n\r\nhello", ok("HTTP/1.1", "Connection: close\r\n")},
      {"different lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", badRequest},
      {"empty length", "POST / HTTP/1.1\r\n" + host + "Content-Length: \r\n\r\n", badRequest},
      {"signed length", "POST / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\nhello", badRequest},
      {"length of 2^63", "POST / HTTP/1.1\r\n" + host + "Content-Length: 9223372036854775808\r\n\r\n", badRequest},
      {"gzip, chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented" + E + "Unsupported transfer encoding"},
      {"two chunked lines", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented" + E + "Unsupported transfer encoding"},
      {"coding ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n\r\nhi", ok("HTTP/1.0")},
      {"empty line first", "\r\nGET / HTTP/1.1\r\n" + host + "\r\n", badRequest},
      {"blank in a name", "GET / HTTP/1.1\r\n" + host + "Bad Name: x\r\n\r\n", texted(400, "Bad Request", "invalid header name")},
      {"blank before the colon", "GET / HTTP/1.1\r\n" + host + "Accept : x\r\n\r\n", texted(400, "Bad Request", "invalid header name")},
      {"tab in a name", "GET / HTTP/1.1\r\n" + host + "Bad\tName: x\r\n\r\n", badRequest},
      {"blank in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", texted(400, "Bad Request", "malformed Host header")},
      {"empty Host passes", "GET / HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", ok("HTTP/1.1", "Connection: close\r\n")},
      {"two Host lines", "GET / HTTP/1.1\r\n" + host + host + "\r\n", badRequest},
      {"folded first line", "GET / HTTP/1.1\r\n " + host + "\r\n", badRequest},
      {"no colon", "GET / HTTP/1.1\r\n" + host + "Accept\r\n\r\n", badRequest},
      {"empty name", "GET / HTTP/1.1\r\n" + host + ": x\r\n\r\n", badRequest},
      {"control byte in a value", "GET / HTTP/1.1\r\n" + host + "X: a\x01" "b\r\n\r\n", badRequest},
      {"DEL in a value", "GET / HTTP/1.1\r\n" + host + "X: a\x7f\r\n\r\n", badRequest},
      {"bare CR in a value", "GET / HTTP/1.1\r\n" + host + "X: a\rb\r\n\r\n", badRequest},
      {"obs-text and tab in a value", "GET / HTTP/1.1\r\n" + host + "X: a\t\xff\r\nConnection: close\r\n\r\n", ok("HTTP/1.1", "Connection: close\r\n")},
      {"bare LF line ends", "GET / HTTP/1.1\n" + std::string("Host: x\nConnection: close\n\n"), ok("HTTP/1.1", "Connection: close\r\n")},
      {"announced Content-Length trailer", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTrailer: X-A, content-length\r\n\r\n0\r\n\r\n", badRequest},
      {"bad method byte", "GE(T / HTTP/1.1\r\n" + host + "\r\n", badRequest},
      {"one blank only", "GET /\r\n" + host + "\r\n", badRequest},
      {"empty method", " / HTTP/1.1\r\n" + host + "\r\n", badRequest},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\n" + host + "\r\n", badRequest},
      {"relative target", "GET a/b HTTP/1.1\r\n" + host + "\r\n", badRequest},
      {"bad escape", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", badRequest},
      {"end inside the head", "GET / HTTP/1.1\r\n" + host, badRequest, true},
      {"end inside the request line", "GE", badRequest, true},
      {"end before the first byte", "", "", true},
      {"CONNECT needs no Host", "CONNECT example.com:443 HTTP/1.1\r\nConnection: close\r\n\r\n", ok("HTTP/1.1", "Connection: close\r\n")},
      {"absolute target needs Host", "GET http://example.com/ HTTP/1.1\r\n\r\n", texted(400, "Bad Request", "missing required Host header")},
      {"1.0 closes without keep-alive", "GET / HTTP/1.0\r\n" + host + "\r\n", ok("HTTP/1.0")},
      {"1.0 keep-alive, then end of stream", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ok("HTTP/1.0", "Connection: keep-alive\r\n"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.request);
    if (c.halfClose) client.shutdownWrite();
    EXPECT_EQ(client.readAll(), c.reply);
  }
}

// RecordedRequest: the fields a handler saw.
struct Seen {
  std::string method, target, protocol, host, path, rawPath, query, headers, trailers, body, bodyError;
  int major = 0, minor = 0;
  int64_t contentLength = 0;
  bool close = false;
  std::string remote;
};

std::string describe(const HeaderMap& h) {
  std::string out;
  for (const auto& e : h.entries()) {
    out += e.name + "=";
    for (size_t i = 0; i < e.values.size(); ++i) out += (i ? "|" : "") + e.values[i];
    out += ";";
  }
  return out;
}

class Recorder {
 public:
  LambdaHandler handler{[this](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    Seen s;
    s.method = r.method;
    s.target = r.target;
    s.protocol = r.protocol;
    s.major = r.major;
    s.minor = r.minor;
    s.host = r.host;
    s.path = r.url.path;
    s.rawPath = r.url.rawPath;
    s.query = r.url.rawQuery;
    s.headers = describe(r.headers);
    s.contentLength = r.contentLength;
    s.close = r.close;
    s.remote = r.remoteAddress;
    uint8_t buf[7];
    for (;;) {
      auto n = co_await r.body->read(buf);
      if (!n) {
        s.bodyError = n.error().message;
        break;
      }
      if (*n == 0) break;
      s.body.append(reinterpret_cast<char*>(buf), *n);
    }
    s.trailers = describe(r.trailers);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    w.headers().set("Content-Type", "text/plain");
    (void)co_await w.write("ok");
  }};

  std::vector<Seen> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(Http1Serve, RequestFields) {
  Recorder rec;
  Http1Server server(rec.handler);
  {
    auto reply = exchange(server.port(),
                          "GET http://Example.COM:8080/a%2fb?x=1 HTTP/1.1\r\nHost: other\r\n"
                          "accept:  text/html \r\nX-Folded: one\r\n  two\r\n\tthree\r\n"
                          "Pragma: no-cache\r\nConnection: Keep-Alive, close\r\n\r\n");
    EXPECT_EQ(reply, ok("HTTP/1.1", "Connection: close\r\n"));
    auto seen = rec.take();
    ASSERT_EQ(seen.size(), 1u);
    const Seen& s = seen[0];
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, "http://Example.COM:8080/a%2fb?x=1");
    EXPECT_EQ(s.protocol, "HTTP/1.1");
    EXPECT_EQ(s.major * 10 + s.minor, 11);
    EXPECT_EQ(s.host, "Example.COM:8080");
    EXPECT_EQ(s.path, "/a/b");
    EXPECT_EQ(s.rawPath, "/a%2fb");
    EXPECT_EQ(s.query, "x=1");
    // Host is gone, names are canonical, folded lines are joined, and
    // Pragma: no-cache brings Cache-Control.
    EXPECT_EQ(s.headers,
              "Accept=text/html;X-Folded=one two three;Pragma=no-cache;Connection=Keep-Alive, close;"
              "Cache-Control=no-cache;");
    EXPECT_TRUE(s.close);
    EXPECT_EQ(s.contentLength, 0);
    EXPECT_EQ(s.remote.rfind("127.0.0.1:", 0), 0u);
  }
  {
    // A chunked body arrives de-chunked, with announced and unannounced
    // trailers; Content-Length gives way to the chunked coding.
    auto reply = exchange(server.port(),
                          "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nContent-Length: 99\r\n"
                          "Trailer: X-Sum, X-Never\r\n\r\n"
                          "5;ext=1\r\nhello\r\n1A  \r\n abcdefghijklmnopqrstuvwxy\r\n0\r\nX-Sum: 42\r\nX-Extra: e\r\n\r\n");
    EXPECT_EQ(reply, ok());
    auto seen = rec.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].contentLength, -1);
    EXPECT_EQ(seen[0].body, "hello abcdefghijklmnopqrstuvwxy");
    EXPECT_EQ(seen[0].bodyError, "");
    EXPECT_EQ(seen[0].headers, "Transfer-Encoding=Chunked;Trailer=X-Sum, X-Never;");
    EXPECT_EQ(seen[0].trailers, "X-Sum=42;X-Never=;X-Extra=e;");
  }
  {
    // HTTP/1.0 ignores Transfer-Encoding and closes by default.
    auto reply = exchange(server.port(), "PUT / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(reply, ok("HTTP/1.0"));
    auto seen = rec.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers, "Content-Length=3;");
    EXPECT_EQ(seen[0].body, "abc");
    EXPECT_TRUE(seen[0].close);
    EXPECT_EQ(seen[0].host, "");
  }
}

TEST(Http1Serve, KeepAlivePipeliningAndPostBlankLines) {
  Recorder rec;
  Http1Server server(rec.handler);
  Client c(server.port());
  // Three requests in one write, answered in order; the CR LF after the
  // POST body is skipped.
  c.send(
      "POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc\r\n"
      "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(c.readReply(), ok());
  EXPECT_EQ(c.readReply(), ok());
  EXPECT_EQ(c.readReply(), ok("HTTP/1.0", "Connection: keep-alive\r\n"));
  // The connection stays open for more.
  c.send("GET /4 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.readReply(), ok());
  c.shutdownWrite();
  EXPECT_TRUE(c.closedByServer());
  auto seen = rec.take();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, "abc");
  EXPECT_EQ(seen[1].target, "/2");
  EXPECT_EQ(seen[2].target, "/3");
  EXPECT_EQ(seen[3].target, "/4");

  // After a method other than POST, a blank line is a malformed request.
  Client d(server.port());
  d.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(d.readAll(), ok() + badRequest);
}

TEST(Http1Serve, HeadBudget) {
  Http1Server server(okHandler);
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX: ";
  // A head of exactly the budget is served; one byte more is refused.
  std::string exact = start + std::string(requestHeadBudget - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), requestHeadBudget);
  EXPECT_EQ(exchange(server.port(), exact), ok("HTTP/1.1", "Connection: close\r\n"));
  std::string over = start + std::string(requestHeadBudget - start.size() - 3, 'a') + "\r\n\r\n";
  Client c(server.port());
  c.send(over);
  EXPECT_EQ(c.readAll(),
            "HTTP/1.1 431 Request Header Fields Too Large" + E + "431 Request Header Fields Too Large");
  // Many short lines count the same way.
  std::string lines = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (lines.size() <= requestHeadBudget) lines += "X-Filler: 0123456789abcdef\r\n";
  Client d(server.port());
  d.send(lines);
  EXPECT_EQ(d.readAll(),
            "HTTP/1.1 431 Request Header Fields Too Large" + E + "431 Request Header Fields Too Large");
}

TEST(Http1Serve, ExpectAndOptions) {
  Recorder rec;
  Http1Server server(rec.handler);
  {
    // The interim reply is sent on the handler's first body read.
    Client c(server.port());
    c.send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(c.readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("data");
    EXPECT_EQ(c.readReply(), ok());
    c.shutdownWrite();
    EXPECT_TRUE(c.closedByServer());
    EXPECT_EQ(rec.take().at(0).body, "data");
  }
  {
    // Any other expectation: 417 without calling the handler, then close.
    auto reply = exchange(server.port(), "GET / HTTP/1.1\r\nHost: h\r\nExpect: something\r\n\r\n");
    EXPECT_EQ(reply, "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + std::string(fixedDate) +
                         "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(rec.take().empty());
  }
  {
    // OPTIONS * is answered here and keeps the connection.
    Client c(server.port());
    c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.readReply(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + std::string(fixedDate) + "\r\n");
    c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(c.readReply(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + std::string(fixedDate) + "\r\n");
    // A body above 4 KiB closes the connection after the reply.
    c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
    EXPECT_EQ(c.readAll(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + std::string(fixedDate) +
                               "\r\n");
    EXPECT_TRUE(rec.take().empty());
  }
}

TEST(Http1Serve, ExpectContinueUnreadClosesAfterTheBodyArrives) {
  Http1Server server(okHandler);
  Client c(server.port());
  c.send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // No interim reply (the handler never reads); the reply closes.
  EXPECT_EQ(c.readReply(), ok("HTTP/1.1", "Connection: close\r\n"));
  c.send("data");
  EXPECT_TRUE(c.closedByServer());
}

TEST(Http1Serve, DispatcherAndPreface) {
  FilePublisher publisher("/nonexistent-root");
  Dispatcher dispatcher(publisher);
  Http1Server server(dispatcher);
  // The HTTP/2 preface read as HTTP/1: answered once, then closed.
  Client preface(server.port());
  preface.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(preface.readAll(), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + std::string(fixedDate) +
                                   "Content-Length: 0\r\n\r\n");
  Client c(server.port());
  c.send("GET /missing HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string reply = c.readReply();
  EXPECT_EQ(reply.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_NE(reply.find("\r\n\r\n404 page not found\n"), std::string::npos);
}

TEST(Http1Serve, EndOfStreamCancelsAndPipelinedBytesAreKept) {
  // The handler waits until its request is cancelled or a short while has
  // passed, and says which.
  LambdaHandler waiting([](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    // "/wait" ends only when cancelled; "/pause" gives a pipelined byte
    // time to arrive.
    auto wait = r.target == "/wait" ? std::chrono::seconds(30) : r.target == "/pause" ? std::chrono::milliseconds(200)
                                                                                      : std::chrono::milliseconds(0);
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    r.cancelled.subscribe([&t] { t.cancel(); });
    (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    w.headers().set("Content-Type", "text/plain");
    (void)co_await w.write(r.cancelled.fired() ? "gone" : "here");
  });
  Http1Server server(waiting);
  {
    Client c(server.port());
    c.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    c.shutdownWrite();
    std::string reply = c.readAll();
    EXPECT_NE(reply.find("\r\n\r\ngone"), std::string::npos) << reply;
  }
  {
    // A byte of the next request arriving during the handler does not
    // cancel it and is not lost.
    Client c(server.port());
    c.send("GET /pause HTTP/1.1\r\nHost: h\r\n\r\n");
    c.send("G");
    c.send("ET /now HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string all = c.readAll();
    EXPECT_NE(all.find("\r\n\r\nhere"), std::string::npos) << all;
    EXPECT_EQ(all.find("400"), std::string::npos) << all;
    EXPECT_EQ(all.substr(all.size() - 4), "here");
  }
}

TEST(Http1Serve, HandlerFailureIsLoggedAndEndsOnlyItsConnection) {
  test::LogCapture log;
  LambdaHandler failing([](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.target == "/status") {
      w.writeStatus(42);
    } else if (r.target == "/after-output") {
      // 3,000 bytes leave the reply buffer before the failure; they are sent.
      (void)co_await w.write(std::string(3000, 'x'));
      (void)co_await w.write("lost");
      throw std::runtime_error("broken after output");
    }
    (void)co_await w.write("ok");
  });
  Http1Server server(failing);
  EXPECT_EQ(exchange(server.port(), "GET /status HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  std::string partial = exchange(server.port(), "GET /after-output HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(partial.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(partial.find("Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'x') + "\r\n"),
            std::string::npos);
  EXPECT_EQ(partial.find("lost"), std::string::npos);
  // The server goes on.
  EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n").substr(0, 17), "HTTP/1.0 200 OK\r\n");
  std::string text = log.text();
  EXPECT_NE(text.find(" http: panic serving 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(": invalid WriteHeader code 42\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": broken after output\n"), std::string::npos) << text;
  // The trace names where the bad status came from.
  EXPECT_NE(text.find("serve_test.cpp:"), std::string::npos) << text;
}

}  // namespace
}  // namespace lantrel
