/*
 * Removes the framing from one request body in the connection's input buffer, either by a
 * remaining byte count or through a ChunkedDecoder. read drives next, or reads directly into the
 * caller's span, and both consume input and call reachedEnd at the body's end. After the handler,
 * discard and close drain leftovers through next. The first read may send the interim 100
 * Continue, and only while the reply writer's flag is still true. Once failWith records an error,
 * every later next and read returns it.
 */
#include "transport/http1/request_body.h"

#include <algorithm>
#include <cstring>

namespace lantrel {

namespace {
constexpr std::string_view continueReply = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

void RequestBody::begin(Framing framing, int64_t length, HeaderMap& trailers, CancelSignal& cancel) {
  framing_ = framing;
  left_ = framing == Framing::length ? length : 0;
  if (framing == Framing::chunked) decoder_ = ChunkedDecoder{};
  trailers_ = &trailers;
  cancel_ = &cancel;
  // Nothing is left to read with no framing or a declared length of 0, so such a body never
  // reaches reachedEnd.
  sawEnd_ = framing == Framing::none || (framing == Framing::length && length == 0);
  closed_ = abandoned_ = failed_ = false;
  continueWanted_ = continueSent_ = false;
  mayContinue_ = nullptr;
}

Result<size_t> RequestBody::failWith(std::string_view message) {
  failed_ = true;
  error_ = Error{std::string(message)};
  return error_;
}

void RequestBody::reachedEnd() {
  sawEnd_ = true;
  if (framing_ == Framing::chunked) {
    // A trailer field replaces any announced (or earlier) values of its name.
    for (const auto& e : decoder_.trailers().entries()) {
      // A name already in the map, such as one announced in the head, has its value list replaced;
      // new names are appended value by value.
      if (auto* v = trailers_->values(e.name)) {
        *v = e.values;
      } else {
        for (const auto& value : e.values) trailers_->add(e.name, value);
      }
    }
  }
  // The body is consumed: whatever the connection says next is either a
  // pipelined request or the client going away.
  io_.startWatch(*cancel_);
}

asio::awaitable<Result<void>> RequestBody::sendContinue() {
  continueSent_ = true;
  // continueSent_ is set even when nothing is written, so once a final status is committed the
  // interim reply is never attempted again.
  if (!mayContinue_ || !*mayContinue_) co_return Result<void>{};
  if (auto r = co_await io_.write(continueReply); !r) co_return r;
  co_return co_await io_.flush();
}

asio::awaitable<Result<std::span<const uint8_t>>> RequestBody::next(size_t max, bool mayWait) {
  using Span = std::span<const uint8_t>;
  if (failed_) co_return error_;
  if (sawEnd_) co_return Span{};
  if (framing_ == Framing::length) {
    if (io_.buffered().empty()) {
      if (!mayWait) co_return Span{};
      auto r = co_await io_.fill();
      if (!r) co_return failWith(r.error().message).error();
      if (*r == 0) co_return failWith("unexpected EOF").error();
    }
    Span in = io_.buffered();
    // k is the least of the buffered bytes, max and left_: with 10 buffered, max 4096 and left_ 3,
    // only 3 bytes are taken, and the next request's bytes stay buffered.
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(std::min(in.size(), max))));
    Span data = in.first(k);
    io_.consume(k);
    left_ -= static_cast<int64_t>(k);
    if (left_ == 0) reachedEnd();
    co_return data;
  }
  for (;;) {
    // decode works from the front of the buffered bytes; its consumed count, covering framing and
    // data, is consumed on every status but error.
    auto step = decoder_.decode(io_.buffered(), max);
    switch (step.status) {
      case ChunkedDecoder::Status::data:
        io_.consume(step.consumed);
        co_return step.data;
      case ChunkedDecoder::Status::end:
        io_.consume(step.consumed);
        reachedEnd();
        co_return Span{};
      case ChunkedDecoder::Status::error:
        co_return failWith(decoder_.error()).error();
      case ChunkedDecoder::Status::needMore: {
        io_.consume(step.consumed);
        if (!mayWait) co_return Span{};
        auto r = co_await io_.fill();
        if (!r) co_return failWith(r.error().message).error();
        // EOF inside the chunked framing: the decoder words the failure, given how many bytes are
        // still buffered.
        if (*r == 0) co_return failWith(decoder_.atEndOfInput(io_.buffered().size())).error();
        break;
      }
    }
  }
}

asio::awaitable<Result<size_t>> RequestBody::read(std::span<uint8_t> out) {
  if (closed_) co_return Error{"http: invalid Read on closed Body"};
  if (continueWanted_ && !continueSent_) {
    // A failed interim reply surfaces on the final reply's writes.
    (void)co_await sendContinue();
  }
  if (failed_) co_return error_;
  if (out.empty() || sawEnd_) co_return size_t{0};
  size_t n = 0;
  while (n < out.size()) {
    // Large reads bypass the buffer when it is empty, as the data would
    // only be copied through it.
    size_t room = out.size() - n;
    // A direct read needs an empty buffer, at least a buffer's worth of room, and body bytes
    // pending right now: a positive left_, or the decoder inside a chunk, whose dataLeft caps the
    // read so that no framing bytes land in out.
    bool direct = io_.buffered().empty() && room >= inputBufferSize &&
                  ((framing_ == Framing::length && left_ > 0) || (framing_ == Framing::chunked && decoder_.inData()));
    if (direct) {
      uint64_t left = framing_ == Framing::length ? static_cast<uint64_t>(left_) : decoder_.dataLeft();
      size_t want = static_cast<size_t>(std::min<uint64_t>(room, left));
      auto r = co_await io_.readDirect(out.subspan(n, want));
      if (!r) co_return failWith(r.error().message);
      if (*r == 0) co_return failWith("unexpected EOF");
      n += *r;
      if (framing_ == Framing::length) {
        left_ -= static_cast<int64_t>(*r);
        if (left_ == 0) reachedEnd();
      } else {
        decoder_.tookData(*r);
      }
      // A direct read ends the call after one transfer, even if it is short.
      break;
    }
    // Bytes already delivered are returned before waiting for more.
    auto r = co_await next(room, n == 0);
    if (!r) {
      if (n > 0) break;
      co_return r.error();
    }
    if (r->empty()) break;
    std::memcpy(out.data() + n, r->data(), r->size());
    n += r->size();
    if (sawEnd_) break;
  }
  co_return n;
}

asio::awaitable<Result<int64_t>> RequestBody::discard(int64_t limit) {
  int64_t dropped = 0;
  while (dropped < limit) {
    // Each step asks for at most 2^30 bytes, which keeps the size_t conversion bounded.
    auto r = co_await next(static_cast<size_t>(std::min<int64_t>(limit - dropped, int64_t{1} << 30)), true);
    if (!r) co_return r.error();
    if (r->empty()) break;
    dropped += static_cast<int64_t>(r->size());
  }
  co_return dropped;
}

asio::awaitable<void> RequestBody::close(bool requestClose) {
  if (closed_) co_return;
  // Nothing is drained once the end was seen, or when the connection closes anyway and the body is
  // not chunked.
  if (!sawEnd_ && !(requestClose && framing_ != Framing::chunked)) {
    if (framing_ == Framing::length && left_ > unreadBodyAllowance) {
      abandoned_ = true;
    } else {
      auto r = co_await discard(unreadBodyAllowance);
      // Draining the whole allowance means more may remain, so the body counts as abandoned.
      if (r && *r == unreadBodyAllowance) abandoned_ = true;
    }
  }
  closed_ = true;
}

}  // namespace lantrel
