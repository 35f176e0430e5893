#include "transport/http2/server_connection.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "transport/buffer_pool.h"
#include "transport/http2/request_policy.h"
#include "transport/log.h"
#include "transport/stack_trace.h"

namespace lantrel::http2 {

// InputBuffer: read-ahead for the reader flow. While the connection is idle
// it holds only room for a frame header; a block from the thread's pool
// takes the frames that follow and goes back whenever every frame read has
// been handed over. A frame larger than the block grows it on the heap.
struct ServerConnection::InputBuffer {
  static constexpr size_t blockSize = readChunk + frameHeaderLength;
  uint8_t idle[frameHeaderLength];
  uint8_t* data = idle;
  size_t capacity = frameHeaderLength, start = 0, end = 0;

  ~InputBuffer() { release(); }
  size_t size() const { return end - start; }
  std::span<const uint8_t> view() const { return {data + start, end - start}; }
  void consume(size_t n) { start += n; }
  void release() {
    if (data == idle) {
    } else if (capacity == blockSize) {
      releaseBuffer(data, blockSize);
    } else {
      delete[] data;
    }
    data = idle;
    capacity = frameHeaderLength;
    start = end = 0;
  }
  // writable: room for at least want more octets after the data.
  std::span<uint8_t> writable(size_t want) {
    if (capacity - end < want) {
      if (start > 0 && capacity - size() >= want) {
        std::memmove(data, data + start, size());
      } else {
        const size_t cap = std::max({size() + want, capacity * 2, blockSize});
        uint8_t* bigger = cap == blockSize ? acquireBuffer(blockSize) : new uint8_t[cap];
        if (size() > 0) std::memcpy(bigger, data + start, size());
        const size_t n = size();
        release();
        data = bigger;
        capacity = cap;
        end = n;
      }
      end -= start;
      start = 0;
    }
    return {data + end, capacity - end};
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
      exchangePool_(ExchangePool::of(executor_)),
      in_(std::make_unique<InputBuffer>()),
      readerWaiter_(executor_),
      closeTimer_(executor_) {
  session_.setDescriptorAccount(&descriptors_);
  exchangePool_.attach();
}

ServerConnection::~ServerConnection() {
  // Normally every record has gone back already; a connection torn down
  // with its context may still hold some.
  for (Exchange* ex : exchanges_)
    if (ex && !ex->handlerRunning) exchangePool_.release(ex);
  exchangePool_.detach();
}

ServerConnection::Message& ServerConnection::post(Message::Kind kind, Exchange* ex) {
  Message& m = inbox_.emplace_back();
  m.kind = kind;
  m.ex = ex;
  inboxWaiter_.wake();
  return m;
}

void ServerConnection::postHeaders(Exchange& ex, ReplyFields& fields, bool endStream) {
  ex.headersOut.emplace_back().swap(fields);
  fields.clear();
  post(Message::Kind::headers, &ex).flag = endStream;
}
void ServerConnection::postData(Exchange& ex, std::span<const uint8_t> data, bool endStream, bool continued) {
  Message& m = post(Message::Kind::data, &ex);
  m.data = data;
  m.flag = endStream;
  m.continued = continued;
}
void ServerConnection::postReset(Exchange& ex, ErrorCode code) {
  post(Message::Kind::reset, &ex).code = code;
}
void ServerConnection::postBodyRead(Exchange& ex, size_t n) {
  post(Message::Kind::bodyRead, &ex).n = n;
}
void ServerConnection::postGracefulClose() {
  post(Message::Kind::gracefulClose);
}

// ---------------------------------------------------------------------------
// The serving flow.

asio::awaitable<void> ServerConnection::run() {
  if (!session_.start(tls_.version, tls_.cipherSuite)) {
    (void)co_await conn_.write(session_.refusal());
    (void)co_await conn_.close();
    co_return;
  }
  asio::co_spawn(executor_, readFrames(), asio::detached);
  pump();
  while (!finished()) {
    // Once reading and writing have stopped, the connection is closed at
    // once; handlers that are still winding down only talk to us, never to
    // the connection, so they are waited for afterwards.
    if (session_.closing() && readerDone_ && !session_.writing() && !flushingHeld_ && !closed_) {
      closed_ = true;
      (void)co_await conn_.close();
      continue;
    }
    // Frames are written when nothing else is ready: flows that can run
    // now (handlers just started, the reader with another frame buffered)
    // get their turn first, so what they produce joins the same write.
    // One turn is enough when what came in meanwhile woke no other flow
    // (a handler's next block after a write, its last block and its end):
    // whatever could join this write has had its turn.
    if (inbox_.empty() && flushWanted_ && !session_.writing() && !session_.closing()) {
      if (!yielded_ || wokeFlow_) {
        wokeFlow_ = false;
        co_await asio::post(executor_, asio::use_awaitable);
        yielded_ = true;
        if (!inbox_.empty()) continue;
      }
      flushWanted_ = false;
      yielded_ = false;
      pump();
      continue;
    }
    while (inbox_.empty()) co_await inboxWaiter_.wait();
    // Swapped out, so messages posted while it is delivered cannot move it.
    current_.swap(inbox_.front());
    inbox_.pop_front();
    flushWanted_ = true;
    try {
      deliver(current_);
    } catch (const std::exception& e) {
      logLine(std::string("http2: server closing client connection: ") + e.what());
      session_.closeNow();
      drainEvents();
    }
  }
}

void ServerConnection::deliver(Message& m) {
  Exchange* ex = m.ex;
  switch (m.kind) {
    case Message::Kind::framesArrived:
      deliverFrames(m.data);
      // The reader reads on once what the frames set off has been done.
      frameProcessed_ = true;
      readerWaiter_.wake();
      wokeFlow_ = true;
      break;
    case Message::Kind::readerEnded:
      readerDone_ = true;
      session_.inputEnded(m.end, std::move(m.text));
      break;
    case Message::Kind::writeDone:
      session_.written(m.flag);
      releaseHeld();
      break;
    case Message::Kind::heldFlushed: break;
    case Message::Kind::timerFired:
      --timers_;
      if (m.flag) session_.closeTimerExpired();
      break;
    case Message::Kind::headers:
      if (!ex->gone) session_.submitHeaders(ex->streamId, std::move(ex->headersOut.front()), m.flag);
      ex->headersOut.pop_front();
      break;
    case Message::Kind::data:
      // A stream that has ended had its pending blocks failed (or held for
      // the write in flight) then, this one with them.
      if (!ex->gone && !session_.submitData(ex->streamId, m.data, m.flag, m.continued)) failData(*ex);
      break;
    case Message::Kind::reset: session_.submitReset(ex->streamId, m.code); break;
    case Message::Kind::bodyRead: session_.bodyRead(ex->streamId, m.n); break;
    case Message::Kind::gracefulClose: session_.gracefulClose(); break;
    case Message::Kind::handlerDone:
      session_.handlerFinished(ex->streamId);
      ex->handlerRunning = false;
      releaseIfDone(*ex);
      break;
  }
  drainEvents();
}

void ServerConnection::deliverFrames(std::span<const uint8_t> frames) {
  // Frame by frame, as the reader found them: what one frame sets off is
  // acted on before the next is looked at.
  while (frames.size() >= frameHeaderLength && !stopReading_) {
    const FrameHeader h = parseFrameHeader(frames.first<frameHeaderLength>());
    session_.receiveFrame(h, frames.subspan(frameHeaderLength, h.length));
    frames = frames.subspan(frameHeaderLength + h.length);
    drainEvents();
  }
}

bool ServerConnection::finished() const {
  return closed_ && session_.runningHandlers() == 0 && timers_ == 0;
}

// ---------------------------------------------------------------------------
// The reader flow: the preface, then whole frames one at a time.

// readerEnded: the reader flow's last act (it returns right after); its
// input goes back.
void ServerConnection::readerEnded(InputEnd kind, std::string text) {
  in_->release();
  Message& m = post(Message::Kind::readerEnded);
  m.end = kind;
  m.text = std::move(text);
}

asio::awaitable<void> ServerConnection::readFrames() {
  using Clock = ByteStream::Clock;
  conn_.setReadDeadline(Clock::now() + timeouts_.preface);
  std::array<uint8_t, clientPrefaceLength> preface{};
  size_t got = 0;
  while (got < preface.size()) {
    auto r = co_await conn_.readSome(std::span<uint8_t>(preface).subspan(got));
    if (!r) {
      if (isTimeout(r.error()) || stopReading_) co_return readerEnded(InputEnd::silent);
      co_return readerEnded(InputEnd::prefaceError, r.error().message);
    }
    if (*r == 0) co_return readerEnded(InputEnd::silent);
    got += *r;
  }
  if (auto fault = prefaceFault(preface)) co_return readerEnded(InputEnd::prefaceError, std::move(*fault));

  conn_.setReadDeadline(Clock::now() + timeouts_.firstFrame);
  bool first = true;
  for (;;) {
    // What the next step needs: a frame header, then the whole frame. The
    // header is checked before the payload is read: a peer cannot make us
    // buffer more than our SETTINGS_MAX_FRAME_SIZE.
    size_t need = frameHeaderLength;
    if (in_->size() >= frameHeaderLength) {
      const FrameHeader h = parseFrameHeader(in_->view().first<frameHeaderLength>());
      if (h.length > ourMaxFrameSize) co_return readerEnded(InputEnd::frameTooLarge);
      need += h.length;
    }
    if (in_->size() < need) {
      // Read here rather than in a coroutine of its own: an idle connection
      // waits in this read, and every frame on that path stays allocated
      // for as long as it is idle. Idle, nothing buffered: a small read, so
      // no read-ahead buffer is held by a quiet connection.
      const size_t want = in_->size() == 0 ? frameHeaderLength : std::max(readChunk, need - in_->size());
      std::span<uint8_t> room = in_->writable(want);
      if (in_->size() == 0) room = room.first(frameHeaderLength);
      auto r = co_await conn_.readSome(room);
      if (!r && first && isTimeout(r.error()) && !stopReading_) co_return readerEnded(InputEnd::settingsTimeout);
      if (!r || *r == 0) co_return readerEnded(InputEnd::closed);
      in_->commit(*r);
      continue;
    }
    if (first) conn_.setReadDeadline(ByteStream::noDeadline);
    first = false;
    // Every whole frame already buffered goes in one message; a frame
    // announcing too much is left for the check above.
    std::span<const uint8_t> rest = in_->view();
    size_t whole = 0;
    while (rest.size() - whole >= frameHeaderLength) {
      const FrameHeader next = parseFrameHeader(rest.subspan(whole).first<frameHeaderLength>());
      if (next.length > ourMaxFrameSize || rest.size() - whole - frameHeaderLength < next.length) break;
      whole += frameHeaderLength + next.length;
    }
    frameProcessed_ = false;
    post(Message::Kind::framesArrived).data = rest.first(whole);
    while (!frameProcessed_ && !stopReading_) co_await readerWaiter_.wait();
    if (stopReading_) co_return readerEnded(InputEnd::closed);
    in_->consume(whole);
    if (in_->size() == 0) in_->release();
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
    Exchange* ex = e.slot < exchanges_.size() ? exchanges_[e.slot] : nullptr;
    switch (e.kind) {
      case SessionEvent::streamOpened: onStreamOpened(e); break;
      case SessionEvent::startHandler: startHandler(*ex); break;
      case SessionEvent::bodyData:
        ex->body.data.insert(ex->body.data.end(), e.data.begin(), e.data.end());
        ex->bodyWaiter.wake();
        wokeFlow_ = true;
        break;
      case SessionEvent::bodyEnd:
        if (!e.text.empty() && !ex->body.error) ex->body.error = Error{std::move(e.text)};
        ex->body.ended = true;
        ex->bodyWaiter.wake();
        wokeFlow_ = true;
        break;
      case SessionEvent::trailers:
        for (const HeaderField& f : e.fields) ex->body.trailers.add(f.name, f.value);
        ex->headerCharge.merge(std::move(e.charge));
        break;
      case SessionEvent::streamEnded:
        endExchange(*ex, streamClosedMessage);
        // Unread body octets are dropped; the session returns their window.
        ex->body.clear();
        exchanges_[e.slot] = nullptr;
        ex->inSession = false;
        releaseIfDone(*ex);
        break;
      case SessionEvent::dataWritten:
        ex->dataWritten();
        ex->writeWaiter.wake();
        // Counted as a woken flow even when the handler queued its block and
        // did not wait: the serving flow's second turn before the next write
        // lets more streams' frames join it (measured: fewer turns cost more).
        wokeFlow_ = true;
        break;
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
  Exchange& ex = *exchangePool_.acquire(*this, executor_);
  ex.streamId = e.streamId;
  ex.inSession = true;
  ex.truncated = e.truncated;
  // The parsed request record is taken whole and this record's own goes
  // to the session for a later stream: the handler reads what the parser
  // has just written, and no field is copied.
  ex.request.swap(*e.request);
  Request& r = *ex.request;
  r.body = &ex.reader;
  r.remoteAddress = peer_;
  r.tls = &tls_;
  r.descriptors = &descriptors_;
  ex.head = *e.head;
  ex.headerCharge = std::move(e.charge);
  if (e.endStream) ex.body.ended = true;
  if (exchanges_.size() <= e.slot) exchanges_.resize(e.slot + 1);
  exchanges_[e.slot] = &ex;
}

void ServerConnection::releaseIfDone(Exchange& ex) {
  if (ex.inSession || ex.handlerRunning) return;
  if (session_.writing()) return holdForWrite(ex);
  if (!ex.heldForWrite) exchangePool_.release(&ex);
}

void ServerConnection::holdForWrite(Exchange& ex) {
  if (ex.heldForWrite) return;
  ex.heldForWrite = true;
  heldForWrite_.push_back(&ex);
}

void ServerConnection::releaseHeld() {
  // Taken one at a time: completing a write may not touch the list, but
  // this keeps it safe if it did.
  while (!heldForWrite_.empty()) {
    Exchange& ex = *heldForWrite_.back();
    heldForWrite_.pop_back();
    ex.heldForWrite = false;
    if (ex.writePending()) failData(ex);
    releaseIfDone(ex);
  }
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

void ServerConnection::startHandler(Exchange& ex) {
  ex.handlerRunning = true;
  wokeFlow_ = true;
  exchangePool_.startHandler(ex);
}

// ---------------------------------------------------------------------------
// Handler flows (the exchange pool's, one set per context).

void ExchangePool::startHandler(Exchange& ex) {
  ready_.push_back(&ex);
  wakeHandlerFlow(ex.executor);
}

// wakeHandlerFlow: makes sure a flow will take the next queued exchange: an
// idle one is woken, or a new one spawned. A flow is spawned only when
// every other is inside a handler, so there are never more flows than
// waiting handlers plus one.
void ExchangePool::wakeHandlerFlow(const asio::any_io_executor& ex) {
  if (ready_.empty() || flowAwake_) return;
  flowAwake_ = true;
  if (!idleFlows_.empty()) {
    Waiter* w = idleFlows_.back();
    idleFlows_.pop_back();
    w->wake();
    return;
  }
  asio::co_spawn(ex, handlerFlow(ex), asio::detached);
}

void ExchangePool::detach() {
  if (--connections_ > 0 || shutDown_) return;
  for (Waiter* w : idleFlows_) w->wake();
  idleFlows_.clear();
}

asio::awaitable<void> ExchangePool::handlerFlow(asio::any_io_executor executor) {
  Waiter waiter(executor);
  for (;;) {
    flowAwake_ = false;
    while (!ready_.empty()) {
      Exchange& ex = *ready_.front();
      ready_.pop_front();
      // What else is queued gets a flow of its own in case this handler
      // waits.
      wakeHandlerFlow(executor);
      // The connection stays until it has seen HandlerDone.
      ServerConnection& conn = *ex.conn;
      ex.writer.borrowHeaders();
      std::string failure, trace;
      bool failed = false;
      try {
        if (!policyAnswers(*ex.request, ex.truncated) || !co_await answerByPolicy(ex.writer, *ex.request, ex.truncated))
          co_await conn.handler_.handle(ex.writer, *ex.request);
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
        logLine("http2: panic serving " + conn.peer_ + ": " + failure + "\n" + trace);
        if (!ex.gone) conn.postReset(ex, ErrorCode::internalError);
      } else {
        (void)ex.writer.finish();
      }
      ex.writer.returnHeaders();
      ex.request->cancelled.fire();
      // Neither the record nor its connection is touched after this: the
      // record may go back to the pool, and the connection end.
      conn.post(ServerConnection::Message::Kind::handlerDone, &ex);
    }
    // No connection left, a context winding down, or more idle flows than
    // it keeps: this one ends.
    if (connections_ == 0 || shutDown_ || idleFlows_.size() >= keptRecords) co_return;
    idleFlows_.push_back(&waiter);
    co_await waiter.wait();
  }
}

void ServerConnection::endExchange(Exchange& ex, const char* bodyError) {
  if (ex.gone) return;
  ex.gone = true;
  if (!ex.body.ended && !ex.body.error) ex.body.error = Error{bodyError};
  ex.bodyWaiter.wake();
  wokeFlow_ = true;
  if (ex.writePending()) failData(ex);
  ex.request->cancelled.fire();
}

void ServerConnection::failData(Exchange& ex) {
  // The write in flight may read the blocks where they lie: they fail, and
  // go back, once it is done.
  if (session_.writing()) return holdForWrite(ex);
  ex.failPendingData(Error{streamClosedMessage});
  ex.writeWaiter.wake();
  wokeFlow_ = true;
}

// ---------------------------------------------------------------------------
// Writing: the session gathers frames in one buffer; one write at a time.

void ServerConnection::pump() {
  const ByteSpans pieces = session_.nextWritePieces();
  if (!pieces.empty()) {
    asio::co_spawn(executor_, writeFlow(pieces, session_.writeContinues()), asio::detached);
    return;
  }
  // Nothing more to write now, after the flows that could add to it have
  // had their turn: what a continued write held back goes out, so a block
  // that is not followed at once (its handler is slow, or failed) is not
  // kept waiting.
  if (conn_.holding() && !session_.writing() && !flushingHeld_ && !session_.closing()) {
    flushingHeld_ = true;
    asio::co_spawn(executor_, flushFlow(), asio::detached);
  }
}

asio::awaitable<void> ServerConnection::writeFlow(ByteSpans pieces, bool continued) {
  Result<void> r;
  if (continued)
    r = co_await conn_.writeContinued(pieces);
  else
    r = co_await conn_.writeGather(pieces);
  post(Message::Kind::writeDone).flag = static_cast<bool>(r);
}

asio::awaitable<void> ServerConnection::flushFlow() {
  // A failure shows in the next write (the stream fails for good) or
  // ends in the reader; the close waits for this flow.
  (void)co_await conn_.flushHeld();
  flushingHeld_ = false;
  post(Message::Kind::heldFlushed);
}

asio::awaitable<void> ServerConnection::closeTimerFlow() {
  closeTimer_.expires_after(timeouts_.goAwayClose);
  auto [ec] = co_await closeTimer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  post(Message::Kind::timerFired).flag = !ec;
}

}  // namespace lantrel::http2

namespace lantrel {

asio::awaitable<void> serveHttp2(ByteStream& conn, const TlsState& tls, Handler& handler) {
  http2::ServerConnection c(conn, tls, handler);
  co_await c.run();
}

}  // namespace lantrel
