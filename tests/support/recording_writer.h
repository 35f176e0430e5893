// Test support: a ReplyWriter that records the committed status, the header
// map as it was at commit time, and the body; and a helper that runs a
// coroutine to completion.
#pragma once

#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "transport/reply_writer.h"

namespace lantrel::test {

class RecordingWriter : public ReplyWriter {
 public:
  HeaderMap& headers() override { return headers_; }
  void writeStatus(int code) override;
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override;
  asio::awaitable<Result<void>> flush() override;
  using ReplyWriter::write;

  // status: the committed code, 0 when none was committed.
  int status() const { return status_; }
  // sent: the headers as committed (empty before commit).
  const HeaderMap& sent() const { return sent_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

  // failWritesAfter: writes fail once this many body bytes are taken.
  std::optional<size_t> failWritesAfter;

 private:
  HeaderMap headers_;
  HeaderMap sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// run: runs the awaitable on a fresh io_context until it completes.
template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.run();
  return f.get();
}

}  // namespace lantrel::test
