// The HTTP/2 session alone: exact bytes in, exact frames and events out,
// with no sockets and no threads. The handlers are played by the test
// through the session's handler messages.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "hex.h"
#include "session_client.h"

namespace lantrel::http2 {
namespace {

using test::Fields;
using test::hex;
using test::RawFrame;
using test::SessionClient;
using test::unhex;
using Kind = SessionEvent::Kind;

// Builds request fields through SessionClient::get, with GET as the default method.
Fields get(const std::string& path, const std::string& method = "GET") {
  return SessionClient::get(path, method);
}

// The exact log line expected for a connection error with this code, naming the client's peer
// address.
std::string connectionErrorLine(ErrorCode code) {
  return std::string("http2: server connection error from ") + SessionClient::peer +
         ": connection error: " + errorCodeName(code) + "\n";
}

// The handlers of the table's streams never answer, so every stream the
// rows open stays open while the offending frame arrives.
enum class Want { goAway, reset, close };

// One row of the error table: send plays the client's input after the handshake, want picks the
// kind of answer, and code and stream are checked against the RST_STREAM or GOAWAY written.
struct ErrorCase {
  const char* name;
  std::function<void(SessionClient&)> send;
  Want want;
  // PROTOCOL_ERROR unless the row says otherwise.
  ErrorCode code = ErrorCode::protocolError;
  uint32_t stream = 0;  // RST_STREAM stream, or GOAWAY last stream
  bool logged = true;   // the connection-error log line
};

// Concatenates two byte vectors; a is taken by value, so the result is built in that copy.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opens stream id with a GET whose HEADERS lack END_STREAM, so the stream stays open for the
// frames that follow.
void open(SessionClient& h, uint32_t id) {
  h.sendHeaders(id, get("/"), false);
}

// POST request fields; rows send them without END_STREAM so that a body or trailers can follow.
const Fields post = {{":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};

std::vector<ErrorCase> errorCases() {
  using F = FrameType;
  return {
      {"HEADERS on an even stream", [](SessionClient& h) { h.sendHeaders(2, get("/"), true); }, Want::goAway,
       ErrorCode::protocolError, 2},
      {"HEADERS on stream 3 after stream 5",
       [](SessionClient& h) {
         // Stream 5 is opened first, so 3 is lower than an id already used; the GOAWAY names 5 as
         // the last stream.
         open(h, 5);
         h.sendHeaders(3, get("/"), true);
       },
       Want::goAway, ErrorCode::protocolError, 5},
      {"DATA on stream 0", [](SessionClient& h) { h.sendFrame(F::data, 0, 0, unhex("00")); }, Want::goAway},
      {"DATA on an idle stream", [](SessionClient& h) { h.sendFrame(F::data, 0, 7, unhex("00")); }, Want::goAway,
       ErrorCode::protocolError, 7},
      {"DATA padding past the payload",
       [](SessionClient& h) {
         open(h, 1);
         // Pad length 5 with only one octet left after it: the padding runs past the payload.
         h.sendFrame(F::data, flag::padded, 1, unhex("05 61"));
       },
       Want::goAway, ErrorCode::protocolError, 1},
      {"payload one octet over 1,048,576",
       [](SessionClient& h) { h.send(unhex("100001 00 00 00000001") + std::vector<uint8_t>(100, 0)); }, Want::goAway,
       ErrorCode::frameSizeError, 0, false},
      {"PING on a stream", [](SessionClient& h) { h.sendFrame(F::ping, 0, 1, unhex("0000000000000000")); }, Want::goAway,
       ErrorCode::protocolError, 1},
      {"PING of 7 octets", [](SessionClient& h) { h.sendFrame(F::ping, 0, 0, unhex("00000000000000")); }, Want::goAway,
       ErrorCode::frameSizeError},
      {"SETTINGS with 101 entries",
       [](SessionClient& h) {
         std::vector<uint8_t> p;
         // Each six-octet entry is id 0x01xx with value 0; p.size() - 5 is the id's second octet,
         // which is set to i, so the 101 ids are all distinct.
         for (int i = 0; i < 101; ++i) p = p + unhex("0100 00000000"), p[p.size() - 5] = static_cast<uint8_t>(i);
         h.sendFrame(F::settings, 0, 0, p);
       },
       Want::goAway},
      {"SETTINGS naming one id twice",
       [](SessionClient& h) { h.sendFrame(F::settings, 0, 0, unhex("000300000064 000300000064")); }, Want::goAway},
      {"ENABLE_PUSH of 2", [](SessionClient& h) { h.sendFrame(F::settings, 0, 0, unhex("000200000002")); }, Want::goAway},
      {"MAX_FRAME_SIZE of 16,383", [](SessionClient& h) { h.sendFrame(F::settings, 0, 0, unhex("000500003fff")); },
       Want::goAway},
      {"INITIAL_WINDOW_SIZE of 2^31", [](SessionClient& h) { h.sendFrame(F::settings, 0, 0, unhex("000480000000")); },
       Want::goAway, ErrorCode::flowControlError},
      {"SETTINGS on a stream", [](SessionClient& h) { h.sendFrame(F::settings, 0, 1, {}); }, Want::goAway,
       ErrorCode::protocolError, 1},
      {"SETTINGS ACK with a payload",
       [](SessionClient& h) { h.sendFrame(F::settings, flag::ack, 0, unhex("000100000000")); }, Want::goAway,
       ErrorCode::frameSizeError},
      {"SETTINGS of 5 octets", [](SessionClient& h) { h.sendFrame(F::settings, 0, 0, unhex("0001000000")); }, Want::goAway,
       ErrorCode::frameSizeError},
      {"SETTINGS ACK with none outstanding", [](SessionClient& h) { h.sendFrame(F::settings, flag::ack, 0, {}); },
       Want::goAway},
      {"PUSH_PROMISE", [](SessionClient& h) { h.sendFrame(F::pushPromise, flag::endHeaders, 1, unhex("00000002 82")); },
       Want::goAway, ErrorCode::protocolError, 1},
      {"GOAWAY on a stream", [](SessionClient& h) { h.sendFrame(F::goAway, 0, 1, unhex("0000000000000000")); },
       Want::goAway, ErrorCode::protocolError, 1},
      {"GOAWAY of 7 octets", [](SessionClient& h) { h.sendFrame(F::goAway, 0, 0, unhex("00000000000000")); }, Want::goAway,
       ErrorCode::frameSizeError},
      {"WINDOW_UPDATE of 0 on the connection",
       [](SessionClient& h) { h.sendFrame(F::windowUpdate, 0, 0, unhex("00000000")); }, Want::goAway},
      {"WINDOW_UPDATE of 3 octets", [](SessionClient& h) { h.sendFrame(F::windowUpdate, 0, 0, unhex("000001")); },
       Want::goAway, ErrorCode::frameSizeError},
      {"connection window past 2^31-1", [](SessionClient& h) { h.sendFrame(F::windowUpdate, 0, 0, unhex("7fffffff")); },
       Want::goAway, ErrorCode::flowControlError, 0, false},
      {"a new initial window pushing a stream past 2^31-1",
       [](SessionClient& h) {
         // The new INITIAL_WINDOW_SIZE of 65,536 is one more than the default, and that difference
         // is added to stream 1, whose window is already 2^31-1.
         open(h, 1);
         h.sendFrame(F::windowUpdate, 0, 1, unhex("7fff0000"));  // 65,535 + this = 2^31-1
         h.sendFrame(F::settings, 0, 0, unhex("000400010000"));  // +1
       },
       Want::goAway, ErrorCode::flowControlError, 1},
      {"WINDOW_UPDATE on an idle stream", [](SessionClient& h) { h.sendFrame(F::windowUpdate, 0, 9, unhex("00000001")); },
       Want::goAway, ErrorCode::protocolError, 9},
      {"RST_STREAM on an idle stream", [](SessionClient& h) { h.sendFrame(F::rstStream, 0, 5, unhex("00000008")); },
       Want::goAway, ErrorCode::protocolError, 5},
      {"RST_STREAM on stream 0", [](SessionClient& h) { h.sendFrame(F::rstStream, 0, 0, unhex("00000008")); },
       Want::goAway},
      {"RST_STREAM of 3 octets", [](SessionClient& h) { h.sendFrame(F::rstStream, 0, 1, unhex("000008")); }, Want::goAway,
       ErrorCode::frameSizeError, 1},
      {"PRIORITY on stream 0", [](SessionClient& h) { h.sendFrame(F::priority, 0, 0, unhex("0000000110")); }, Want::goAway},
      {"PRIORITY of 4 octets", [](SessionClient& h) { h.sendFrame(F::priority, 0, 3, unhex("00000001")); }, Want::goAway,
       ErrorCode::frameSizeError, 3},
      {"CONTINUATION without HEADERS",
       [](SessionClient& h) { h.sendFrame(F::continuation, flag::endHeaders, 1, unhex("82")); }, Want::goAway,
       ErrorCode::protocolError, 1},
      {"PING inside a header block",
       [](SessionClient& h) {
         // HEADERS without END_HEADERS leaves a header block open, and any frame but its
         // CONTINUATION then breaks it; the expected last stream is 0, not 1.
         h.sendFrame(F::headers, 0, 1, h.encode(get("/")));
         h.sendFrame(F::ping, 0, 0, unhex("0000000000000000"));
       },
       Want::goAway, ErrorCode::protocolError, 0},
      {"CONTINUATION of another stream",
       [](SessionClient& h) {
         // A CONTINUATION for stream 3 while stream 1's block is still open; the GOAWAY names 3.
         h.sendFrame(F::headers, 0, 1, h.encode(get("/")));
         h.sendFrame(F::continuation, flag::endHeaders, 3, {});
       },
       Want::goAway, ErrorCode::protocolError, 3},
      {"bad HPACK index", [](SessionClient& h) { h.sendFrame(F::headers, flag::endHeaders, 1, unhex("80")); }, Want::goAway,
       ErrorCode::compressionError, 1},
      {"CONTINUATION after an invalid field",
       [](SessionClient& h) {
         // Unlike the upper-case row below, whose block ends in one frame and gets a stream reset,
         // this block goes on after the invalid field, and the table expects a GOAWAY.
         h.sendFrame(F::headers, 0, 1, h.encode({{":method", "GET"}, {"X-Upper", "1"}}));
         h.sendFrame(F::continuation, flag::endHeaders, 1, {});
       },
       Want::goAway, ErrorCode::protocolError, 1},
      {"HEADERS too short for its pad length",
       [](SessionClient& h) { h.sendFrame(F::headers, flag::padded | flag::endHeaders, 1, {}); }, Want::close},
      {"HEADERS too short for its priority",
       [](SessionClient& h) { h.sendFrame(F::headers, flag::priority | flag::endHeaders, 1, unhex("000000")); },
       Want::close},
      {"DATA too short for its pad length",
       [](SessionClient& h) {
         // An empty PADDED payload has no room for its pad-length octet; the table expects a close
         // with no GOAWAY and no log line.
         open(h, 1);
         h.sendFrame(F::data, flag::padded, 1, {});
       },
       Want::close},
      // Stream errors: RST_STREAM, and the connection goes on.
      {"PRIORITY on itself", [](SessionClient& h) { h.sendFrame(F::priority, 0, 3, unhex("0000000310")); }, Want::reset,
       ErrorCode::protocolError, 3},
      {"HEADERS depending on itself",
       [](SessionClient& h) {
         // The priority block names stream 1 itself as its dependency, followed by the weight
         // octet; this is a stream error only.
         h.sendFrame(F::headers, flag::priority | flag::endHeaders | flag::endStream, 1,
                     unhex("00000001 10") + h.encode(get("/")));
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"HEADERS padding past the payload",
       [](SessionClient& h) { h.sendFrame(F::headers, flag::padded | flag::endHeaders, 1, unhex("09 82")); }, Want::reset,
       ErrorCode::protocolError, 1},
      {"WINDOW_UPDATE of 0 on a stream",
       [](SessionClient& h) {
         // A zero increment on a stream resets only that stream, while the zero increment on the
         // connection above is a connection error.
         open(h, 1);
         h.sendFrame(F::windowUpdate, 0, 1, unhex("00000000"));
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"stream window past 2^31-1",
       [](SessionClient& h) {
         // 0x7fffffff added to the stream's window pushes it past 2^31-1; FLOW_CONTROL_ERROR goes
         // to stream 1 alone.
         open(h, 1);
         h.sendFrame(F::windowUpdate, 0, 1, unhex("7fffffff"));
       },
       Want::reset, ErrorCode::flowControlError, 1},
      {"upper-case field name",
       [](SessionClient& h) {
         // "Accept" has upper-case letters, which makes the request malformed.
         auto f = get("/");
         f.emplace_back("Accept", "*/*");
         h.sendHeaders(1, f, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {":scheme ftp",
       [](SessionClient& h) {
         h.sendHeaders(1, {{":method", "GET"}, {":scheme", "ftp"}, {":path", "/"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"no :path",
       [](SessionClient& h) {
         h.sendHeaders(1, {{":method", "GET"}, {":scheme", "https"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"relative :path",
       [](SessionClient& h) {
         h.sendHeaders(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "a/b"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"CONNECT with a :path",
       [](SessionClient& h) {
         // A CONNECT request carries :authority and no :path, so adding a :path makes it
         // malformed.
         h.sendHeaders(1, {{":method", "CONNECT"}, {":authority", "a:443"}, {":path", "/"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {":status in a request",
       [](SessionClient& h) {
         // A response pseudo-header in a request.
         h.sendHeaders(1, {{":status", "200"}, {":method", "GET"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"DATA on a half-closed stream",
       [](SessionClient& h) {
         // END_STREAM on the HEADERS half-closes stream 1 from the client's side, so DATA after it
         // gets STREAM_CLOSED.
         h.sendHeaders(1, get("/"), true);
         h.sendFrame(F::data, 0, 1, unhex("61"));
       },
       Want::reset, ErrorCode::streamClosed, 1},
      {"HEADERS on a half-closed stream",
       [](SessionClient& h) {
         // A second HEADERS after END_STREAM meets the same half-closed state.
         h.sendHeaders(1, get("/"), true);
         h.sendHeaders(1, {{"x-trailer", "1"}}, true);
       },
       Want::reset, ErrorCode::streamClosed, 1},
      {"trailers without END_STREAM",
       [](SessionClient& h) {
         // The second HEADERS block is trailers; without END_STREAM it is malformed.
         open(h, 1);
         h.sendHeaders(1, {{"x-trailer", "1"}}, false);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"trailers with a pseudo-header field",
       [](SessionClient& h) {
         open(h, 1);
         h.sendHeaders(1, {{":path", "/"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"announced trailer naming Content-Length",
       [](SessionClient& h) {
         // The request announces only x-check, but the trailers carry content-length; the table
         // expects a stream reset.
         auto f = post;
         f.emplace_back("trailer", "x-check");
         h.sendHeaders(1, f, false);
         h.sendHeaders(1, {{"content-length", "1"}}, true);
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"DATA past the declared length",
       [](SessionClient& h) {
         // content-length declares 2 octets, and the DATA carries 3.
         auto f = post;
         f.emplace_back("content-length", "2");
         h.sendHeaders(1, f, false);
         h.sendFrame(F::data, 0, 1, unhex("616263"));
       },
       Want::reset, ErrorCode::protocolError, 1},
      {"DATA past the stream window",
       [](SessionClient& h) {
         // No bodyRead is played, so no credit comes back. Sixteen frames of 65,536 octets fill
         // the 1,048,576-octet stream window, and one more octet goes past it. A stream-level
         // error is expected.
         h.sendHeaders(1, get("/noread"), false);
         std::vector<uint8_t> big(65536, 'x');
         for (int i = 0; i < 16; ++i) h.sendFrame(F::data, 0, 1, big);
         h.sendFrame(F::data, 0, 1, unhex("61"));
       },
       Want::reset, ErrorCode::flowControlError, 1},
  };
}


// For each row, a fresh client completes the handshake and plays the row; the frames written since
// then are checked according to the kind of answer the row expects.
TEST(SessionErrors, AnswerEachCheckAsTheTableSays) {
  for (const ErrorCase& c : errorCases()) {
    SCOPED_TRACE(c.name);
    SessionClient h;
    h.handshake();
    c.send(h);
    auto frames = h.readAll();
    // The first GOAWAY among everything written since the handshake.
    auto goAway = std::find_if(frames.begin(), frames.end(),
                               [](const RawFrame& f) { return f.header.type == FrameType::goAway; });
    if (c.want == Want::reset) {
      EXPECT_EQ(goAway, frames.end());
      auto rst = std::find_if(frames.begin(), frames.end(),
                              [](const RawFrame& f) { return f.header.type == FrameType::rstStream; });
      ASSERT_NE(rst, frames.end());
      // The RST_STREAM payload is the four-octet error code, read at offset 0.
      EXPECT_EQ(rst->header.streamId, c.stream);
      EXPECT_EQ(errorCodeName(static_cast<ErrorCode>(rst->u32(0))), errorCodeName(c.code));
      // The stream's handler is cancelled, if it had one; the connection
      // carries on.
      if (h.has(Kind::streamOpened, c.stream)) {
        EXPECT_TRUE(h.has(Kind::streamEnded, c.stream));
      }
      // A PING after the reset must still get its answer, which shows the connection carries on.
      h.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000007"));
      auto pong = h.readFrame();
      ASSERT_TRUE(pong);
      EXPECT_EQ(pong->header.type, FrameType::ping);
      EXPECT_EQ(h.log(), "");
      // A stream error neither logs a line nor closes the connection.
      EXPECT_FALSE(h.closed());
      continue;
    }
    if (c.want == Want::close) {
      EXPECT_EQ(goAway, frames.end());
      EXPECT_TRUE(h.closed());
      EXPECT_EQ(h.log(), "");
      continue;
    }
    ASSERT_NE(goAway, frames.end());
    // The GOAWAY's last-stream id is its first four octets and the error code the next four; a
    // payload of exactly 8 octets means there is no debug data.
    EXPECT_EQ(goAway->u32(0), c.stream);
    EXPECT_EQ(errorCodeName(static_cast<ErrorCode>(goAway->u32(4))), errorCodeName(c.code));
    EXPECT_EQ(goAway->payload.size(), 8u);
    // The GOAWAY must be the last frame written.
    EXPECT_EQ(goAway + 1, frames.end()) << "frames after GOAWAY";
    EXPECT_EQ(h.log(), c.logged ? connectionErrorLine(c.code) : "");
    // Nothing more is acted on; the connection closes when the timer
    // started by the written GOAWAY runs out.
    h.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000008"));
    // The PING sent after the GOAWAY is not answered.
    EXPECT_FALSE(h.readFrame());
    ASSERT_TRUE(h.closeTimerStarted());
    EXPECT_FALSE(h.closed());
    // The test plays the driver's timer; pump then collects the close event.
    h.session().closeTimerExpired();
    h.pump();
    EXPECT_TRUE(h.closed());
  }
}

// The same client bytes are fed in one piece, one octet per send and seven per send. The written
// frames and the events, each with its text length, must match, so parsing must not depend on how
// the input is split.
TEST(SessionInput, FedWholeOrOneOctetAtATimeGivesTheSameOutput) {
  std::vector<uint8_t> in(clientPreface, clientPreface + clientPrefaceLength);
  // The client's SETTINGS, its ACK of the session's SETTINGS, a PING, a split header block, a
  // 5,000-octet body with END_STREAM and a connection WINDOW_UPDATE follow the preface.
  appendSettings(in, std::vector<Setting>{{SettingId::initialWindowSize, 100}});
  appendSettingsAck(in);
  appendPing(in, false, {1, 2, 3, 4, 5, 6, 7, 8});
  {
    SessionClient enc;  // only for its encoder, so both runs get the same block
    appendHeaderBlock(in, 1, enc.encode(get("/a")), false, 3);  // HEADERS and CONTINUATION frames
  }
  appendData(in, 1, std::vector<uint8_t>(5000, 'd'), true);
  appendWindowUpdate(in, 0, 5000);
  // step is the chunk size; the last chunk is cut at in.size().
  auto run = [&](size_t step) {
    SessionClient c;
    for (size_t at = 0; at < in.size(); at += step)
      c.send(std::vector<uint8_t>(in.begin() + static_cast<std::ptrdiff_t>(at),
                                  in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), at + step))));
    std::string out;
    for (const RawFrame& f : c.readAll()) out += test::frameText(f) + " " + hex(f.payload) + "\n";
    for (const auto& e : c.events) out += std::to_string(e.kind) + " " + std::to_string(e.stream) + " " +
                                          std::to_string(e.text.size()) + "\n";
    return out;
  };
  // 1 << 20 exceeds the whole input, so this run sends it in a single call.
  const std::string whole = run(1 << 20);
  // The PING answer has flag 1 (ACK) and echoes the eight octets, which shows the input was acted
  // on rather than held back.
  EXPECT_NE(whole.find("PING stream 0 flags 1 length 8 0102030405060708"), std::string::npos) << whole;
  EXPECT_EQ(run(1), whole);
  EXPECT_EQ(run(7), whole);
}

TEST(SessionInput, PrefaceAndFirstFrame) {
  {
    SessionClient c;  // a plain HTTP/1.1 request: logged, closed without GOAWAY
    // Draining the session's SETTINGS and WINDOW_UPDATE first leaves only later output to check.
    c.readAll();
    c.send("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
    EXPECT_TRUE(c.readAll().empty());
    EXPECT_TRUE(c.closed());
    // The greeting is quoted up to 24 octets, the preface's length: "GET / HTTP/1.1" (14), CR LF
    // (2) and "Host: a." (8).
    EXPECT_EQ(c.log(), std::string("http2: server: error reading preface from client ") + SessionClient::peer +
                           ": bogus greeting \"GET / HTTP/1.1\\r\\nHost: a.\"\n");
  }
  {
    SessionClient c;  // the first frame is not SETTINGS
    c.readAll();
    std::vector<uint8_t> out(clientPreface, clientPreface + clientPrefaceLength);
    // A PING is the first frame after the preface, where SETTINGS must come first: GOAWAY with
    // last stream 0.
    appendPing(out, false, {});
    c.send(out);
    auto frames = c.readAll();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(test::frameText(frames[0]), "GOAWAY stream 0 flags 0 length 8 last 0 PROTOCOL_ERROR");
    EXPECT_EQ(c.log(), connectionErrorLine(ErrorCode::protocolError));
  }
  {
    SessionClient c;  // the driver's timers end the input
    // inputEnded is called as the driver's SETTINGS timer would call it; pump collects the close
    // event and the log line.
    c.session().inputEnded(InputEnd::settingsTimeout);
    c.pump();
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(c.log(), std::string("timeout waiting for SETTINGS frames from ") + SessionClient::peer + "\n");
  }
}

TEST(SessionAdmission, RefusesOldTlsAndProhibitedSuites) {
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
  // Admitted pairs write SETTINGS and a connection WINDOW_UPDATE through the normal write path.
  // Refused pairs write nothing there and instead offer a ready GOAWAY through refusal().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    SessionClient s(c.version, c.suite);
    if (!c.debug) {
      EXPECT_TRUE(s.started());
      auto f = s.readFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->header.type, FrameType::settings);
      // Six-octet entries in the session's order: max frame size 1,048,576, max concurrent streams
      // 250, max header list size 1,048,896, header table size 4,096, initial window 1,048,576.
      EXPECT_EQ(hex(f->payload),
                "000500100000"
                "0003000000fa"
                "000600100140"
                "000100001000"
                "000400100000");
      f = s.readFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(test::frameText(*f), "WINDOW_UPDATE stream 0 flags 0 length 4");
      // 983,041 raises the connection window from the default 65,535 to 1,048,576, matching the
      // stream windows.
      EXPECT_EQ(f->u32(0), 983041u);
      continue;
    }
    EXPECT_FALSE(s.started());
    EXPECT_TRUE(s.readAll().empty());  // nothing goes through the scheduler
    std::vector<uint8_t> want;
    appendGoAway(want, 0, ErrorCode::inadequateSecurity, c.debug);
    // refusal() must hold exactly the GOAWAY bytes: last stream 0, INADEQUATE_SECURITY, and the
    // case's debug text.
    auto refusal = s.session().refusal();
    EXPECT_EQ(hex(std::vector<uint8_t>(refusal.begin(), refusal.end())), hex(want));
    EXPECT_EQ(s.log(), "");
  }
}

TEST(SessionLimits, TheStreamPastTwoHundredFiftyIsRefusedThenAProtocolError) {
  SessionClient h;
  // The session's SETTINGS stay unacknowledged until the ACK below, which is the point where the
  // answer to a 251st stream changes.
  h.handshake(false);
  // Odd ids 1 to 499 make 250 streams, each kept open and each given a running handler.
  for (uint32_t id = 1; id <= 499; id += 2) h.sendHeaders(id, get("/"), false);
  EXPECT_EQ(h.session().runningHandlers(), 250u);
  // Stream 501 is the 251st; before the client has acknowledged the limit it is refused, which
  // leaves it safe to retry.
  h.sendHeaders(501, get("/"), false);
  auto f = h.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(test::frameText(*f), "RST_STREAM stream 501 flags 0 length 4 REFUSED_STREAM");
  EXPECT_FALSE(h.has(Kind::streamOpened, 501));
  h.sendFrame(FrameType::settings, flag::ack, 0, {});
  // After the ACK the client knows the limit of 250, so going past it is a PROTOCOL_ERROR instead
  // of a refusal.
  h.sendHeaders(503, get("/"), false);
  f = h.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(test::frameText(*f), "RST_STREAM stream 503 flags 0 length 4 PROTOCOL_ERROR");
  // Once a stream ends, a new one is opened again; its handler waits for
  // one of the 250 running to finish.
  h.sendFrame(FrameType::rstStream, 0, 1, unhex("00000008"));
  // The client's reset ends stream 1, but its handler keeps running, so the open count drops while
  // the running count stays at 250.
  EXPECT_TRUE(h.has(Kind::streamEnded, 1));
  h.sendHeaders(505, get("/"), true);
  EXPECT_TRUE(h.has(Kind::streamOpened, 505));
  EXPECT_FALSE(h.has(Kind::startHandler, 505));
  // Finishing stream 1's handler frees one of the 250 slots; pump then shows the queued handler
  // for 505 starting.
  h.session().handlerFinished(1);
  h.pump();
  EXPECT_TRUE(h.has(Kind::startHandler, 505));
  EXPECT_EQ(h.session().runningHandlers(), 250u);
}

TEST(SessionLimits, StreamsResetBeforeTheirHandlerStartsAreBounded) {
  SessionClient h;
  h.handshake();
  uint32_t id = 1;
  // Each stream's HEADERS and an RST_STREAM CANCEL go out in one send, so every stream is opened
  // and reset before its handler can start.
  auto openAndReset = [&](int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i, id += 2) {
      appendHeaderBlock(out, id, h.encode(get("/")), false, 16384);
      appendRstStream(out, id, ErrorCode::cancel);
    }
    h.send(out);
  };
  openAndReset(250);   // 250 handlers run and do not finish
  openAndReset(1001);  // queued, reset, still queued
  EXPECT_EQ(h.session().runningHandlers(), 250u);
  // Every stream has been reset, so none is counted as open, although 250 handlers still run.
  EXPECT_EQ(h.session().openStreams(), 0u);
  h.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000001"));
  auto f = h.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.type, FrameType::ping);  // nothing refused so far
  // One more stream reset before its handler starts goes past the bound: the connection ends with
  // ENHANCE_YOUR_CALM.
  openAndReset(1);
  auto frames = h.readAll();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(test::frameText(frames.back()),
            "GOAWAY stream 0 flags 0 length 8 last " + std::to_string(id - 2) + " ENHANCE_YOUR_CALM");
  EXPECT_EQ(h.log(), connectionErrorLine(ErrorCode::enhanceYourCalm));
  // Finishing handlers starts none of the reset streams.
  for (uint32_t s = 1; s < 500; s += 2) h.session().handlerFinished(s);
  h.pump();
  EXPECT_EQ(h.session().runningHandlers(), 0u);
  EXPECT_FALSE(h.has(Kind::startHandler, 501));
}

TEST(SessionLimits, AClientThatDoesNotReadItsControlFramesIsCutOff) {
  SessionClient h;
  h.handshake();
  h.holdWrites = true;
  h.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000000"));  // its answer stays in flight
  std::vector<uint8_t> pings;
  for (int i = 0; i < 10000; ++i) appendPing(pings, false, {});
  h.send(pings);  // 10,000 answers wait
  EXPECT_FALSE(h.closed());
  // One more answer to queue goes past the session's bound on pending control frames, and the
  // session closes at once.
  h.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000000"));
  EXPECT_TRUE(h.closed());
  // Completing the write that was stuck afterwards yields nothing further: no GOAWAY was queued
  // behind it.
  h.session().written(true);
  h.holdWrites = false;
  h.pump();
  EXPECT_TRUE(h.readAll().empty());  // no GOAWAY
  EXPECT_EQ(h.log(), "");
}

TEST(SessionHeaderList, ACutBlockOpensItsStreamAndAFurtherContinuationIsAnError) {
  // One literal entered into the table, then referenced again and again:
  // a small block that decodes past 1,048,896 octets.
  auto block = [](std::vector<uint8_t> head) {
    // 0x40 is an HPACK literal with incremental indexing and a new name, so the field becomes
    // dynamic entry 62.
    head.push_back(0x40);
    hpack::encodeString(head, "x-big", hpack::HuffmanPolicy::never);
    hpack::encodeString(head, std::string(3000, 'v'), hpack::HuffmanPolicy::never);
    // 400 references to index 62 (0xbe). In list-size terms each costs 5 + 3,000 + 32 = 3,037
    // octets, so 1,214,800 in all, past 1,048,896.
    head.insert(head.end(), 400, 0xbe);
    return head;
  };
  {
    SessionClient h;
    h.handshake();
    // In one frame with END_HEADERS, the stream still opens, its Event is marked truncated, and a
    // handler starts.
    h.sendFrame(FrameType::headers, flag::endHeaders | flag::endStream, 1, block(h.encode(get("/"))));
    ASSERT_TRUE(h.has(Kind::streamOpened, 1));
    auto opened = std::find_if(h.events.begin(), h.events.end(),
                               [](const auto& e) { return e.kind == Kind::streamOpened; });
    EXPECT_TRUE(opened->truncated);
    EXPECT_TRUE(h.has(Kind::startHandler, 1));
  }
  {
    SessionClient h;
    h.handshake();
    // Without END_HEADERS, the over-long block waits for a CONTINUATION. The one that comes ends
    // the connection, and stream 1 never opens, although the GOAWAY names it as the last stream.
    h.sendFrame(FrameType::headers, flag::endStream, 1, block(h.encode(get("/"))));
    h.sendFrame(FrameType::continuation, flag::endHeaders, 1, unhex("82"));
    auto frames = h.readAll();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(test::frameText(frames.back()), "GOAWAY stream 0 flags 0 length 8 last 1 PROTOCOL_ERROR");
    EXPECT_FALSE(h.has(Kind::streamOpened, 1));
  }
}

// A request of a few octets that decodes to about 1 MiB: a 4,000-octet
// literal entered into the table (first), then referenced until the list
// is just under its limit. Static-table fields only besides, so the
// client's encoder never has to know the table.
std::vector<uint8_t> amplified(bool first) {
  std::vector<uint8_t> b = {0x82, 0x87, 0x84};  // GET https /
  if (first) {
    // The new entry costs 5 + 4,000 + 32 = 4,037 octets, which fits the 4,096-octet table.
    b.push_back(0x40);
    hpack::encodeString(b, "x-big", hpack::HuffmanPolicy::never);
    hpack::encodeString(b, std::string(4000, 'v'), hpack::HuffmanPolicy::never);
  }
  // Either way the list holds 257 copies of the 4,037-octet entry: 1,037,509 octets, plus 124 for
  // the three pseudo-fields, just under 1,048,896. Calls without first rely on the entry an
  // earlier call left in the connection's table.
  b.insert(b.end(), first ? 256 : 257, 0xbe);
  return b;
}

void sendAmplified(SessionClient& h, uint32_t id, bool first = false) {
  // The whole request arrives in one HEADERS frame with END_HEADERS and END_STREAM.
  h.sendFrame(FrameType::headers, flag::endHeaders | flag::endStream, id, amplified(first));
}

void finish(SessionClient& h, uint32_t id) {
  // Plays a handler that answers 204 and finishes; the tests expect the stream's charge to be
  // freed once pump has written the reply.
  h.session().submitHeaders(id, {{":status", "204"}}, true);
  h.session().handlerFinished(id);
  h.pump();
}

TEST(SessionHeaderBudget, AConnectionOverItsBudgetRefusesNewStreamsUntilRequestsAreFreed) {
  SessionClient h;
  h.handshake();
  sendAmplified(h, 1, true);
  for (uint32_t id = 3; id <= 7; id += 2) sendAmplified(h, id);
  for (uint32_t id = 1; id <= 7; id += 2) ASSERT_TRUE(h.has(Kind::streamOpened, id)) << id;
  // Four requests of about 1,037,633 octets each are held by the connection.
  EXPECT_GT(h.session().headerBudget().held(), 4 * 1037000u);
  h.readAll();
  // A fifth is refused, safe to retry; the connection goes on, and a
  // small request still fits.
  sendAmplified(h, 9);
  // A fifth amplified request would go past the connection's header budget, so only that request
  // is refused, with REFUSED_STREAM.
  auto frames = h.readAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(test::frameText(frames[0]), "RST_STREAM stream 9 flags 0 length 4 REFUSED_STREAM");
  EXPECT_FALSE(h.has(Kind::streamOpened, 9));
  // Three static-table indexes (GET, https, /) cost only 124 octets, so this request still fits.
  h.sendFrame(FrameType::headers, flag::endHeaders | flag::endStream, 11, {0x82, 0x87, 0x84});
  EXPECT_TRUE(h.has(Kind::startHandler, 11));
  // Once one request is freed, the next large one is served again.
  finish(h, 1);
  // Stream 1's charge has been released by finish, so a large request fits again.
  sendAmplified(h, 13);
  EXPECT_TRUE(h.has(Kind::startHandler, 13));
  for (uint32_t id : {3u, 5u, 7u, 11u, 13u}) finish(h, id);
  EXPECT_EQ(h.session().openStreams(), 0u);
  // Every charge is returned, on the connection and in the process-wide total alike.
  EXPECT_EQ(h.session().headerBudget().held(), 0u);
  EXPECT_EQ(HeaderBudget::processHeld(), 0u);
  EXPECT_FALSE(h.closed());
  EXPECT_EQ(h.log(), "");
}

TEST(SessionHeaderBudget, TheProcessBudgetIsSharedByAllConnections) {
  struct Limit {
    // Lowers the process-wide limit to three header lists for this test; the destructor restores
    // the old limit on any exit from the scope.
    size_t old = HeaderBudget::setProcessLimit(3 * maxHeaderListSize);
    ~Limit() { HeaderBudget::setProcessLimit(old); }
  } limit;
  SessionClient a, b;
  a.handshake();
  b.handshake();
  sendAmplified(a, 1, true);
  sendAmplified(a, 3);
  // a holds two amplified requests and b one: three in all, the whole process limit.
  sendAmplified(b, 1, true);
  EXPECT_TRUE(b.has(Kind::startHandler, 1));
  sendAmplified(b, 3);  // within its connection's budget, past the process's
  EXPECT_FALSE(b.has(Kind::streamOpened, 3));
  auto frames = b.readAll();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(test::frameText(frames.back()), "RST_STREAM stream 3 flags 0 length 4 REFUSED_STREAM");
  // A stream closed on the other connection makes room.
  finish(a, 1);
  // a's stream 1 finishing freed one list's worth, so b's stream 5 fits.
  sendAmplified(b, 5);
  EXPECT_TRUE(b.has(Kind::startHandler, 5));
  // A reset stream's request is freed as well.
  a.sendFrame(FrameType::rstStream, 0, 3, unhex("00000008"));
  // The client's reset of a's stream 3 released its charge, so b's stream 7 fits.
  sendAmplified(b, 7);
  EXPECT_TRUE(b.has(Kind::startHandler, 7));
}

TEST(SessionHeaderBudget, ChargesMayOutliveTheirConnection) {
  // At shutdown the frames of a connection and of its handlers are
  // destroyed in any order.
  HeaderCharge request, trailers;
  {
    // A budget of 1,000: 600 + 400 fill it exactly, so even one more octet is refused.
    HeaderBudget budget(1000);
    ASSERT_TRUE(budget.take(600, request));
    ASSERT_TRUE(budget.take(400, trailers));
    HeaderCharge more;
    EXPECT_FALSE(budget.take(1, more));
    // merge moves the trailers' octets into request, so this one charge now holds all 1,000.
    request.merge(std::move(trailers));
    EXPECT_EQ(request.bytes(), 1000u);
    EXPECT_EQ(HeaderBudget::processHeld(), 1000u);
  }
  // The budget was destroyed at the end of its scope; releasing the charge afterwards still
  // returns its octets to the process total.
  request.release();
  EXPECT_EQ(HeaderBudget::processHeld(), 0u);
}

TEST(SessionHeaderBudget, TrailersPastTheBudgetResetTheirStream) {
  SessionClient h;
  h.handshake();
  sendAmplified(h, 1, true);
  for (uint32_t id = 3; id <= 7; id += 2) sendAmplified(h, id);
  // A small request announcing trailers, kept open, then trailers of about
  // 1 MiB: past what is left of the connection's budget.
  std::vector<uint8_t> post = {0x83, 0x87, 0x84, 0x00};  // POST https /, "trailer: x-big"
  // The 0x00 above began a literal without indexing, so the trailer field is not added to the
  // table, and index 62 still names the x-big entry.
  hpack::encodeString(post, "trailer", hpack::HuffmanPolicy::never);
  hpack::encodeString(post, "x-big", hpack::HuffmanPolicy::never);
  // 257 references to index 62: about 1,037,509 octets of trailers.
  const std::vector<uint8_t> trailers(257, 0xbe);
  h.sendFrame(FrameType::headers, flag::endHeaders, 9, post);
  ASSERT_TRUE(h.has(Kind::startHandler, 9));
  h.readAll();
  // With four amplified requests held, these trailers go past what is left of the budget. The
  // stream is reset with ENHANCE_YOUR_CALM, and its handler sees streamEnded but no trailers.
  h.sendFrame(FrameType::headers, flag::endHeaders | flag::endStream, 9, trailers);
  EXPECT_FALSE(h.has(Kind::trailers, 9));
  EXPECT_TRUE(h.has(Kind::streamEnded, 9));
  auto frames = h.readAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(test::frameText(frames[0]), "RST_STREAM stream 9 flags 0 length 4 ENHANCE_YOUR_CALM");
  // Within the budget they are delivered.
  finish(h, 1);
  // After stream 1 finishes, the same trailers fit on stream 11.
  h.sendFrame(FrameType::headers, flag::endHeaders, 11, post);
  h.sendFrame(FrameType::headers, flag::endHeaders | flag::endStream, 11, trailers);
  EXPECT_TRUE(h.has(Kind::trailers, 11));
}

TEST(SessionGoAway, FromTheClientStartsAGracefulClose) {
  {
    SessionClient h;
    h.handshake();
    // Last stream 0, error code 1 and three octets of debug data, which the log line below shows
    // as "bye".
    h.sendFrame(FrameType::goAway, 0, 0, unhex("00000000 00000001 627965"));
    auto frames = h.readAll();
    ASSERT_EQ(frames.size(), 1u);
    // No stream was opened, so the session's own GOAWAY names last stream 0 with NO_ERROR.
    EXPECT_EQ(test::frameText(frames[0]), "GOAWAY stream 0 flags 0 length 8 last 0 NO_ERROR");
    EXPECT_EQ(h.log(), "http2: received GOAWAY {LastStreamID:0 ErrCode:PROTOCOL_ERROR DebugData:\"bye\"}, "
                       "starting graceful shutdown\n");
    // With no stream open, the close timer's expiry closes the connection.
    h.session().closeTimerExpired();
    h.pump();
    EXPECT_TRUE(h.closed());
  }
  {
    // Open streams are finished first; a NO_ERROR GOAWAY is not logged.
    SessionClient h;
    h.handshake();
    h.sendHeaders(1, get("/"), true);
    // Error code 0 from the client: NO_ERROR, which is not logged.
    h.sendFrame(FrameType::goAway, 0, 0, unhex("00000000 00000000"));
    auto f = h.readFrame();
    ASSERT_TRUE(f);
    // Stream 1 is open, so it is named as the last stream the session will serve.
    EXPECT_EQ(test::frameText(*f), "GOAWAY stream 0 flags 0 length 8 last 1 NO_ERROR");
    // Past the last stream: ignored, its DATA too (whose window comes back).
    h.sendHeaders(3, get("/"), false);
    h.sendFrame(FrameType::data, flag::endStream, 3, unhex("61"));
    EXPECT_FALSE(h.has(Kind::streamOpened, 3));
    EXPECT_TRUE(h.readAll().empty());
    // One octet under 1,048,576: the dropped DATA was counted against the window, and a 1-octet
    // update is not written by itself.
    EXPECT_EQ(h.session().connectionReceiveWindow(), 1048575);
    h.session().closeTimerExpired();  // stream 1 is still open
    h.pump();
    EXPECT_FALSE(h.closed());
    // The reply's END_STREAM closes stream 1, the last open stream, so the session closes once the
    // reply is written.
    h.session().submitHeaders(1, {{":status", "200"}}, true);
    h.pump();
    f = h.readFrame();
    ASSERT_TRUE(f);
    // Flags 5 are END_STREAM and END_HEADERS; the block is one octet, the static index for :status
    // 200.
    EXPECT_EQ(test::frameText(*f), "HEADERS stream 1 flags 5 length 1");
    EXPECT_TRUE(h.closed());
    EXPECT_EQ(h.log(), "");
  }
}

TEST(SessionFlowControl, UnreadBodyStallsTheClientAndIsReturnedAfterTheReply) {
  SessionClient h;
  h.handshake();
  h.sendHeaders(1, {{":method", "POST"}, {":scheme", "https"}, {":path", "/noread"}}, false);
  std::vector<uint8_t> chunk(16384, 'x');
  for (int i = 0; i < 64; ++i) h.sendFrame(FrameType::data, 0, 1, chunk);  // 1,048,576: both windows spent
  EXPECT_EQ(h.session().connectionReceiveWindow(), 0);
  // No credit came back.
  EXPECT_TRUE(h.readAll().empty());
  // One more octet goes past stream 1's window, and the answer is a stream-level
  // FLOW_CONTROL_ERROR.
  h.sendFrame(FrameType::data, 0, 1, unhex("61"));
  EXPECT_EQ(test::frameText(h.readAll().at(0)), "RST_STREAM stream 1 flags 0 length 4 FLOW_CONTROL_ERROR");
}

TEST(SessionFlowControl, TheUnreadBodyIsReturnedWhenTheReplyResetsTheStream) {
  SessionClient h;
  h.handshake();
  h.sendHeaders(1, {{":method", "POST"}, {":scheme", "https"}, {":path", "/noread"}}, false);
  std::vector<uint8_t> chunk(16384, 'x');
  for (int i = 0; i < 64; ++i) h.sendFrame(FrameType::data, 0, 1, chunk);
  // The handler replies and ends its stream without reading the body.
  h.session().submitHeaders(1, {{":status", "200"}}, false);
  static const uint8_t done[] = {'d', 'o', 'n', 'e'};
  ASSERT_TRUE(h.session().submitData(1, done, true));
  h.pump();
  std::vector<std::string> got;
  for (const RawFrame& f : h.readAll()) {
    std::string t = test::frameText(f);
    // For WINDOW_UPDATE the increment is appended, so it is compared too.
    if (f.header.type == FrameType::windowUpdate) t += " +" + std::to_string(f.u32(0));
    got.push_back(t);
  }
  // After the reply the stream is reset with NO_ERROR, and the 1,048,576 unread octets go back to
  // the connection window only.
  EXPECT_EQ(got, (std::vector<std::string>{"HEADERS stream 1 flags 4 length 1", "DATA stream 1 flags 1 length 4",
                                           "RST_STREAM stream 1 flags 0 length 4 NO_ERROR",
                                           "WINDOW_UPDATE stream 0 flags 0 length 4 +1048576"}));
  EXPECT_TRUE(h.has(Kind::dataWritten, 1));
}

TEST(SessionFlowControl, ReadBodyOctetsComeBackInUpdatesOfAtLeast4096) {
  SessionClient h;
  h.handshake();
  h.sendHeaders(1, {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}}, false);
  h.sendFrame(FrameType::data, 0, 1, std::vector<uint8_t>(10000, 'x'));
  // 4,000 octets read is under 4,096, so no update is written yet.
  h.session().bodyRead(1, 4000);
  h.pump();
  EXPECT_TRUE(h.readAll().empty());
  // 100 more make 4,100, at least 4,096, so the connection and the stream each get one update of
  // 4,100.
  h.session().bodyRead(1, 100);
  h.pump();
  std::vector<std::string> got;
  for (const RawFrame& f : h.readAll()) got.push_back(test::frameText(f) + " +" + std::to_string(f.u32(0)));
  EXPECT_EQ(got, (std::vector<std::string>{"WINDOW_UPDATE stream 0 flags 0 length 4 +4100",
                                           "WINDOW_UPDATE stream 1 flags 0 length 4 +4100"}));
  // Padding is returned at once, to both windows: sixteen frames of 256
  // octets of padding alone make 4,096.
  std::vector<uint8_t> padOnly(256, 0);
  // Pad length 255 plus the pad-length octet itself fill the 256-octet payload: no data, 256
  // octets of padding per frame.
  padOnly[0] = 255;
  // Fifteen frames return 3,840 octets, still under 4,096.
  for (int i = 0; i < 15; ++i) h.sendFrame(FrameType::data, flag::padded, 1, padOnly);
  EXPECT_TRUE(h.readAll().empty());
  // The sixteenth frame brings the total to 4,096.
  h.sendFrame(FrameType::data, flag::padded, 1, padOnly);
  got.clear();
  for (const RawFrame& f : h.readAll()) got.push_back(test::frameText(f) + " +" + std::to_string(f.u32(0)));
  EXPECT_EQ(got, (std::vector<std::string>{"WINDOW_UPDATE stream 0 flags 0 length 4 +4096",
                                           "WINDOW_UPDATE stream 1 flags 0 length 4 +4096"}));
}

TEST(SessionFlowControl, RepliesFollowThePeersWindowsAndFrameSize) {
  SessionClient h;
  // The client's initial window of 10 limits the stream's first DATA to 10 octets.
  h.handshake(true, {{SettingId::initialWindowSize, 10}});
  h.sendHeaders(1, get("/"), true);
  static const std::string body(100000, 'z');
  h.session().submitHeaders(1, {{":status", "200"}}, false);
  ASSERT_TRUE(h.session().submitData(1, {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, false));
  h.pump();
  auto next = [&] {
    auto f = h.readFrame();
    return f ? test::frameText(*f) : std::string("none");
  };
  EXPECT_EQ(next().substr(0, 17), "HEADERS stream 1 ");
  EXPECT_EQ(next(), "DATA stream 1 flags 0 length 10");  // the stream window is spent
  EXPECT_EQ(next(), "none");
  // 0x14 gives stream 1 twenty more octets.
  h.sendFrame(FrameType::windowUpdate, 0, 1, unhex("00000014"));
  EXPECT_EQ(next(), "DATA stream 1 flags 0 length 20");
  // A larger initial window applies to the open stream at once; then the
  // connection window (65,535 in all) and the frame size (16,384) bound it.
  h.sendFrame(FrameType::settings, 0, 0, unhex("000400100000"));
  EXPECT_EQ(next(), "SETTINGS stream 0 flags 1 length 0");
  // The connection window began at 65,535; 30 octets are spent, which leaves 65,505 = 3 × 16,384 +
  // 16,353.
  for (uint32_t n : {16384, 16384, 16384, 16353})
    EXPECT_EQ(next(), "DATA stream 1 flags 0 length " + std::to_string(n));
  EXPECT_EQ(h.session().connectionSendWindow(), 0);
  EXPECT_FALSE(h.has(Kind::dataWritten, 1));
  // 0x186a0 is 100,000 octets of connection credit. The body has 100,000 − 30 − 65,505 = 34,465
  // octets left, which is 2 × 16,384 + 1,697.
  h.sendFrame(FrameType::windowUpdate, 0, 0, unhex("000186a0"));
  for (uint32_t n : {16384, 16384, 1697}) EXPECT_EQ(next(), "DATA stream 1 flags 0 length " + std::to_string(n));
  EXPECT_TRUE(h.has(Kind::dataWritten, 1));
  // An empty DATA with END_STREAM ends the body.
  ASSERT_TRUE(h.session().submitData(1, {}, true));
  h.pump();
  EXPECT_EQ(next(), "DATA stream 1 flags 1 length 0");
  // The stream closed when its END_STREAM was written.
  EXPECT_TRUE(h.has(Kind::streamEnded, 1));
  // Once the stream has closed, submitData refuses more data.
  EXPECT_FALSE(h.session().submitData(1, {}, true));
}

TEST(SessionSettings, HeaderTableSizeAndLargeHeaderBlocks) {
  SessionClient h;
  // The client sets a header table size of 0, so the session's encoder must signal that change
  // before it encodes anything.
  h.handshake(true, {{SettingId::headerTableSize, 0}});
  h.sendHeaders(1, get("/"), true);
  h.session().submitHeaders(1, {{":status", "200"}, {"x-long", std::string(40000, '~')}}, true);
  h.pump();
  auto f = h.readFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->header.type, FrameType::headers);
  EXPECT_EQ(f->payload[0], 0x20);   // the table size update to 0 comes first
  // More than 32,768 and at most 49,152 octets of block make the HEADERS frame plus two
  // CONTINUATIONs.
  EXPECT_EQ(f->continuations, 2u);  // 16,384 octets a frame at most
  EXPECT_EQ(f->fields[1].second.size(), 40000u);
}

TEST(SessionStreams, RequestBodyTrailersAndTheirEvents) {
  SessionClient h;
  h.handshake();
  h.sendHeaders(1,
                {{":method", "POST"},
                 {":scheme", "https"},
                 {":path", "/"},
                 {"trailer", "x-check"},
                 {"content-length", "3"}},
                false);
  h.sendFrame(FrameType::data, 0, 1, unhex("616263"));
  h.sendHeaders(1, {{"x-check", "sum"}}, true);
  std::vector<std::string> got;
  // Kinds are compared by their numeric values; only the body event carries text, "abc".
  for (const auto& e : h.events) got.push_back(std::to_string(e.kind) + ":" + std::to_string(e.stream) + ":" + e.text);
  EXPECT_EQ(got, (std::vector<std::string>{"0:1:", "1:1:", "2:1:abc", "4:1:", "3:1:"}));
  // A body shorter than declared ends with the error.
  h.events.clear();
  h.sendHeaders(3, {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {"content-length", "5"}}, false);
  // Only 2 of the 5 declared octets arrive before END_STREAM; the last event carries the mismatch
  // as its text.
  h.sendFrame(FrameType::data, flag::endStream, 3, unhex("6162"));
  EXPECT_EQ(h.events.back().text, "request declared a Content-Length of 5 but only wrote 2 bytes");
  // A client reset ends the stream for its handler; nothing follows for it.
  h.events.clear();
  h.sendHeaders(5, {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}}, false);
  // The client cancels stream 5. The handler's later reply is dropped, submitData refuses, and
  // nothing is written for the stream.
  h.sendFrame(FrameType::rstStream, 0, 5, unhex("00000008"));
  h.session().submitHeaders(5, {{":status", "200"}}, true);
  EXPECT_FALSE(h.session().submitData(5, {}, true));
  h.pump();
  EXPECT_TRUE(h.readAll().empty());
  ASSERT_EQ(h.events.size(), 3u);
  EXPECT_EQ(h.events.back().kind, Kind::streamEnded);
}


// Frames that change nothing: each kind, sent again and again, ends the
// connection at the same count; a frame that advances a stream starts the
// count again.
struct IdleFlood {
  const char* name;
  // setup runs once after the handshake to reach the state the flood needs; frame appends one copy
  // of the ignored frame.
  std::function<void(SessionClient&)> setup;
  std::function<void(std::vector<uint8_t>&)> frame;
  bool goAwayOnWire = true;  // false: a GOAWAY of ours is already out, so the error is not sent again
};

// Writes the 9-octet frame header by hand (24-bit length, type, flags, then the 31-bit stream id,
// all big-endian), so types with no enum constant can be sent too.
void appendFrame(std::vector<uint8_t>& out, FrameType type, uint8_t flags, uint32_t stream,
                 const std::vector<uint8_t>& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out.insert(out.end(), {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                         static_cast<uint8_t>(type), flags, static_cast<uint8_t>(stream >> 24),
                         static_cast<uint8_t>(stream >> 16), static_cast<uint8_t>(stream >> 8),
                         static_cast<uint8_t>(stream)});
  out.insert(out.end(), payload.begin(), payload.end());
}

// closedStream: stream 1 answered and closed.
void closedStream(SessionClient& h) {
  // END_STREAM on both the request and the 204 reply closes stream 1; readAll drains the reply, so
  // each flood starts from an empty wire.
  h.sendHeaders(1, get("/"), true);
  h.session().submitHeaders(1, {{":status", "204"}}, true);
  h.pump();
  h.readAll();
}

std::vector<IdleFlood> idleFloods() {
  using F = FrameType;
  // For kinds that need no setup.
  auto none = [](SessionClient&) {};
  return {
      {"empty CONTINUATION", [](SessionClient& h) { h.sendFrame(F::headers, 0, 1, h.encode(get("/"))); },
       [](auto& out) { appendFrame(out, F::continuation, 0, 1, {}); }},
      {"empty DATA", [](SessionClient& h) { open(h, 1); }, [](auto& out) { appendFrame(out, F::data, 0, 1, {}); }},
      {"DATA of padding alone", [](SessionClient& h) { open(h, 1); },
       [](auto& out) { appendFrame(out, F::data, flag::padded, 1, unhex("03 000000")); }},
      {"DATA on a closed stream", closedStream, [](auto& out) { appendFrame(out, F::data, 0, 1, unhex("61")); }},
      {"unknown type", none, [](auto& out) { appendFrame(out, static_cast<F>(0x20), 0, 0, unhex("0102")); }},
      {"PRIORITY", none, [](auto& out) { appendFrame(out, F::priority, 0, 3, unhex("00000000 10")); }},
      {"WINDOW_UPDATE on a closed stream", closedStream,
       [](auto& out) { appendFrame(out, F::windowUpdate, 0, 1, unhex("00000001")); }},
      {"RST_STREAM on a closed stream", closedStream,
       [](auto& out) { appendFrame(out, F::rstStream, 0, 1, unhex("00000008")); }},
      {"PING acknowledgement", none,
       [](auto& out) { appendFrame(out, F::ping, flag::ack, 0, unhex("0000000000000000")); }},
      {"GOAWAY again",
       [](SessionClient& h) {
         // An open stream keeps the connection draining after the client's first GOAWAY, so the
         // later ones arrive on a live connection.
         open(h, 1);
         h.sendFrame(F::goAway, 0, 0, unhex("00000000 00000000"));
       },
       [](auto& out) { appendFrame(out, F::goAway, 0, 0, unhex("00000000 00000000")); }, false},
  };
}

TEST(SessionIdleFrames, EachFloodEndsItsConnectionAtTheLimit) {
  for (const IdleFlood& c : idleFloods()) {
    SCOPED_TRACE(c.name);
    SessionClient h;
    h.handshake();
    c.setup(h);
    h.readAll();
    std::vector<uint8_t> flood;
    // Exactly maxIgnoredFrames frames in a row pass without a GOAWAY or a log line.
    for (uint32_t i = 0; i < maxIgnoredFrames; ++i) c.frame(flood);
    h.send(flood);
    for (const RawFrame& f : h.readAll()) EXPECT_NE(f.header.type, FrameType::goAway) << test::frameText(f);
    EXPECT_EQ(h.log(), "");
    flood.clear();
    // One more frame of the same kind ends the connection.
    c.frame(flood);
    h.send(flood);
    auto frames = h.readAll();
    if (c.goAwayOnWire) {
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().header.type, FrameType::goAway);
      EXPECT_EQ(errorCodeName(static_cast<ErrorCode>(frames.back().u32(4))), "ENHANCE_YOUR_CALM");
    }
    EXPECT_EQ(h.log(), std::string("http2: server connection error from ") + SessionClient::peer +
                           ": 1001 frames in a row that change nothing: ENHANCE_YOUR_CALM\n");
    // Nothing more is read; the close timer ends the connection.
    h.send(flood);
    // Frames sent after the error are not read and get no answer.
    EXPECT_TRUE(h.readAll().empty());
    ASSERT_TRUE(h.closeTimerStarted());
    h.session().closeTimerExpired();
    h.pump();
    EXPECT_TRUE(h.closed());
  }
}

TEST(SessionIdleFrames, AFrameThatAdvancesAStreamStartsTheCountAgain) {
  struct Advance {
    const char* name;
    std::function<void(SessionClient&, uint32_t round)> send;
  };
  using F = FrameType;
  // Stream 1 takes a body throughout; each round's frame moves it or
  // another stream on.
  const std::vector<Advance> advances = {
      {"HEADERS opening a stream", [](SessionClient& h, uint32_t r) { h.sendHeaders(3 + 2 * r, get("/"), true); }},
      {"DATA with octets", [](SessionClient& h, uint32_t) { h.sendFrame(F::data, 0, 1, unhex("61")); }},
      {"empty DATA ending a stream",
       [](SessionClient& h, uint32_t r) {
         // Empty DATA with END_STREAM changes the stream's state, unlike empty DATA without it.
         h.sendHeaders(3 + 2 * r, post, false);
         h.sendFrame(F::data, flag::endStream, 3 + 2 * r, {});
       }},
      {"trailers", [](SessionClient& h, uint32_t r) {
         h.sendHeaders(3 + 2 * r, post, false);
         h.sendHeaders(3 + 2 * r, {{"x-sum", "1"}}, true);
       }},
      {"RST_STREAM of an open stream",
       [](SessionClient& h, uint32_t r) {
         h.sendHeaders(3 + 2 * r, post, false);
         h.sendFrame(F::rstStream, 0, 3 + 2 * r, unhex("00000008"));
       }},
  };
  for (const Advance& a : advances) {
    SCOPED_TRACE(a.name);
    SessionClient h;
    h.handshake();
    // Stream 1 stays open throughout, so the idle empty DATA frames below are valid, just empty.
    h.sendHeaders(1, post, false);
    // A browser's mix: priorities, updates for finished streams and
    // unknown extension frames, close to the limit each time.
    for (uint32_t round = 0; round < 5; ++round) {
      std::vector<uint8_t> idle;
      for (uint32_t i = 0; i < maxIgnoredFrames; ++i) {
        // i % 3 cycles through three idle kinds; each PRIORITY names a different odd id from 101
        // up.
        if (i % 3 == 0) appendFrame(idle, F::priority, 0, 101 + 2 * i, unhex("00000000 10"));
        // Type 0x10 is not a frame type the session acts on.
        if (i % 3 == 1) appendFrame(idle, static_cast<F>(0x10), 0, 1, unhex("753d33"));
        if (i % 3 == 2) appendFrame(idle, F::data, 0, 1, {});
      }
      h.send(idle);
      // Each round sends maxIgnoredFrames idle frames, then one frame that advances a stream. Five
      // rounds send far more idle frames than the limit, but never more than the limit in a row.
      a.send(h, round);
    }
    for (const RawFrame& f : h.readAll()) EXPECT_NE(f.header.type, FrameType::goAway) << test::frameText(f);
    EXPECT_EQ(h.log(), "");
    EXPECT_FALSE(h.closed());
  }
}


// A small descriptor limit for one test: the process counts are set to
// what the test says and put back after.
class SessionDescriptors : public ::testing::Test {
 protected:
  // Saves the three process-wide counters, so each test can set its own and TearDown puts them
  // back.
  void SetUp() override {
    saved_ = {descriptors::limit.load(), descriptors::openFiles.load(), descriptors::openConnections.load()};
  }
  void TearDown() override {
    descriptors::limit = saved_[0];
    descriptors::openFiles = saved_[1];
    descriptors::openConnections = saved_[2];
  }
  // Sets the process-wide counts the session weighs against its account's files.
  static void counts(size_t limit, size_t files, size_t connections) {
    descriptors::limit = limit;
    descriptors::openFiles = files;
    descriptors::openConnections = connections;
  }
  static std::string refusalLine(size_t files) {
    return std::string("http2: refusing new streams from ") + SessionClient::peer + ": its " +
           std::to_string(files) + " open files are past its share while descriptors run short\n";
  }

 private:
  std::array<size_t, 3> saved_{};
};

TEST_F(SessionDescriptors, UnderPressureAConnectionPastItsShareIsRefusedAndOthersGoOn) {
  // Limit 400: the high-water mark is 300; with 4 connections a share is 75.
  DescriptorAccount greedy{80}, modest{3};
  SessionClient a, b;
  // Each session weighs the file count in its own account.
  a.session().setDescriptorAccount(&greedy);
  b.session().setDescriptorAccount(&modest);
  a.handshake();
  b.handshake();

  counts(400, 290, 4);  // 294: below the mark, nobody is refused
  a.sendHeaders(1, get("/"), true);
  EXPECT_TRUE(a.has(Kind::streamOpened, 1));

  counts(400, 297, 4);  // 301: above it
  // 80 files against a share of 75: streams 3 and 5 are refused.
  a.sendHeaders(3, get("/"), true);
  a.sendHeaders(5, get("/"), true);
  EXPECT_FALSE(a.has(Kind::streamOpened, 3));
  EXPECT_FALSE(a.has(Kind::streamOpened, 5));
  auto frames = a.readAll();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(test::frameText(frames[0]), "RST_STREAM stream 3 flags 0 length 4 REFUSED_STREAM");
  EXPECT_EQ(test::frameText(frames[1]), "RST_STREAM stream 5 flags 0 length 4 REFUSED_STREAM");
  EXPECT_EQ(a.log(), refusalLine(80));  // once per connection
  // The connection itself goes on.
  a.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000001"));
  auto pong = a.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->header.type, FrameType::ping);
  // A connection holding little is served, even a burst of streams.
  for (uint32_t id = 1; id <= 19; id += 2) b.sendHeaders(id, get("/"), true);
  // b's 3 files are well under the share of 75, so all ten of its streams open despite the
  // pressure.
  for (uint32_t id = 1; id <= 19; id += 2) EXPECT_TRUE(b.has(Kind::streamOpened, id)) << id;
  EXPECT_EQ(b.log(), "");

  // Files closed: below its share, the greedy one is served again ...
  greedy.files = 74;
  // 74 is under the share of 75.
  a.sendHeaders(7, get("/"), true);
  EXPECT_TRUE(a.has(Kind::streamOpened, 7));
  // Past seven eighths (350) only the floor counts.
  counts(400, 347, 4);
  // 347 + 4 = 351 is past 350, seven eighths of 400. a, holding exactly the floor, is refused,
  // while b is still served.
  greedy.files = descriptors::minFairShare;
  a.sendHeaders(9, get("/"), true);
  EXPECT_FALSE(a.has(Kind::streamOpened, 9));
  b.sendHeaders(21, get("/"), true);
  EXPECT_TRUE(b.has(Kind::streamOpened, 21));
  // ... and any count goes once the pressure is gone.
  greedy.files = 200;
  // 150 + 4 = 154 is under the mark of 300, so the account's 200 files do not matter.
  counts(400, 150, 4);
  a.sendHeaders(11, get("/"), true);
  EXPECT_TRUE(a.has(Kind::streamOpened, 11));
}

TEST_F(SessionDescriptors, TheShareHasAFloorAndNoLimitMeansNoRefusal) {
  // One file under the floor.
  DescriptorAccount account{descriptors::minFairShare - 1};
  SessionClient h;
  h.session().setDescriptorAccount(&account);
  h.handshake();
  // 1,000 connections: the share would be 0 without the floor.
  counts(1000, 1000, 1000);
  // 1,000 + 1,000 is far past seven eighths of 1,000, so the share is the floor; an account one
  // under it is served.
  h.sendHeaders(1, get("/"), true);
  EXPECT_TRUE(h.has(Kind::streamOpened, 1));
  account.files = descriptors::minFairShare;
  h.sendHeaders(3, get("/"), true);
  // At the floor itself, the stream is refused.
  EXPECT_FALSE(h.has(Kind::streamOpened, 3));
  counts(0, 1000000, 1000);  // no limit known
  // With limit 0 the test expects no refusal, even with 1,000,000 open files.
  h.sendHeaders(5, get("/"), true);
  EXPECT_TRUE(h.has(Kind::streamOpened, 5));
}

}  // namespace
}  // namespace lantrel::http2
