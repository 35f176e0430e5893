#include "http1_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "support/test_files.h"
#include "transport/log.h"
#include "transport/tcp_stream.h"

namespace lantrel::test {

using asio::ip::tcp;

namespace {
// Every connection gets this clock, so each reply's Date line is the fixed one tests compare
// against.
int64_t testClock() { return fixedNow; }

// ClosingStream: a TcpStream that notes how it is closed.
class ClosingStream : public TcpStream {
 public:
  using TcpStream::TcpStream;
  // Names are appended in call order, space separated, so a lingering close reads "closeWrite
  // close".
  asio::awaitable<Result<void>> closeWrite() override {
    ops += ops.empty() ? "closeWrite" : " closeWrite";
    return TcpStream::closeWrite();
  }
  asio::awaitable<Result<void>> close() override {
    ops += ops.empty() ? "close" : " close";
    return TcpStream::close();
  }
  std::string ops;
};
}  // namespace

std::vector<std::string> Http1Server::closes() {
  std::lock_guard lock(mu_);
  // Hands back the entries and empties the list, so each call sees only connections finished since
  // the previous call.
  return std::exchange(closes_, {});
}

Http1Server::Http1Server(Handler& handler)
    : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(handler) {
  // Port 0 lets the system pick a free port; it is read back here for clients to connect to.
  port_ = acceptor_.local_endpoint().port();
  // One TLS state is shared by all connections and filled in as a completed handshake that chose
  // http/1.1.
  tls_.alpn = "http/1.1";
  tls_.handshakeComplete = true;
  asio::co_spawn(
      ctx_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          // as_tuple turns an accept error into a value; any error, including the one from closing
          // the acceptor in the destructor, ends the loop.
          auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // Counted as soon as accept returns, before the serving coroutine is spawned.
          ++active_;
          asio::co_spawn(
              ctx_,
              [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                ClosingStream stream(std::move(s));
                co_await serveHttp1(stream, tls_, handler_, Http1Options{testClock});
                {
                  std::lock_guard lock(mu_);
                  // Locked because closes() reads the list from the test thread.
                  closes_.push_back(stream.ops);
                }
                // Incremented after the closes entry is stored, so a test that sees served() rise
                // also finds the entry.
                ++served_;
                --active_;
              },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

Http1Server::~Http1Server() {
  // Connections end on their own once their clients are gone (a lingering
  // close takes half a second).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (active_.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The acceptor is closed on the io thread where its accept is pending; that ends the accept loop
  // so run() can return once no work remains.
  asio::post(ctx_, [this] {
    std::error_code ec;
    acceptor_.close(ec);
  });
  // Connections still alive after the deadline are abandoned by stopping the context, so join
  // cannot block forever.
  if (active_.load() > 0) ctx_.stop();
  thread_.join();
}

Client::Client(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  // With 30-second timeouts a stuck recv returns -1, which fill treats like end of stream.
  timeval tv{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes sending to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may have closed: the reply tells
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool Client::fill() {
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Both 0 (orderly close) and -1 (error or timeout) count as the end of the stream.
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string Client::readExactly(size_t n) {
  // Stops early when the stream ends, so the result may be shorter than n.
  while (pending_.size() < n && fill()) {
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

std::string Client::readAll() {
  while (fill()) {
  }
  return std::exchange(pending_, {});
}

// Buffered bytes mean still open; otherwise one read is tried, and any data it gets stays in
// pending_.
bool Client::closedByServer() { return pending_.empty() && !fill(); }

std::string Client::readReply() {
  size_t end;
  // Waits for the blank line ending the head; if the stream ends first, whatever arrived is
  // returned.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return readAll();
  std::string head = pending_.substr(0, end + 4);
  size_t bodyLen = 0;
  if (auto p = head.find("\r\nContent-Length: "); p != std::string::npos) {
    // 18 is the length of "\r\nContent-Length: ", so parsing starts at the digits.
    bodyLen = std::strtoull(head.c_str() + p + 18, nullptr, 10);
    if (head.find(" 304 ") != std::string::npos || head.rfind("HEAD", 0) == 0) bodyLen = 0;
    return readExactly(end + 4 + bodyLen);
  }
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    size_t term;
    // Searches from the head's end for the last chunk with no trailers; 7 is the length of
    // "\r\n0\r\n\r\n".
    while ((term = pending_.find("\r\n0\r\n\r\n", end)) == std::string::npos)
      if (!fill()) return readAll();
    return readExactly(term + 7);
  }
  // With neither framing only the head is read.
  return readExactly(end + 4);
}

std::string exchange(uint16_t port, std::string_view request) {
  Client c(port);
  c.send(request);
  // The half-close lets the server see end of input, so readAll ends when the server closes.
  c.shutdownWrite();
  return c.readAll();
}

LogCapture::LogCapture() {
  // mkstemp rewrites the X's in place with a unique name and opens the file.
  char name[] = "/tmp/lantrel-log-XXXXXX";
  fd_ = ::mkstemp(name);
  path_ = name;
  setLogFd(fd_);
}

LogCapture::~LogCapture() {
  // Logging returns to standard error before the file is closed and removed.
  setLogFd(2);
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Reads the whole file each time, so text() sees everything logged so far.
std::string LogCapture::text() const { return readFile(path_); }

}  // namespace lantrel::test
