/*
 * Adapts a connected Asio TCP socket to the ByteStream interface through coroutine reads and
 * writes. Each read or write arms its direction's IoDeadline through a cancellation slot. End of
 * file becomes a lasting zero-byte result, cancellation becomes the timeout message, and the first
 * write failure is kept and returned by every later write. Socket failures read "op tcp
 * local->remote: op: reason", using the peer address taken at construction. close marks the stream
 * closed, stops both deadlines and closes the socket, and a second close reports a closed
 * connection.
 */
#include "transport/tcp_stream.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "transport/net_address.h"
#include "transport/system_error.h"

namespace lantrel {

namespace {
// Reads the peer address with getpeername and formats it, or returns "?" when getpeername fails.
std::string peerText(asio::ip::tcp::socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(s.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return formatSocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
}
// A completion token that yields (error_code, result) as a tuple instead of throwing, so each
// operation checks the error itself.
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), remote_(peerText(socket_)), read_(socket_.get_executor()), write_(socket_.get_executor()) {}

TcpStream::~TcpStream() = default;

std::string TcpStream::localAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The const_cast is there because native_handle is non-const; the descriptor is only read.
  if (::getsockname(const_cast<asio::ip::tcp::socket&>(socket_).native_handle(), reinterpret_cast<sockaddr*>(&ss),
                    &len) != 0)
    return "?";
  return formatSocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

Error TcpStream::socketError(const char* op, const std::error_code& ec) const {
  // "read tcp 127.0.0.1:443->127.0.0.1:5000: read: connection reset by peer"
  return Error{std::string(op) + " tcp " + localAddress() + "->" + remote_ + ": " + op + ": " + errnoText(ec.value())};
}

void TcpStream::setReadDeadline(Clock::time_point deadline) { read_.set(deadline); }
void TcpStream::setWriteDeadline(Clock::time_point deadline) { write_.set(deadline); }

asio::awaitable<Result<size_t>> TcpStream::readSome(std::span<uint8_t> out) {
  if (endOfStream_) co_return size_t{0};
  // An expired deadline fails before any socket call is made.
  if (read_.expired()) co_return Error{timeoutMessage};
  // read_.begin() supplies the cancellation slot the read is bound to. An operation cancelled
  // through it completes with operation_aborted, which is reported as a timeout below.
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                  asio::bind_cancellation_slot(read_.begin(), tupled));
  // end() runs on every outcome, before the result is sorted.
  read_.end();
  if (!ec) co_return n;
  if (ec == asio::error::eof) {
    endOfStream_ = true;
    co_return size_t{0};
  }
  // Any cancellation, by the deadline or by the socket closing under a pending read, gives the
  // timeout message.
  if (ec == asio::error::operation_aborted) co_return Error{timeoutMessage};
  co_return socketError("read", ec);
}

// Shared tail of write and writeGather. Once a write fails, both return writeError_ without
// touching the socket, so after one timed-out write every later write also reports a timeout, even
// if the deadline is moved.
Result<void> TcpStream::writeEnded(std::error_code ec) {
  write_.end();
  if (!ec) return Result<void>{};
  writeFailed_ = true;
  writeError_ = ec == asio::error::operation_aborted ? Error{timeoutMessage} : socketError("write", ec);
  return writeError_;
}

asio::awaitable<Result<void>> TcpStream::write(std::span<const uint8_t> data) {
  if (writeFailed_) co_return writeError_;
  if (write_.expired()) co_return Error{timeoutMessage};
  // async_write keeps going until every byte is sent or an error occurs, so n is not needed on
  // success.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::bind_cancellation_slot(write_.begin(), tupled));
  co_return writeEnded(ec);
}

asio::awaitable<Result<void>> TcpStream::writeGather(ByteSpans pieces) {
  if (writeFailed_) co_return writeError_;
  if (write_.expired()) co_return Error{timeoutMessage};
  // Clearing instead of rebuilding keeps gather_'s capacity, and as a member it outlives the
  // co_await.
  gather_.clear();
  for (const std::span<const uint8_t> p : pieces) gather_.emplace_back(p.data(), p.size());
  // A span, so the write operation does not copy the list.
  auto [ec, n] = co_await asio::async_write(socket_, std::span<const asio::const_buffer>(gather_),
                                            asio::bind_cancellation_slot(write_.begin(), tupled));
  co_return writeEnded(ec);
}

asio::awaitable<Result<void>> TcpStream::closeWrite() {
  std::error_code ec;
  // Sends FIN while reads can go on; the error comes back through ec instead of an exception.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return socketError("shutdown", ec);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TcpStream::close() {
  if (closed_) co_return Error{"close tcp " + remote_ + ": use of closed network connection"};
  closed_ = true;
  // Both deadlines are stopped before the socket closes, and any close error is dropped, so this
  // call returns success.
  read_.stop();
  write_.stop();
  std::error_code ec;
  socket_.close(ec);
  co_return Result<void>{};
}

}  // namespace lantrel
