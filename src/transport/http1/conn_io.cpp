#include "transport/http1/conn_io.h"

#include <algorithm>
#include <cstring>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/buffer_pool.h"
#include "transport/input_hint.h"

namespace lantrel {

namespace {
// The idle wait needs this many bytes before a request is read: enough to
// know a request is coming without holding a buffer for it.
constexpr size_t idlePeekBytes = 4;

// Reads completed by the connections of this thread: a flow that waited
// for its watch start sees from it whether other connections were served
// meanwhile (so that time passed for its client to answer).
thread_local uint64_t readsDone = 0;
}  // namespace

// WatchStart: the posted start of a watch. Destroyed without running (the
// context shut down), it drops the flow parked on it, as Asio drops the
// handlers of operations that never complete.
struct ConnIo::WatchStart {
  std::shared_ptr<WatchTicket> ticket;
  explicit WatchStart(std::shared_ptr<WatchTicket> t) : ticket(std::move(t)) {}
  WatchStart(WatchStart&&) noexcept = default;
  WatchStart(const WatchStart&) = delete;
  ~WatchStart() {
    if (ticket) ticket->parked.drop();
  }
  void operator()() {
    const std::shared_ptr<WatchTicket> t = std::move(ticket);
    if (ConnIo* io = t->io) io->beginWatch();
    t->parked.resume();
  }
};

ConnIo::ConnIo(ByteStream& stream) : stream_(stream), watchDone_(stream.executor()) {}

ConnIo::~ConnIo() {
  if (watchTicket_) watchTicket_->io = nullptr;
  start_ = end_ = 0;
  releaseInput();
  outLen_ = 0;
  releaseOutput();
}

void ConnIo::ensureInput() {
  if (in_) return;
  in_ = acquireBuffer(inputBufferSize);
  inCap_ = inputBufferSize;
  start_ = end_ = 0;
}

void ConnIo::releaseInput() {
  if (!in_ || start_ != end_) return;
  if (inCap_ == inputBufferSize) releaseBuffer(in_, inputBufferSize);
  else delete[] in_;
  in_ = nullptr;
  inCap_ = start_ = end_ = 0;
}

void ConnIo::releaseOutput() {
  if (!out_ || outLen_ != 0) return;
  releaseBuffer(out_, outputBufferSize);
  out_ = nullptr;
}

void ConnIo::consume(size_t n) {
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
}

asio::awaitable<Result<size_t>> ConnIo::readStream(std::span<uint8_t> out) {
  if (hasByte_) {
    // The watch's byte was read before anything still on the stream.
    out[0] = byte_;
    hasByte_ = false;
    co_return size_t{1};
  }
  if (limited_) {
    if (budget_ == 0) co_return size_t{0};
    out = out.first(std::min(out.size(), budget_));
  }
  auto r = co_await stream_.readSome(out);
  ++readsDone;
  if (r && limited_) budget_ -= *r;
  co_return r;
}

asio::awaitable<Result<size_t>> ConnIo::fill(size_t maxSize) {
  ensureInput();
  if (start_ > 0) {
    std::memmove(in_, in_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == inCap_) {
    if (inCap_ >= maxSize) co_return size_t{0};
    // Only a request head longer than the buffer grows it; the budget
    // bounds how far.
    size_t cap = std::min(inCap_ * 2, maxSize);
    auto* grown = new uint8_t[cap];
    std::memcpy(grown, in_, end_);
    if (inCap_ == inputBufferSize) releaseBuffer(in_, inputBufferSize);
    else delete[] in_;
    in_ = grown;
    inCap_ = cap;
  }
  auto r = co_await readStream({in_ + end_, inCap_ - end_});
  if (r) end_ += *r;
  co_return r;
}

asio::awaitable<Result<size_t>> ConnIo::readDirect(std::span<uint8_t> out) { return readStream(out); }

asio::awaitable<bool> ConnIo::waitForRequest() {
  if (end_ - start_ >= idlePeekBytes) co_return true;
  if (start_ == end_) {
    releaseInput();
    uint8_t first[idlePeekBytes];
    size_t have = 0;
    while (have < idlePeekBytes) {
      auto r = co_await readStream({first + have, idlePeekBytes - have});
      if (!r || *r == 0) co_return false;
      have += *r;
    }
    ensureInput();
    std::memcpy(in_, first, have);
    end_ = have;
    co_return true;
  }
  while (end_ - start_ < idlePeekBytes) {
    auto r = co_await fill();
    if (!r || *r == 0) co_return false;
  }
  co_return true;
}

void ConnIo::noteWriteFailure(const Error& e) {
  if (writeFailed_) return;
  writeFailed_ = true;
  writeError_ = e;
  if (writeFailureSignal_) writeFailureSignal_->fire();
}

asio::awaitable<Result<void>> ConnIo::write(std::span<const uint8_t> data, bool continued) {
  if (writeFailed_) co_return writeError_;
  while (data.size() > outputBufferSize - outLen_) {
    if (outLen_ == 0) {
      // A block larger than the buffer goes out as it is, without a copy.
      // (Two statements: GCC 12 mishandles co_await inside ?:.)
      Result<void> r;
      if (continued)
        r = co_await stream_.writeContinued(ByteSpans(&data, 1));
      else
        r = co_await stream_.write(data);
      if (!r) noteWriteFailure(r.error());
      co_return r;
    }
    if (!out_) out_ = acquireBuffer(outputBufferSize);
    size_t n = outputBufferSize - outLen_;
    std::memcpy(out_ + outLen_, data.data(), n);
    outLen_ += n;
    data = data.subspan(n);
    if (auto r = co_await flush(); !r) co_return r;
  }
  if (data.empty()) co_return Result<void>{};
  if (!out_) out_ = acquireBuffer(outputBufferSize);
  std::memcpy(out_ + outLen_, data.data(), data.size());
  outLen_ += data.size();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ConnIo::flush() {
  if (writeFailed_) co_return writeError_;
  if (outLen_ == 0) {
    if (!stream_.holding()) co_return Result<void>{};
    auto r = co_await stream_.flushHeld();
    if (!r) noteWriteFailure(r.error());
    co_return r;
  }
  auto r = co_await stream_.write({out_, outLen_});
  outLen_ = 0;
  if (!r) noteWriteFailure(r.error());
  co_return r;
}

asio::awaitable<void> ConnIo::flushAndClose() {
  std::span<const uint8_t> last;
  if (!writeFailed_) last = {out_, outLen_};
  outLen_ = 0;
  if (auto r = co_await stream_.writeAndClose(last); !r) noteWriteFailure(r.error());
}

void ConnIo::startWatch(CancelSignal& signal) {
  if (watchStopped_ || watchRunning_ || hasByte_) return;
  watchSignal_ = &signal;
  watchArmed_ = true;
  if (watchPosted_) return;
  // The read waits until the request's flow suspends: a posted start runs
  // only then. Most handlers finish without waiting, and a read begun
  // beside them would cost a system call (the reactor tries the socket at
  // once), its cancellation and two turns of the scheduler, only to be
  // stopped before it could see anything.
  if (!watchTicket_) {
    watchTicket_ = std::make_shared<WatchTicket>();
    watchTicket_->io = this;
  }
  watchPosted_ = true;
  asio::post(stream_.executor(), WatchStart(watchTicket_));
}

asio::awaitable<void> ConnIo::awaitWatchStart() {
  if (!watchPosted_) co_return;
  const uint64_t before = readsDone;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [ticket = watchTicket_.get()](auto handler) { ticket->parked.park(std::move(handler)); }, asio::use_awaitable);
  // Other connections were served meanwhile: the client has probably sent
  // its next request, so the stream may try the socket for it directly.
  if (readsDone != before) inputHint::expect(&stream_);
}

void ConnIo::beginWatch() {
  watchPosted_ = false;
  if (!watchArmed_) return;
  watchArmed_ = false;
  if (watchStopped_ || watchRunning_ || hasByte_) return;
  watchRunning_ = true;
  // The watch lives no longer than this object: stopWatch waits for it on
  // every path out of a request.
  asio::co_spawn(stream_.executor(), watch(watchSignal_), asio::detached);
}

asio::awaitable<void> ConnIo::watch(CancelSignal* signal) {
  auto r = co_await stream_.readSome({&byte_, 1});
  if (r && *r == 1) {
    // The start of a pipelined request: kept for the next head, and not a
    // reason to cancel this one.
    hasByte_ = true;
  } else if (!(watchAborting_ && !r && isTimeout(r.error()))) {
    signal->fire();
  }
  watchRunning_ = false;
  watchDone_.cancel();
}

asio::awaitable<void> ConnIo::stopWatch() {
  dropWatch();
  if (!watchRunning_) co_return;
  watchAborting_ = true;
  stream_.setReadDeadline(ByteStream::Clock::time_point::min());
  while (watchRunning_) {
    watchDone_.expires_at(asio::steady_timer::time_point::max());
    co_await watchDone_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  stream_.setReadDeadline(ByteStream::noDeadline);
  watchAborting_ = false;
}

}  // namespace lantrel
