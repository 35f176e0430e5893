#include "transport/http2/server_connection.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>

#include "publish/reply_forms.h"
#include "transport/http2/admission.h"
#include "transport/http2/quote.h"
#include "transport/log.h"
#include "transport/stack_trace.h"

namespace lantrel::http2 {

namespace {

constexpr char body431[] = "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";

}  // namespace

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
      inboxWaiter_(executor_),
      in_(std::make_unique<InputBuffer>()),
      readerWaiter_(executor_),
      decoder_(ourHeaderTableSize, maxHeaderListSize),
      encoder_(maxEncoderTableSize),
      blockReader_(decoder_),
      connRecvWindow_(connectionWindow),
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
  peer_ = conn_.remoteAddress();
  // Admission (RFC 9113 section 9.2): refused before anything else.
  if (auto refusal = admissionRefusal(tls_.version, tls_.cipherSuite)) {
    std::vector<uint8_t> frame;
    appendGoAway(frame, 0, ErrorCode::inadequateSecurity, *refusal);
    (void)co_await conn_.write(frame);
    (void)co_await conn_.close();
    co_return;
  }
  // Our SETTINGS and the connection window, without waiting for the client.
  queueControl(Control{FrameType::settings});
  queueControl(Control{FrameType::windowUpdate, 0, connectionWindowUpdate});
  unackedSettings_ = 1;
  asio::co_spawn(executor_, readLoop(), asio::detached);
  pump();
  while (!finished()) {
    // Once reading and writing have stopped, the connection is closed at
    // once; handlers that are still winding down only talk to us, never to
    // the connection, so they are waited for afterwards.
    if (closing_ && readerDone_ && !writing_ && !closed_) {
      closed_ = true;
      (void)co_await conn_.close();
      continue;
    }
    // Frames are written when nothing else is ready: flows that can run
    // now (handlers just started, the reader with another frame buffered)
    // get their turn first, so what they produce joins the same write.
    if (inbox_.empty() && flushWanted_ && !writing_ && !closing_) {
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
      std::visit(
          [this](auto& msg) {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, FrameArrived>) {
              if (!closing_) onFrame(msg.header, msg.payload);
              frameProcessed_ = true;
              readerWaiter_.wake();
            } else if constexpr (std::is_same_v<T, ReaderEnded>)
              onReaderEnded(msg);
            else if constexpr (std::is_same_v<T, WriteDone>)
              onWriteDone(msg);
            else if constexpr (std::is_same_v<T, TimerFired>)
              onTimer(msg);
            else if constexpr (std::is_same_v<T, HeadersMsg>)
              onHeadersMsg(msg);
            else if constexpr (std::is_same_v<T, DataMsg>)
              onDataMsg(msg);
            else if constexpr (std::is_same_v<T, ResetMsg>)
              onResetMsg(msg);
            else if constexpr (std::is_same_v<T, BodyReadMsg>)
              onBodyRead(msg);
            else if constexpr (std::is_same_v<T, GracefulCloseMsg>)
              goAway(ErrorCode::noError);
            else if constexpr (std::is_same_v<T, HandlerDoneMsg>)
              onHandlerDone(msg);
          },
          m);
    } catch (const std::exception& e) {
      logLine(std::string("http2: server closing client connection: ") + e.what());
      closeNow();
    }
  }
}

bool ServerConnection::finished() const {
  return closed_ && runningHandlers_ == 0 && timers_ == 0;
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
      if (isTimeout(r.error()) || stopReading_) co_return ReaderEnded{ReadEnd::silent, {}};
      co_return ReaderEnded{ReadEnd::prefaceError, r.error().message};
    }
    if (*r == 0) co_return ReaderEnded{ReadEnd::silent, {}};
    got += *r;
  }
  if (std::memcmp(preface.data(), clientPreface, clientPrefaceLength) != 0)
    co_return ReaderEnded{ReadEnd::prefaceError,
                          "bogus greeting " + quoteText({reinterpret_cast<const char*>(preface.data()), got})};

  conn_.setReadDeadline(Clock::now() + timeouts_.firstFrame);
  bool first = true;
  for (;;) {
    auto r = co_await fill(frameHeaderLength);
    if (r && *r >= frameHeaderLength) {
      FrameHeader h = parseFrameHeader(in_->view().first<frameHeaderLength>());
      // The header is checked before the payload is read: a peer cannot make
      // us buffer more than our SETTINGS_MAX_FRAME_SIZE.
      if (h.length > ourMaxFrameSize) co_return ReaderEnded{ReadEnd::frameTooLarge, {}};
      r = co_await fill(frameHeaderLength + h.length);
      if (r && *r >= frameHeaderLength + h.length) {
        if (first) conn_.setReadDeadline(ByteStream::noDeadline);
        first = false;
        frameProcessed_ = false;
        post(FrameArrived{h, in_->view().subspan(frameHeaderLength, h.length)});
        while (!frameProcessed_ && !stopReading_) co_await readerWaiter_.wait();
        if (stopReading_) co_return ReaderEnded{ReadEnd::closed, {}};
        in_->consume(frameHeaderLength + h.length);
        if (in_->size() == 0) in_->release();
        continue;
      }
    }
    if (first && !r && isTimeout(r.error()) && !stopReading_) co_return ReaderEnded{ReadEnd::settingsTimeout, {}};
    co_return ReaderEnded{ReadEnd::closed, {}};
  }
}

void ServerConnection::onReaderEnded(const ReaderEnded& m) {
  readerDone_ = true;
  switch (m.kind) {
    case ReadEnd::prefaceError:
      logLine("http2: server: error reading preface from client " + peer_ + ": " + m.text);
      break;
    case ReadEnd::settingsTimeout: logLine("timeout waiting for SETTINGS frames from " + peer_); break;
    case ReadEnd::frameTooLarge:
      // The stream of frames cannot be followed past it; no more reading.
      connectionError(ErrorCode::frameSizeError, 0, false);
      return;
    default: break;
  }
  closeNow();
}

// ---------------------------------------------------------------------------
// Incoming frames: check, parse, apply.

void ServerConnection::onFrame(const FrameHeader& h, std::span<const uint8_t> payload) {
  // Going away with an error: nothing more is acted on.
  if (goingAwayWithError()) return;

  // A header block is a unit: only its CONTINUATION frames may follow
  // (RFC 9113 section 6.10).
  if (expectingContinuation_) {
    if (h.type != FrameType::continuation || h.streamId != block_.streamId)
      return connectionError(ErrorCode::protocolError, h.streamId);
  } else if (h.type == FrameType::continuation) {
    return connectionError(ErrorCode::protocolError, h.streamId);
  }
  if (!sawFirstFrame_) {
    sawFirstFrame_ = true;
    if (h.type != FrameType::settings) return connectionError(ErrorCode::protocolError, h.streamId);
  }

  // Gracefully going away: frames of streams past the announced last one
  // are dropped. Their DATA still used the connection window and is handed
  // back; their header blocks are still decoded (in onHeaders), as HPACK
  // must stay in step.
  if (goingAway_ && h.streamId > lastStreamId_ && h.type != FrameType::headers && h.type != FrameType::continuation &&
      h.type != FrameType::settings && h.type != FrameType::ping && h.type != FrameType::goAway) {
    if (h.type == FrameType::data && h.length <= connRecvWindow_) {
      connRecvWindow_ -= h.length;
      returnConnectionCredit(h.length);
    }
    return;
  }

  ParsedFrame parsed = parseFrame(h, payload);
  if (parsed.fault != FrameFault::none && parsed.fault != FrameFault::priorityOnItself &&
      parsed.fault != FrameFault::headersPadTooLong) {
    FaultAction a = faultAction(parsed.fault);
    if (a.scope == ErrorScope::close) return closeNow();
    if (a.scope == ErrorScope::connection) return connectionError(a.code, h.streamId);
  }
  std::visit(
      [&](auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, DataFrame>)
          onData(h, f);
        else if constexpr (std::is_same_v<T, HeadersFrame>)
          onHeaders(h, f, parsed.fault);
        else if constexpr (std::is_same_v<T, PriorityFrame>) {
          // Priorities do not steer our scheduling; only the check applies.
          if (parsed.fault == FrameFault::priorityOnItself) streamError(h.streamId, ErrorCode::protocolError);
        } else if constexpr (std::is_same_v<T, RstStreamFrame>)
          onRstStream(h, f);
        else if constexpr (std::is_same_v<T, SettingsFrame>)
          onSettings(f);
        else if constexpr (std::is_same_v<T, PingFrame>)
          onPing(f);
        else if constexpr (std::is_same_v<T, GoAwayFrame>)
          onGoAway(f);
        else if constexpr (std::is_same_v<T, WindowUpdateFrame>)
          onWindowUpdate(h, f);
        else if constexpr (std::is_same_v<T, ContinuationFrame>)
          onContinuation(h, f);
      },
      parsed.frame);
}

void ServerConnection::onData(const FrameHeader& h, const DataFrame& f) {
  const uint32_t id = h.streamId;
  const uint32_t length = h.length;  // padding included
  Stream* s = findStream(id);
  if (!s && id > highest_) return connectionError(ErrorCode::protocolError, id);  // idle
  if (length > connRecvWindow_) return streamError(id, ErrorCode::flowControlError);
  connRecvWindow_ -= length;

  if (!s || s->resetQueued || s->state != StreamState::open || s->trailersSeen) {
    // Not for a stream that takes a body: the octets still used the
    // connection window, so they are handed back at once.
    returnConnectionCredit(length);
    if ((s && s->resetQueued) || resetting_.count(id)) return;
    return streamError(id, ErrorCode::streamClosed);
  }
  if (length > s->recvWindow) {
    returnConnectionCredit(length);
    return streamError(id, ErrorCode::flowControlError);
  }
  s->recvWindow -= length;
  Exchange& ex = *s->ex;
  const int64_t declared = ex.head.declaredLength;
  if (declared >= 0 && s->received + static_cast<int64_t>(f.data.size()) > declared) {
    returnConnectionCredit(length);
    ex.body.error =
        Error{"sender tried to send more than declared Content-Length of " + std::to_string(declared) + " bytes"};
    ex.bodyWaiter.wake();
    return streamError(id, ErrorCode::protocolError);
  }
  if (!f.data.empty()) {
    ex.body.data.insert(ex.body.data.end(), f.data.begin(), f.data.end());
    s->received += static_cast<int64_t>(f.data.size());
    ex.bodyWaiter.wake();
  }
  // Padding is nobody's data: returned to both windows at once.
  if (const uint32_t pad = length - static_cast<uint32_t>(f.data.size()); pad > 0) {
    returnConnectionCredit(pad);
    returnStreamCredit(*s, pad);
  }
  if (f.endStream) endRequestBody(*s);
}

void ServerConnection::endRequestBody(Stream& s) {
  Exchange& ex = *s.ex;
  const int64_t declared = ex.head.declaredLength;
  if (declared >= 0 && s.received != declared && !ex.body.error) {
    ex.body.error = Error{"request declared a Content-Length of " + std::to_string(declared) + " but only wrote " +
                          std::to_string(s.received) + " bytes"};
  }
  ex.body.ended = true;
  ex.bodyWaiter.wake();
  s.state = StreamState::halfClosedRemote;
}

void ServerConnection::onHeaders(const FrameHeader& h, const HeadersFrame& f, FrameFault fault) {
  const uint32_t id = h.streamId;
  if (id % 2 == 0) return connectionError(ErrorCode::protocolError, id);  // clients open odd streams
  Stream* s = findStream(id);
  if (!s && id <= highest_) return connectionError(ErrorCode::protocolError, id);  // closed, or out of order
  block_ = BlockState{id, s == nullptr, f.endStream, fault == FrameFault::priorityOnItself, BlockMode::normal};
  if (fault == FrameFault::headersPadTooLong) {
    // The block cannot be located in the frame; the stream is refused and
    // any CONTINUATION of it is passed over.
    if (!s) highest_ = id;
    streamError(id, ErrorCode::protocolError);
    block_.mode = BlockMode::skip;
    expectingContinuation_ = !f.endHeaders;
    return;
  }
  // Gracefully going away: streams past the announced last one are not
  // served, but their blocks are still decoded to keep HPACK in step.
  if (goingAway_ && id > lastStreamId_) block_.mode = BlockMode::discard;
  blockReader_.begin();
  BlockStatus st = blockReader_.feed(f.fragment, f.endHeaders, false);
  if (st == BlockStatus::needContinuation) {
    expectingContinuation_ = true;
    return;
  }
  finishBlock(st);
}

void ServerConnection::onContinuation(const FrameHeader&, const ContinuationFrame& f) {
  if (block_.mode == BlockMode::skip) {
    expectingContinuation_ = !f.endHeaders;
    return;
  }
  BlockStatus st = blockReader_.feed(f.fragment, f.endHeaders, true);
  if (st == BlockStatus::needContinuation) return;
  finishBlock(st);
}

void ServerConnection::finishBlock(BlockStatus st) {
  expectingContinuation_ = false;
  const uint32_t id = block_.streamId;
  if (st == BlockStatus::connectionError) return connectionError(ErrorCode::protocolError, id);
  if (st == BlockStatus::compressionError) return connectionError(ErrorCode::compressionError, id);
  if (block_.mode != BlockMode::normal) return;
  if (block_.newStream) {
    if (block_.selfDependent || st == BlockStatus::streamError) {
      highest_ = id;
      return streamError(id, ErrorCode::protocolError);
    }
    return openStream();
  }
  Stream* s = findStream(id);
  if (!s || s->resetQueued) return;
  if (s->state != StreamState::open || s->trailersSeen) return streamError(id, ErrorCode::streamClosed);
  if (block_.selfDependent || st == BlockStatus::streamError) return streamError(id, ErrorCode::protocolError);
  onTrailers(*s);
}

void ServerConnection::openStream() {
  const uint32_t id = block_.streamId;
  highest_ = id;
  if (streams_.size() >= ourMaxConcurrentStreams) {
    // A client may not yet know our limit before it acknowledged SETTINGS
    // (RFC 9113 section 5.1.2): refused, so it can retry; after, a violation.
    return streamError(id, unackedSettings_ == 0 ? ErrorCode::protocolError : ErrorCode::refusedStream);
  }
  auto st = std::make_unique<Stream>();
  st->id = id;
  st->state = block_.endStream ? StreamState::halfClosedRemote : StreamState::open;
  st->sendWindow = peerInitialWindow_;
  st->recvWindow = ourInitialWindowSize;
  auto ex = std::make_shared<Exchange>(*this, id, executor_);
  ex->truncated = blockReader_.truncated();
  const bool ok = buildRequest(blockReader_.fields(), block_.endStream, ex->request, ex->head);
  ex->request.remoteAddress = peer_;
  ex->request.tls = &tls_;
  if (block_.endStream) {
    ex->body.ended = true;
    ex->head.expectContinue = false;
  }
  blockReader_.release();
  st->ex = ex;
  streams_.emplace(id, std::move(st));
  if (!ok) return streamError(id, ErrorCode::protocolError);
  schedule(std::move(ex));
}

void ServerConnection::onTrailers(Stream& s) {
  Exchange& ex = *s.ex;
  // Trailers end the stream and carry no pseudo-header fields (RFC 9113
  // section 8.1).
  if (!block_.endStream || blockReader_.hasPseudo()) return streamError(s.id, ErrorCode::protocolError);
  s.trailersSeen = true;
  if (!ex.head.trailerNames.empty()) {
    for (HeaderField& f : blockReader_.fields()) {
      std::string name = canonicalHeaderKey(f.name);
      if (forbiddenTrailer(name)) return streamError(s.id, ErrorCode::protocolError);
      ex.body.trailers.addCanonical(std::move(name), f.value);
    }
  }
  blockReader_.release();
  endRequestBody(s);
}

void ServerConnection::onRstStream(const FrameHeader& h, const RstStreamFrame&) {
  Stream* s = findStream(h.streamId);
  if (!s) {
    if (h.streamId > highest_) return connectionError(ErrorCode::protocolError, h.streamId);  // idle
    return;
  }
  closeStream(h.streamId);
}

void ServerConnection::onSettings(const SettingsFrame& f) {
  if (f.ack) {
    if (unackedSettings_ == 0) return connectionError(ErrorCode::protocolError, 0);
    --unackedSettings_;
    return;
  }
  for (size_t i = 0; i < f.count(); ++i) {
    const Setting st = f.at(i);
    switch (st.id) {
      case SettingId::headerTableSize: encoder_.setMaxTableSize(std::min(st.value, maxEncoderTableSize)); break;
      case SettingId::initialWindowSize: {
        const int64_t delta = static_cast<int64_t>(st.value) - peerInitialWindow_;
        peerInitialWindow_ = st.value;
        for (auto& [id, s] : streams_) {
          s->sendWindow += delta;
          if (s->sendWindow > maxWindow) return connectionError(ErrorCode::flowControlError, 0);
        }
        break;
      }
      case SettingId::maxFrameSize: peerMaxFrameSize_ = st.value; break;
      default: break;  // nothing to apply: we open no streams and send small header lists
    }
  }
  ++settingsAcks_;
  if (control_.size() + settingsAcks_ > maxQueuedControlFrames) closeNow();
}

void ServerConnection::onPing(const PingFrame& f) {
  if (f.ack) return;
  Control c{FrameType::ping};
  c.ping = f.data;
  queueControl(c);
}

void ServerConnection::onGoAway(const GoAwayFrame& f) {
  if (f.code != ErrorCode::noError) {
    logLine("http2: received GOAWAY {LastStreamID:" + std::to_string(f.lastStreamId) +
            " ErrCode:" + errorCodeName(f.code) +
            " DebugData:" + quoteText({reinterpret_cast<const char*>(f.debugData.data()), f.debugData.size()}) +
            "}, starting graceful shutdown");
  }
  goAway(ErrorCode::noError);
}

void ServerConnection::onWindowUpdate(const FrameHeader& h, const WindowUpdateFrame& f) {
  if (h.streamId == 0) {
    if (f.increment == 0) return connectionError(ErrorCode::protocolError, 0);
    connSendWindow_ += f.increment;
    if (connSendWindow_ > maxWindow) return connectionError(ErrorCode::flowControlError, 0, false);
    return;
  }
  Stream* s = findStream(h.streamId);
  if (!s) {
    if (h.streamId > highest_) return connectionError(ErrorCode::protocolError, h.streamId);  // idle
    return;                                                                                   // closed: ignored
  }
  if (f.increment == 0) return streamError(h.streamId, ErrorCode::protocolError);
  s->sendWindow += f.increment;
  if (s->sendWindow > maxWindow) return streamError(h.streamId, ErrorCode::flowControlError);
}

// ---------------------------------------------------------------------------
// Streams and handlers.

ServerConnection::Stream* ServerConnection::findStream(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

ServerConnection::Stream* ServerConnection::streamOf(const Exchange& ex) {
  Stream* s = findStream(ex.streamId);
  return s && s->ex.get() == &ex ? s : nullptr;
}

void ServerConnection::schedule(std::shared_ptr<Exchange> ex) {
  if (runningHandlers_ < maxRunningHandlers) return startHandler(std::move(ex));
  if (waiting_.size() > maxWaitingStreams) return connectionError(ErrorCode::enhanceYourCalm, ex->streamId);
  waiting_.push_back(std::move(ex));
}

void ServerConnection::startHandler(std::shared_ptr<Exchange> ex) {
  ++runningHandlers_;
  asio::co_spawn(executor_, runExchange(std::move(ex)), asio::detached);
}

asio::awaitable<void> ServerConnection::runExchange(std::shared_ptr<Exchange> ex) {
  std::string failure, trace;
  bool failed = false;
  try {
    Request& req = ex->request;
    Http2ReplyWriter& w = ex->writer;
    if (ex->truncated) {
      w.writeStatus(431);
      (void)co_await w.write(std::string_view(body431));
    } else if (auto refusal = requestRefusal(req)) {
      co_await errorReply(w, refusal->text, refusal->status);
    } else if (req.method == "OPTIONS" && req.target == "*") {
      // The server-wide OPTIONS answer, without the dispatcher.
      w.headers().set("Content-Length", "0");
      w.writeStatus(200);
    } else {
      co_await handler_.handle(w, req);
    }
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
    trace = captureStackTrace(panicTraceLimit);
  } catch (...) {
    failed = true;
    failure = "unknown exception";
    trace = captureStackTrace(panicTraceLimit);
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

void ServerConnection::onHandlerDone(const HandlerDoneMsg&) {
  --runningHandlers_;
  while (runningHandlers_ < maxRunningHandlers && !waiting_.empty() && !closing_) {
    std::shared_ptr<Exchange> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (!next->gone) startHandler(std::move(next));
  }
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

void ServerConnection::streamError(uint32_t id, ErrorCode code) {
  if (Stream* s = findStream(id)) {
    if (s->resetQueued) return;
    s->resetQueued = true;
    s->out.clear();
    if (s->ex) endExchange(*s->ex, streamClosedMessage);
  } else if (!resetting_.insert(id).second) {
    return;  // a stream never opened (or long closed) already has its reset queued
  }
  queueControl(Control{FrameType::rstStream, id, static_cast<uint32_t>(code)});
}

void ServerConnection::closeStream(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  if (s.ex) {
    endExchange(*s.ex, streamClosedMessage);
    // Unread body octets still hold connection window; they are released.
    returnConnectionCredit(static_cast<uint32_t>(s.ex->body.buffered()));
    s.ex->body.clear();
  }
  streams_.erase(it);
  maybeFinishGracefulClose();
}

void ServerConnection::endStreamWritten(uint32_t id) {
  Stream* s = findStream(id);
  if (!s || s->resetQueued) return;
  // The reply is complete. A client still sending its body is told to stop
  // (RFC 9113 section 8.1); otherwise the stream is done.
  if (s->state == StreamState::open) return streamError(id, ErrorCode::noError);
  closeStream(id);
}

void ServerConnection::onHeadersMsg(HeadersMsg& m) {
  Stream* s = streamOf(*m.ex);
  if (!s || s->resetQueued || m.ex->gone) return;
  OutItem item;
  item.headers = true;
  item.fields = std::move(m.fields);
  item.endStream = m.endStream;
  s->out.push_back(std::move(item));
  markReady(*s);
}

void ServerConnection::onDataMsg(DataMsg& m) {
  Stream* s = streamOf(*m.ex);
  if (!s || s->resetQueued || m.ex->gone || closing_) return completeData(*m.ex, Error{streamClosedMessage});
  OutItem item;
  item.data = m.data;
  item.endStream = m.endStream;
  s->out.push_back(std::move(item));
  markReady(*s);
}

void ServerConnection::onResetMsg(const ResetMsg& m) {
  if (streamOf(*m.ex)) streamError(m.ex->streamId, m.code);
}

void ServerConnection::onBodyRead(const BodyReadMsg& m) {
  returnConnectionCredit(static_cast<uint32_t>(m.n));
  if (Stream* s = streamOf(*m.ex)) returnStreamCredit(*s, static_cast<uint32_t>(m.n));
}

void ServerConnection::markReady(Stream& s) {
  if (s.inReady) return;
  s.inReady = true;
  ready_.push_back(s.id);
}

// ---------------------------------------------------------------------------
// Flow control: credit is gathered and announced in WINDOW_UPDATE frames.

void ServerConnection::returnConnectionCredit(uint32_t n) {
  if (n == 0) return;
  connCredit_ += n;
  if (connCredit_ >= windowUpdateThreshold || connCredit_ >= connRecvWindow_) {
    queueControl(Control{FrameType::windowUpdate, 0, connCredit_});
    connRecvWindow_ += connCredit_;
    connCredit_ = 0;
  }
}

void ServerConnection::returnStreamCredit(Stream& s, uint32_t n) {
  if (n == 0 || s.state != StreamState::open || s.resetQueued) return;
  s.recvCredit += n;
  if (s.recvCredit >= windowUpdateThreshold || s.recvCredit >= s.recvWindow) {
    queueControl(Control{FrameType::windowUpdate, s.id, s.recvCredit});
    s.recvWindow += s.recvCredit;
    s.recvCredit = 0;
  }
}

// ---------------------------------------------------------------------------
// Errors and going away.

void ServerConnection::connectionError(ErrorCode code, uint32_t streamId, bool log) {
  if (log) logLine("http2: server connection error from " + peer_ + ": connection error: " + errorCodeName(code));
  if (streamId > highest_) highest_ = streamId;
  goAway(code);
}

void ServerConnection::goAway(ErrorCode code) {
  if (closing_) return;
  if (!goingAway_) {
    goingAway_ = true;
    goAwayPending_ = true;
    goAwayCode_ = code;
    lastStreamId_ = highest_;
    maybeFinishGracefulClose();
    return;
  }
  if (code == ErrorCode::noError) return;
  // An error during a graceful close decides the closing from now on.
  goAwayCode_ = code;
  if (goAwayPending_) lastStreamId_ = highest_;
  if (closeTimerElapsed_) closeNow();
}

void ServerConnection::maybeFinishGracefulClose() {
  if (goingAway_ && closeTimerElapsed_ && streams_.empty()) closeNow();
}

void ServerConnection::onTimer(const TimerFired& m) {
  --timers_;
  if (!m.expired || closing_) return;
  closeTimerElapsed_ = true;
  if (goAwayCode_ != ErrorCode::noError || streams_.empty()) closeNow();
}

void ServerConnection::closeNow() {
  if (closing_) return;
  closing_ = true;
  // Stop the reader, whether it waits for input or for us.
  stopReading_ = true;
  conn_.setReadDeadline(ByteStream::Clock::now());
  readerWaiter_.wake();
  // A write still in progress is abandoned.
  if (writing_) conn_.setWriteDeadline(ByteStream::Clock::now());
  closeTimer_.cancel();
  std::vector<uint32_t> ids;
  for (auto& [id, s] : streams_) ids.push_back(id);
  for (uint32_t id : ids) closeStream(id);
  for (auto& ex : waiting_) endExchange(*ex, streamClosedMessage);
  waiting_.clear();
  for (auto& ex : batch_.dataDone) completeData(*ex, Error{streamClosedMessage});
  batch_ = {};
  control_.clear();
  resetting_.clear();
  ready_.clear();
}

// ---------------------------------------------------------------------------
// Writing: frames are chosen in a fixed order and gathered in one buffer,
// which is written when nothing else is ready (or it is full).

void ServerConnection::queueControl(Control c) {
  if (closing_) return;
  control_.push_back(c);
  // A peer provoking replies faster than it reads them is cut off.
  if (control_.size() + settingsAcks_ > maxQueuedControlFrames) closeNow();
}

void ServerConnection::pump() {
  if (writing_ || closing_) return;
  while (out_.size() < writeBatchLimit && appendNextFrame()) {
  }
  if (out_.empty()) {
    if (out_.capacity() > 0) std::vector<uint8_t>().swap(out_);
    return;
  }
  startWrite();
}

bool ServerConnection::appendNextFrame() {
  if (goAwayPending_) {
    goAwayPending_ = false;
    appendGoAway(out_, lastStreamId_, goAwayCode_, {});
    batch_.goAway = true;
    return true;
  }
  if (settingsAcks_ > 0) {
    --settingsAcks_;
    appendSettingsAck(out_);
    return true;
  }
  if (goingAwayWithError()) return false;
  if (!control_.empty()) {
    const Control c = control_.front();
    control_.pop_front();
    switch (c.type) {
      case FrameType::settings: {
        const Setting ours[] = {{SettingId::maxFrameSize, ourMaxFrameSize},
                                {SettingId::maxConcurrentStreams, ourMaxConcurrentStreams},
                                {SettingId::maxHeaderListSize, static_cast<uint32_t>(maxHeaderListSize)},
                                {SettingId::headerTableSize, ourHeaderTableSize},
                                {SettingId::initialWindowSize, ourInitialWindowSize}};
        appendSettings(out_, ours);
        break;
      }
      case FrameType::windowUpdate: appendWindowUpdate(out_, c.streamId, c.value); break;
      case FrameType::ping: appendPing(out_, true, c.ping); break;
      case FrameType::rstStream:
        appendRstStream(out_, c.streamId, static_cast<ErrorCode>(c.value));
        batch_.resets.push_back(c.streamId);
        break;
      default: break;
    }
    return true;
  }
  // Streams take turns, one frame each; a stream without window waits.
  for (size_t tries = ready_.size(); tries > 0; --tries) {
    const uint32_t id = ready_.front();
    ready_.pop_front();
    Stream* s = findStream(id);
    if (!s || s->out.empty() || s->resetQueued) {
      if (s) s->inReady = false;
      continue;
    }
    const bool sent = appendStreamFrame(*s);
    if (s->out.empty())
      s->inReady = false;
    else
      ready_.push_back(id);
    if (sent) return true;
  }
  return false;
}

bool ServerConnection::appendStreamFrame(Stream& s) {
  OutItem& item = s.out.front();
  if (item.headers) {
    // Encoded only now: blocks must reach the peer's decoder in the order
    // our encoder produced them.
    std::vector<hpack::FieldRef> refs;
    refs.reserve(item.fields.size());
    for (const auto& [n, v] : item.fields) refs.push_back({n, v});
    headerBlock_.clear();
    encoder_.encode(refs, headerBlock_);
    appendHeaderBlock(out_, s.id, headerBlock_, item.endStream, maxHeaderFragment);
    std::vector<uint8_t>().swap(headerBlock_);
    if (item.endStream) batch_.endStreams.push_back(s.id);
    s.out.pop_front();
    return true;
  }
  const size_t remaining = item.data.size() - item.offset;
  const int64_t window = std::min(connSendWindow_, s.sendWindow);
  size_t n = std::min<size_t>(remaining, peerMaxFrameSize_);
  n = std::min<size_t>(n, window > 0 ? static_cast<size_t>(window) : 0);
  if (n == 0 && remaining > 0) return false;
  const bool last = n == remaining;
  appendData(out_, s.id, item.data.subspan(item.offset, n), last && item.endStream);
  connSendWindow_ -= static_cast<int64_t>(n);
  s.sendWindow -= static_cast<int64_t>(n);
  item.offset += n;
  if (last) {
    if (item.endStream) batch_.endStreams.push_back(s.id);
    batch_.dataDone.push_back(s.ex);
    s.out.pop_front();
  }
  return true;
}

void ServerConnection::startWrite() {
  writing_ = true;
  inFlight_.swap(out_);
  out_.clear();
  inFlightEvents_ = std::move(batch_);
  batch_ = {};
  asio::co_spawn(executor_, writeFlow(), asio::detached);
}

asio::awaitable<void> ServerConnection::writeFlow() {
  Result<void> r = co_await conn_.write(inFlight_);
  post(WriteDone{std::move(r)});
}

void ServerConnection::onWriteDone(const WriteDone& m) {
  writing_ = false;
  std::vector<uint8_t>().swap(inFlight_);
  BatchEvents ev = std::move(inFlightEvents_);
  inFlightEvents_ = {};
  if (!m.result) {
    for (auto& ex : ev.dataDone) completeData(*ex, m.result);
    return closeNow();
  }
  for (auto& ex : ev.dataDone) completeData(*ex, Result<void>{});
  for (uint32_t id : ev.endStreams) endStreamWritten(id);
  for (uint32_t id : ev.resets) {
    if (Stream* s = findStream(id); s && s->resetQueued) closeStream(id);
    resetting_.erase(id);
  }
  if (ev.goAway && !goAwaySent_) {
    goAwaySent_ = true;
    startCloseTimer();
  }
}

void ServerConnection::startCloseTimer() {
  ++timers_;
  asio::co_spawn(executor_, closeTimerFlow(), asio::detached);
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
