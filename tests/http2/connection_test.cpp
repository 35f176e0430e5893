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
