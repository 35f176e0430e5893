// IoDeadline: the deadline of one direction (read or write) of a stream.
// A pending operation binds cancelSlot(); when the deadline passes, or is
// moved into the past, that operation is cancelled and the stream reports
// a timeout. Lives on the stream's own thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include "transport/byte_stream.h"

namespace lantrel {

class IoDeadline {
 public:
  using Clock = ByteStream::Clock;

  explicit IoDeadline(const asio::any_io_executor& ex) : timer_(ex) {}
  ~IoDeadline() { timer_.cancel(); }
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  // set: a later deadline arms the timer; one already past cancels a
  // pending operation at once; ByteStream::noDeadline clears it.
  void set(Clock::time_point deadline) {
    deadline_ = deadline;
    timer_.cancel();
    if (deadline == ByteStream::noDeadline) return;
    if (deadline <= Clock::now()) {
      if (pending_) cancel_.emit(asio::cancellation_type::all);
      return;
    }
    timer_.expires_at(deadline);
    timer_.async_wait([this, deadline](const std::error_code& ec) {
      // On abort the stream may already be gone: touch nothing.
      if (ec) return;
      if (pending_ && deadline_ == deadline) cancel_.emit(asio::cancellation_type::all);
    });
  }

  // expired: the deadline has passed (a new operation fails at once).
  bool expired() const { return deadline_ != ByteStream::noDeadline && deadline_ <= Clock::now(); }

  // begin / end: bracket the pending operation that the deadline may cancel.
  asio::cancellation_slot begin() {
    pending_ = true;
    return cancel_.slot();
  }
  void end() { pending_ = false; }

  // stop: drops the timer (the stream is closing).
  void stop() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  asio::cancellation_signal cancel_;
  Clock::time_point deadline_ = ByteStream::noDeadline;
  bool pending_ = false;
};

}  // namespace lantrel
