// The HTTP/2 connection over loopback TCP: exact frames in, exact frames out.
#include <gtest/gtest.h>

#include "h2_harness.h"
#include "hex.h"

namespace lantrel::http2 {
namespace {

using test::Fields;
using test::H2Harness;
using test::hex;
using test::RawFrame;
using test::unhex;

asio::awaitable<void> hello(ReplyWriter& w, Request&) {
  w.headers().set("Content-Type", "text/plain");
  (void)co_await w.write("hello");
}

TEST(Connection, SendsSettingsAndWindowUpdateBeforeTheClientSpeaks) {
  H2Harness h(hello);
  auto s = h.readFrame();
  ASSERT_TRUE(s);
  EXPECT_EQ(hex(s->payload),
            "000500100000"
            "0003000000fa"
            "000600100140"
            "000100001000"
            "000400100000");
  EXPECT_EQ(s->header.type, FrameType::settings);
  EXPECT_EQ(s->header.flags, 0);
  EXPECT_EQ(s->header.streamId, 0u);
  auto w = h.readFrame();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->header.type, FrameType::windowUpdate);
  EXPECT_EQ(w->header.streamId, 0u);
  EXPECT_EQ(w->u32(0), 983041u);
}

TEST(Connection, ServesAGet) {
  H2Harness h(hello);
  h.handshake();
  h.sendHeaders(1, H2Harness::get("/"), true);
  auto r = h.readResponse(1);
  EXPECT_EQ(r.status(), "200");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.field("content-length"), "5");
  EXPECT_EQ(r.field("content-type"), "text/plain");
  EXPECT_EQ(r.field("date").size(), 29u);
}

TEST(Connection, AnswersPingWithTheSamePayload) {
  H2Harness h(hello);
  h.handshake();
  h.sendFrame(FrameType::ping, 0, 0, unhex("0102030405060708"));
  auto f = h.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.type, FrameType::ping);
  EXPECT_EQ(f->header.flags, flag::ack);
  EXPECT_EQ(hex(f->payload), "0102030405060708");
  // A PING ACK is not answered; the next frame is the reply to a request.
  h.sendFrame(FrameType::ping, flag::ack, 0, unhex("0102030405060708"));
  h.sendHeaders(1, H2Harness::get("/"), true);
  auto next = h.readFrame();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header.type, FrameType::headers);
}

}  // namespace
}  // namespace lantrel::http2

namespace lantrel::http2 {
namespace {

// The table handler reads the body to its end, then waits at the gate, so
// every stream the rows open stays open while the offending frame arrives.
H2Harness* tableHarness = nullptr;
asio::awaitable<void> readThenWait(ReplyWriter& w, Request& r) {
  uint8_t buf[4096];
  while (r.url.path != "/noread") {
    auto n = co_await r.body->read(buf);
    if (!n || *n == 0) break;
  }
  co_await tableHarness->gateWait();
  (void)co_await w.write("ok");
}

enum class Want { goAway, reset, close };

struct ErrorCase {
  const char* name;
  std::function<void(H2Harness&)> send;
  Want want;
  ErrorCode code = ErrorCode::protocolError;
  uint32_t stream = 0;  // RST_STREAM stream, or GOAWAY last stream
  bool logged = true;   // the connection-error log line
};

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void open(H2Harness& h, uint32_t id) {
  h.sendHeaders(id, H2Harness::get("/"), false);
}

const Fields post = {{":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};

std::vector<ErrorCase> errorCases() {
  using F = FrameType;
  return {
      {"HEADERS on an even stream", [](H2Harness& h) { h.sendHeaders(2, H2Harness::get("/"), true); }, Want::goAway,
       ErrorCode::protocolError, 2},
      {"HEADERS on stream 3 after stream 5",
       [](H2Harness& h) {
         open(h, 5);
         h.sendHeaders(3, H2Harness::get("/"), true);
       },
       Want::goAway, ErrorCode::protocolError, 5},
      {"DATA on stream 0", [](H2Harness& h) { h.sendFrame(F::data, 0, 0, unhex("00")); }, Want::goAway},
      {"DATA on an idle stream", [](H2Harness& h) { h.sendFrame(F::data, 0, 7, unhex("00")); }, Want::goAway,
       ErrorCode::protocolError, 7},
      {"DATA padding past the payload",
       [](H2Harness& h) {
         open(h, 1);
         h.sendFrame(F::data, flag::padded, 1, unhex("05 61"));
       },
       Want::goAway, ErrorCode::protocolError, 1},
      {"payload one octet over 1,048,576",
       [](H2Harness& h) { h.send(unhex("100001 00 00 00000001") + std::vector<uint8_t>(100, 0)); }, Want::goAway,
       ErrorCode::frameSizeError, 0, false},
      {"PING on a stream", [](H2Harness& h) { h.sendFrame(F::ping, 0, 1, unhex("0000000000000000")); }, Want::goAway,
       ErrorCode::protocolError, 1},
      {"PING of 7 octets", [](H2Harness& h) { h.sendFrame(F::ping, 0, 0, unhex("00000000000000")); }, Want::goAway,
       ErrorCode::frameSizeError},
      {"SETTINGS with 101 entries",
       [](H2Harness& h) {
         std::vector<uint8_t> p;
         for (int i = 0; i < 101; ++i) p = p + unhex("0100 00000000"), p[p.size() - 5] = static_cast<uint8_t>(i);
         h.sendFrame(F::settings, 0, 0, p);
       },
       Want::goAway},
      {"SETTINGS naming one id twice",
       [](H2Harness& h) { h.sendFrame(F::settings, 0, 0, unhex("000300000064 000300000064")); }, Want::goAway},
      {"ENABLE_PUSH of 2", [](H2Harness& h) { h.sendFrame(F::settings, 0, 0, unhex("000200000002")); }, Want::goAway},
      {"MAX_FRAME_SIZE of 16,383", [](H2Harness& h) { h.sendFrame(F::settings, 0, 0, unhex("000500003fff")); },
       Want::goAway},
      {"INITIAL_WINDOW_SIZE of 2^31", [](H2Harness& h) { h.sendFrame(F::settings, 0, 0, unhex("000480000000")); },
       Want::goAway, ErrorCode::flowControlError},
      {"SETTINGS on a stream", [](H2Harness& h) { h.sendFrame(F::settings, 0, 1, {}); }, Want::goAway,
       ErrorCode::protocolError, 1},
      {"SETTINGS ACK with a payload",
       [](H2Harness& h) { h.sendFrame(F::settings, flag::ack, 0, unhex("000100000000")); }, Want::goAway,
       ErrorCode::frameSizeError},
      {"SETTINGS of 5 octets", [](H2Harness& h) { h.sendFrame(F::settings, 0, 0, unhex("0001000000")); }, Want::goAway,
       ErrorCode::frameSizeError},
      {"SETTINGS ACK with none outstanding", [](H2Harness& h) { h.sendFrame(F::settings, flag::ack, 0, {}); },
       Want::goAway},
      {"PUSH_PROMISE", [](H2Harness& h) { h.sendFrame(F::pushPromise, flag::endHeaders, 1, unhex("00000002 82")); },
       Want::goAway, ErrorCode::protocolError, 1},
      {"GOAWAY on a stream", [](H2Harness& h) { h.sendFrame(F::goAway, 0, 1, unhex("0000000000000000")); },
       Want::goAway, ErrorCode::protocolError, 1},
      {"GOAWAY of 7 octets", [](H2Harness& h) { h.sendFrame(F::goAway, 0, 0, unhex("00000000000000")); }, Want::goAway,
       ErrorCode::frameSizeError},
      {"WINDOW_UPDATE of 0 on the connection",
       [](H2Harness& h) { h.sendFrame(F::windowUpdate, 0, 0, unhex("00000000")); }, Want::goAway},
      {"WINDOW_UPDATE of 3 octets", [](H2Harness& h) { h.sendFrame(F::windowUpdate, 0, 0, unhex("000001")); },
       Want::goAway, ErrorCode::frameSizeError},
      {"connection window past 2^31-1", [](H2Harness& h) { h.sendFrame(F::windowUpdate, 0, 0, unhex("7fffffff")); },
       Want::goAway, ErrorCode::flowControlError, 0, false},
      {"a new initial window pushing a stream past 2^31-1",
       [](H2Harness& h) {
         open(h, 1);
         h.sendFrame(F::windowUpdate, 0, 1, unhex("7fff0000"));  // 65,535 + this = 2^31-1
         h.sendFrame(F::settings, 0, 0, unhex("000400010000"));  // +1
       },
       Want::goAway, ErrorCode::flowControlError, 1},
      {"WINDOW_UPDATE on an idle stream", [](H2Harness& h) { h.sendFrame(F::windowUpdate, 0, 9, unhex("00000001")); },
       Want::goAway, ErrorCode::protocolError, 9},
      {"RST_STREAM on an idle stream", [](H2Harness& h) { h.sendFrame(F::rstStream, 0, 5, unhex("00000008")); },
       Want::goAway, ErrorCode::protocolError, 5},
      {"RST_STREAM on stream 0", [](H2Harness& h) { h.sendFrame(F::rstStream, 0, 0, unhex("00000008")); },
       Want::goAway},
      {"RST_STREAM of 3 octets", [](H2Harness& h) { h.sendFrame(F::rstStream, 0, 1, unhex("000008")); }, Want::goAway,
       ErrorCode::frameSizeError, 1},
      {"PRIORITY on stream 0", [](H2Harness& h) { h.sendFrame(F::priority, 0, 0, unhex("0000000110")); }, Want::goAway},
      {"PRIORITY of 4 octets", [](H2Harness& h) { h.sendFrame(F::priority, 0, 3, unhex("00000001")); }, Want::goAway,
       ErrorCode::frameSizeError, 3},
      {"CONTINUATION without HEADERS",
       [](H2Harness& h) { h.sendFrame(F::continuation, flag::endHeaders, 1, unhex("82")); }, Want::goAway,
       ErrorCode::protocolError, 1},
      {"PING inside a header block",
       [](H2Harness& h) {
         h.sendFrame(F::headers, 0, 1, h.encode(H2Harness::get("/")));
         h.sendFrame(F::ping, 0, 0, unhex("0000000000000000"));
       },
       Want::goAway, ErrorCode::protocolError, 0},
      {"CONTINUATION of another stream",
       [](H2Harness& h) {
         h.sendFrame(F::headers, 0, 1, h.encode(H2Harness::get("/")));
         h.sendFrame(F::continuation, flag::endHeaders, 3, {});
       },
       Want::goAway, ErrorCode::protocolError, 3},
      {"bad HPACK index", [](H2Harness& h) { h.sendFrame(F::headers, flag::endHeaders, 1, unhex("80")); }, Want::goAway,
       ErrorCode::compressionError, 1},
      {"CONTINUATION after an invalid field",
       [](H2Harness& h) {
         h.sendFrame(F::headers, 0, 1, h.encode({{":method", "GET"}, {"X-Upper", "1"}}));
         h.sendFrame(F::continuation, flag::endHeaders, 1, {});
       },
       Want::goAway, ErrorCode::protocolError, 1},
      {"HEADERS too short for its pad length",
       [](H2Harness& h) { h.sendFrame(F::headers, flag::padded | flag::endHeaders, 1, {}); }, Want::close},
      {"HEADERS too short for its priority",
       [](H2Harness& h) { h.sendFrame(F::headers, flag::priority | flag::endHeaders, 1, unhex("000000")); },
       Want::close},
      {"DATA too short for its pad length",
       [](H2Harness& h) {
         open(h, 1);
         h.sendFrame(F::data, flag::padded, 1, {});
       },
       Want::close},
      // Stream errors: RST_STREAM, and the connection goes on.
      {"PRIORITY on itself", [](H2Harness& h) { h.sendFrame(F::priority, 0, 3, unhex("0000000310")); }, Want::reset,
       ErrorCode::protocolError, 3},
      {"HEADERS depending on itself",
       [](H2Harness& h) {
         h.sendFrame(F::headers, flag::priority | flag::endHeaders | flag::endStream, 1,
                     unhex("00000001 10") + h.encode(H2Harness::get("/")));
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"HEADERS padding past the payload",
       [](H2Harness& h) { h.sendFrame(F::headers, flag::padded | flag::endHeaders, 1, unhex("09 82")); }, Want::reset,
       ErrorCode::protocolError, 1},
      {"WINDOW_UPDATE of 0 on a stream",
       [](H2Harness& h) {
         open(h, 1);
         h.sendFrame(F::windowUpdate, 0, 1, unhex("00000000"));
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"stream window past 2^31-1",
       [](H2Harness& h) {
         open(h, 1);
         h.sendFrame(F::windowUpdate, 0, 1, unhex("7fffffff"));
       },
       Want::reset, ErrorCode::flowControlError, 1},
      {"upper-case field name",
       [](H2Harness& h) {
         auto f = H2Harness::get("/");
         f.emplace_back("Accept", "*/*");
         h.sendHeaders(1, f, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {":scheme ftp",
       [](H2Harness& h) {
         h.sendHeaders(1, {{":method", "GET"}, {":scheme", "ftp"}, {":path", "/"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"no :path",
       [](H2Harness& h) {
         h.sendHeaders(1, {{":method", "GET"}, {":scheme", "https"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"relative :path",
       [](H2Harness& h) {
         h.sendHeaders(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "a/b"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"CONNECT with a :path",
       [](H2Harness& h) {
         h.sendHeaders(1, {{":method", "CONNECT"}, {":authority", "a:443"}, {":path", "/"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {":status in a request",
       [](H2Harness& h) {
         h.sendHeaders(1, {{":status", "200"}, {":method", "GET"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"DATA on a half-closed stream",
       [](H2Harness& h) {
         h.sendHeaders(1, H2Harness::get("/"), true);
         h.sendFrame(F::data, 0, 1, unhex("61"));
       },
       Want::reset, ErrorCode::streamClosed, 1},
      {"HEADERS on a half-closed stream",
       [](H2Harness& h) {
         h.sendHeaders(1, H2Harness::get("/"), true);
         h.sendHeaders(1, {{"x-trailer", "1"}}, true);
       },
       Want::reset, ErrorCode::streamClosed, 1},
      {"trailers without END_STREAM",
       [](H2Harness& h) {
         open(h, 1);
         h.sendHeaders(1, {{"x-trailer", "1"}}, false);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"trailers with a pseudo-header field",
       [](H2Harness& h) {
         open(h, 1);
         h.sendHeaders(1, {{":path", "/"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"announced trailer naming Content-Length",
       [](H2Harness& h) {
         auto f = post;
         f.emplace_back("trailer", "x-check");
         h.sendHeaders(1, f, false);
         h.sendHeaders(1, {{"content-length", "1"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"DATA past the declared length",
       [](H2Harness& h) {
         auto f = post;
         f.emplace_back("content-length", "2");
         h.sendHeaders(1, f, false);
         h.sendFrame(F::data, 0, 1, unhex("616263"));
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"DATA past the stream window",
       [](H2Harness& h) {
         h.sendHeaders(1, H2Harness::get("/noread"), false);
         std::vector<uint8_t> big(65536, 'x');
         for (int i = 0; i < 16; ++i) h.sendFrame(F::data, 0, 1, big);
         h.sendFrame(F::data, 0, 1, unhex("61"));
       },
       Want::reset, ErrorCode::flowControlError, 1},
  };
}

TEST(ConnectionErrors, AnswerEachCheckAsTheTableSays) {
  for (const ErrorCase& c : errorCases()) {
    SCOPED_TRACE(c.name);
    H2Harness h(readThenWait);
    tableHarness = &h;
    h.handshake();
    c.send(h);
    const std::string logLine =
        "http2: server connection error from " + h.remotePortText() + ": connection error: " + errorCodeName(c.code);
    if (c.want == Want::reset) {
      std::optional<RawFrame> f;
      while ((f = h.readFrame()) && f->header.type != FrameType::rstStream) {
        EXPECT_NE(f->header.type, FrameType::goAway) << test::frameText(*f);
      }
      ASSERT_TRUE(f);
      EXPECT_EQ(f->header.streamId, c.stream);
      EXPECT_EQ(errorCodeName(static_cast<ErrorCode>(f->u32(0))), errorCodeName(c.code));
      // The connection carries on.
      h.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000007"));
      while ((f = h.readFrame()) && f->header.type != FrameType::ping) {
        EXPECT_NE(f->header.type, FrameType::goAway) << test::frameText(*f);
      }
      EXPECT_TRUE(f);
      EXPECT_EQ(h.log().find("connection error"), std::string::npos) << h.log();
      continue;
    }
    auto frames = h.readUntilClosed();
    auto goAway = std::find_if(frames.begin(), frames.end(),
                               [](const RawFrame& f) { return f.header.type == FrameType::goAway; });
    if (c.want == Want::close) {
      EXPECT_EQ(goAway, frames.end());
      EXPECT_EQ(h.log(), "");
      continue;
    }
    ASSERT_NE(goAway, frames.end());
    EXPECT_EQ(goAway->u32(0), c.stream);
    EXPECT_EQ(errorCodeName(static_cast<ErrorCode>(goAway->u32(4))), errorCodeName(c.code));
    EXPECT_EQ(goAway->payload.size(), 8u);
    EXPECT_EQ(goAway + 1, frames.end()) << "frames after GOAWAY";
    if (c.logged)
      EXPECT_NE(h.log().find(logLine), std::string::npos) << h.log();
    else
      EXPECT_EQ(h.log(), "");
  }
}

}  // namespace
}  // namespace lantrel::http2

namespace lantrel::http2 {
namespace {

std::vector<uint8_t> preface() {
  return std::vector<uint8_t>(clientPreface, clientPreface + clientPrefaceLength);
}

bool hasGoAway(const std::vector<RawFrame>& frames) {
  return std::any_of(frames.begin(), frames.end(),
                     [](const RawFrame& f) { return f.header.type == FrameType::goAway; });
}

TEST(Preface, BogusGreetingIsLoggedAndClosedWithoutGoAway) {
  H2Harness h(hello);
  h.send("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
  auto frames = h.readUntilClosed();
  EXPECT_FALSE(hasGoAway(frames));
  EXPECT_NE(h.log().find("http2: server: error reading preface from client " + h.remotePortText() +
                         ": bogus greeting \"GET / HTTP/1.1\\r\\nHost: a.\""),
            std::string::npos)
      << h.log();
}

TEST(Preface, SilenceAndEndOfStreamCloseQuietly) {
  {
    H2Harness h(hello);  // nothing at all: closed at the preface limit
    auto frames = h.readUntilClosed();
    EXPECT_EQ(frames.size(), 2u);  // our SETTINGS and WINDOW_UPDATE
    EXPECT_FALSE(hasGoAway(frames));
    EXPECT_EQ(h.log(), "");
  }
  {
    H2Harness h(hello);  // half a preface, then end of stream
    h.send(std::string_view(clientPreface, 10));
    h.shutdownClientWrite();
    EXPECT_FALSE(hasGoAway(h.readUntilClosed()));
    EXPECT_EQ(h.log(), "");
  }
}

TEST(Preface, NoFrameAfterThePrefaceTimesOut) {
  H2Harness h(hello);
  h.send(preface());
  EXPECT_FALSE(hasGoAway(h.readUntilClosed()));
  EXPECT_NE(h.log().find("timeout waiting for SETTINGS frames from " + h.remotePortText()), std::string::npos)
      << h.log();
}

TEST(Preface, TheFirstFrameMustBeSettings) {
  H2Harness h(hello);
  std::vector<uint8_t> out = preface();
  appendPing(out, false, {});
  h.send(out);
  auto frames = h.readUntilClosed();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().header.type, FrameType::goAway);
  EXPECT_EQ(frames.back().u32(4), static_cast<uint32_t>(ErrorCode::protocolError));
  EXPECT_NE(h.log().find("connection error: PROTOCOL_ERROR"), std::string::npos);
}

TEST(Admission, RefusesOldTlsAndProhibitedSuites) {
  struct Case {
    uint16_t version, suite;
    const char* debug;  // nullptr: admitted
  } cases[] = {
      {0x0302, 0xc02f, "TLS version too low"},
      {0x0303, 0x009c, "Prohibited TLS 1.2 Cipher Suite: 9c"},
      {0x0303, 0xc013, "Prohibited TLS 1.2 Cipher Suite: c013"},
      {0x0303, 0xc02f, nullptr},
      {0x0304, 0x1301, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    TlsState tls = H2Harness::tls13();
    tls.version = c.version;
    tls.cipherSuite = c.suite;
    H2Harness h(hello, tls);
    auto f = h.readFrame();
    ASSERT_TRUE(f);
    if (!c.debug) {
      EXPECT_EQ(f->header.type, FrameType::settings);
      continue;
    }
    EXPECT_EQ(f->header.type, FrameType::goAway);
    EXPECT_EQ(f->u32(0), 0u);
    EXPECT_EQ(f->u32(4), static_cast<uint32_t>(ErrorCode::inadequateSecurity));
    EXPECT_EQ(std::string(f->payload.begin() + 8, f->payload.end()), c.debug);
    EXPECT_FALSE(h.readFrame());
    EXPECT_EQ(h.log(), "");
  }
}

H2Harness* gateHarness = nullptr;
asio::awaitable<void> waitAtGate(ReplyWriter& w, Request& r) {
  co_await gateHarness->gateWait();
  if (r.url.path == "/noread") {
    (void)co_await w.write("done");
    co_return;
  }
  (void)co_await w.write("ok");
}

TEST(Limits, TheStreamPastTwoHundredFiftyIsRefusedThenAProtocolError) {
  H2Harness h(waitAtGate);
  gateHarness = &h;
  h.handshake(false);
  for (uint32_t id = 1; id <= 499; id += 2) h.sendHeaders(id, H2Harness::get("/"), false);
  h.sendHeaders(501, H2Harness::get("/"), false);
  auto f = h.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(test::frameText(*f), "RST_STREAM stream 501 flags 0 length 4 REFUSED_STREAM");
  h.sendFrame(FrameType::settings, flag::ack, 0, {});
  h.sendHeaders(503, H2Harness::get("/"), false);
  f = h.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(test::frameText(*f), "RST_STREAM stream 503 flags 0 length 4 PROTOCOL_ERROR");
  // Once streams end, new ones are served again.
  h.openGate();
  h.sendFrame(FrameType::rstStream, 0, 1, unhex("00000008"));
  h.sendHeaders(505, H2Harness::get("/"), true);
  EXPECT_EQ(h.readResponse(505).body, "ok");
}

TEST(Limits, StreamsResetBeforeTheirHandlerStartsAreBounded) {
  H2Harness h(waitAtGate);
  gateHarness = &h;
  h.handshake();
  uint32_t id = 1;
  auto openAndReset = [&](int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i, id += 2) {
      appendHeaderBlock(out, id, h.encode(H2Harness::get("/")), false, 16384);
      appendRstStream(out, id, ErrorCode::cancel);
    }
    h.send(out);
  };
  openAndReset(250);   // 250 handlers run (stuck at the gate)
  openAndReset(1001);  // queued, reset, still queued
  h.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000001"));
  auto f = h.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.type, FrameType::ping);  // nothing refused so far
  openAndReset(1);
  auto frames = h.readUntilClosed();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(test::frameText(frames.back()),
            "GOAWAY stream 0 flags 0 length 8 last " + std::to_string(id - 2) + " ENHANCE_YOUR_CALM");
  EXPECT_NE(h.log().find("connection error: ENHANCE_YOUR_CALM"), std::string::npos);
}

TEST(Limits, AClientThatDoesNotReadItsControlFramesIsCutOff) {
  H2Harness h(hello, H2Harness::tls13(), H2Harness::shortTimeouts(), true);
  h.handshake();
  std::vector<uint8_t> pings;
  for (int i = 0; i < 30000; ++i) appendPing(pings, false, {});
  h.send(pings);
  ASSERT_TRUE(h.waitForServerClose());
  auto frames = h.readUntilClosed();
  EXPECT_LT(frames.size(), 30000u);
  EXPECT_FALSE(hasGoAway(frames));
  EXPECT_EQ(h.log(), "");
}

TEST(HeaderList, PassingTheLimitInOneFrameIsAnsweredWith431) {
  // One literal entered into the table, then referenced again and again:
  // a small block that decodes past 1,048,896 octets.
  auto block = [](std::vector<uint8_t> head) {
    head.push_back(0x40);
    hpack::encodeString(head, "x-big", hpack::HuffmanPolicy::never);
    hpack::encodeString(head, std::string(3000, 'v'), hpack::HuffmanPolicy::never);
    head.insert(head.end(), 400, 0xbe);
    return head;
  };
  {
    H2Harness h(hello);
    h.handshake();
    h.sendFrame(FrameType::headers, flag::endHeaders | flag::endStream, 1, block(h.encode(H2Harness::get("/"))));
    auto r = h.readResponse(1);
    EXPECT_EQ(r.status(), "431");
    EXPECT_EQ(r.body, "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>");
    EXPECT_EQ(r.field("content-length"), "63");
    EXPECT_EQ(r.field("content-type"), "text/html; charset=utf-8");
  }
  {
    H2Harness h(hello);
    h.handshake();
    h.sendFrame(FrameType::headers, flag::endStream, 1, block(h.encode(H2Harness::get("/"))));
    h.sendFrame(FrameType::continuation, flag::endHeaders, 1, unhex("82"));
    auto frames = h.readUntilClosed();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(test::frameText(frames.back()), "GOAWAY stream 0 flags 0 length 8 last 1 PROTOCOL_ERROR");
  }
}

TEST(GoAway, FromTheClientStartsAGracefulClose) {
  {
    H2Harness h(hello);
    h.handshake();
    h.sendFrame(FrameType::goAway, 0, 0, unhex("00000000 00000001 627965"));
    auto frames = h.readUntilClosed();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(test::frameText(frames[0]), "GOAWAY stream 0 flags 0 length 8 last 0 NO_ERROR");
    EXPECT_NE(h.log().find("http2: received GOAWAY {LastStreamID:0 ErrCode:PROTOCOL_ERROR DebugData:\"bye\"}, "
                           "starting graceful shutdown"),
              std::string::npos)
        << h.log();
  }
  {
    // Open streams are finished first; a NO_ERROR GOAWAY is not logged.
    H2Harness h(waitAtGate);
    gateHarness = &h;
    h.handshake();
    h.sendHeaders(1, H2Harness::get("/"), true);
    h.sendFrame(FrameType::goAway, 0, 0, unhex("00000000 00000000"));
    auto f = h.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(test::frameText(*f), "GOAWAY stream 0 flags 0 length 8 last 1 NO_ERROR");
    // Past the last stream: ignored, its DATA too.
    h.sendHeaders(3, H2Harness::get("/"), false);
    h.sendFrame(FrameType::data, flag::endStream, 3, unhex("61"));
    h.openGate();
    auto r = h.readResponse(1);
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(h.readUntilClosed().empty());
    EXPECT_EQ(h.log(), "");
  }
}

TEST(FlowControl, UnreadBodyStallsTheClientAndIsReturnedAfterTheReply) {
  H2Harness h(waitAtGate);
  gateHarness = &h;
  h.handshake();
  h.sendHeaders(1, {{":method", "POST"}, {":scheme", "https"}, {":path", "/noread"}}, false);
  std::vector<uint8_t> chunk(16384, 'x');
  for (int i = 0; i < 64; ++i) h.sendFrame(FrameType::data, 0, 1, chunk);  // 1,048,576: both windows spent
  // No credit came back: the next frames are the PING's answer and the reply.
  h.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000002"));
  auto f = h.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.type, FrameType::ping);
  h.openGate();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    f = h.readFrame();
    ASSERT_TRUE(f);
    std::string t = test::frameText(*f);
    if (f->header.type == FrameType::windowUpdate) t += " +" + std::to_string(f->u32(0));
    got.push_back(t);
  }
  EXPECT_EQ(got[0].substr(0, 25), "HEADERS stream 1 flags 4 ");
  EXPECT_EQ(got[1], "DATA stream 1 flags 1 length 4");
  EXPECT_EQ(got[2], "RST_STREAM stream 1 flags 0 length 4 NO_ERROR");
  EXPECT_EQ(got[3], "WINDOW_UPDATE stream 0 flags 0 length 4 +1048576");
}

asio::awaitable<void> bigReply(ReplyWriter& w, Request&) {
  (void)co_await w.write(std::string(100000, 'z'));
}

TEST(FlowControl, RepliesFollowThePeersWindowsAndFrameSize) {
  H2Harness h(bigReply);
  h.handshake(true, {{SettingId::initialWindowSize, 10}});
  h.sendHeaders(1, H2Harness::get("/"), true);
  auto next = [&] {
    auto f = h.readFrame();
    return f ? test::frameText(*f) : std::string("closed");
  };
  EXPECT_EQ(next().substr(0, 17), "HEADERS stream 1 ");
  EXPECT_EQ(next(), "DATA stream 1 flags 0 length 10");  // the stream window is spent
  h.sendFrame(FrameType::windowUpdate, 0, 1, unhex("00000014"));
  EXPECT_EQ(next(), "DATA stream 1 flags 0 length 20");
  // A larger initial window applies to the open stream at once; then the
  // connection window (65,535 in all) and the frame size (16,384) bound it.
  h.sendFrame(FrameType::settings, 0, 0, unhex("000400100000"));
  EXPECT_EQ(next(), "SETTINGS stream 0 flags 1 length 0");
  for (uint32_t n : {16384, 16384, 16384, 16353})
    EXPECT_EQ(next(), "DATA stream 1 flags 0 length " + std::to_string(n));
  h.sendFrame(FrameType::windowUpdate, 0, 0, unhex("000186a0"));
  for (uint32_t n : {16384, 16384, 1697}) EXPECT_EQ(next(), "DATA stream 1 flags 0 length " + std::to_string(n));
  EXPECT_EQ(next(), "DATA stream 1 flags 1 length 0");
}

TEST(Settings, HeaderTableSizeAndLargeHeaderBlocks) {
  H2Harness h([](ReplyWriter& w, Request&) -> asio::awaitable<void> {
    w.headers().set("X-Long", std::string(40000, '~'));  // longer in Huffman: sent raw
    (void)co_await w.write("ok");
  });
  h.handshake(true, {{SettingId::headerTableSize, 0}});
  h.sendHeaders(1, H2Harness::get("/"), true);
  auto f = h.readFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->header.type, FrameType::headers);
  EXPECT_EQ(f->payload[0], 0x20);   // the table size update to 0 comes first
  EXPECT_EQ(f->continuations, 2u);  // 16,384 octets a frame at most
  EXPECT_EQ(f->fields[1].second.size(), 40000u);
}

TEST(Streams, AClientResetCancelsTheHandler) {
  std::string seen;
  H2Harness h([&seen](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/seen") {
      (void)co_await w.write(seen);
      co_return;
    }
    bool cancelled = false;
    r.cancelled.subscribe([&cancelled] { cancelled = true; });
    uint8_t buf[16];
    auto n = co_await r.body->read(buf);
    auto wr = co_await w.write("late");
    seen = (n ? "read" : n.error().message) + "|" + (wr ? "written" : wr.error().message) + "|" +
           (cancelled ? "cancelled" : "");
  });
  h.handshake();
  h.sendHeaders(1, {{":method", "POST"}, {":scheme", "https"}, {":path", "/upload"}}, false);
  h.sendFrame(FrameType::rstStream, 0, 1, unhex("00000008"));
  h.sendHeaders(3, H2Harness::get("/seen"), true);
  EXPECT_EQ(h.readResponse(3).body, "http2: stream closed|http2: stream closed|cancelled");
}

TEST(Writes, ABurstOfSmallRepliesSharesWrites) {
  H2Harness h(hello);
  h.handshake();
  const size_t before = h.writes();
  std::vector<uint8_t> burst;
  for (uint32_t id = 1; id <= 39; id += 2) appendHeaderBlock(burst, id, h.encode(H2Harness::get("/")), true, 16384);
  h.send(burst);
  for (uint32_t id = 1; id <= 39; id += 2) EXPECT_EQ(h.readResponse(id).body, "hello");
  EXPECT_LE(h.writes() - before, 5u);
}

}  // namespace
}  // namespace lantrel::http2
