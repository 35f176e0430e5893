// A test harness for the HTTP/2 connection layer: the server runs
// serveHttp2 over a loopback TCP connection on its own thread; the test is
// the client, sending exact frames over a blocking socket and reading the
// server's frames back.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transport/handler.h"
#include "frame_client.h"
#include "transport/http2/limits.h"
#include "transport/request.h"

namespace lantrel::test {

// Gate: a handler waits on it until the test opens it.
class Gate;

class H2Harness : public FrameClient {
 public:
  using HandleFn = std::function<asio::awaitable<void>(ReplyWriter&, Request&)>;

  // Short limits so timeouts do not slow the tests; the close delay after
  // GOAWAY is kept small too.
  static http2::Timeouts shortTimeouts() {
    return {std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::milliseconds(50)};
  }
  static TlsState tls13() {
    TlsState t;
    t.version = 0x0304;
    t.cipherSuite = 0x1301;
    t.alpn = "h2";
    t.handshakeComplete = true;
    return t;
  }

  // smallBuffers: tiny socket buffers, so a client that does not read
  // blocks the server's writes quickly.
  explicit H2Harness(HandleFn handle, TlsState tls = tls13(), http2::Timeouts timeouts = shortTimeouts(),
                     bool smallBuffers = false);
  ~H2Harness();
  H2Harness(const H2Harness&) = delete;
  H2Harness& operator=(const H2Harness&) = delete;

  // Raw client side. A read of a frame that takes longer than the guard
  // time fails the test (a hang, not a speed check); there is no frame
  // after the end of the stream, so readAll reads until the server closes.
  using FrameClient::send;
  void send(const std::vector<uint8_t>& bytes) override;
  // closeClient: closes the client socket (the server sees end of stream).
  void closeClient();
  void shutdownClientWrite();
  // waitForServerClose: waits, without reading, until the server ends the
  // connection; false after the guard time.
  bool waitForServerClose();

  // Response: frames of one stream until END_STREAM or RST_STREAM; other
  // streams' frames are kept for later reads of theirs.
  struct Response {
    std::vector<Fields> headers;  // interim and final blocks, then trailers
    std::string body;
    std::vector<uint32_t> dataSizes;
    bool headersEndStream = false;
    std::optional<http2::ErrorCode> reset;
    std::string status() const;
    std::string field(const std::string& name) const;  // in the last non-interim block
  };
  Response readResponse(uint32_t stream);

  // The server's log lines written meanwhile (the log goes to a file).
  std::string log();
  // serverFinished: waits until serveHttp2 has returned.
  bool serverFinished();
  // writes: how many writes the server made to the connection.
  size_t writes() const { return writes_.load(); }
  std::string remotePortText() const;

  asio::io_context& context() { return ctx_; }
  // openGate / gateWait: lets handlers wait until the test allows them on.
  void openGate();
  asio::awaitable<void> gateWait();

 private:
  asio::io_context ctx_;
  int fd_ = -1;
  uint16_t clientPort_ = 0;
  std::thread thread_;
  std::promise<void> done_;
  std::future<void> doneFuture_;
  bool finished_ = false;
  std::atomic<size_t> writes_{0};
  std::unique_ptr<Handler> handler_;
  TlsState tls_;
  std::string logPath_;
  int logFd_ = -1;
  std::vector<uint8_t> in_;
  std::vector<RawFrame> held_;
  std::shared_ptr<Gate> gate_;

  std::optional<RawFrame> readRawFrame() override;
};

}  // namespace lantrel::test
