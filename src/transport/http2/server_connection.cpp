#include "transport/http2/server_connection.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "transport/http2/request_policy.h"
#include "transport/log.h"
#include "transport/stack_trace.h"

namespace lantrel::http2 {

// InputBuffer: read-ahead for the reader flow. It holds no memory while the
// connection is idle: it is released whenever every frame read has been
// handed over.
struct ServerConnection::InputBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0, start = 0, end = 0;

  size_t size() const { return end - start; }
  std::span<const uint8_t> view() const { return {data.get() + start, end - start}; }
  void consume(size_t n) { start += n; }
  void release() {
    data.reset();
    capacity = start = end = 0;
  }
  // writable: room for at least want more octets after the data.
  std::span<uint8_t> writable(size_t want) {
    if (capacity - end < want) {
      if (start > 0 && capacity - size() >= want) {
        std::memmove(data.get(), data.get() + start, size());
      } else {
        size_t cap = std::max(size() + want, capacity * 2);
        auto bigger = std::make_unique<uint8_t[]>(cap);
        if (size() > 0) std::memcpy(bigger.get(), data.get() + start, size());
        data = std::move(bigger);
        capacity = cap;
      }
      end -= start;
      start = 0;
    }
    return {data.get() + end, capacity - end};
  }
  void commit(size_t n) { end += n; }
};

ServerConnection::ServerConnection(ByteStream& conn, const TlsState& tls, Handler& handler, Timeouts timeouts)
    : conn_(conn),
      tls_(tls),
      handler_(handler),
      timeouts_(timeouts),
      executor_(conn.executor()),
      peer_(conn.remoteAddress()),
      session_(peer_),
      inboxWaiter_(executor_),
      in_(std::make_unique<InputBuffer>()),
      readerWaiter_(executor_),
      closeTimer_(executor_) {}

ServerConnection::~ServerConnection() = default;

void ServerConnection::post(Message m) {
  inbox_.push_back(std::move(m));
  inboxWaiter_.wake();
}

asio::awaitable<ServerConnection::Message> ServerConnection::nextMessage() {
  while (inbox_.empty()) co_await inboxWaiter_.wait();
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  co_return m;
}

void ServerConnection::postHeaders(std::shared_ptr<Exchange> ex, ReplyFields fields, bool endStream) {
  post(HeadersMsg{std::move(ex), std::move(fields), endStream});
}
void ServerConnection::postData(std::shared_ptr<Exchange> ex, std::span<const uint8_t> data, bool endStream) {
  post(DataMsg{std::move(ex), data, endStream});
}
void ServerConnection::postReset(std::shared_ptr<Exchange> ex, ErrorCode code) {
  post(ResetMsg{std::move(ex), code});
}
void ServerConnection::postBodyRead(std::shared_ptr<Exchange> ex, size_t n) {
  post(BodyReadMsg{std::move(ex), n});
}
void ServerConnection::postGracefulClose() {
  post(GracefulCloseMsg{});
}

// ---------------------------------------------------------------------------
// The serving flow.

asio::awaitable<void> ServerConnection::run() {
  if (!session_.start(tls_.version, tls_.cipherSuite)) {
    (void)co_await conn_.write(session_.refusal());
    (void)co_await conn_.close();
    co_return;
  }
  asio::co_spawn(executor_, readLoop(), asio::detached);
  pump();
  while (!finished()) {
    // Once reading and writing have stopped, the connection is closed at
    // once; handlers that are still winding down only talk to us, never to
    // the connection, so they are waited for afterwards.
    if (session_.closing() && readerDone_ && !session_.writing() && !closed_) {
      closed_ = true;
      (void)co_await conn_.close();
      continue;
    }
    // Frames are written when nothing else is ready: flows that can run
    // now (handlers just started, the reader with another frame buffered)
    // get their turn first, so what they produce joins the same write.
    if (inbox_.empty() && flushWanted_ && !session_.writing() && !session_.closing()) {
      co_await asio::post(executor_, asio::use_awaitable);
      if (inbox_.empty()) {
        flushWanted_ = false;
        pump();
      }
      continue;
    }
    Message m = co_await nextMessage();
    flushWanted_ = true;
    try {
      deliver(m);
    } catch (const std::exception& e) {
      logLine(std::string("http2: server closing client connection: ") + e.what());
      session_.closeNow();
      drainEvents();
    }
  }
}

void ServerConnection::deliver(Message& m) {
  std::visit(
      [this](auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, FrameArrived>) {
          session_.receiveFrame(msg.header, msg.payload);
          // What the frame set off goes first; the reader reads on after.
          drainEvents();
          frameProcessed_ = true;
          readerWaiter_.wake();
        } else if constexpr (std::is_same_v<T, ReaderEnded>) {
          readerDone_ = true;
          session_.inputEnded(msg.kind, std::move(msg.text));
        } else if constexpr (std::is_same_v<T, WriteDone>) {
          session_.written(static_cast<bool>(msg.result));
        } else if constexpr (std::is_same_v<T, TimerFired>) {
          --timers_;
          if (msg.expired) session_.closeTimerExpired();
        } else if constexpr (std::is_same_v<T, HeadersMsg>) {
          if (!msg.ex->gone) session_.submitHeaders(msg.ex->streamId, std::move(msg.fields), msg.endStream);
        } else if constexpr (std::is_same_v<T, DataMsg>) {
          if (msg.ex->gone || !session_.submitData(msg.ex->streamId, msg.data, msg.endStream))
            completeData(*msg.ex, Error{streamClosedMessage});
        } else if constexpr (std::is_same_v<T, ResetMsg>) {
          session_.submitReset(msg.ex->streamId, msg.code);
        } else if constexpr (std::is_same_v<T, BodyReadMsg>) {
          session_.bodyRead(msg.ex->streamId, msg.n);
        } else if constexpr (std::is_same_v<T, GracefulCloseMsg>) {
          session_.gracefulClose();
        } else if constexpr (std::is_same_v<T, HandlerDoneMsg>) {
          session_.handlerFinished(msg.ex->streamId);
        }
      },
      m);
  drainEvents();
}

bool ServerConnection::finished() const {
  return closed_ && session_.runningHandlers() == 0 && timers_ == 0;
}

// ---------------------------------------------------------------------------
// The reader flow: the preface, then whole frames one at a time.

asio::awaitable<void> ServerConnection::readLoop() {
  ReaderEnded end = co_await readFrames();
  in_->release();
  post(std::move(end));
}

asio::awaitable<Result<size_t>> ServerConnection::fill(size_t n) {
  while (in_->size() < n) {
    // Idle, nothing buffered: wait with a small read so no read-ahead buffer
    // is held by a quiet connection.
    size_t want = in_->size() == 0 ? frameHeaderLength : std::max(readChunk, n - in_->size());
    std::span<uint8_t> room = in_->writable(want);
    if (in_->size() == 0) room = room.first(frameHeaderLength);
    auto r = co_await conn_.readSome(room);
    if (!r) co_return r;
    if (*r == 0) co_return size_t{0};
    in_->commit(*r);
  }
  co_return in_->size();
}

asio::awaitable<ServerConnection::ReaderEnded> ServerConnection::readFrames() {
  using Clock = ByteStream::Clock;
  conn_.setReadDeadline(Clock::now() + timeouts_.preface);
  std::array<uint8_t, clientPrefaceLength> preface{};
  size_t got = 0;
  while (got < preface.size()) {
    auto r = co_await conn_.readSome(std::span<uint8_t>(preface).subspan(got));
    if (!r) {
      if (isTimeout(r.error()) || stopReading_) co_return ReaderEnded{InputEnd::silent, {}};
      co_return ReaderEnded{InputEnd::prefaceError, r.error().message};
    }
    if (*r == 0) co_return ReaderEnded{InputEnd::silent, {}};
    got += *r;
  }
  if (auto fault = prefaceFault(preface)) co_return ReaderEnded{InputEnd::prefaceError, std::move(*fault)};

  conn_.setReadDeadline(Clock::now() + timeouts_.firstFrame);
  bool first = true;
  for (;;) {
    auto r = co_await fill(frameHeaderLength);
    if (r && *r >= frameHeaderLength) {
      FrameHeader h = parseFrameHeader(in_->view().first<frameHeaderLength>());
      // The header is checked before the payload is read: a peer cannot make
      // us buffer more than our SETTINGS_MAX_FRAME_SIZE.
      if (h.length > ourMaxFrameSize) co_return ReaderEnded{InputEnd::frameTooLarge, {}};
      r = co_await fill(frameHeaderLength + h.length);
      if (r && *r >= frameHeaderLength + h.length) {
        if (first) conn_.setReadDeadline(ByteStream::noDeadline);
        first = false;
        frameProcessed_ = false;
        post(FrameArrived{h, in_->view().subspan(frameHeaderLength, h.length)});
        while (!frameProcessed_ && !stopReading_) co_await readerWaiter_.wait();
        if (stopReading_) co_return ReaderEnded{InputEnd::closed, {}};
        in_->consume(frameHeaderLength + h.length);
        if (in_->size() == 0) in_->release();
        continue;
      }
    }
    if (first && !r && isTimeout(r.error()) && !stopReading_) co_return ReaderEnded{InputEnd::settingsTimeout, {}};
    co_return ReaderEnded{InputEnd::closed, {}};
  }
}

// ---------------------------------------------------------------------------
// Session events.

void ServerConnection::drainEvents() {
  std::vector<SessionEvent>& events = session_.events();
  // Events are taken one at a time, so a failure part way leaves the rest
  // for the next call.
  while (nextEvent_ < events.size()) {
    SessionEvent& e = events[nextEvent_++];
    Exchange* ex = e.slot < exchanges_.size() ? exchanges_[e.slot].get() : nullptr;
    switch (e.kind) {
      case SessionEvent::streamOpened: onStreamOpened(e); break;
      case SessionEvent::startHandler: startHandler(exchanges_[e.slot]); break;
      case SessionEvent::bodyData:
        ex->body.data.insert(ex->body.data.end(), e.data.begin(), e.data.end());
        ex->bodyWaiter.wake();
        break;
      case SessionEvent::bodyEnd:
        if (!e.text.empty() && !ex->body.error) ex->body.error = Error{std::move(e.text)};
        ex->body.ended = true;
        ex->bodyWaiter.wake();
        break;
      case SessionEvent::trailers:
        for (HeaderField& f : e.fields) ex->body.trailers.addCanonical(std::move(f.name), std::move(f.value));
        ex->headerCharge.merge(std::move(e.charge));
        break;
      case SessionEvent::streamEnded:
        endExchange(*ex, streamClosedMessage);
        // Unread body octets are dropped; the session returns their window.
        ex->body.clear();
        exchanges_[e.slot].reset();
        break;
      case SessionEvent::dataWritten: completeData(*ex, Result<void>{}); break;
      case SessionEvent::startCloseTimer:
        ++timers_;
        asio::co_spawn(executor_, closeTimerFlow(), asio::detached);
        break;
      case SessionEvent::log: logLine(e.text); break;
      case SessionEvent::close: stopIo(); break;
    }
  }
  nextEvent_ = 0;
  session_.clearEvents();
}

void ServerConnection::onStreamOpened(SessionEvent& e) {
  auto ex = std::make_shared<Exchange>(*this, e.streamId, executor_);
  ex->truncated = e.truncated;
  ex->request = std::move(*e.request);
  ex->request.body = &ex->reader;
  ex->request.remoteAddress = peer_;
  ex->request.tls = &tls_;
  ex->head = *e.head;
  ex->headerCharge = std::move(e.charge);
  if (e.endStream) ex->body.ended = true;
  if (exchanges_.size() <= e.slot) exchanges_.resize(e.slot + 1);
  exchanges_[e.slot] = std::move(ex);
}

void ServerConnection::stopIo() {
  // Stop the reader, whether it waits for input or for us.
  stopReading_ = true;
  conn_.setReadDeadline(ByteStream::Clock::now());
  readerWaiter_.wake();
  // A write still in progress is abandoned.
  if (session_.writing()) conn_.setWriteDeadline(ByteStream::Clock::now());
  closeTimer_.cancel();
}

void ServerConnection::startHandler(std::shared_ptr<Exchange> ex) {
  asio::co_spawn(executor_, runExchange(std::move(ex)), asio::detached);
}

asio::awaitable<void> ServerConnection::runExchange(std::shared_ptr<Exchange> ex) {
  std::string failure, trace;
  bool failed = false;
  try {
    if (!co_await answerByPolicy(ex->writer, ex->request, ex->truncated)) co_await handler_.handle(ex->writer, ex->request);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
    trace = captureStackTrace(failureTraceLimit);
  } catch (...) {
    failed = true;
    failure = "unknown exception";
    trace = captureStackTrace(failureTraceLimit);
  }
  if (failed) {
    logLine("http2: panic serving " + peer_ + ": " + failure + "\n" + trace);
    if (!ex->gone) postReset(ex, ErrorCode::internalError);
  } else {
    (void)co_await ex->writer.finish();
  }
  ex->request.cancelled.fire();
  post(HandlerDoneMsg{std::move(ex)});
}

void ServerConnection::endExchange(Exchange& ex, const char* bodyError) {
  if (ex.gone) return;
  ex.gone = true;
  if (!ex.body.ended && !ex.body.error) ex.body.error = Error{bodyError};
  ex.bodyWaiter.wake();
  if (ex.writePending) completeData(ex, Error{streamClosedMessage});
  ex.request.cancelled.fire();
}

void ServerConnection::completeData(Exchange& ex, Result<void> r) {
  ex.writeResult = std::move(r);
  ex.writePending = false;
  ex.writeWaiter.wake();
}

// ---------------------------------------------------------------------------
// Writing: the session gathers frames in one buffer; one write at a time.

void ServerConnection::pump() {
  std::span<const uint8_t> bytes = session_.nextWrite();
  if (!bytes.empty()) asio::co_spawn(executor_, writeFlow(bytes), asio::detached);
}

asio::awaitable<void> ServerConnection::writeFlow(std::span<const uint8_t> bytes) {
  Result<void> r = co_await conn_.write(bytes);
  post(WriteDone{std::move(r)});
}

asio::awaitable<void> ServerConnection::closeTimerFlow() {
  closeTimer_.expires_after(timeouts_.goAwayClose);
  auto [ec] = co_await closeTimer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  post(TimerFired{!ec});
}

}  // namespace lantrel::http2

namespace lantrel {

asio::awaitable<void> serveHttp2(ByteStream& conn, const TlsState& tls, Handler& handler) {
  http2::ServerConnection c(conn, tls, handler);
  co_await c.run();
}

}  // namespace lantrel
