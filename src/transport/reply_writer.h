// ReplyWriter: how a handler writes its reply. One per request, owned by the
// connection layer and lent to the handler while handle runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "transport/header_map.h"
#include "transport/result.h"

namespace lantrel {

// GivenBlock: a block given to ReplyWriter::writeBlock, handed back when
// the holder ends (a failed or abandoned write included) unless taken.
class GivenBlock {
 public:
  GivenBlock(uint8_t* block, void (*release)(uint8_t*)) : block_(block), release_(release) {}
  GivenBlock(const GivenBlock&) = delete;
  GivenBlock& operator=(const GivenBlock&) = delete;
  ~GivenBlock() {
    if (block_) release_(block_);
  }
  // take: the block passes on; the holder no longer releases it.
  uint8_t* take() { return std::exchange(block_, nullptr); }

 private:
  uint8_t* block_;
  void (*release_)(uint8_t*);
};

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;

  // headers: the reply header map; changes after the status is committed
  // have no effect on the reply.
  virtual HeaderMap& headers() = 0;

  // writeStatus: commits the status; only the first call counts. A code
  // below 100 or above 999 throws std::logic_error, which the connection
  // layer treats as a handler failure.
  virtual void writeStatus(int code) = 0;

  // write: appends body bytes (committing 200 when no status is committed).
  // Returns the count accepted, or an error when the status allows no body
  // or the bytes would pass a declared Content-Length, or the connection failed.
  virtual asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) = 0;

  // writeAtOnce: write, for a writer that can take data without waiting
  // (the bytes fit its buffer): true with write's result; false, having
  // taken nothing, when write must be awaited. Saves the coroutine of a
  // write that would not suspend.
  virtual bool writeAtOnce(std::span<const uint8_t> data, Result<size_t>& result) {
    (void)data;
    (void)result;
    return false;
  }

  // writeContinued: as write, from a caller that writes the next block at
  // once (a file copied block by block): the connection may hold part of
  // these bytes back, copied or sealed, to go out with that next block;
  // the next write, flush or the reply's end sends what is held.
  virtual asio::awaitable<Result<size_t>> writeContinued(std::span<const uint8_t> data) { return write(data); }

  // writeBlock: write (or writeContinued) of the first n bytes of block, a
  // buffer the caller gives up: the writer hands it back through
  // release(block) once those bytes have been written or cannot be, which
  // may be after writeBlock has returned. A writer that queues the block
  // instead of waiting for its write lets the caller fill the next one
  // meanwhile. release runs on the caller's thread, exactly once.
  virtual asio::awaitable<Result<size_t>> writeBlock(uint8_t* block, size_t n, void (*release)(uint8_t*),
                                                     bool continued) {
    const GivenBlock given(block, release);
    const std::span<const uint8_t> bytes(block, n);
    // Two branches, not one conditional expression of two co_awaits: GCC 12
    // built that into a double free of the result.
    if (continued) co_return co_await writeContinued(bytes);
    co_return co_await write(bytes);
  }

  // flush: sends everything written so far, the reply header first.
  virtual asio::awaitable<Result<void>> flush() = 0;

  asio::awaitable<Result<size_t>> write(std::string_view text) {
    return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

}  // namespace lantrel
