// Requests and replies on HTTP/2 streams: how handler output becomes
// HEADERS and DATA, the refusals, request bodies and trailers.
#include <gtest/gtest.h>

#include <stdexcept>

#include "h2_harness.h"
#include "hex.h"

namespace lantrel::http2 {
namespace {

using test::Fields;
using test::H2Harness;
using test::RawFrame;
using test::unhex;

// Each test drives one server through H2Harness: it does the handshake, sends HEADERS and DATA
// frames on client streams, then reads the reply frames and checks the fields, the DATA frame
// sizes and the body. All tests share the single handler shapes, which picks a reply shape from
// the request path. When a handler write or body read fails, the handler stores the error message
// in lastError. That global is not reset between tests or streams, so a test must check it right
// after the stream whose handler set it.
std::string lastError;  // set by handlers, read after the response

// Answers by exact URL path match and writes "ok" for any other path; each write's result is
// thrown away unless the test needs the error.
asio::awaitable<void> shapes(ReplyWriter& w, Request& r) {
  const std::string& p = r.url.path;
  // The test expects 4096 bytes to still get a Content-Length in a single DATA frame, and 5000
  // bytes in one write to exceed that limit.
  if (p == "/4096") {
    (void)co_await w.write(std::string(4096, 'a'));
  } else if (p == "/5000") {
    (void)co_await w.write(std::string(5000, 'b'));
  } else if (p == "/headers") {
    // Mixed-case names, a repeated X-A, hop-by-hop fields, a value with a newline and an explicit
    // length; the test expects only the valid fields, lowercased, with X-A kept as two separate
    // fields.
    w.headers().set("X-B", "2");
    w.headers().set("x-a", "1");
    w.headers().add("X-A", "one more");
    w.headers().set("Content-Type", "text/x");
    w.headers().set("Connection", "keep-alive");
    w.headers().set("Transfer-Encoding", "chunked");
    w.headers().set("X-Bad", "a\nb");
    w.headers().set("Content-Length", "1");
    (void)co_await w.write("x");
  } else if (p == "/late-header") {
    // Setting the status commits the header block, so X-Late is expected to be missing from the
    // reply.
    w.writeStatus(404);
    w.headers().set("X-Late", "1");
    (void)co_await w.write("nope");
  } else if (p == "/close") {
    w.headers().set("Connection", "close");
    (void)co_await w.write("bye");
  } else if (p == "/panic") {
    // The exception leaves the handler; the test expects an RST_STREAM with internalError and a
    // log line carrying the message.
    throw std::runtime_error("boom");
  } else if (p == "/overlong") {
    // The first write goes past the declared 3 bytes and its error is kept; the test expects the
    // body to be exactly "abc".
    w.headers().set("Content-Length", "3");
    auto r1 = co_await w.write("abcd");
    lastError = r1 ? "" : r1.error().message;
    (void)co_await w.write("abc");
  } else if (p == "/nocontent") {
    // A 204 forbids a body, so the write returns an error and the HEADERS frame alone ends the
    // stream.
    w.writeStatus(204);
    auto r1 = co_await w.write("x");
    lastError = r1 ? "" : r1.error().message;
  } else if (p == "/early") {
    w.headers().set("Link", "</a.css>; rel=preload");
    // 103 goes out at once as its own HEADERS block, carrying the Link field set before it; 200
    // then becomes the final status.
    w.writeStatus(103);
    w.writeStatus(200);
    w.writeStatus(500);  // ignored
    (void)co_await w.write("ok");
  } else if (p == "/flush") {
    (void)co_await w.write("first");
    (void)co_await w.flush();
    (void)co_await w.write("second");
  } else if (p == "/echo") {
    // Reads the request body in pieces of at most 1000 bytes until a read returns 0.
    std::string body;
    uint8_t buf[1000];
    for (;;) {
      auto n = co_await r.body->read(buf);
      // A failed read, for example a body shorter than its Content-Length, stores the message and
      // stops the loop; the reply still uses whatever was read.
      if (!n) {
        lastError = n.error().message;
        break;
      }
      if (*n == 0) break;
      body.append(reinterpret_cast<char*>(buf), *n);
    }
    // Joins body, Cookie, contentLength, the X-Check trailer, host and protocol with '|', so one
    // body comparison checks all of them; a missing value shows as nothing between two bars.
    std::string out = body + "|" + std::string(r.headers.get("Cookie")) + "|" + std::to_string(r.contentLength) + "|" +
                      std::string(r.trailers.get("X-Check")) + "|" + r.host + "|" + r.protocol;
    (void)co_await w.write(out);
  } else {
    (void)co_await w.write("ok");
  }
}

// f is taken by value, so the base field list passed in stays unchanged and each case gets its own
// copy.
Fields with(Fields f, const Fields& more) {
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

TEST(Reply, LengthIsSetForBodiesThatFitTheBuffer) {
  H2Harness h(shapes);
  h.handshake();
  h.sendHeaders(1, H2Harness::get("/4096"), true);
  auto r = h.readResponse(1);
  EXPECT_EQ(r.field("content-length"), "4096");
  EXPECT_EQ(r.dataSizes, std::vector<uint32_t>({4096}));
  EXPECT_EQ(r.field("content-type"), "text/plain; charset=utf-8");

  // One write larger than the buffer goes out as it is, without a length;
  // the stream ends with an empty DATA frame once the handler returns.
  h.sendHeaders(3, H2Harness::get("/5000"), true);
  r = h.readResponse(3);
  EXPECT_EQ(r.field("content-length"), "");
  // The 5000 bytes go out as one DATA frame, followed by an empty DATA frame that ends the stream
  // once the handler returns.
  EXPECT_EQ(r.dataSizes, std::vector<uint32_t>({5000, 0}));
  EXPECT_EQ(r.body, std::string(5000, 'b'));

  // HEAD: the HEADERS frame ends the stream; the length still comes from
  // the buffered body.
  h.sendHeaders(5, H2Harness::get("/4096", "HEAD"), true);
  r = h.readResponse(5);
  EXPECT_TRUE(r.headersEndStream);
  EXPECT_TRUE(r.dataSizes.empty());
  EXPECT_EQ(r.field("content-length"), "4096");
  h.sendHeaders(7, H2Harness::get("/5000", "HEAD"), true);
  r = h.readResponse(7);
  EXPECT_TRUE(r.headersEndStream);
  EXPECT_EQ(r.field("content-length"), "");

  // A flush sends the HEADERS at once, without a length.
  h.sendHeaders(9, H2Harness::get("/flush"), true);
  r = h.readResponse(9);
  EXPECT_EQ(r.field("content-length"), "");
  EXPECT_EQ(r.body, "firstsecond");
}

TEST(Reply, HeaderBlockOrderAndFiltering) {
  H2Harness h(shapes);
  h.handshake();
  h.sendHeaders(1, H2Harness::get("/headers"), true);
  auto r = h.readResponse(1);
  ASSERT_EQ(r.headers.size(), 1u);
  Fields got = r.headers[0];
  ASSERT_EQ(got.size(), 7u);
  // The date value changes with time, so it is replaced before the comparison; this also checks
  // that date is the last field.
  got.back().second = "DATE";
  EXPECT_EQ(got, (Fields{{":status", "200"},
                         {"content-type", "text/x"},
                         {"x-a", "1"},
                         {"x-a", "one more"},
                         {"x-b", "2"},
                         {"content-length", "1"},
                         {"date", "DATE"}}));

  // Headers set after the commit are not sent.
  h.sendHeaders(3, H2Harness::get("/late-header"), true);
  r = h.readResponse(3);
  EXPECT_EQ(r.status(), "404");
  EXPECT_EQ(r.field("x-late"), "");
}

TEST(Reply, InterimRepliesStatusRulesAndLengthChecks) {
  H2Harness h(shapes);
  h.handshake();
  h.sendHeaders(1, H2Harness::get("/early"), true);
  auto r = h.readResponse(1);
  // The first block is the interim 103 reply; r.status() reads the final block.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (Fields{{":status", "103"}, {"link", "</a.css>; rel=preload"}}));
  EXPECT_EQ(r.status(), "200");
  EXPECT_EQ(r.body, "ok");

  h.sendHeaders(3, H2Harness::get("/overlong"), true);
  r = h.readResponse(3);
  // lastError holds the first write's error from this stream's handler call.
  EXPECT_EQ(lastError, "http2: handler wrote more than declared Content-Length");
  EXPECT_EQ(r.field("content-length"), "3");
  EXPECT_EQ(r.body, "abc");

  h.sendHeaders(5, H2Harness::get("/nocontent"), true);
  r = h.readResponse(5);
  // Here lastError comes from the write attempted after status 204.
  EXPECT_EQ(lastError, "http: request method or response status code does not allow body");
  EXPECT_EQ(r.status(), "204");
  EXPECT_TRUE(r.headersEndStream);
  EXPECT_EQ(r.field("content-length"), "");
}

TEST(Reply, HandlerFailureResetsTheStreamAndIsLogged) {
  H2Harness h(shapes);
  h.handshake();
  h.sendHeaders(1, H2Harness::get("/panic"), true);
  auto r = h.readResponse(1);
  ASSERT_TRUE(r.reset);
  EXPECT_EQ(*r.reset, ErrorCode::internalError);
  // The log line names the peer by the text from remotePortText.
  EXPECT_NE(h.log().find("http2: panic serving " + h.remotePortText() + ": boom\n"), std::string::npos) << h.log();
  // The other streams go on.
  h.sendHeaders(3, H2Harness::get("/"), true);
  EXPECT_EQ(h.readResponse(3).body, "ok");
}

TEST(Reply, ConnectionCloseEndsTheConnectionGracefully) {
  H2Harness h(shapes);
  h.handshake();
  h.sendHeaders(1, H2Harness::get("/close"), true);
  // GOAWAY NO_ERROR names stream 1 as the last, so its reply still comes.
  std::string body;
  bool goAway = false;
  // readAll collects every frame the server sends, including the GOAWAY, so their order does not
  // matter to the checks.
  for (const RawFrame& f : h.readAll()) {
    if (f.header.type == FrameType::headers) { EXPECT_EQ(f.fields.size(), 4u); }  // status, type, length, date
    if (f.header.type == FrameType::data) body.append(f.payload.begin(), f.payload.end());
    if (f.header.type == FrameType::goAway) {
      goAway = true;
      // GOAWAY payload: the first 4 bytes are the last stream id (1), the next 4 the error code,
      // where 0 is NO_ERROR.
      EXPECT_EQ(f.u32(0), 1u);
      EXPECT_EQ(f.u32(4), 0u);
    }
  }
  EXPECT_TRUE(goAway);
  EXPECT_EQ(body, "bye");
}

TEST(Request, RefusalsAndTheServerWideOptions) {
  H2Harness h(shapes);
  h.handshake();
  struct Case {
    const char* name;
    Fields fields;
    std::string status;
    std::string body;
  } cases[] = {
      {"connection field", with(H2Harness::get("/"), {{"connection", "keep-alive"}}), "400",
       "request header \"Connection\" is not valid in HTTP/2\n"},
      {"upgrade field", with(H2Harness::get("/"), {{"upgrade", "h2c"}}), "400",
       "request header \"Upgrade\" is not valid in HTTP/2\n"},
      {"te other than trailers", with(H2Harness::get("/"), {{"te", "gzip"}}), "400",
       "request header \"TE\" may only be \"trailers\" in HTTP/2\n"},
      {"te twice", with(H2Harness::get("/"), {{"te", "trailers"}, {"te", "trailers"}}), "400",
       "request header \"TE\" may only be \"trailers\" in HTTP/2\n"},
      {"te trailers", with(H2Harness::get("/"), {{"te", "trailers"}}), "200", "ok"},
      {"OPTIONS *", {{":method", "OPTIONS"}, {":scheme", "https"}, {":path", "*"}}, "200", ""},
  };
  // Client stream ids must be odd and increasing, so each case opens the next one: 1, 3, 5, and so
  // on.
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.sendHeaders(id, c.fields, true);
    auto r = h.readResponse(id);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == "400") { EXPECT_EQ(r.field("content-type"), "text/plain; charset=utf-8"); }
    // A request for "*" gets an empty 200 reply with an explicit length of 0.
    if (std::string(c.name) == "OPTIONS *") { EXPECT_EQ(r.field("content-length"), "0"); }
    id += 2;
  }
}

TEST(Request, BodyCookiesTrailersAndLengths) {
  H2Harness h(shapes);
  h.handshake();
  // Two cookies joined, a body in two DATA frames (one padded), announced
  // trailers delivered after the body.
  h.sendHeaders(1,
                {{":method", "POST"},
                 {":scheme", "https"},
                 {":authority", "example.test"},
                 {":path", "/echo"},
                 {"cookie", "a=1"},
                 {"cookie", "b=2"},
                 {"trailer", "X-Check"},
                 {"content-length", "6"}},
                false);
  h.sendFrame(FrameType::data, 0, 1, unhex("616263"));
  // Padded frame: the first byte gives a pad length of 4, then come three body bytes, then four
  // zero pad bytes; only the three body bytes count toward the declared length of 6.
  h.sendFrame(FrameType::data, flag::padded, 1, unhex("04 646566 00000000"));
  // The second HEADERS block ends the stream and supplies the trailer that the handler reads after
  // the body.
  h.sendHeaders(1, {{"x-check", "sum"}}, true);
  auto r = h.readResponse(1);
  EXPECT_EQ(r.body, "abcdef|a=1; b=2|6|sum|example.test|HTTP/2.0");

  // A body shorter than declared ends with an error.
  lastError.clear();
  h.sendHeaders(3, {{":method", "POST"}, {":scheme", "https"}, {":path", "/echo"}, {"content-length", "5"}}, false);
  // Only 2 of the 5 declared bytes arrive before END_STREAM, so the handler's body read fails.
  h.sendFrame(FrameType::data, flag::endStream, 3, unhex("6162"));
  r = h.readResponse(3);
  EXPECT_EQ(lastError, "request declared a Content-Length of 5 but only wrote 2 bytes");

  // No length declared: -1; the Host header stands in for :authority.
  h.sendHeaders(5, {{":method", "POST"}, {":scheme", "https"}, {":path", "/echo"}, {"host", "h.test"}}, false);
  h.sendFrame(FrameType::data, flag::endStream, 5, unhex("7a"));
  r = h.readResponse(5);
  // The Cookie and trailer slots are empty and contentLength is -1, since this request sent
  // neither a cookie nor a length.
  EXPECT_EQ(r.body, "z||-1||h.test|HTTP/2.0");
}

TEST(Request, ExpectContinueSendsAnInterimReplyOnTheFirstRead) {
  H2Harness h(shapes);
  h.handshake();
  // The stream stays open, so the server sends the 100 reply before any body has arrived.
  h.sendHeaders(1, {{":method", "PUT"}, {":scheme", "https"}, {":path", "/echo"}, {"expect", "100-continue"}}, false);
  auto f = h.readFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->header.type, FrameType::headers);
  EXPECT_EQ(f->fields, (Fields{{":status", "100"}}));
  h.sendFrame(FrameType::data, flag::endStream, 1, unhex("61"));
  // The request has no :authority and no host, so the host slot is empty.
  EXPECT_EQ(h.readResponse(1).body, "a||-1|||HTTP/2.0");
}

}  // namespace
}  // namespace lantrel::http2
