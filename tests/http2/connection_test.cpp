// The HTTP/2 connection over loopback TCP: exact frames in, exact frames out.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
  auto frames = h.readAll();
  EXPECT_FALSE(hasGoAway(frames));
  EXPECT_NE(h.log().find("http2: server: error reading preface from client " + h.remotePortText() +
                         ": bogus greeting \"GET / HTTP/1.1\\r\\nHost: a.\""),
            std::string::npos)
      << h.log();
}

TEST(Preface, SilenceAndEndOfStreamCloseQuietly) {
  {
    H2Harness h(hello);  // nothing at all: closed at the preface limit
    auto frames = h.readAll();
    EXPECT_EQ(frames.size(), 2u);  // our SETTINGS and WINDOW_UPDATE
    EXPECT_FALSE(hasGoAway(frames));
    EXPECT_EQ(h.log(), "");
  }
  {
    H2Harness h(hello);  // half a preface, then end of stream
    h.send(std::string_view(clientPreface, 10));
    h.shutdownClientWrite();
    EXPECT_FALSE(hasGoAway(h.readAll()));
    EXPECT_EQ(h.log(), "");
  }
}

TEST(Preface, NoFrameAfterThePrefaceTimesOut) {
  H2Harness h(hello);
  h.send(preface());
  EXPECT_FALSE(hasGoAway(h.readAll()));
  EXPECT_NE(h.log().find("timeout waiting for SETTINGS frames from " + h.remotePortText()), std::string::npos)
      << h.log();
}

TEST(Preface, AConnectionErrorSendsGoAwayAndClosesAfterTheDelay) {
  H2Harness h(hello);
  std::vector<uint8_t> out = preface();
  appendPing(out, false, {});
  h.send(out);
  auto frames = h.readAll();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(test::frameText(frames.back()), "GOAWAY stream 0 flags 0 length 8 last 0 PROTOCOL_ERROR");
  EXPECT_NE(h.log().find("http2: server connection error from " + h.remotePortText() +
                         ": connection error: PROTOCOL_ERROR"),
            std::string::npos)
      << h.log();
}

TEST(Admission, TheRefusalIsWrittenAndTheConnectionClosed) {
  TlsState tls = H2Harness::tls13();
  tls.version = 0x0303;
  tls.cipherSuite = 0x009c;
  H2Harness h(hello, tls);
  auto frames = h.readAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(test::frameText(frames[0]), "GOAWAY stream 0 flags 0 length 43 last 0 INADEQUATE_SECURITY");
  EXPECT_EQ(std::string(frames[0].payload.begin() + 8, frames[0].payload.end()),
            "Prohibited TLS 1.2 Cipher Suite: 9c");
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
}

TEST(Streams, AClientResetCancelsTheHandler) {
  std::string seen;
  H2Harness h([&seen](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/seen") {
      // The reset stream's handler may still be winding down: frames read
      // together are acted on before the handlers they start or wake run.
      while (seen.empty()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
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

// Handlers run on flows the connection keeps: one waiting for its body
// holds up no stream behind it, finished flows serve later streams, and
// every flow ends with the connection, the waiting handler's read failing.
TEST(Streams, AWaitingHandlerHoldsUpNoOtherStreamAndEndsWithTheConnection) {
  std::string readResult;
  H2Harness h([&readResult](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.method == "POST") {
      uint8_t buf[16];
      auto n = co_await r.body->read(buf);
      readResult = n ? "read" : n.error().message;
      co_return;
    }
    (void)co_await w.write(r.url.path);
  });
  h.handshake();
  // Two bursts, the waiting handler's stream behind another in the first
  // (the first frame of a quiet connection may be read alone); the second
  // finds the flows the first left idle.
  const std::vector<std::vector<uint32_t>> bursts = {{1, 3, 5, 7}, {9, 11, 13}};
  for (const auto& ids : bursts) {
    std::vector<uint8_t> burst;
    for (uint32_t id : ids) {
      Fields f = id == 3 ? Fields{{":method", "POST"}, {":scheme", "https"}, {":path", "/upload"}}
                         : H2Harness::get("/" + std::to_string(id));
      appendHeaderBlock(burst, id, h.encode(f), id != 3, 16384);
    }
    h.send(burst);
    for (uint32_t id : ids)
      if (id != 3) EXPECT_EQ(h.readResponse(id).body, "/" + std::to_string(id));
  }
  h.closeClient();
  EXPECT_TRUE(h.serverFinished());
  EXPECT_EQ(readResult, "http2: stream closed");
}

// The driver hands each request its connection's account, and the session
// reads the same account: handlers holding files past the connection's
// share, under pressure, get new streams refused until they let go.
TEST(Descriptors, FilesHeldByHandlersCountAgainstTheirConnection) {
  const size_t saved[] = {descriptors::limit, descriptors::openFiles, descriptors::openConnections};
  // Limit 1,000 and 10 connections: past 750 held, a share is 75.
  descriptors::limit = 1000;
  descriptors::openConnections = 10;
  descriptors::openFiles = 700;
  H2Harness* harness = nullptr;
  H2Harness h([&harness](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    descriptors::fileOpened(r.descriptors);  // as the publisher's FileHandle does
    co_await harness->gateWait();
    descriptors::fileClosed(r.descriptors);
    (void)co_await w.write("done");
  });
  harness = &h;
  h.handshake();
  std::vector<uint8_t> burst;
  for (uint32_t id = 1; id <= 149; id += 2) appendHeaderBlock(burst, id, h.encode(H2Harness::get("/")), true, 16384);
  h.send(burst);
  // The PING is answered after the 75 handlers have started and opened.
  h.sendFrame(FrameType::ping, 0, 0, unhex("0000000000000001"));
  auto pong = h.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->header.type, FrameType::ping);
  EXPECT_EQ(descriptors::openFiles.load(), 775u);
  h.sendHeaders(151, H2Harness::get("/"), true);
  EXPECT_EQ(h.readResponse(151).reset, ErrorCode::refusedStream);
  h.openGate();
  for (uint32_t id = 1; id <= 149; id += 2) EXPECT_EQ(h.readResponse(id).body, "done");
  h.sendHeaders(153, H2Harness::get("/"), true);
  EXPECT_EQ(h.readResponse(153).body, "done");
  EXPECT_EQ(descriptors::openFiles.load(), 700u);
  EXPECT_NE(h.log().find("http2: refusing new streams from 127.0.0.1:"), std::string::npos);
  descriptors::limit = saved[0];
  descriptors::openFiles = saved[1];
  descriptors::openConnections = saved[2];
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

// A block written as continued (its handler means to send the next at
// once) may be held back by the stream, but not past the moment the
// connection has nothing else to write: here the handler then waits for
// the client, which sends the request body only once the whole block has
// arrived.
TEST(Writes, AContinuedBlockGoesOutWhenNothingFollowsIt) {
  const std::string block(40000, 'c');
  H2Harness h([&block](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    (void)co_await w.writeContinued({reinterpret_cast<const uint8_t*>(block.data()), block.size()});
    uint8_t buf[16];
    auto n = co_await r.body->read(buf);
    (void)co_await w.write(n ? std::string_view("+body") : std::string_view("+failed"));
  });
  h.handshake();
  h.sendHeaders(1, {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}}, false);
  std::string body;
  while (body.size() < block.size()) {
    auto f = h.readFrame();
    ASSERT_TRUE(f) << "after " << body.size() << " octets";
    if (f->header.type == FrameType::data && f->header.streamId == 1) body.append(f->payload.begin(), f->payload.end());
  }
  h.sendFrame(FrameType::data, flag::endStream, 1, unhex("78"));
  body += h.readResponse(1).body;
  EXPECT_EQ(body, block + "+body");
}

// dataOfResetStream: requests path on stream 1 and, while the client reads
// nothing (so the server's write of stream 1's DATA blocks), resets the
// stream; then asks for "/" on stream 3 and returns the DATA of stream 1
// that arrived before stream 3 ended.
std::string dataOfResetStream(H2Harness& h, const std::string& path) {
  h.sendHeaders(1, H2Harness::get(path), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  h.sendFrame(FrameType::rstStream, 0, 1, unhex("00000008"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  h.sendHeaders(3, H2Harness::get("/"), true);
  std::string body1;
  for (;;) {
    auto f = h.readFrame();
    if (!f) {
      ADD_FAILURE() << "the connection ended before stream 3 did";
      return body1;
    }
    if (f->header.type == FrameType::data && f->header.streamId == 1) body1.append(f->payload.begin(), f->payload.end());
    if (f->header.streamId == 3 && (f->header.flags & flag::endStream)) return body1;
  }
}

TEST(Connection, ABlockStaysUntouchedUntilItsWriteEndsEvenWhenTheStreamIsReset) {
  // Body blocks go to the socket where the handler keeps them. The client
  // reads nothing, so the write of stream 1's block blocks; it then resets
  // the stream. The handler must not get its block back (here: overwrite
  // and free it) before that write is done, or the frames already on their
  // way would carry other bytes.
  H2Harness h(
      [](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.url.path != "/block") co_return co_await hello(w, r);
        std::vector<uint8_t> block(32768, 'a');
        (void)co_await w.write(block);
        std::fill(block.begin(), block.end(), 'X');
      },
      H2Harness::tls13(), H2Harness::shortTimeouts(), /*smallBuffers=*/true);
  h.handshake();
  const std::string body1 = dataOfResetStream(h, "/block");
  EXPECT_FALSE(body1.empty());
  EXPECT_EQ(body1, std::string(body1.size(), 'a'));
}

// Blocks given to the writer (writeBlock) are released by the connection
// once written; the release here poisons and frees them, so a block given
// back early would show in the bytes on the wire (or to the sanitizer).
// Three such blocks stay within the client's stream window.
constexpr size_t givenBlockSize = 16384;
std::atomic<int> blocksReleased{0};
void poisonAndFree(uint8_t* block) {
  std::memset(block, 'X', givenBlockSize);
  delete[] block;
  ++blocksReleased;
}

asio::awaitable<void> giveBlocks(ReplyWriter& w, std::string_view fills) {
  for (size_t i = 0; i < fills.size(); ++i) {
    auto* block = new uint8_t[givenBlockSize];
    std::memset(block, fills[i], givenBlockSize);
    (void)co_await w.writeBlock(block, givenBlockSize, poisonAndFree, i + 1 < fills.size());
  }
}

TEST(Writes, GivenBlocksAreReleasedOnceWrittenAndNotBefore) {
  blocksReleased = 0;
  // Three blocks: the third is given while the first two are still queued.
  H2Harness h([](ReplyWriter& w, Request&) -> asio::awaitable<void> {
    co_await giveBlocks(w, "abc");
    (void)co_await w.write("tail");
  });
  h.handshake();
  h.sendHeaders(1, H2Harness::get("/"), true);
  auto r = h.readResponse(1);
  const std::string want = std::string(givenBlockSize, 'a') + std::string(givenBlockSize, 'b') +
                           std::string(givenBlockSize, 'c') + "tail";
  EXPECT_TRUE(r.body == want) << r.body.size() << " octets";
  EXPECT_EQ(blocksReleased.load(), 3);
}

TEST(Writes, GivenBlocksOfAResetStreamAreReleasedAfterTheWriteInFlight) {
  blocksReleased = 0;
  // The client reads nothing, so the write of stream 1's blocks blocks with
  // the handler long done; then it resets the stream.
  H2Harness h(
      [](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.url.path != "/blocks") co_return co_await hello(w, r);
        co_await giveBlocks(w, "ab");
      },
      H2Harness::tls13(), H2Harness::shortTimeouts(), /*smallBuffers=*/true);
  h.handshake();
  const std::string body1 = dataOfResetStream(h, "/blocks");
  EXPECT_FALSE(body1.empty());
  EXPECT_TRUE(body1 == (std::string(givenBlockSize, 'a') + std::string(givenBlockSize, 'b')).substr(0, body1.size()));
  EXPECT_EQ(blocksReleased.load(), 2);
}

}  // namespace
}  // namespace lantrel::http2
