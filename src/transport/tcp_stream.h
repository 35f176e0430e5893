// TcpStream: a ByteStream over a connected TCP socket.
#pragma once

#include <asio/ip/tcp.hpp>

#include "transport/byte_stream.h"
#include "transport/io_deadline.h"

namespace lantrel {

class TcpStream : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> out) override;
  asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override;
  asio::awaitable<Result<void>> writeGather(ByteSpans pieces) override;
  asio::awaitable<Result<void>> closeWrite() override;
  asio::awaitable<Result<void>> close() override;
  void setReadDeadline(Clock::time_point deadline) override;
  void setWriteDeadline(Clock::time_point deadline) override;
  std::string remoteAddress() const override { return remote_; }
  asio::any_io_executor executor() const override { return const_cast<asio::ip::tcp::socket&>(socket_).get_executor(); }

  asio::ip::tcp::socket& socket() { return socket_; }
  // localAddress: this end as "ip:port", for socket error texts.
  std::string localAddress() const;

 private:
  Error socketError(const char* op, const std::error_code& ec) const;
  // writeEnded: a write's outcome; a failure is kept for every later write.
  Result<void> writeEnded(std::error_code ec);

  asio::ip::tcp::socket socket_;
  std::string remote_;
  IoDeadline read_;
  IoDeadline write_;
  bool writeFailed_ = false;
  Error writeError_;
  std::vector<asio::const_buffer> gather_;  // writeGather's buffers, kept from write to write
  bool closed_ = false;
  // The peer's FIN was read. Nothing can follow it, so later reads end at
  // once: Asio's reactor treats a read of 0 bytes as having drained the
  // socket and would wait for a readiness edge that never comes.
  bool endOfStream_ = false;
};

}  // namespace lantrel
