// RequestBody: the de-framed body of one HTTP/1.x request, read from the
// connection's input buffer: a declared length, the chunked coding, or
// nothing. Also sends the interim "100 Continue" on the first read when the
// client asked for it.
#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "transport/http1/chunked_decoder.h"
#include "transport/http1/conn_io.h"
#include "transport/request.h"

namespace lantrel {

// unreadBodyAllowance: request body the layer reads and throws away after
// the handler so the connection can carry the next request; a longer rest
// is cheaper to refuse by closing.
inline constexpr int64_t unreadBodyAllowance = 262144;

class RequestBody : public BodyReader {
 public:
  enum class Framing { none, length, chunked };

  explicit RequestBody(ConnIo& io) : io_(io) {}

  // begin: prepares for one request. trailers receives the trailer fields
  // of a chunked body (set per name); cancel is the request's signal, handed
  // to the end-of-stream watch when the body has been read to its end.
  void begin(Framing framing, int64_t length, HeaderMap& trailers, CancelSignal& cancel);

  // expectContinue: the first read sends "HTTP/1.1 100 Continue" if
  // mayContinue is still true then (the reply writer clears it when a final
  // status is committed); mayContinue must outlive the request.
  void expectContinue(const bool& mayContinue) {
    mayContinue_ = &mayContinue;
    continueWanted_ = true;
  }
  bool usesContinue() const { return continueWanted_; }

  // read: fills up to out.size() body bytes; 0 at the end; the body's error
  // (framing, the stream's own) is returned again by every later read;
  // after close: "http: invalid Read on closed Body".
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> out) override;

  // discard: reads and drops up to limit body bytes. Returns the count
  // dropped (less than limit means the end was reached) or the error.
  asio::awaitable<Result<int64_t>> discard(int64_t limit);

  // close: ends the body after the handler. Reads nothing when the body is
  // empty or was read to its end, or when requestClose is set and the body
  // is not chunked; a declared rest above the allowance is abandoned
  // unread; otherwise up to the allowance is dropped, and if all of it was
  // read the body is abandoned.
  asio::awaitable<void> close(bool requestClose);

  bool sawEnd() const { return sawEnd_; }
  bool closed() const { return closed_; }
  bool abandoned() const { return abandoned_; }
  // unreadDeclared: the declared bytes not read yet; -1 when unknown (chunked).
  int64_t unreadDeclared() const { return framing_ == Framing::length ? left_ : framing_ == Framing::none ? 0 : -1; }

 private:
  // next: the next run of body bytes, at most max, as a span into the input
  // buffer (already consumed); empty at the end, or when more input is
  // needed and mayWait is false.
  asio::awaitable<Result<std::span<const uint8_t>>> next(size_t max, bool mayWait);
  asio::awaitable<Result<void>> sendContinue();
  void reachedEnd();
  Result<size_t> failWith(std::string_view message);

  ConnIo& io_;
  Framing framing_ = Framing::none;
  int64_t left_ = 0;
  ChunkedDecoder decoder_;
  HeaderMap* trailers_ = nullptr;
  CancelSignal* cancel_ = nullptr;
  bool sawEnd_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  Error error_;
  bool continueWanted_ = false;
  bool continueSent_ = false;
  const bool* mayContinue_ = nullptr;
};

}  // namespace lantrel
