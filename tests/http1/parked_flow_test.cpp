// A reply that goes out without the request's flow ever waiting (a stream
// whose writes complete at once, as TLS writes to a socket with room do)
// leaves the flow waiting for the end-of-stream watch's posted start
// before it reads the next request. These tests drive that wait step by
// step over an in-memory stream: the next request is served after it, and
// a context destroyed during it destroys the flow with it.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http1_fixture.h"
#include "transport/input_hint.h"

namespace lantrel {
namespace {

// ScriptedStream: reads return the chunks given by feed, one per read, and
// wait while there are none; writes complete at once into `written`;
// hints counts the reads that came with the input hint.
class ScriptedStream : public ByteStream {
 public:
  explicit ScriptedStream(asio::io_context& ctx) : ctx_(ctx), arrived_(ctx) {}

  void feed(std::string chunk) {
    chunks_.push_back(std::move(chunk));
    arrived_.cancel();
  }
  std::string written;
  int hints = 0;

  asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> out) override {
    if (inputHint::take(static_cast<const ByteStream*>(this))) ++hints;
    while (chunks_.empty()) {
      arrived_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await arrived_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    std::string& c = chunks_.front();
    const size_t n = std::min(out.size(), c.size());
    std::copy_n(c.data(), n, out.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> closeWrite() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  std::string remoteAddress() const override { return "192.0.2.1:1000"; }
  asio::any_io_executor executor() const override { return ctx_.get_executor(); }

 private:
  asio::io_context& ctx_;
  std::deque<std::string> chunks_;
  asio::steady_timer arrived_;
};

test::LambdaHandler okHandler([](ReplyWriter& w, Request&) -> asio::awaitable<void> {
  w.headers().set("Content-Type", "text/plain");
  (void)co_await w.write("ok");
});

int64_t fixedClock() { return test::fixedNow; }

const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string reply =
    std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n") + test::fixedDate + "Content-Length: 2\r\n\r\nok";

// Ended: sets its flag when destroyed with the frame that holds it.
struct Ended {
  bool& flag;
  ~Ended() { flag = true; }
};

asio::awaitable<void> serveScripted(ScriptedStream& stream, bool& ended) {
  static const TlsState tls;
  Ended guard{ended};
  co_await serveHttp1(stream, tls, okHandler, Http1Options{&fixedClock});
}

// Serves stream on ctx; `ended` is set when the flow's frames are gone,
// whether it returned or was destroyed.
void serve(asio::io_context& ctx, ScriptedStream& stream, bool& ended) {
  asio::co_spawn(ctx, serveScripted(stream, ended), asio::detached);
}

// runUntil: runs ready handlers one at a time until done() holds.
template <class Done>
void runUntil(asio::io_context& ctx, Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) ctx.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(done());
}

TEST(Http1ParkedFlow, NextRequestIsServedAfterTheWatchStart) {
  asio::io_context ctx;
  ScriptedStream stream(ctx);
  bool ended = false;
  stream.feed(request);
  serve(ctx, stream, ended);
  runUntil(ctx, [&] { return stream.written == reply; });
  // The second request arrives while the flow waits; it is served, and
  // the one after it too, as it arrives while nothing else runs.
  stream.feed(request);
  runUntil(ctx, [&] { return stream.written == reply + reply; });
  stream.feed(request);
  runUntil(ctx, [&] { return stream.written == reply + reply + reply; });
  EXPECT_EQ(stream.hints, 0);  // no other connection's read came between
  EXPECT_FALSE(ended);
  stream.feed("");  // the end of the stream
  runUntil(ctx, [&] { return ended; });
}

TEST(Http1ParkedFlow, ContextDestroyedWhileTheFlowWaitsDestroysIt) {
  bool ended = false;
  {
    asio::io_context ctx;
    ScriptedStream stream(ctx);
    stream.feed(request);
    serve(ctx, stream, ended);
    // The reply left in the turn that read the request; the watch start
    // posted in that turn has not run, so the flow waits for it.
    runUntil(ctx, [&] { return stream.written == reply; });
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace lantrel
