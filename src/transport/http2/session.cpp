#include "transport/http2/session.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "transport/http2/admission.h"
#include "transport/http_syntax.h"
#include "transport/reply_defaults.h"

namespace lantrel::http2 {

std::optional<std::string> prefaceFault(std::span<const uint8_t> preface) {
  if (preface.size() == clientPrefaceLength && std::memcmp(preface.data(), clientPreface, clientPrefaceLength) == 0)
    return std::nullopt;
  return "bogus greeting " + quoteText({reinterpret_cast<const char*>(preface.data()), preface.size()});
}

Session::Session(std::string peer)
    : peer_(std::move(peer)),
      decoder_(ourHeaderTableSize, maxHeaderListSize),
      encoder_(maxEncoderTableSize),
      blockReader_(decoder_) {}

Session::~Session() = default;

bool Session::start(uint16_t tlsVersion, uint16_t cipherSuite) {
  // Admission (RFC 9113 section 9.2): refused before anything else.
  if (auto refusal = admissionRefusal(tlsVersion, cipherSuite)) {
    appendGoAway(refusal_, 0, ErrorCode::inadequateSecurity, *refusal);
    closing_ = true;
    return false;
  }
  // Our SETTINGS and the connection window, without waiting for the client.
  queueControl(Control{FrameType::settings});
  queueControl(Control{FrameType::windowUpdate, 0, connectionWindowUpdate});
  unackedSettings_ = 1;
  return true;
}

SessionEvent& Session::emit(SessionEvent::Kind kind, const Stream* s) {
  SessionEvent& e = events_.emplace_back();
  e.kind = kind;
  if (s) {
    e.streamId = s->id;
    e.slot = s->slot;
  }
  return e;
}

void Session::logLine(std::string text) {
  emit(SessionEvent::log).text = std::move(text);
}

// ---------------------------------------------------------------------------
// Input: the preface, then whole frames.

size_t Session::receive(std::span<const uint8_t> in) {
  size_t used = 0;
  if (!prefaceSeen_) {
    if (inputDone_ || in.size() < clientPrefaceLength) return 0;
    prefaceSeen_ = true;
    used = clientPrefaceLength;
    if (auto text = prefaceFault(in.first(clientPrefaceLength))) {
      inputEnded(InputEnd::prefaceError, std::move(*text));
      return used;
    }
  }
  while (!inputDone_ && !closing_ && in.size() - used >= frameHeaderLength) {
    const FrameHeader h = parseFrameHeader(in.subspan(used).first<frameHeaderLength>());
    // The header is checked before the payload is awaited: a peer cannot
    // make us buffer more than our SETTINGS_MAX_FRAME_SIZE.
    if (h.length > ourMaxFrameSize) {
      inputEnded(InputEnd::frameTooLarge);
      break;
    }
    if (in.size() - used < frameHeaderLength + h.length) break;
    receiveFrame(h, in.subspan(used + frameHeaderLength, h.length));
    used += frameHeaderLength + h.length;
  }
  return used;
}

void Session::inputEnded(InputEnd why, std::string text) {
  if (inputDone_) return;
  inputDone_ = true;
  switch (why) {
    case InputEnd::prefaceError:
      logLine("http2: server: error reading preface from client " + peer_ + ": " + text);
      break;
    case InputEnd::settingsTimeout: logLine("timeout waiting for SETTINGS frames from " + peer_); break;
    case InputEnd::frameTooLarge:
      // The stream of frames cannot be followed past it; no more reading.
      connectionError(ErrorCode::frameSizeError, 0, false);
      return;
    default: break;
  }
  closeNow();
}

void Session::receiveFrame(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (closing_) return;
  onFrame(h, payload);
}

// ---------------------------------------------------------------------------
// Incoming frames: check, parse, apply.

void Session::onFrame(const FrameHeader& h, std::span<const uint8_t> payload) {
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
    return countIgnored();
  }

  ParsedFrame parsed = parseFrame(h, payload);
  // A HEADERS frame with a fault of stream scope still carries a header
  // block that HPACK must see; onHeaders answers it.
  if (parsed.fault != FrameFault::none && !(std::holds_alternative<HeadersFrame>(parsed.frame))) {
    const FaultAction a = faultAction(parsed.fault);
    return fault(a.scope, a.code, h.streamId);
  }
  std::visit(
      [&](auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, DataFrame>)
          onData(h, f);
        else if constexpr (std::is_same_v<T, HeadersFrame>)
          onHeaders(h, f, parsed.fault);
        else if constexpr (std::is_same_v<T, RstStreamFrame>)
          onRstStream(h);
        else if constexpr (std::is_same_v<T, SettingsFrame>)
          onSettings(f);
        else if constexpr (std::is_same_v<T, PingFrame>)
          onPing(f);
        else if constexpr (std::is_same_v<T, GoAwayFrame>)
          onGoAway(f);
        else if constexpr (std::is_same_v<T, WindowUpdateFrame>)
          onWindowUpdate(h, f);
        else if constexpr (std::is_same_v<T, ContinuationFrame>)
          onContinuation(f);
        // PRIORITY: priorities do not steer our scheduling; unknown types
        // are ignored (RFC 9113 section 5.5). Both are counted.
        else
          countIgnored();
      },
      parsed.frame);
}

void Session::onData(const FrameHeader& h, const DataFrame& f) {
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
    countIgnored();
    if (goingAwayWithError()) return;
    if ((s && s->resetQueued) || std::find(resetting_.begin(), resetting_.end(), id) != resetting_.end()) return;
    return streamError(id, ErrorCode::streamClosed);
  }
  if (length > s->recvWindow) {
    returnConnectionCredit(length);
    return streamError(id, ErrorCode::flowControlError);
  }
  s->recvWindow -= length;
  const int64_t declared = s->head.declaredLength;
  if (declared >= 0 && s->received + static_cast<int64_t>(f.data.size()) > declared) {
    returnConnectionCredit(length);
    emit(SessionEvent::bodyEnd, s).text =
        "sender tried to send more than declared Content-Length of " + std::to_string(declared) + " bytes";
    return streamError(id, ErrorCode::protocolError);
  }
  if (f.data.empty() && !f.endStream) {
    // Nothing for the body: padding alone, or nothing at all.
    if (const uint32_t pad = length; pad > 0) {
      returnConnectionCredit(pad);
      returnStreamCredit(*s, pad);
    }
    return countIgnored();
  }
  streamAdvanced();
  if (!f.data.empty()) {
    emit(SessionEvent::bodyData, s).data = f.data;
    s->received += static_cast<int64_t>(f.data.size());
    s->unread += static_cast<int64_t>(f.data.size());
  }
  // Padding is nobody's data: returned to both windows at once.
  if (const uint32_t pad = length - static_cast<uint32_t>(f.data.size()); pad > 0) {
    returnConnectionCredit(pad);
    returnStreamCredit(*s, pad);
  }
  if (f.endStream) endRequestBody(*s);
}

void Session::countIgnored() {
  if (++ignored_ <= maxIgnoredFrames) return;
  logLine("http2: server connection error from " + peer_ + ": " + std::to_string(ignored_) +
          " frames in a row that change nothing: " + errorCodeName(ErrorCode::enhanceYourCalm));
  connectionError(ErrorCode::enhanceYourCalm, 0, false);
}

void Session::endRequestBody(Stream& s) {
  streamAdvanced();
  const int64_t declared = s.head.declaredLength;
  SessionEvent& e = emit(SessionEvent::bodyEnd, &s);
  if (declared >= 0 && s.received != declared)
    e.text = "request declared a Content-Length of " + std::to_string(declared) + " but only wrote " +
             std::to_string(s.received) + " bytes";
  s.state = StreamState::halfClosedRemote;
}

void Session::onHeaders(const FrameHeader& h, const HeadersFrame& f, FrameFault fault) {
  const uint32_t id = h.streamId;
  if (id % 2 == 0) return connectionError(ErrorCode::protocolError, id);  // clients open odd streams
  Stream* s = findStream(id);
  if (!s && id <= highest_) return connectionError(ErrorCode::protocolError, id);  // closed, or out of order
  block_ = BlockState{id, s == nullptr, f.endStream, fault == FrameFault::priorityOnItself, BlockMode::normal};
  if (fault == FrameFault::headersPadTooLong) {
    // The block cannot be located in the frame; the stream is refused and
    // any CONTINUATION of it is passed over.
    if (!s) highest_ = id;
    const FaultAction a = faultAction(fault);
    this->fault(a.scope, a.code, id);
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

void Session::onContinuation(const ContinuationFrame& f) {
  // An empty fragment never spends the header list budget, so it is
  // counted instead (RFC 9113 section 10.5).
  const bool empty = f.fragment.empty() && !f.endHeaders;
  if (block_.mode == BlockMode::skip) {
    expectingContinuation_ = !f.endHeaders;
    if (empty) countIgnored();
    return;
  }
  BlockStatus st = blockReader_.feed(f.fragment, f.endHeaders, true);
  if (st == BlockStatus::needContinuation) {
    if (empty) countIgnored();
    return;
  }
  finishBlock(st);
}

void Session::finishBlock(BlockStatus st) {
  expectingContinuation_ = false;
  const uint32_t id = block_.streamId;
  if (st == BlockStatus::connectionError) return connectionError(ErrorCode::protocolError, id);
  if (st == BlockStatus::compressionError) return connectionError(ErrorCode::compressionError, id);
  if (block_.mode != BlockMode::normal) return;
  // A HEADERS frame depending on its own stream is a stream error (RFC 9113
  // section 5.3.1), answered once its block has been decoded.
  const FaultAction selfDependent = faultAction(FrameFault::priorityOnItself);
  if (block_.newStream) {
    if (block_.selfDependent) {
      highest_ = id;
      return fault(selfDependent.scope, selfDependent.code, id);
    }
    if (st == BlockStatus::streamError) {
      highest_ = id;
      return streamError(id, ErrorCode::protocolError);
    }
    return openStream();
  }
  Stream* s = findStream(id);
  if (!s || s->resetQueued) return;
  if (s->state != StreamState::open || s->trailersSeen) return streamError(id, ErrorCode::streamClosed);
  if (block_.selfDependent) return fault(selfDependent.scope, selfDependent.code, id);
  if (st == BlockStatus::streamError) return streamError(id, ErrorCode::protocolError);
  onTrailers(*s);
}

void Session::refuseStream(uint32_t id) {
  // Refused before anything was built from its request, so the client may
  // retry it (RFC 9113 section 8.7). The refusal still cost a whole
  // decoding, so a client that only sends refused requests is counted like
  // one sending frames that change nothing.
  blockReader_.release();
  streamError(id, ErrorCode::refusedStream);
  countIgnored();
}

void Session::openStream() {
  const uint32_t id = block_.streamId;
  highest_ = id;
  if (streamCount_ >= ourMaxConcurrentStreams) {
    // A client may not yet know our limit before it acknowledged SETTINGS
    // (RFC 9113 section 5.1.2): refused, so it can retry; after, a violation.
    return streamError(id, unackedSettings_ == 0 ? ErrorCode::protocolError : ErrorCode::refusedStream);
  }
  // Each handler may hold a file open until its reply is out; a connection
  // past its share while descriptors run short is told to retry later, so
  // the rest stay for other clients.
  if (descriptors_ && !descriptors::mayStartRequest(*descriptors_)) {
    if (!refusedForDescriptors_) {
      refusedForDescriptors_ = true;
      logLine("http2: refusing new streams from " + peer_ + ": its " + std::to_string(descriptors_->files) +
              " open files are past its share while descriptors run short");
    }
    return refuseStream(id);
  }
  // HPACK lets a few octets stand for a large decoded field, so what
  // requests hold is bounded per connection and per process as well; a
  // request over budget is refused before anything is built from it.
  HeaderCharge charge;
  if (!headerBudget_.take(blockReader_.storedSize(), charge)) return refuseStream(id);
  Stream& s = newStream(id);
  s.state = block_.endStream ? StreamState::halfClosedRemote : StreamState::open;
  s.sendWindow = peerInitialWindow_;
  s.recvWindow = ourInitialWindowSize;
  // buildRequest overwrites every parsed field; the record's storage is
  // reused.
  s.charge = std::move(charge);
  const bool ok = buildRequest(blockReader_.fields(), block_.endStream, *s.request, s.head);
  s.built = s.request.get();
  if (block_.endStream) s.head.expectContinue = false;
  const bool truncated = blockReader_.truncated();
  blockReader_.release();
  if (!ok) return streamError(id, ErrorCode::protocolError);
  s.announced = true;
  streamAdvanced();
  SessionEvent& e = emit(SessionEvent::streamOpened, &s);
  e.request = &s.request;
  e.head = &s.head;
  e.charge = std::move(s.charge);
  e.truncated = truncated;
  e.endStream = block_.endStream;
  schedule(s);
}

void Session::onTrailers(Stream& s) {
  // Trailers end the stream and carry no pseudo-header fields (RFC 9113
  // section 8.1).
  if (!block_.endStream || blockReader_.hasPseudo()) return streamError(s.id, ErrorCode::protocolError);
  s.trailersSeen = true;
  if (!s.head.trailerNames.empty()) {
    const std::span<const HeaderField> fields = blockReader_.fields();
    for (const HeaderField& f : fields)
      if (forbiddenTrailer(canonicalHeaderKey(f.name))) return streamError(s.id, ErrorCode::protocolError);
    if (!fields.empty()) {
      // Trailers stay with the request too. The request is under way, so
      // one over budget is not refused but reset.
      HeaderCharge charge;
      if (!headerBudget_.take(blockReader_.storedSize(), charge)) return streamError(s.id, ErrorCode::enhanceYourCalm);
      SessionEvent& e = emit(SessionEvent::trailers, &s);
      e.fields = fields;
      e.charge = std::move(charge);
    }
  }
  endRequestBody(s);
}

void Session::onRstStream(const FrameHeader& h) {
  Stream* s = findStream(h.streamId);
  if (!s) {
    if (h.streamId > highest_) return connectionError(ErrorCode::protocolError, h.streamId);  // idle
    return countIgnored();                                                                    // closed
  }
  streamAdvanced();
  closeStream(h.streamId);
}

void Session::onSettings(const SettingsFrame& f) {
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
        // A window pushed past 2^31-1 is a connection error (RFC 9113
        // section 6.9.2); no window is left past it.
        const int64_t delta = static_cast<int64_t>(st.value) - peerInitialWindow_;
        for (auto& s : pool_)
          if (s->live && s->sendWindow + delta > maxWindow) return connectionError(ErrorCode::flowControlError, 0);
        peerInitialWindow_ = st.value;
        for (auto& s : pool_)
          if (s->live) s->sendWindow += delta;
        break;
      }
      case SettingId::maxFrameSize: peerMaxFrameSize_ = st.value; break;
      default: break;  // nothing to apply: we open no streams and send small header lists
    }
  }
  ++settingsAcks_;
  if (control_.size() + settingsAcks_ > maxQueuedControlFrames) closeNow();
}

void Session::onPing(const PingFrame& f) {
  if (f.ack) return countIgnored();  // we send no PING of our own
  Control c{FrameType::ping};
  c.ping = f.data;
  queueControl(c);
}

void Session::onGoAway(const GoAwayFrame& f) {
  if (f.code != ErrorCode::noError) {
    logLine("http2: received GOAWAY {LastStreamID:" + std::to_string(f.lastStreamId) +
            " ErrCode:" + errorCodeName(f.code) +
            " DebugData:" + quoteText({reinterpret_cast<const char*>(f.debugData.data()), f.debugData.size()}) +
            "}, starting graceful shutdown");
  }
  if (goingAway_) return countIgnored();
  goAway(ErrorCode::noError);
}

void Session::onWindowUpdate(const FrameHeader& h, const WindowUpdateFrame& f) {
  if (h.streamId == 0) {
    if (f.increment == 0) return connectionError(ErrorCode::protocolError, 0);
    if (connSendWindow_ + f.increment > maxWindow) return connectionError(ErrorCode::flowControlError, 0, false);
    connSendWindow_ += f.increment;
    return;
  }
  Stream* s = findStream(h.streamId);
  if (!s) {
    if (h.streamId > highest_) return connectionError(ErrorCode::protocolError, h.streamId);  // idle
    return countIgnored();                                                                    // closed
  }
  if (f.increment == 0) return streamError(h.streamId, ErrorCode::protocolError);
  if (s->sendWindow + f.increment > maxWindow) return streamError(h.streamId, ErrorCode::flowControlError);
  s->sendWindow += f.increment;
}

// ---------------------------------------------------------------------------
// The stream table: records come from a pool and go back to it when the
// stream closes, so a warm connection opens streams without allocating.

namespace {
size_t home(uint32_t id, size_t size) {
  return (id * 2654435761u) & (size - 1);
}
}  // namespace

Session::TableSlot* Session::tableSlot(uint32_t id) {
  const size_t mask = tableSize_ - 1;
  size_t i = home(id, tableSize_);
  while (table_[i].id != 0 && table_[i].id != id) i = (i + 1) & mask;
  return &table_[i];
}

void Session::tableInsert(Stream* s) {
  if (2 * (streamCount_ + 1) > tableSize_) {
    const size_t oldSize = tableSize_;
    std::unique_ptr<TableSlot[]> old = std::move(table_);
    tableSize_ = oldSize == 0 ? firstTableSize : 2 * oldSize;
    table_ = std::make_unique<TableSlot[]>(tableSize_);
    for (size_t i = 0; i < oldSize; ++i)
      if (old[i].id != 0) *tableSlot(old[i].id) = old[i];
  }
  *tableSlot(s->id) = TableSlot{s->id, s->slot};
}

void Session::tableErase(uint32_t id) {
  // Backward-shift deletion keeps every probe run unbroken without
  // tombstones.
  size_t i = static_cast<size_t>(tableSlot(id) - table_.get());
  if (table_[i].id == 0) return;
  table_[i] = TableSlot{};
  const size_t mask = tableSize_ - 1;
  for (size_t j = (i + 1) & mask; table_[j].id != 0; j = (j + 1) & mask) {
    const size_t h = home(table_[j].id, tableSize_);
    // Move j into the hole unless its home lies cyclically in (i, j].
    const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
    if (stays) continue;
    table_[i] = table_[j];
    table_[j] = TableSlot{};
    i = j;
  }
}

std::vector<std::unique_ptr<Session::Stream>>& Session::spareStreams() {
  thread_local std::vector<std::unique_ptr<Stream>> spare;
  return spare;
}

void Session::releaseIdleRecords() {
  auto& spare = spareStreams();
  if (spare.capacity() == 0) spare.reserve(spareRecords);
  // A record that held a large request, or one the list has no room for,
  // goes. A request the driver took was swapped for one of its own, which
  // it had already trimmed; only one built here and never taken needs its
  // storage counted.
  for (auto& record : pool_) {
    if (spare.size() >= spareRecords) break;
    const bool untaken = record->built == record->request.get();
    if (!untaken || heldOctets(*record->request) <= keptRequestOctets) spare.push_back(std::move(record));
  }
  pool_.clear();
  freeSlots_.clear();
}

Session::Stream* Session::findStream(uint32_t id) {
  if (id == 0 || !table_) return nullptr;
  const TableSlot* t = tableSlot(id);
  return t->id == 0 ? nullptr : pool_[t->slot].get();
}

Session::Stream& Session::newStream(uint32_t id) {
  uint32_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(pool_.size());
    auto& spare = spareStreams();
    if (spare.empty()) {
      pool_.push_back(std::make_unique<Stream>());
    } else {
      pool_.push_back(std::move(spare.back()));
      spare.pop_back();
    }
  }
  Stream& s = *pool_[slot];
  s.id = id;
  s.slot = slot;
  s.live = true;
  s.announced = s.ended = false;
  s.resetQueued = s.trailersSeen = s.inReady = false;
  s.recvCredit = 0;
  s.received = s.unread = 0;
  s.head.reset();
  tableInsert(&s);
  ++streamCount_;
  return s;
}

// ---------------------------------------------------------------------------
// Streams and handlers.

void Session::schedule(Stream& s) {
  if (runningHandlers_ < maxRunningHandlers) return startHandler(s);
  if (waiting_.size() > maxWaitingStreams) return connectionError(ErrorCode::enhanceYourCalm, s.id);
  waiting_.push_back(s.id);
}

void Session::startHandler(Stream& s) {
  ++runningHandlers_;
  emit(SessionEvent::startHandler, &s);
}

void Session::handlerFinished(uint32_t) {
  --runningHandlers_;
  while (runningHandlers_ < maxRunningHandlers && !waiting_.empty() && !closing_) {
    const uint32_t id = waiting_.front();
    waiting_.pop_front();
    // Streams reset or closed while they waited are passed over.
    if (Stream* s = findStream(id); s && !s->ended) startHandler(*s);
  }
}

void Session::retire(Stream& s) {
  if (!s.announced || s.ended) return;
  s.ended = true;
  emit(SessionEvent::streamEnded, &s);
}

void Session::closeStream(uint32_t id) {
  Stream* s = findStream(id);
  if (!s) return;
  retire(*s);
  // A request the driver never took (it failed to build, or no driver
  // runs) is freed here with its charge.
  if (s->charge.bytes() > 0) {
    s->charge.release();
    *s->request = Request{};
  }
  // Unread body octets still hold connection window; they are released.
  returnConnectionCredit(static_cast<uint32_t>(s->unread));
  s->unread = 0;
  s->out.clear();
  s->live = false;
  tableErase(id);
  freeSlots_.push_back(s->slot);
  --streamCount_;
  maybeFinishGracefulClose();
}

void Session::endStreamWritten(uint32_t id) {
  Stream* s = findStream(id);
  if (!s || s->resetQueued) return;
  // The reply is complete. A client still sending its body is told to stop
  // (RFC 9113 section 8.1); otherwise the stream is done.
  if (s->state == StreamState::open) return streamError(id, ErrorCode::noError);
  closeStream(id);
}

void Session::submitHeaders(uint32_t id, ReplyFields&& fields, bool endStream) {
  Stream* s = findStream(id);
  if (!s || s->resetQueued || s->ended) return;
  OutItem& item = s->out.emplace_back();
  item.headers = true;
  item.fields.swap(fields);
  fields.clear();
  item.endStream = endStream;
  markReady(*s);
}

bool Session::submitData(uint32_t id, std::span<const uint8_t> data, bool endStream, bool continued) {
  Stream* s = findStream(id);
  if (!s || s->resetQueued || s->ended || closing_) return false;
  OutItem& item = s->out.emplace_back();
  item.data = data;
  item.endStream = endStream;
  item.continued = continued && !endStream;
  markReady(*s);
  return true;
}

void Session::submitReset(uint32_t id, ErrorCode code) {
  if (Stream* s = findStream(id); s && !s->ended) streamError(id, code);
}

void Session::bodyRead(uint32_t id, size_t n) {
  // Octets of a closed stream were returned when it closed.
  Stream* s = findStream(id);
  if (!s || n == 0) return;
  s->unread -= static_cast<int64_t>(n);
  returnConnectionCredit(static_cast<uint32_t>(n));
  returnStreamCredit(*s, static_cast<uint32_t>(n));
}

void Session::gracefulClose() {
  goAway(ErrorCode::noError);
}

void Session::markReady(Stream& s) {
  if (s.inReady) return;
  s.inReady = true;
  ready_.push_back(s.id);
}

// ---------------------------------------------------------------------------
// Flow control: credit is gathered and announced in WINDOW_UPDATE frames.

void Session::returnConnectionCredit(uint32_t n) {
  if (n == 0) return;
  connCredit_ += n;
  if (connCredit_ >= windowUpdateThreshold || connCredit_ >= connRecvWindow_) {
    queueControl(Control{FrameType::windowUpdate, 0, connCredit_});
    connRecvWindow_ += connCredit_;
    connCredit_ = 0;
  }
}

void Session::returnStreamCredit(Stream& s, uint32_t n) {
  if (n == 0 || s.state != StreamState::open || s.resetQueued) return;
  s.recvCredit += n;
  if (s.recvCredit >= windowUpdateThreshold || s.recvCredit >= s.recvWindow) {
    queueControl(Control{FrameType::windowUpdate, s.id, s.recvCredit});
    s.recvWindow += s.recvCredit;
    s.recvCredit = 0;
  }
}

// ---------------------------------------------------------------------------
// Faults and going away.

void Session::fault(ErrorScope scope, ErrorCode code, uint32_t id, bool log) {
  switch (scope) {
    case ErrorScope::close: return closeNow();
    case ErrorScope::connection:
      if (log) logLine("http2: server connection error from " + peer_ + ": connection error: " + errorCodeName(code));
      if (id > highest_) highest_ = id;
      return goAway(code);
    case ErrorScope::stream:
      // Once per stream; the stream is closed when its RST_STREAM is out.
      if (Stream* s = findStream(id)) {
        if (s->resetQueued) return;
        s->resetQueued = true;
        s->out.clear();
        retire(*s);
      } else if (std::find(resetting_.begin(), resetting_.end(), id) != resetting_.end()) {
        return;  // a stream never opened (or long closed) already has its reset queued
      } else {
        resetting_.push_back(id);
      }
      queueControl(Control{FrameType::rstStream, id, static_cast<uint32_t>(code)});
      return;
  }
}

void Session::goAway(ErrorCode code) {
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

void Session::maybeFinishGracefulClose() {
  if (goingAway_ && closeTimerElapsed_ && streamCount_ == 0) closeNow();
}

void Session::closeTimerExpired() {
  if (closing_) return;
  closeTimerElapsed_ = true;
  if (goAwayCode_ != ErrorCode::noError || streamCount_ == 0) closeNow();
}

void Session::closeNow() {
  if (closing_) return;
  closing_ = true;
  emit(SessionEvent::close);
  for (size_t i = 0; i < pool_.size(); ++i)
    if (pool_[i]->live) closeStream(pool_[i]->id);
  waiting_.clear();
  batch_.clear();
  control_.clear();
  resetting_.clear();
  ready_.clear();
}

// ---------------------------------------------------------------------------
// Writing: frames are chosen in a fixed order and gathered in one buffer,
// which is written when nothing else is ready (or it is full).

void Session::queueControl(const Control& c) {
  if (closing_) return;
  control_.push_back(c);
  // A peer provoking replies faster than it reads them is cut off.
  if (control_.size() + settingsAcks_ > maxQueuedControlFrames) closeNow();
}

namespace {

// Output buffers let go by idle sessions wait in a per-thread list for the
// next session on the thread with frames to write, so a burst after a quiet
// moment does not grow a buffer from nothing.
constexpr size_t spareOutputs = 64;
template <typename T>
std::vector<std::vector<T>>& spareList() {
  thread_local std::vector<std::vector<T>> spare;
  return spare;
}

template <typename T>
void takeSpare(std::vector<T>& out, size_t reserve = 0) {
  auto& spare = spareList<T>();
  if (out.capacity() == 0 && !spare.empty()) {
    out.swap(spare.back());
    spare.pop_back();
  }
  if (out.capacity() < reserve) out.reserve(reserve);
}

template <typename T>
void giveBack(std::vector<T>& out, size_t maxCapacity) {
  if (out.capacity() == 0) return;
  auto& spare = spareList<T>();
  if (spare.capacity() == 0) spare.reserve(spareOutputs);
  if (spare.size() < spareOutputs && out.capacity() <= maxCapacity) {
    out.clear();
    spare.push_back(std::move(out));
  }
  std::vector<T>().swap(out);
}

void takeSpareOutput(std::vector<uint8_t>& out) { takeSpare(out); }
void giveBackOutput(std::vector<uint8_t>& out) { giveBack(out, 2 * writeBatchLimit); }
// A batch holds at most writeBatchLimit / gatherMinPayload payloads, each
// with a run before it, and a run after the last: piece lists are made
// that large at once, so they never grow.
constexpr size_t maxPieces = 2 * (writeBatchLimit / gatherMinPayload + 2);

}  // namespace

std::span<const uint8_t> Session::nextWrite() {
  const ByteSpans pieces = nextWritePieces();
  if (pieces.empty()) return {};
  if (pieces.size() == 1) return pieces[0];
  joined_.clear();
  appendJoined(pieces, joined_);
  return joined_;
}

ByteSpans Session::nextWritePieces() {
  if (writing_ || closing_) return {};
  takeSpareOutput(out_);
  takeSpare(pieces_, maxPieces);
  while (out_.size() + externalBytes_ < writeBatchLimit && appendNextFrame()) {
  }
  if (out_.empty()) {
    // Idle: an idle connection holds no output buffers.
    giveBackOutput(out_);
    giveBackOutput(inFlight_);
    giveBack(pieces_, maxPieces);
    giveBack(inFlightPieces_, maxPieces);
    return {};
  }
  writing_ = true;
  inFlight_.swap(out_);
  out_.clear();
  takeSpare(inFlightPieces_, maxPieces);
  inFlightPieces_.clear();
  for (const OutPiece& p : pieces_)
    inFlightPieces_.emplace_back(p.external ? p.external : inFlight_.data() + p.at, p.size);
  if (runStart_ < inFlight_.size()) inFlightPieces_.emplace_back(inFlight_.data() + runStart_, inFlight_.size() - runStart_);
  pieces_.clear();
  runStart_ = 0;
  externalBytes_ = 0;
  std::swap(inFlightEvents_, batch_);
  batch_.clear();
  return inFlightPieces_;
}

void Session::written(bool ok) {
  writing_ = false;
  if (!ok) {
    inFlightEvents_.clear();
    return closeNow();
  }
  for (uint32_t id : inFlightEvents_.dataDone)
    if (Stream* s = findStream(id); s && s->announced && !s->ended) emit(SessionEvent::dataWritten, s);
  for (uint32_t id : inFlightEvents_.endStreams) endStreamWritten(id);
  for (uint32_t id : inFlightEvents_.resets) {
    if (Stream* s = findStream(id); s && s->resetQueued) closeStream(id);
    resetting_.erase(std::remove(resetting_.begin(), resetting_.end(), id), resetting_.end());
  }
  if (inFlightEvents_.goAway && !goAwaySent_) {
    goAwaySent_ = true;
    emit(SessionEvent::startCloseTimer);
  }
  inFlightEvents_.clear();
}

bool Session::appendNextFrame() {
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

bool Session::appendStreamFrame(Stream& s) {
  OutItem& item = s.out.front();
  if (item.headers) {
    // Encoded only now: blocks must reach the peer's decoder in the order
    // our encoder produced them.
    fieldRefs_.clear();
    for (size_t i = 0; i < item.fields.size(); ++i) fieldRefs_.push_back({item.fields[i].name, item.fields[i].value});
    headerBlock_.clear();
    encoder_.encode(fieldRefs_, headerBlock_);
    appendHeaderBlock(out_, s.id, headerBlock_, item.endStream, maxHeaderFragment);
    // A large block's buffer is not kept.
    if (headerBlock_.capacity() > http2ReplyBufferSize) std::vector<uint8_t>().swap(headerBlock_);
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
  const std::span<const uint8_t> payload = item.data.subspan(item.offset, n);
  if (n >= gatherMinPayload) {
    appendFrameHeader(out_, static_cast<uint32_t>(n), FrameType::data, last && item.endStream ? flag::endStream : 0,
                      s.id);
    pieces_.push_back({nullptr, runStart_, out_.size() - runStart_});
    pieces_.push_back({payload.data(), 0, n});
    runStart_ = out_.size();
    externalBytes_ += n;
  } else {
    appendData(out_, s.id, payload, last && item.endStream);
  }
  connSendWindow_ -= static_cast<int64_t>(n);
  s.sendWindow -= static_cast<int64_t>(n);
  item.offset += n;
  if (batch_.dataStream == 0) batch_.dataStream = s.id;
  if (item.continued && batch_.dataStream == s.id)
    batch_.continued = true;
  else
    batch_.plainData = true;
  if (last) {
    if (item.endStream) batch_.endStreams.push_back(s.id);
    batch_.dataDone.push_back(s.id);
    s.out.pop_front();
  }
  return true;
}

}  // namespace lantrel::http2
