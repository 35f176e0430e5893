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
#include "transport/http2/frame.h"
#include "transport/http2/hpack_decoder.h"
#include "transport/http2/hpack_encoder.h"
#include "transport/http2/limits.h"
#include "transport/request.h"

namespace lantrel::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// RawFrame: one frame as read from the server.
// A HEADERS frame comes with its CONTINUATION frames merged into it and
// its block decoded (the client's HPACK table needs blocks in wire order).
struct RawFrame {
  http2::FrameHeader header;
  std::vector<uint8_t> payload;
  Fields fields;  // HEADERS: the decoded block
  size_t continuations = 0;
  uint32_t u32(size_t at) const {
    return uint32_t{payload[at]} << 24 | uint32_t{payload[at + 1]} << 16 | uint32_t{payload[at + 2]} << 8 |
           payload[at + 3];
  }
};

// frameText: a short description for failure messages.
std::string frameText(const RawFrame& f);

// Gate: a handler waits on it until the test opens it.
class Gate;

class H2Harness {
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

  // Raw client side.
  void send(const std::vector<uint8_t>& bytes);
  void send(std::string_view bytes);
  void sendFrame(http2::FrameType type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& payload);
  // readFrame: the next frame; nullopt at end of stream. A read that takes
  // longer than the guard time fails the test (a hang, not a speed check).
  std::optional<RawFrame> readFrame();
  // readUntilClosed: every frame up to the end of the stream.
  std::vector<RawFrame> readUntilClosed();
  // closeClient: closes the client socket (the server sees end of stream).
  void closeClient();
  void shutdownClientWrite();
  // waitForServerClose: waits, without reading, until the server ends the
  // connection; false after the guard time.
  bool waitForServerClose();

  // handshake: reads the server's SETTINGS and WINDOW_UPDATE, sends the
  // preface and an empty SETTINGS (plus extra settings), reads the ACK.
  // ackServerSettings: whether the client acknowledges our SETTINGS.
  void handshake(bool ackServerSettings = true, const std::vector<http2::Setting>& settings = {});

  // Client HPACK.
  std::vector<uint8_t> encode(const Fields& fields);
  void sendHeaders(uint32_t stream, const Fields& fields, bool endStream);
  static Fields get(const std::string& path, const std::string& method = "GET");
  // decode: the fields of a HEADERS payload (no padding or priority).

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
  hpack::Encoder enc_;
  hpack::Decoder dec_;
  std::vector<RawFrame> held_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace lantrel::test
