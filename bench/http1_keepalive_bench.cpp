// A keep-alive connection serving small replies, through serveHttp1 over an
// in-memory stream that behaves like a client waiting for each reply before
// sending the next request. Reports heap allocations and stream writes per
// request in the steady state.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/http1/serve_http1.h"

namespace {

// Only a running total is needed, with no ordering against other memory, so the increments are
// relaxed.
std::atomic<long> allocations{0};

}  // namespace

// Replaces the program-wide allocating operator new, so the per-request counter sees every
// allocation made through plain new.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte, because operator new must return a non-null
  // pointer even for size zero, and a null from malloc would otherwise be reported as bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes release with std::free because every block came from malloc above; the sized form
// ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace lantrel;

// ClientStream: hands out one request at a time, each only after the
// reply to the previous one was written.
class ClientStream : public ByteStream {
 public:
  ClientStream(asio::io_context& ctx, std::string request, long count)
      : ctx_(ctx), request_(std::move(request)), left_(count), wake_(ctx) {}

  // Loops until it can return bytes, end of input or a timeout: it copies out the current request,
  // which may take several reads; it starts the next request once the reply to the current one is
  // written; otherwise it sleeps on wake_ and checks again.
  asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> out) override {
    for (;;) {
      if (deadlinePassed_) co_return Error{timeoutMessage};
      // With sent_ = 1 and replies_ = 0 at the start, the first request is readable at once;
      // request k is readable only after k - 1 replies have been written.
      if (offset_ < request_.size() && replies_ >= sent_ - 1) {
        size_t n = std::min(out.size(), request_.size() - offset_);
        std::memcpy(out.data(), request_.data() + offset_, n);
        offset_ += n;
        co_return n;
      }
      // Once request 1 is fully read, request 2 starts only when replies_ reaches 1; when sent_
      // equals holdAfter (200 in run), the next request also waits for release.
      if (offset_ == request_.size() && replies_ >= sent_ && (sent_ != holdAfter || released_)) {
        // With no requests left, a read returns zero bytes, which is the end of input.
        if (left_ == 0) co_return size_t{0};
        --left_;
        ++sent_;
        offset_ = 0;
        continue;
      }
      // Sleeps on a timer that never expires by itself; write, release and a passed deadline
      // cancel it, and as_tuple turns that cancellation into a normal return, so the loop checks
      // its conditions again instead of throwing.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override {
    ++writes;
    bytes += data.size();
    // Each write call counts as one reply for readSome's gating and wakes a read that is waiting.
    ++replies_;
    wake_.cancel();
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> closeWrite() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
  void setReadDeadline(Clock::time_point t) override {
    // Only a deadline that has already been reached marks reads as timed out; a future deadline or
    // noDeadline clears the flag, since no timer is armed for it.
    deadlinePassed_ = t != noDeadline && t <= Clock::now();
    if (deadlinePassed_) wake_.cancel();
  }
  void setWriteDeadline(Clock::time_point) override {}
  std::string remoteAddress() const override { return "192.0.2.1:50000"; }
  asio::any_io_executor executor() const override { return ctx_.get_executor(); }

  // release: lets the request after the first holdAfter go out (until
  // then the connection sits idle).
  void release() {
    released_ = true;
    wake_.cancel();
  }

  long writes = 0;
  long bytes = 0;
  // -1 never equals sent_, which starts at 1 and only grows, so by default no request is held.
  long holdAfter = -1;

 private:
  asio::io_context& ctx_;
  std::string request_;
  size_t offset_ = 0;
  long left_;
  long sent_ = 1;  // the first request is ready at once
  long replies_ = 0;
  bool deadlinePassed_ = false;
  bool released_ = false;
  asio::steady_timer wake_;
};

class SmallReply : public Handler {
 public:
  explicit SmallReply(bool publisherHeaders) : publisherHeaders_(publisherHeaders) {}
  asio::awaitable<void> handle(ReplyWriter& w, Request&) override {
    // One 100-byte body is shared by every call; its size matches the Content-Length set below.
    static const std::string body(100, 'x');
    if (publisherHeaders_) {
      // What the file publisher sets for a small file.
      auto& h = w.headers();
      h.set("Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT");
      h.set("Content-Type", "text/plain; charset=utf-8");
      h.set("Accept-Ranges", "bytes");
      h.set("Content-Length", "100");
      w.writeStatus(200);
    }
    (void)co_await w.write(body);
  }

 private:
  bool publisherHeaders_;
};

const std::string request =
    "GET /docs/guide/index.html?lang=en HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

void run(benchmark::State& state, bool publisherHeaders) {
  SmallReply handler(publisherHeaders);
  TlsState tls;
  // The first 200 replies are kept out of the per-request counters, so that setup cost on early
  // requests does not count.
  constexpr long warmup = 200;
  for (auto _ : state) {
    // The benchmark argument, 2000 as registered, is the number of requests measured after the
    // warm-up.
    long count = state.range(0);
    asio::io_context ctx;
    ClientStream stream(ctx, request, warmup + count);
    stream.holdAfter = warmup;
    long before = 0;
    long writesBefore = 0;
    // Count from the request after the warm-up on.
    size_t heapBefore = mallinfo2().uordblks;
    asio::co_spawn(ctx, serveHttp1(stream, tls, handler), asio::detached);
    // run_one runs one handler at a time so the loop stops as soon as 200 replies are written;
    // request 201 is then held, because sent_ equals holdAfter.
    while (stream.writes < warmup && ctx.run_one() > 0) {
    }
    // Idle between two requests: what the connection holds.
    while (ctx.poll_one() > 0) {
    }
    state.counters["idle_heap_bytes"] = static_cast<double>(mallinfo2().uordblks - heapBefore);
    stream.release();
    // The baselines are taken only after release, so the idle phase stays out of the per-request
    // figures.
    before = allocations.load();
    writesBefore = stream.writes;
    // run blocks until the io_context has no work left; readSome ends the input only when left_
    // reaches zero.
    ctx.run();
    long requests = stream.writes - writesBefore;
    state.counters["allocs_per_request"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(requests > 0 ? requests : 1);
    state.counters["writes_per_request"] =
        static_cast<double>(stream.writes - writesBefore) / static_cast<double>(count);
  }
}

void BM_KeepAliveSmallReply(benchmark::State& state) { run(state, false); }
void BM_KeepAlivePublisherHeaders(benchmark::State& state) { run(state, true); }
// Three iterations each drive one whole connection, with 2000 requests measured; times are
// reported in milliseconds.
BENCHMARK(BM_KeepAliveSmallReply)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAlivePublisherHeaders)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
