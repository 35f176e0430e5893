/*
 * Runs the server side of one HTTP/2 connection over a loopback TCP pair inside the test process.
 * The constructor connects a blocking client socket to an ephemeral-port acceptor, wraps the
 * accepted socket in a CountingStream and spawns serveOn on ctx_, which then runs on its own
 * thread. The spawn's completion handler fulfils done_, which serverFinished and the destructor
 * wait on. The test drives the client socket through send and readRawFrame, and readResponse keeps
 * other streams' frames in held_ for their later reads. The server log goes to a temporary file
 * for the harness's life, and handlers may wait on the shared Gate until openGate runs.
 */
#include "h2_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "support/test_files.h"
#include "transport/http2/server_connection.h"
#include "transport/log.h"
#include "transport/tcp_stream.h"

namespace lantrel::test {

namespace {

using namespace lantrel::http2;

// Adapts the test's HandleFn to Handler, so each request is answered by awaiting the stored
// function.
class FnHandler : public Handler {
 public:
  explicit FnHandler(H2Harness::HandleFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> handle(ReplyWriter& w, Request& r) override { co_await fn_(w, r); }

 private:
  H2Harness::HandleFn fn_;
};

// CountingStream: a TcpStream that counts the writes made to it. It holds
// back every continued write whole (as far as a TLS connection may go),
// until the next write, flushHeld or close.
class CountingStream : public TcpStream {
 public:
  // writes_ refers to the harness's counter, so the harness must outlive this stream; it is atomic
  // because the server thread increments it while the test thread reads it.
  CountingStream(asio::ip::tcp::socket s, std::atomic<size_t>& writes) : TcpStream(std::move(s)), writes_(writes) {}
  // A single write goes through writeGather, so it is counted and any held bytes go out ahead of
  // it.
  asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override {
    const std::span<const uint8_t> one[] = {data};
    co_return co_await writeGather(one);
  }
  // Each call counts as one write, even when it also carries bytes held by earlier writeContinued
  // calls. With nothing held the pieces pass through as a gather; otherwise held and new bytes are
  // joined into one buffer and sent in one write. The swap empties held_ before the await.
  asio::awaitable<Result<void>> writeGather(ByteSpans pieces) override {
    ++writes_;
    if (held_.empty()) co_return co_await TcpStream::writeGather(pieces);
    std::vector<uint8_t> all;
    all.swap(held_);
    appendJoined(pieces, all);
    co_return co_await TcpStream::write(all);
  }
  // Bytes are only appended here, neither sent nor counted; they leave with the next writeGather,
  // flushHeld or close.
  asio::awaitable<Result<void>> writeContinued(ByteSpans pieces) override {
    appendJoined(pieces, held_);
    co_return Result<void>{};
  }
  bool holding() const override { return !held_.empty(); }
  // Held bytes are sent through writeGather with no new pieces, which counts as one write; with
  // nothing held it returns at once and counts none.
  asio::awaitable<Result<void>> flushHeld() override {
    if (held_.empty()) co_return Result<void>{};
    co_return co_await writeGather({});
  }
  // Held bytes are flushed first so the client still receives them; a failed flush is ignored so
  // the socket is closed regardless.
  asio::awaitable<Result<void>> close() override {
    (void)co_await flushHeld();
    co_return co_await TcpStream::close();
  }

 private:
  std::atomic<size_t>& writes_;
  std::vector<uint8_t> held_;
};

// The stream is owned by this coroutine frame, so it lives until run returns; tls and handler are
// borrowed from the harness and must outlive the connection.
asio::awaitable<void> serveOn(std::unique_ptr<ByteStream> stream, const TlsState* tls, Handler* handler,
                              Timeouts timeouts) {
  ServerConnection c(*stream, *tls, *handler, timeouts);
  co_await c.run();
}

// Bounds every wait on the server: the client's receive timeout, the close poll, and the waits for
// serveOn to return.
constexpr int guardSeconds = 20;

}  // namespace

// The timer expires at time_point::max, so an async_wait returns only when cancelled; open tells a
// woken waiter that the wake was from openGate.
class Gate {
 public:
  explicit Gate(asio::io_context& ctx) : timer(ctx, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool open = false;
};

// doneFuture_ is taken from done_ before the server can complete, and the gate's timer is bound to
// ctx_.
H2Harness::H2Harness(HandleFn handle, TlsState tls, Timeouts timeouts, bool smallBuffers)
    : doneFuture_(done_.get_future()),
      handler_(std::make_unique<FnHandler>(std::move(handle))),
      tls_(std::move(tls)),
      gate_(std::make_shared<Gate>(ctx_)) {
  // mkstemp replaces the XXXXXX in place, so tmpl holds the real path once it returns.
  char tmpl[] = "/tmp/lantrel-h2log-XXXXXX";
  logFd_ = ::mkstemp(tmpl);
  logPath_ = tmpl;
  setLogFd(logFd_);

  // Port 0 lets the system choose a free port; the acceptor already listens, so connect completes
  // before accept is called on this same thread.
  asio::ip::tcp::acceptor acceptor(ctx_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The receive buffer is shrunk before connect, while the connection's window can still follow
  // it.
  if (smallBuffers) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(acceptor.local_endpoint().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With this timeout recv fails with EAGAIN after guardSeconds, which readRawFrame reports as a
  // hang.
  timeval tv{guardSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Disables Nagle's algorithm so each small client write is sent at once instead of waiting to be
  // coalesced.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The client's local port is read so remotePortText matches the peer address the server sees.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  clientPort_ = ntohs(local.sin_port);

  asio::ip::tcp::socket accepted = acceptor.accept();
  if (smallBuffers) {
    int small = 4096;
    ::setsockopt(accepted.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  auto stream = std::make_unique<CountingStream>(std::move(accepted), writes_);
  // The completion handler runs on the server thread when serveOn ends, normally or by exception,
  // and is the only place done_ is set.
  asio::co_spawn(ctx_, serveOn(std::move(stream), &tls_, handler_.get(), timeouts),
                 [this](std::exception_ptr) { done_.set_value(); });
  // From here ctx_ runs on its own thread; the test reaches server state only by posting to ctx_,
  // as openGate does.
  thread_ = std::thread([this] { ctx_.run(); });
}

// Waiting handlers are released and the client socket closed so the server sees end of stream and
// can finish; if it does not within guardSeconds the context is stopped so join cannot hang.
// Logging returns to fd 2 before the file is closed and removed.
H2Harness::~H2Harness() {
  openGate();
  closeClient();
  if (doneFuture_.wait_for(std::chrono::seconds(guardSeconds)) != std::future_status::ready) {
    ADD_FAILURE() << "the server did not finish";
    ctx_.stop();
  }
  thread_.join();
  setLogFd(2);
  ::close(logFd_);
  ::unlink(logPath_.c_str());
}

// Once readiness is seen it is cached and later calls return at once; a false result means the
// full guardSeconds passed.
bool H2Harness::serverFinished() {
  if (finished_) return true;
  finished_ = doneFuture_.wait_for(std::chrono::seconds(guardSeconds)) == std::future_status::ready;
  return finished_;
}

std::string H2Harness::remotePortText() const {
  return "127.0.0.1:" + std::to_string(clientPort_);
}

std::string H2Harness::log() {
  return readFile(logPath_);
}

// The change is posted so open and the timer are touched only on the server thread; the lambda
// holds its own shared_ptr, keeping the Gate alive until it runs.
void H2Harness::openGate() {
  asio::post(ctx_, [g = gate_] {
    g->open = true;
    g->timer.cancel();
  });
}

// The local copy keeps the Gate alive across suspensions. Cancelling the timer completes the wait
// with an error that as_tuple returns as a value instead of throwing, and the loop checks open
// again before leaving.
asio::awaitable<void> H2Harness::gateWait() {
  std::shared_ptr<Gate> g = gate_;
  while (!g->open) (void)co_await g->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL makes a write to a closed peer
// fail instead of raising SIGPIPE. On failure or zero the rest is dropped without a report.
void H2Harness::send(const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Setting fd_ to -1 keeps a second call or the destructor from closing it again, and makes
// readRawFrame return nullopt.
void H2Harness::closeClient() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void H2Harness::shutdownClientWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// Only POLLRDHUP is asked for, so arriving data alone does not end the wait; errors and hangup are
// always reported and also count as true.
bool H2Harness::waitForServerClose() {
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, guardSeconds * 1000) == 1;
}

// Bytes received past the current frame stay in in_ for the next call. A receive timeout adds a
// test failure; end of stream or another error returns nullopt without one.
std::optional<RawFrame> H2Harness::readRawFrame() {
  auto need = [&](size_t n) {
    while (in_.size() < n) {
      uint8_t buf[65536];
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ADD_FAILURE() << "no frame from the server within " << guardSeconds << " s";
        return false;
      }
      if (r <= 0) return false;
      in_.insert(in_.end(), buf, buf + r);
    }
    return true;
  };
  // Example: a header giving length 5 needs 9 + 5 = 14 buffered bytes, then the 5 payload bytes
  // are copied and all 14 erased from in_.
  if (fd_ < 0 || !need(frameHeaderLength)) return std::nullopt;
  RawFrame f;
  f.header = parseFrameHeader(std::span<const uint8_t, 9>(in_.data(), 9));
  if (!need(frameHeaderLength + f.header.length)) return std::nullopt;
  f.payload.assign(in_.begin() + frameHeaderLength, in_.begin() + frameHeaderLength + f.header.length);
  in_.erase(in_.begin(), in_.begin() + frameHeaderLength + f.header.length);
  return f;
}

// Blocks are scanned from the last; a :status not starting with '1' is final, so 1xx interim
// blocks and trailers without :status are passed over. Example: blocks 103, 200, trailers give
// "200"; with no final status the result is empty.
std::string H2Harness::Response::status() const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    for (const auto& [n, v] : *it)
      if (n == ":status" && v[0] != '1') return v;
  return "";
}

// Only the last block holding a final status is searched; if the name is missing there, earlier
// blocks are not consulted.
std::string H2Harness::Response::field(const std::string& name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    bool final = false;
    for (const auto& [n, v] : *it)
      if (n == ":status" && v[0] != '1') final = true;
    if (!final) continue;
    for (const auto& [n, v] : *it)
      if (n == name) return v;
    return "";
  }
  return "";
}

// Frames of this stream are taken first from held_, in the order held, then from the socket.
// Stream 0 frames are dropped and other streams' frames held. Ends at END_STREAM or RST_STREAM; a
// connection ending first adds a failure and returns what was gathered.
H2Harness::Response H2Harness::readResponse(uint32_t stream) {
  Response r;
  for (;;) {
    std::optional<RawFrame> f;
    auto held =
        std::find_if(held_.begin(), held_.end(), [&](const RawFrame& h) { return h.header.streamId == stream; });
    if (held != held_.end()) {
      f = std::move(*held);
      held_.erase(held);
    } else {
      f = readFrame();
    }
    if (!f) {
      ADD_FAILURE() << "connection ended before stream " << stream << " did";
      return r;
    }
    if (f->header.streamId == 0) continue;
    if (f->header.streamId != stream) {
      held_.push_back(std::move(*f));
      continue;
    }
    switch (f->header.type) {
      case FrameType::headers:
        r.headers.push_back(f->fields);
        if (f->header.has(flag::endStream)) {
          // True only when no DATA frame came before the END_STREAM headers. Example: HEADERS(200,
          // END_STREAM) gives true; HEADERS, DATA, trailer HEADERS(END_STREAM) gives false.
          if (r.headers.size() == 1 || r.body.empty()) r.headersEndStream = r.dataSizes.empty();
          return r;
        }
        break;
      case FrameType::data:
        r.body.append(f->payload.begin(), f->payload.end());
        r.dataSizes.push_back(static_cast<uint32_t>(f->payload.size()));
        if (f->header.has(flag::endStream)) return r;
        break;
      // The first four payload octets give the error code, and the reset ends this response.
      case FrameType::rstStream: r.reset = static_cast<ErrorCode>(f->u32(0)); return r;
      default: break;
    }
  }
}

}  // namespace lantrel::test
