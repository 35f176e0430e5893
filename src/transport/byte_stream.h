// ByteStream: the asynchronous byte stream that the TLS connection offers
// and the HTTP layers consume. A plain TCP stream implements it too, so the
// HTTP layers can be driven without TLS in their own tests.
//
// Reads and writes are separate directions: one flow may read while another
// writes. Writes are not interleaved: a caller finishes one write before the
// next begins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "transport/byte_gather.h"
#include "transport/result.h"

namespace lantrel {

// timeoutMessage: the text of a read or write stopped by its deadline.
inline constexpr const char* timeoutMessage = "i/o timeout";
inline bool isTimeout(const Error& e) { return e.message == timeoutMessage; }

class ByteStream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point noDeadline = Clock::time_point::max();

  virtual ~ByteStream() = default;

  // readSome: reads at least one byte; returns the count, 0 at the end of the
  // stream, or an error. A read stopped by its deadline fails with
  // timeoutMessage and leaves the stream usable: bytes not yet delivered stay.
  virtual asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> out) = 0;

  // write: writes all bytes or fails. A write stopped by its deadline fails for good.
  virtual asio::awaitable<Result<void>> write(std::span<const uint8_t> data) = 0;

  // writeGather: writes the pieces' concatenation, as write would. The
  // pieces stay untouched until it completes. A stream that can take
  // pieces where they lie overrides it; this one joins them first.
  virtual asio::awaitable<Result<void>> writeGather(ByteSpans pieces) {
    if (pieces.size() == 1) co_return co_await write(pieces[0]);
    std::vector<uint8_t> joined;
    appendJoined(pieces, joined);
    co_return co_await write(joined);
  }

  // writeContinued: as writeGather, from a caller that writes again at
  // once (a body sent block by block). A stream that cuts its bytes into
  // records may hold back the records of a write smaller than its batch and
  // a last piece of less than a record, to go out with what comes next: the
  // next write, close or flushHeld. The pieces are not referred to once it
  // completes. This one writes them at once.
  virtual asio::awaitable<Result<void>> writeContinued(ByteSpans pieces) { return writeGather(pieces); }
  // holding: continued writes left bytes held back.
  virtual bool holding() const { return false; }
  // flushHeld: writes what continued writes held back.
  virtual asio::awaitable<Result<void>> flushHeld() { co_return Result<void>{}; }

  // closeWrite: ends the write direction (the peer reads end of stream).
  virtual asio::awaitable<Result<void>> closeWrite() = 0;

  // close: closes the stream; a second close fails.
  virtual asio::awaitable<Result<void>> close() = 0;

  // writeAndClose: write, then close, whatever the write gave; returns the
  // write's result. A stream that can send the last bytes and its closing
  // together overrides it.
  virtual asio::awaitable<Result<void>> writeAndClose(std::span<const uint8_t> data) {
    Result<void> r;
    if (!data.empty()) r = co_await write(data);
    (void)co_await close();
    co_return r;
  }

  // setReadDeadline / setWriteDeadline: a pending or later operation fails
  // with timeoutMessage once the time passes; noDeadline clears it. Setting
  // a deadline in the past stops a pending read at once.
  virtual void setReadDeadline(Clock::time_point deadline) = 0;
  virtual void setWriteDeadline(Clock::time_point deadline) = 0;

  // remoteAddress: the peer as "ip:port" ("[ip6]:port" for IPv6).
  virtual std::string remoteAddress() const = 0;

  virtual asio::any_io_executor executor() const = 0;
};

}  // namespace lantrel
