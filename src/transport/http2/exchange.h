// One request/reply exchange on an HTTP/2 stream, as its handler sees it:
// the Request with its body, and the ReplyWriter. The serving flow owns the
// stream; the exchange is shared between it and the handler's flow, both on
// the connection's thread, so nothing here needs a lock.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transport/http2/request_builder.h"
#include "transport/http2/session.h"
#include "transport/reply_writer.h"
#include "transport/request.h"

namespace lantrel::http2 {

class ServerConnection;
struct Exchange;

// streamClosedMessage: the failure of reads and writes on a stream that was
// reset or whose connection ended.
inline constexpr const char* streamClosedMessage = "http2: stream closed";

// Waiter: lets one flow sleep until another wakes it. Wake-ups are not
// counted: the sleeper re-checks its condition after each.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : channel_(ex, 1) {}
  void wake() { channel_.try_send(asio::error_code{}, true); }
  asio::awaitable<void> wait();

 private:
  // A value rides along: channels of a bare error_code do not compile in
  // this Asio version.
  asio::experimental::channel<void(asio::error_code, bool)> channel_;
};

// RequestBody: DATA payloads not yet read by the handler. Bounded by the
// stream receive window.
struct RequestBody {
  std::vector<uint8_t> data;
  size_t readPos = 0;
  bool ended = false;          // END_STREAM seen (or no body at all)
  std::optional<Error> error;  // the body ended with this failure
  HeaderMap trailers;          // handed to the Request when read to its end
  size_t buffered() const { return data.size() - readPos; }
  void clear();
};

class Http2BodyReader : public BodyReader {
 public:
  explicit Http2BodyReader(Exchange& ex) : ex_(ex) {}
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> out) override;

 private:
  Exchange& ex_;
};

class Http2ReplyWriter : public ReplyWriter {
 public:
  explicit Http2ReplyWriter(Exchange& ex) : ex_(ex) {}
  HeaderMap& headers() override { return headers_; }
  void writeStatus(int code) override;
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override;
  asio::awaitable<Result<void>> flush() override;
  using ReplyWriter::write;

  // finish: ends the reply once the handler has returned: commits 200 if
  // nothing was committed and sends what is left with END_STREAM.
  asio::awaitable<Result<void>> finish();
  bool headersSent() const { return headersSent_; }

 private:
  asio::awaitable<Result<void>> sendBlock(std::span<const uint8_t> p, bool final);
  asio::awaitable<Result<void>> sendData(std::span<const uint8_t> p, bool endStream);
  ReplyFields replyHeaders(std::span<const uint8_t> p, bool final, bool& endStream);

  Exchange& ex_;
  HeaderMap headers_;
  HeaderMap snapshot_;  // the headers as committed
  int status_ = 0;
  bool headersSent_ = false;
  bool ended_ = false;  // END_STREAM queued
  bool handlerDone_ = false;
  bool hasTrailers_ = false;
  int64_t declared_ = -1;  // the handler's Content-Length; -1: none
  uint64_t written_ = 0;   // body octets accepted
  std::vector<uint8_t> buffer_;
};

struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(ServerConnection& c, uint32_t id, const asio::any_io_executor& ex)
      : conn(c), streamId(id), bodyWaiter(ex), writeWaiter(ex), reader(*this), writer(*this) {
    request.body = &reader;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ServerConnection& conn;
  const uint32_t streamId;
  Request request;
  RequestHead head;
  HeaderCharge headerCharge;  // held while the request and its trailers are
  bool truncated = false;  // the header list was cut: answer 431
  RequestBody body;
  Waiter bodyWaiter;
  Waiter writeWaiter;
  bool writePending = false;  // a DATA block waits to be written
  Result<void> writeResult;
  bool gone = false;  // stream reset or closed, or connection ended
  Http2BodyReader reader;
  Http2ReplyWriter writer;
};

// renderFields: appends the fields of a header map in sorted order, names
// lower-cased, leaving out names that are not tokens, values with control
// octets, and a "transfer-encoding" other than "trailers".
void renderFields(const HeaderMap& h, ReplyFields& out);

}  // namespace lantrel::http2
