// Test fixture for the HTTP/1.x layer: serveHttp1 on an in-process loopback
// server (its own thread), blocking clients that send exact bytes and read
// exact bytes, and a handler made of a lambda.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "transport/handler.h"
#include "transport/http1/serve_http1.h"

namespace lantrel::test {

// fixedNow: the clock of every test server: Sun, 06 Nov 1994 08:49:37 GMT.
inline constexpr int64_t fixedNow = 784111777;
inline constexpr const char* fixedDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// LambdaHandler: handle is the given function (called on the server thread).
class LambdaHandler : public Handler {
 public:
  using Fn = std::function<asio::awaitable<void>(ReplyWriter&, Request&)>;
  explicit LambdaHandler(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> handle(ReplyWriter& w, Request& r) override { return fn_(w, r); }

 private:
  Fn fn_;
};

// Http1Server: accepts loopback connections and serves each with serveHttp1.
// The destructor waits for every connection to end.
class Http1Server {
 public:
  explicit Http1Server(Handler& handler);
  ~Http1Server();
  uint16_t port() const { return port_; }
  // served: connections whose serveHttp1 has returned.
  int served() const { return served_.load(); }
  // closes: how each finished connection was closed, in order: "close"
  // (at once) or "closeWrite close" (the lingering close).
  std::vector<std::string> closes();

 private:
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  Handler& handler_;
  TlsState tls_;
  uint16_t port_ = 0;
  std::atomic<int> active_{0};
  std::atomic<int> served_{0};
  std::mutex mu_;
  std::vector<std::string> closes_;
  std::thread thread_;
};

// Client: a blocking loopback connection. Every read has a generous
// receive timeout so a server that wrongly keeps the connection open fails
// the test instead of hanging it.
class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  void send(std::string_view bytes);
  // shutdownWrite: the client's end of stream (the server reads EOF).
  void shutdownWrite();
  // readExactly: n bytes, or fewer when the stream ends first.
  std::string readExactly(size_t n);
  // readAll: everything until the server closes.
  std::string readAll();
  // readReply: one reply head and its body, framed by Content-Length or
  // chunked coding (bodies without either are not supported).
  std::string readReply();
  // closedByServer: whether the next read sees the end of the stream.
  bool closedByServer();

 private:
  int fd_ = -1;
  std::string pending_;
  bool fill();
};

// exchange: opens a connection, sends request, half-closes, and returns
// everything the server sent until it closed.
std::string exchange(uint16_t port, std::string_view request);

// LogCapture: redirects the log to a file for its lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace lantrel::test
