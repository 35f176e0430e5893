#include "transport/http1/serve_http1.h"

#include <ctime>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/http1/conn_io.h"
#include "transport/http1/request_body.h"
#include "transport/http1/request_head.h"
#include "transport/http_syntax.h"
#include "transport/stack_trace.h"
#include "transport/log.h"

namespace lantrel {

namespace {

// lingeringPause: after the FIN of a close that left request bytes unread,
// the socket stays open this long, so the client can read our reply before
// the unread bytes make the kernel answer with a reset that destroys it.
constexpr auto lingeringPause = std::chrono::milliseconds(500);

// optionsBodyAllowance: body read and dropped for "OPTIONS *"; more is
// waste (or an attack) and closes the connection.
constexpr int64_t optionsBodyAllowance = 4096;

// idleRequestBytes: bytes the POST blank-line tolerance looks at.
constexpr size_t postSkipWindow = 4;

int64_t systemClock() { return static_cast<int64_t>(std::time(nullptr)); }

// quietReadError: failures that end a connection without a reply: the
// stream's own read failures (a reset) and timeouts. Anything else (a TLS
// failure) is answered like a malformed request, if it can be.
bool quietReadError(const Error& e) { return isTimeout(e) || e.message.rfind("read ", 0) == 0; }

enum class HeadOutcome { request, quietClose, failed };

class Http1Connection {
 public:
  Http1Connection(ByteStream& conn, const TlsState& tls, Handler& handler, Http1Options options)
      : conn_(conn),
        tls_(tls),
        handler_(handler),
        io_(conn),
        body_(io_),
        writer_(io_, options.clock ? options.clock : systemClock),
        peer_(conn.remoteAddress()) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<HeadOutcome> readHead();
  void prepareRequest();
  asio::awaitable<void> answerOptions();
  asio::awaitable<void> closeNow();
  asio::awaitable<void> closeLingering();

  ByteStream& conn_;
  const TlsState& tls_;
  Handler& handler_;
  ConnIo io_;
  RequestHeadParser parser_;
  Request request_;
  RequestBody body_;
  Http1ReplyWriter writer_;
  std::string peer_;
  std::string lastMethod_;
  HeadFailure failure_ = HeadFailure::malformed;
};

asio::awaitable<HeadOutcome> Http1Connection::readHead() {
  parser_.reset();
  io_.armBudget(requestHeadBudget);
  if (lastMethod_ == "POST") {
    // Some old clients send CR LF after a POST body (RFC 9112 section 2.2).
    while (io_.buffered().size() < postSkipWindow) {
      auto r = co_await io_.fill();
      if (!r || *r == 0) break;
    }
    auto b = io_.buffered();
    size_t n = 0;
    while (n < b.size() && n < postSkipWindow && (b[n] == '\r' || b[n] == '\n')) ++n;
    io_.consume(n);
  }
  for (;;) {
    switch (parser_.parse(io_.buffered())) {
      case RequestHeadParser::Status::done:
        io_.consume(parser_.consumed());
        io_.disarmBudget();
        co_return HeadOutcome::request;
      case RequestHeadParser::Status::error:
        failure_ = parser_.failure();
        if (budgetOverrides(failure_) && io_.budgetSpent()) failure_ = HeadFailure::tooLarge;
        co_return HeadOutcome::failed;
      case RequestHeadParser::Status::needMore:
        break;
    }
    // The buffer grows past its 4 KiB only for a head that needs it; the
    // budget bounds that.
    auto r = co_await io_.fill(SIZE_MAX);
    if (!r) {
      if (quietReadError(r.error())) co_return HeadOutcome::quietClose;
      failure_ = HeadFailure::malformed;
      co_return HeadOutcome::failed;
    }
    if (*r == 0) {
      if (io_.buffered().empty()) co_return HeadOutcome::quietClose;
      failure_ = io_.budgetSpent() ? HeadFailure::tooLarge : parser_.atEndOfInput();
      co_return HeadOutcome::failed;
    }
  }
}

void Http1Connection::prepareRequest() {
  RequestHead& h = parser_.head();
  Request& r = request_;
  r.method.swap(h.method);
  r.target.swap(h.target);
  r.protocol.swap(h.protocol);
  r.major = h.major;
  r.minor = h.minor;
  std::swap(r.url, h.url);
  std::swap(r.headers, h.headers);
  r.host.swap(h.host);
  r.contentLength = h.contentLength;
  std::swap(r.trailers, h.trailers);
  r.close = h.close;
  r.remoteAddress = peer_;
  r.tls = &tls_;
  r.cancelled = CancelSignal{};
  r.body = &body_;
  auto framing = h.chunked ? RequestBody::Framing::chunked
                 : h.contentLength > 0 ? RequestBody::Framing::length
                                       : RequestBody::Framing::none;
  body_.begin(framing, h.contentLength, r.trailers, r.cancelled);
  writer_.begin(r, body_);
  io_.allowWatch();
  io_.setWriteFailureSignal(&r.cancelled);
  lastMethod_ = r.method;
}

asio::awaitable<void> Http1Connection::answerOptions() {
  // The server-wide OPTIONS (RFC 9110 section 9.3.7): nothing to say but 200.
  writer_.headers().set("Content-Length", "0");
  if (request_.contentLength != 0) {
    auto r = co_await body_.discard(optionsBodyAllowance + 1);
    if (r && *r > optionsBodyAllowance) writer_.requestTooLarge();
  }
}

asio::awaitable<void> Http1Connection::closeNow() { co_await io_.flushAndClose(); }

asio::awaitable<void> Http1Connection::closeLingering() {
  (void)co_await io_.flush();
  (void)co_await conn_.closeWrite();
  asio::steady_timer pause(conn_.executor(), lingeringPause);
  (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)co_await conn_.close();
}

asio::awaitable<void> Http1Connection::run() {
  for (;;) {
    switch (co_await readHead()) {
      case HeadOutcome::request: break;
      case HeadOutcome::quietClose:
        co_await closeNow();
        co_return;
      case HeadOutcome::failed: {
        // Written straight to the connection in one write, then closed.
        std::string_view reply = rawErrorReply(failure_);
        (void)co_await conn_.write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
        if (failure_ == HeadFailure::tooLarge) co_await closeLingering();
        else co_await closeNow();
        co_return;
      }
    }
    prepareRequest();
    Request& r = request_;

    // RFC 9110 section 10.1.1: only "100-continue" is an expectation we meet.
    std::string_view expect = r.headers.get("Expect");
    if (hasToken(expect, "100-continue")) {
      if ((r.major > 1 || (r.major == 1 && r.minor >= 1)) && r.contentLength != 0)
        body_.expectContinue(writer_.mayContinue());
    } else if (!expect.empty()) {
      writer_.headers().set("Connection", "close");
      writer_.writeStatus(417);
      co_await writer_.finish();
      co_await closeNow();
      co_return;
    }
    if (body_.sawEnd()) io_.startWatch(r.cancelled);

    bool failed = false;
    std::string what, trace;
    try {
      if (r.method == "OPTIONS" && r.target == "*") co_await answerOptions();
      else co_await handler_.handle(writer_, r);
    } catch (const TracedLogicError& e) {
      failed = true;
      what = e.what();
      trace = e.trace();
    } catch (const std::exception& e) {
      failed = true;
      what = e.what();
      trace = captureStackTrace(failureTraceLimit);
    } catch (...) {
      failed = true;
      what = "unknown exception";
      trace = captureStackTrace(failureTraceLimit);
    }
    r.cancelled.fire();
    if (failed) {
      // A broken handler ends only its own connection; what it left in the
      // reply buffer is dropped, what reached the output buffer is sent.
      logLine("http: panic serving " + peer_ + ": " + what + "\n" + trace);
      if (io_.watchReading()) co_await io_.stopWatch();
      else io_.dropWatch();
      co_await closeNow();
      co_return;
    }
    co_await writer_.finish();
    if (!writer_.reusable()) {
      if (writer_.lingeringClose()) co_await closeLingering();
      else co_await closeNow();
      co_return;
    }
    // Idle: no buffers held, no time limit.
    io_.releaseOutput();
    if (io_.buffered().empty()) co_await io_.awaitWatchStart();
    if (!co_await io_.waitForRequest()) {
      co_await closeNow();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serveHttp1(ByteStream& conn, const TlsState& tls, Handler& handler, Http1Options options) {
  Http1Connection connection(conn, tls, handler, options);
  co_await connection.run();
}

}  // namespace lantrel
