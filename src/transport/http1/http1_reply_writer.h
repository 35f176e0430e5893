// Http1ReplyWriter: the ReplyWriter of an HTTP/1.x connection (RFC 9112
// sections 4 and 6). Body bytes collect in a 2,048-byte reply buffer; when
// it overflows, the handler flushes, or the handler returns, the header is
// composed (length or chunking, keep-alive, sniffed type, Date) and the
// reply streams through the connection's 4,096-byte output buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "transport/header_map.h"
#include "transport/http1/conn_io.h"
#include "transport/http1/request_body.h"
#include "transport/reply_defaults.h"
#include "transport/reply_writer.h"
#include "transport/request.h"

namespace lantrel {

// Http1Clock: the current time in Unix seconds, for the Date header.
using Http1Clock = int64_t (*)();

class Http1ReplyWriter : public ReplyWriter {
 public:
  Http1ReplyWriter(ConnIo& io, Http1Clock clock);
  ~Http1ReplyWriter() override;

  // begin: prepares the writer for the next request; request and body must
  // live until finish has returned.
  void begin(Request& request, RequestBody& body);

  HeaderMap& headers() override { return handlerHeaders_; }
  // writeStatus: see ReplyWriter; a second call is logged as superfluous
  // with the caller's function, file and line, and an unusable
  // Content-Length header is logged and dropped.
  void writeStatus(int code) override;
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override;
  asio::awaitable<Result<size_t>> writeContinued(std::span<const uint8_t> data) override;
  asio::awaitable<Result<void>> flush() override;
  using ReplyWriter::write;

  // finish: ends the reply after the handler returned: commits 200 if
  // nothing was committed, sends the header and what is buffered, ends a
  // chunked body, flushes the output buffer, stops the end-of-stream watch
  // and closes the request body.
  asio::awaitable<void> finish();

  // reusable: whether the connection may carry another request (only
  // meaningful after finish).
  bool reusable() const;
  // lingeringClose: whether closing must pause before dropping the socket,
  // because request body bytes were left unread on it.
  bool lingeringClose() const { return bodyLimitHit_ || body_->abandoned(); }

  // requestTooLarge: the request body exceeded what the layer reads: close
  // after the reply, with the lingering close and "Connection: close".
  void requestTooLarge();

  // mayContinue: whether an interim "100 Continue" may still be sent.
  const bool& mayContinue() const { return mayContinue_; }

 private:
  asio::awaitable<Result<void>> flushReplyBuffer();
  asio::awaitable<Result<size_t>> writeData(std::span<const uint8_t> data, bool continued);
  asio::awaitable<Result<void>> writeBody(std::span<const uint8_t> p, bool continued = false);
  asio::awaitable<Result<void>> sendHeader(std::span<const uint8_t> p);
  void composeHeader(bool is11);
  bool bodyAllowed() const;

  ConnIo& io_;
  Http1Clock clock_;
  Request* request_ = nullptr;
  RequestBody* body_ = nullptr;

  HeaderMap handlerHeaders_;
  HeaderMap committed_;  // the handler's headers as they were at the commit
  int status_ = 0;
  bool headerSent_ = false;
  int64_t declaredLength_ = -1;  // from the handler or the automatic length
  int64_t written_ = 0;
  bool handlerDone_ = false;
  bool closeAfterReply_ = false;
  bool bodyLimitHit_ = false;
  bool chunking_ = false;
  bool isHead_ = false;
  bool wants10KeepAlive_ = false;
  bool wantsClose_ = false;
  bool mayContinue_ = false;

  // Headers the layer leaves out of the handler's set, and the ones it adds.
  enum Drop : unsigned { dropLength = 1, dropEncoding = 2, dropType = 4, dropConnection = 8 };
  unsigned dropped_ = 0;
  ReplyDefaults defaults_;  // decided when the header is sent
  bool addLength_ = false;
  std::string_view addConnection_;
  std::vector<const HeaderMap::Entry*> sorted_;  // scratch, reused

  uint8_t* replyBuf_ = nullptr;  // pooled, held while a reply is in progress
  size_t replyLen_ = 0;
  std::string head_;  // scratch for the composed header, reused
};

}  // namespace lantrel
