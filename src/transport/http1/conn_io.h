// ConnIo: the buffered input and output of one HTTP/1.x connection, the
// request-head budget, and the end-of-stream watch that runs beside a
// handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "transport/byte_stream.h"
#include "transport/http1/chunked_decoder.h"
#include "transport/request.h"

namespace lantrel {

// outputBufferSize: every reply byte of a connection passes through this
// buffer, so a small reply leaves in one write.
inline constexpr size_t outputBufferSize = 4096;

class ConnIo {
 public:
  explicit ConnIo(ByteStream& stream);
  ~ConnIo();
  ConnIo(const ConnIo&) = delete;
  ConnIo& operator=(const ConnIo&) = delete;

  ByteStream& stream() { return stream_; }

  // --- input ---------------------------------------------------------------
  // buffered: the bytes read ahead and not yet consumed.
  std::span<const uint8_t> buffered() const { return {in_ + start_, end_ - start_}; }
  // consume: drops the first n buffered bytes.
  void consume(size_t n);
  // fill: reads more bytes after the buffered ones, moving them to the
  // front of the buffer first. When the buffer is full it grows (doubling)
  // while its size stays within maxSize; a full buffer that may not grow
  // reads nothing. Returns the count read, 0 at the end of the stream (or
  // when the head budget is spent), or the stream's error.
  asio::awaitable<Result<size_t>> fill(size_t maxSize = inputBufferSize);
  // readDirect: reads into out, bypassing the buffer (which must be empty):
  // for large body reads. Same results as fill.
  asio::awaitable<Result<size_t>> readDirect(std::span<uint8_t> out);
  // waitForRequest: waits, with no time limit, until at least four bytes
  // are buffered. While nothing is buffered the input buffer goes back to
  // the pool and the wait reads into four bytes of its own. False at the
  // end of the stream or on a read error.
  asio::awaitable<bool> waitForRequest();
  // releaseInput / releaseOutput: return empty buffers to the pool.
  void releaseInput();
  void releaseOutput();

  // armBudget / disarmBudget: from arming on, every byte read from the
  // stream counts against the budget, and reads act as the end of the
  // stream once it is spent; bytes already buffered (and a byte kept by the
  // watch) do not count.
  void armBudget(size_t budget) {
    limited_ = true;
    budget_ = budget;
  }
  void disarmBudget() { limited_ = false; }
  bool budgetSpent() const { return limited_ && budget_ == 0; }

  // --- output --------------------------------------------------------------
  // write: appends to the output buffer, writing it out when full; a block
  // larger than the free space of an empty buffer goes out directly, as a
  // continued write of the stream when `continued` (the caller writes its
  // next block at once; flush sends what the stream held back).
  asio::awaitable<Result<void>> write(std::span<const uint8_t> data, bool continued = false);
  asio::awaitable<Result<void>> write(std::string_view text) {
    return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // flush: writes out the output buffer and what the stream holds back.
  asio::awaitable<Result<void>> flush();
  // flushAndClose: writes out the output buffer and closes the stream, in
  // one socket write where the stream can.
  asio::awaitable<void> flushAndClose();
  // writeFailed: a write to the stream failed; every later write fails too.
  bool writeFailed() const { return writeFailed_; }
  const Error& writeError() const { return writeError_; }
  // onWriteFailure: signal fired once when a write first fails.
  void setWriteFailureSignal(CancelSignal* signal) { writeFailureSignal_ = signal; }

  // --- end-of-stream watch -------------------------------------------------
  // startWatch: arms a one-byte read beside the handler; the end of the
  // stream or a read error there fires signal. The read begins when the
  // request's flow first gives way to others (a handler that never waits
  // finishes before anything could be seen, and costs no read). Does
  // nothing once the watch was stopped for this request (allowWatch
  // re-enables it).
  void startWatch(CancelSignal& signal);
  // watchReading: the watch's read has begun and not yet ended.
  bool watchReading() const { return watchRunning_; }
  // stopWatch: disarms the watch; a read already begun is stopped by moving
  // the read deadline into the past, and awaited. A byte it received is kept
  // and delivered first by the next read. Without a read begun, disarming
  // is all (dropWatch does it without a coroutine).
  asio::awaitable<void> stopWatch();
  void dropWatch() {
    watchStopped_ = true;
    watchArmed_ = false;
  }
  void allowWatch() { watchStopped_ = false; }

  // awaitWatchStart: when the watch's start is still posted (the reply went
  // out without the flow ever waiting), waits for it to run before the
  // next request is read. The start is behind the other connections' work
  // that was ready, so by then the client has usually answered the reply,
  // and the read finds its request instead of failing with EAGAIN first;
  // the wait costs no turn of the scheduler of its own, as the start runs
  // anyway. Returns at once when no start is posted.
  asio::awaitable<void> awaitWatchStart();

 private:
  // ParkedFlow: the request flow's completion handler while it waits for
  // the posted watch start, kept in place (one small handler, no heap).
  class ParkedFlow {
   public:
    ParkedFlow() = default;
    ParkedFlow(const ParkedFlow&) = delete;
    ParkedFlow& operator=(const ParkedFlow&) = delete;
    ~ParkedFlow() { drop(); }

    template <class Handler>
    void park(Handler&& handler) {
      using H = std::decay_t<Handler>;
      static_assert(sizeof(H) <= sizeof(storage_) && alignof(H) <= alignof(std::max_align_t));
      new (storage_) H(std::forward<Handler>(handler));
      resume_ = [](void* p, bool run) {
        H* parked = static_cast<H*>(p);
        H h(std::move(*parked));
        parked->~H();
        if (run) std::move(h)();
      };
    }
    // resume: runs the parked handler (the flow goes on inside this call);
    // drop destroys it unrun. The slot is free again before either, so
    // the flow may park anew.
    void resume() { finish(true); }
    void drop() { finish(false); }

   private:
    void finish(bool run) {
      if (auto f = std::exchange(resume_, nullptr)) f(storage_, run);
    }
    alignas(std::max_align_t) unsigned char storage_[4 * sizeof(void*)];
    void (*resume_)(void*, bool) = nullptr;
  };
  // WatchTicket: what a posted watch start holds, so that it finds out
  // whether its connection is still there when it runs, and the flow
  // waiting for it.
  struct WatchTicket {
    ConnIo* io = nullptr;
    ParkedFlow parked;
  };
  struct WatchStart;
  void beginWatch();
  asio::awaitable<void> watch(CancelSignal* signal);
  asio::awaitable<Result<size_t>> readStream(std::span<uint8_t> out);
  void ensureInput();
  void noteWriteFailure(const Error& e);

  ByteStream& stream_;
  uint8_t* in_ = nullptr;  // pooled block of inputBufferSize, or a grown heap block
  size_t inCap_ = 0;
  size_t start_ = 0, end_ = 0;
  bool limited_ = false;
  size_t budget_ = 0;

  uint8_t* out_ = nullptr;  // pooled block of outputBufferSize
  size_t outLen_ = 0;
  bool writeFailed_ = false;
  Error writeError_;
  CancelSignal* writeFailureSignal_ = nullptr;

  bool watchArmed_ = false;    // started, read not yet begun
  bool watchPosted_ = false;   // a start is posted and has not run yet
  CancelSignal* watchSignal_ = nullptr;
  std::shared_ptr<WatchTicket> watchTicket_;  // made by the first start
  bool watchRunning_ = false;
  bool watchStopped_ = false;
  bool watchAborting_ = false;
  bool hasByte_ = false;
  uint8_t byte_ = 0;
  asio::steady_timer watchDone_;
};

}  // namespace lantrel
