#include "transport/tls/record_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/tls/tls_types.h"

namespace lantrel::tls {

namespace {

std::string format(const char* fmt, unsigned long a, unsigned long b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Every TLS 1.3 record carries 0x0303; before a version is agreed, 0x0301
// (RFC 8446 5.1: the most compatible value for a first flight).
uint16_t recordVersion(uint16_t version) { return version == 0 ? versionTls10 : versionTls12; }

// Input buffers given back by idle connections wait here for the next
// connection on the same thread that has input, so a kept-alive connection
// takes no heap allocation per request while an idle one holds no buffer.
constexpr size_t pooledInputBuffers = 16;
thread_local std::vector<std::unique_ptr<uint8_t[]>> inputPool;

}  // namespace

RecordLayer::RecordLayer() = default;
RecordLayer::~RecordLayer() = default;

// --- Input

std::span<uint8_t> RecordLayer::inputSpace(size_t need) {
  if (!in_) {
    if (!inputPool.empty()) {
      in_ = std::move(inputPool.back());
      inputPool.pop_back();
    } else {
      in_.reset(new uint8_t[inputCapacity]);
    }
    inStart_ = inEnd_ = 0;
  }
  if (inStart_ == inEnd_) {
    inStart_ = inEnd_ = 0;
  } else if (inStart_ + need > inputCapacity) {
    std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  return {in_.get() + inEnd_, inputCapacity - inEnd_};
}

void RecordLayer::releaseInput() {
  if (!inputIdle() || messageOutstanding_ != 0) return;
  if (in_ && inputPool.size() < pooledInputBuffers) {
    if (inputPool.capacity() == 0) inputPool.reserve(pooledInputBuffers);
    inputPool.push_back(std::move(in_));
  }
  in_.reset();
  inStart_ = inEnd_ = 0;
  assembler_.release();
}

void RecordLayer::endOfInput() {
  // A close at a record boundary is a clean end of stream; inside a record
  // the data was cut short.
  if (inEnd_ > inStart_)
    failRead(Error{"unexpected EOF"});
  else
    endOfStream_ = true;
}

ReadEvent RecordLayer::fail(Failure failure) {
  failRead(Error{failure.message});
  ReadEvent ev;
  ev.kind = ReadEvent::Kind::failure;
  ev.failure = std::move(failure);
  return ev;
}

std::optional<ReadEvent> RecordLayer::countIgnored(const char* message) {
  if (++ignored_ > maxIgnoredRecords) return fail(Failure::withAlert(AlertDescription::unexpectedMessage, message));
  return std::nullopt;
}

RecordLayer::RecordStatus RecordLayer::nextRecord(Record& record, ReadEvent& event) {
  const size_t avail = inEnd_ - inStart_;
  if (avail < recordHeaderSize) {
    event.kind = ReadEvent::Kind::needMore;
    event.need = recordHeaderSize;
    return RecordStatus::needMore;
  }
  uint8_t* header = in_.get() + inStart_;
  const uint8_t type = header[0];
  const uint16_t version = static_cast<uint16_t>(header[1] << 8 | header[2]);
  const size_t length = static_cast<size_t>(header[3] << 8 | header[4]);

  // No TLS record has type 0x80; an SSLv2-style hello starts with a length
  // whose top bit is set.
  if (!handshakeComplete_ && type == 0x80) {
    event = fail(Failure::withAlert(AlertDescription::protocolVersion, "tls: unsupported SSLv2 handshake received"));
    return RecordStatus::failure;
  }
  if (version_ == 0) {
    // The first record must be a hello (or an alert); anything else is
    // probably not TLS at all, such as plain HTTP. No alert: the peer would
    // not understand it.
    if ((type != static_cast<uint8_t>(ContentType::alert) && type != static_cast<uint8_t>(ContentType::handshake)) ||
        version >= 0x1000) {
      firstRecord_.emplace();
      std::copy(header, header + recordHeaderSize, firstRecord_->begin());
      event = fail(Failure::silent("tls: first record does not look like a TLS handshake"));
      return RecordStatus::failure;
    }
  } else if (version != versionTls12) {
    event = fail(Failure::withAlert(
        AlertDescription::protocolVersion,
        format("tls: received record with version %lx when expecting version %lx", version, versionTls12)));
    return RecordStatus::failure;
  }
  const size_t limit = version_ == versionTls13 ? maxCiphertextTls13 : maxCiphertextOther;
  if (length > limit) {
    event = fail(Failure::withAlert(AlertDescription::recordOverflow,
                                    format("tls: oversized record received with length %lu", length)));
    return RecordStatus::failure;
  }
  if (avail < recordHeaderSize + length) {
    event.kind = ReadEvent::Kind::needMore;
    event.need = recordHeaderSize + length;
    return RecordStatus::needMore;
  }
  std::span<uint8_t> body(header + recordHeaderSize, length);
  inStart_ += recordHeaderSize + length;

  ContentType contentType = static_cast<ContentType>(type);
  std::span<uint8_t> plaintext = body;
  // TLS 1.3 change_cipher_spec records are never protected (RFC 8446 5).
  const bool unprotectedCcs = version_ == versionTls13 && contentType == ContentType::changeCipherSpec;
  if (read12_ && !ccsExpected_ && contentType != ContentType::changeCipherSpec) {
    // TLS 1.2 protects every record type; a change_cipher_spec now is out
    // of place whatever it carries, and read() refuses it unopened.
    if (type < static_cast<uint8_t>(ContentType::changeCipherSpec) ||
        type > static_cast<uint8_t>(ContentType::applicationData)) {
      event = fail(Failure::local(AlertDescription::unexpectedMessage));
      return RecordStatus::failure;
    }
    if (!read12_->open(type, body, plaintext)) {
      event = fail(Failure::local(AlertDescription::badRecordMac));
      return RecordStatus::failure;
    }
  } else if (readProtection_ && !unprotectedCcs) {
    if (contentType != ContentType::applicationData) {
      event = fail(Failure::local(AlertDescription::unexpectedMessage));
      return RecordStatus::failure;
    }
    if (length < aeadTagSize) {
      event = fail(Failure::local(AlertDescription::badRecordMac));
      return RecordStatus::failure;
    }
    std::span<uint8_t> ciphertext = body.first(length - aeadTagSize);
    std::span<const uint8_t, aeadTagSize> tag(body.data() + ciphertext.size(), aeadTagSize);
    if (!readProtection_->open(std::span<const uint8_t>(header, recordHeaderSize), ciphertext, tag)) {
      event = fail(Failure::local(AlertDescription::badRecordMac));
      return RecordStatus::failure;
    }
    // TLSInnerPlaintext: content, the real type, then zero padding; at most
    // 2^14 + 1 bytes (RFC 8446 5.2, 5.4).
    if (ciphertext.size() > maxPlaintext + 1) {
      event = fail(Failure::local(AlertDescription::recordOverflow));
      return RecordStatus::failure;
    }
    size_t n = ciphertext.size();
    while (n > 0 && ciphertext[n - 1] == 0) --n;
    if (n == 0) {
      event = fail(Failure::local(AlertDescription::unexpectedMessage));
      return RecordStatus::failure;
    }
    contentType = static_cast<ContentType>(ciphertext[n - 1]);
    plaintext = ciphertext.first(n - 1);
    // A protected change_cipher_spec is refused (RFC 8446 5).
    if (contentType == ContentType::changeCipherSpec) {
      event = fail(Failure::local(AlertDescription::unexpectedMessage));
      return RecordStatus::failure;
    }
  }
  if (plaintext.size() > maxPlaintext) {
    event = fail(Failure::local(AlertDescription::recordOverflow));
    return RecordStatus::failure;
  }
  record.type = contentType;
  record.plaintext = plaintext;
  return RecordStatus::record;
}

std::optional<ReadEvent> RecordLayer::nextMessage() {
  HandshakeAssembler::Next next = assembler_.next(version_ != 0);
  switch (next.status) {
    case HandshakeAssembler::Status::needMore:
      return std::nullopt;
    case HandshakeAssembler::Status::tooLong:
      return fail(Failure::withAlert(
          AlertDescription::internalError,
          format("tls: handshake message of length %lu bytes exceeds maximum of %lu bytes", next.bodyLength,
                 next.limit)));
    case HandshakeAssembler::Status::message:
      break;
  }
  if (!isHandledHandshakeType(next.type)) return fail(Failure::local(AlertDescription::unexpectedMessage));
  if (handshakeComplete_) return postHandshakeMessage(next);
  messageOutstanding_ = next.message.size();
  ReadEvent ev;
  ev.kind = ReadEvent::Kind::handshakeMessage;
  ev.message = {next.type, next.message, next.message.subspan(handshakeHeaderSize)};
  return ev;
}

std::optional<ReadEvent> RecordLayer::postHandshakeMessage(const HandshakeAssembler::Next& next) {
  const uint8_t type = next.type;
  const auto body = next.message.subspan(handshakeHeaderSize);
  const bool validKeyUpdate = body.size() == 1 && body[0] <= 1;
  const bool updateRequested = validKeyUpdate && body[0] == 1;
  assembler_.consume(next.message.size());

  if (version_ != versionTls13) {
    // TLS 1.2: no renegotiation. A HelloRequest is answered with a warning
    // no_renegotiation; anything else is out of place.
    if (type != static_cast<uint8_t>(HandshakeType::helloRequest))
      return fail(Failure::withAlert(AlertDescription::unexpectedMessage,
                                     "tls: received unexpected handshake message of type " + handshakeTypeName(type) +
                                         " when waiting for " +
                                         handshakeTypeName(static_cast<uint8_t>(HandshakeType::helloRequest))));
    return fail(Failure::local(AlertDescription::noRenegotiation));
  }

  if (type == static_cast<uint8_t>(HandshakeType::keyUpdate) && !validKeyUpdate)
    return fail(Failure::local(AlertDescription::unexpectedMessage));
  if (++ignored_ > maxIgnoredRecords)
    return fail(Failure::withAlert(AlertDescription::unexpectedMessage, "tls: too many non-advancing records"));

  switch (static_cast<HandshakeType>(type)) {
    case HandshakeType::keyUpdate: {
      // The key change must fall on a record boundary (RFC 8446 5.1): bytes
      // after the KeyUpdate were protected under the old keys.
      if (!assembler_.empty()) return fail(Failure::local(AlertDescription::unexpectedMessage));
      if (!readProtection_ || !readProtection_->update()) return fail(Failure::local(AlertDescription::internalError));
      if (!updateRequested) return std::nullopt;
      ReadEvent ev;
      ev.kind = ReadEvent::Kind::keyUpdateRequested;
      return ev;
    }
    case HandshakeType::newSessionTicket:
      return fail(
          Failure::withAlert(AlertDescription::unexpectedMessage, "tls: received new session ticket from a client"));
    default:
      return fail(Failure::withAlert(AlertDescription::unexpectedMessage,
                                     "tls: received unexpected handshake message of type " + handshakeTypeName(type)));
  }
}

ReadEvent RecordLayer::read() {
  if (messageOutstanding_ != 0) {
    assembler_.consume(messageOutstanding_);
    messageOutstanding_ = 0;
  }
  if (readError_) return fail(Failure::silent(readError_->message));
  ReadEvent event;
  if (endOfStream_) {
    event.kind = ReadEvent::Kind::endOfStream;
    return event;
  }
  for (;;) {
    // TLS 1.2: nothing of the handshake may come between the last message
    // under the old keys and the change_cipher_spec.
    if (ccsExpected_ && !assembler_.empty()) return fail(Failure::local(AlertDescription::unexpectedMessage));
    if (auto ev = nextMessage()) return *ev;

    Record record;
    switch (nextRecord(record, event)) {
      case RecordStatus::needMore:
      case RecordStatus::failure:
        return event;
      case RecordStatus::record:
        break;
    }
    const ContentType type = record.type;
    const auto data = record.plaintext;

    if (type == ContentType::applicationData && !readProtected())
      return fail(Failure::local(AlertDescription::unexpectedMessage));
    // A record that carries something new ends a run of ignored records.
    if (type != ContentType::alert && type != ContentType::changeCipherSpec && !data.empty()) ignored_ = 0;
    // TLS 1.3 handshake messages may not be interleaved with other records.
    if (version_ == versionTls13 && type != ContentType::handshake && !assembler_.empty())
      return fail(Failure::local(AlertDescription::unexpectedMessage));

    switch (type) {
      case ContentType::alert: {
        if (data.size() != 2) return fail(Failure::local(AlertDescription::unexpectedMessage));
        const uint8_t level = data[0];
        const uint8_t description = data[1];
        if (description == static_cast<uint8_t>(AlertDescription::closeNotify)) {
          endOfStream_ = true;
          event.kind = ReadEvent::Kind::endOfStream;
          return event;
        }
        if (version_ == versionTls13) return fail(Failure::silent(remoteAlertMessage(description)));
        if (level == static_cast<uint8_t>(AlertLevel::warning)) {
          if (auto ev = countIgnored("tls: too many ignored records")) return *ev;
          continue;
        }
        if (level == static_cast<uint8_t>(AlertLevel::fatal)) return fail(Failure::silent(remoteAlertMessage(description)));
        return fail(Failure::local(AlertDescription::unexpectedMessage));
      }
      case ContentType::changeCipherSpec: {
        if (data.size() != 1 || data[0] != 1) return fail(Failure::local(AlertDescription::decodeError));
        // A handshake message may not be split around it.
        if (!assembler_.empty()) return fail(Failure::local(AlertDescription::unexpectedMessage));
        // TLS 1.3 peers send it only for middlebox compatibility (RFC 8446 D.4).
        if (version_ == versionTls13) {
          if (auto ev = countIgnored("tls: too many ignored records")) return *ev;
          continue;
        }
        // TLS 1.2 accepts it only where its handshake expects it, and it
        // switches reading to the keys waiting for it.
        if (!ccsExpected_) return fail(Failure::local(AlertDescription::unexpectedMessage));
        ccsExpected_ = false;
        continue;
      }
      case ContentType::applicationData:
        if (!handshakeComplete_) return fail(Failure::local(AlertDescription::unexpectedMessage));
        if (data.empty()) {
          if (auto ev = countIgnored("tls: too many ignored records")) return *ev;
          continue;
        }
        event.kind = ReadEvent::Kind::applicationData;
        event.data = data;
        return event;
      case ContentType::handshake:
        if (data.empty() || ccsExpected_) return fail(Failure::local(AlertDescription::unexpectedMessage));
        assembler_.add(data);
        continue;
      default:
        return fail(Failure::local(AlertDescription::unexpectedMessage));
    }
  }
}

// --- Output

void RecordLayer::sealRecord(ContentType type, std::span<const uint8_t> content, RecordBuffer& out) {
  const std::span<const uint8_t> one[1] = {content};
  sealRecord(type, one, content.size(), out);
}

void RecordLayer::sealRecord(ContentType type, ByteSpans content, size_t size, RecordBuffer& out) {
  if (writeError_) return;
  if (write12_ && content.size() > 1) {
    // TLS 1.2 protection takes its content in one run.
    recordContent_.clear();
    appendJoined(content, recordContent_);
    return sealRecord(type, recordContent_, out);
  }
  const uint16_t version = recordVersion(version_);
  const size_t start = out.size();
  const bool protect = writeProtection_ && type != ContentType::changeCipherSpec;
  const size_t length = write12_  ? write12_->sealedLength(size)
                        : protect ? size + RecordProtection13::overhead
                                  : size;
  out.resize(start + recordHeaderSize + length);
  uint8_t* h = out.data() + start;
  h[0] = static_cast<uint8_t>(protect ? ContentType::applicationData : type);
  h[1] = static_cast<uint8_t>(version >> 8);
  h[2] = static_cast<uint8_t>(version);
  h[3] = static_cast<uint8_t>(length >> 8);
  h[4] = static_cast<uint8_t>(length);
  uint8_t* body = h + recordHeaderSize;
  if (write12_) {
    const std::span<const uint8_t> run = content.empty() ? std::span<const uint8_t>{} : content[0];
    if (!write12_->seal(static_cast<uint8_t>(type), run, {body, length})) {
      // A used-up sequence number or a failed random source: nothing more
      // may be sent.
      out.resize(start);
      failWrite(Error{"tls: cannot protect record"});
      return;
    }
  } else if (!protect) {
    for (const std::span<const uint8_t> piece : content) {
      if (!piece.empty()) std::memcpy(body, piece.data(), piece.size());
      body += piece.size();
    }
  } else if (!writeProtection_->seal(std::span<const uint8_t>(h, recordHeaderSize), content,
                                     static_cast<uint8_t>(type), body,
                                     std::span<uint8_t, aeadTagSize>(body + size + 1, aeadTagSize))) {
    // Only an exhausted sequence number gets here; nothing more may be sent.
    out.resize(start);
    failWrite(Error{"tls: cannot protect record"});
    return;
  }
  bytesWritten_ += recordHeaderSize + length;
}

void RecordLayer::sealPendingHandshake() {
  std::span<const uint8_t> rest(pendingHandshake_);
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), maxPlaintext);
    sealRecord(ContentType::handshake, rest.first(n), out_);
    rest = rest.subspan(n);
  }
  pendingHandshake_.clear();
}

void RecordLayer::writeHandshake(std::span<const uint8_t> message) {
  pendingHandshake_.insert(pendingHandshake_.end(), message.begin(), message.end());
  if (pendingHandshake_.size() >= maxPlaintext) {
    // Seal the full records now; keep the tail to share with the next message.
    const size_t full = pendingHandshake_.size() / maxPlaintext * maxPlaintext;
    std::span<const uint8_t> whole(pendingHandshake_.data(), full);
    for (size_t at = 0; at < full; at += maxPlaintext) sealRecord(ContentType::handshake, whole.subspan(at, maxPlaintext), out_);
    pendingHandshake_.erase(pendingHandshake_.begin(), pendingHandshake_.begin() + static_cast<std::ptrdiff_t>(full));
  }
}

void RecordLayer::writeChangeCipherSpec() {
  sealPendingHandshake();
  static constexpr uint8_t ccs[1] = {1};
  sealRecord(ContentType::changeCipherSpec, ccs, out_);
}

std::span<const uint8_t> RecordLayer::output() {
  sealPendingHandshake();
  return {out_.data(), out_.size()};
}

void RecordLayer::outputWritten() {
  RecordBuffer().swap(out_);
  std::vector<uint8_t>().swap(pendingHandshake_);
}

size_t RecordLayer::nextRecordLimit() {
  if (bytesWritten_ >= sizingBoostBytes) return maxPlaintext;
  const uint64_t k = recordsSized_++;
  if (k > sizingMaxRecords) return maxPlaintext;
  return static_cast<size_t>(std::min<uint64_t>(basePayload() * (k + 1), maxPlaintext));
}

// basePayload: the content of a record that fills one segment: the segment
// less the record header and the cipher's expansion (TLS 1.3: the tag and
// the inner content type; TLS 1.2: the explicit nonce or IV, the tag or the
// MAC and padding).
size_t RecordLayer::basePayload() const {
  const size_t body = sizingSegmentPayload - recordHeaderSize;
  return write12_ ? write12_->maxContent(body) : body - RecordProtection13::overhead;
}

size_t RecordLayer::sealApplicationData(std::span<const uint8_t> data, RecordBuffer& out, size_t budget) {
  const std::span<const uint8_t> one[1] = {data};
  ByteGather gather(one);
  return sealApplicationData(gather, out, budget);
}

size_t RecordLayer::sealApplicationData(ByteGather& data, RecordBuffer& out, size_t budget) {
  if (data.empty() || writeError_) return 0;
  // The budget is soft: the last record is never cut short by it, so a long
  // write does not leave a small record at every batch boundary; and a rest
  // of less than a full record joins the batch, so a write a little over
  // the budget (64 KiB of body and its frame headers) takes one socket
  // write, not a second one for a few bytes.
  const size_t most = std::min(data.size(), budget + 2 * maxPlaintext);
  // Capacity for the worst case: records of the smallest size.
  const size_t records = most / basePayload() + 1;
  const size_t expansion = write12_ ? RecordProtection12::maxExpansion : RecordProtection13::overhead;
  out.reserve(out.size() + most + records * (recordHeaderSize + expansion));
  size_t done = 0;
  while (!data.empty() && (done < budget || data.size() < maxPlaintext)) {
    const size_t n = std::min(nextRecordLimit(), data.size());
    recordPieces_.clear();
    data.take(n, recordPieces_);
    sealRecord(ContentType::applicationData, recordPieces_, n, out);
    if (writeError_) break;
    done += n;
  }
  return done;
}

void RecordLayer::sealAlert(AlertDescription alert, RecordBuffer& out) {
  const uint8_t content[2] = {static_cast<uint8_t>(alertLevelFor(alert)), static_cast<uint8_t>(alert)};
  sealRecord(ContentType::alert, content, out);
  if (alert == AlertDescription::closeNotify)
    closeNotifySent_ = true;
  else
    failWrite(Error{localAlertMessage(alert)});
}

bool RecordLayer::sealKeyUpdate(RecordBuffer& out) {
  static constexpr uint8_t keyUpdate[5] = {static_cast<uint8_t>(HandshakeType::keyUpdate), 0, 0, 1,
                                           static_cast<uint8_t>(KeyUpdateRequest::updateNotRequested)};
  if (!writeProtection_) return false;
  sealRecord(ContentType::handshake, keyUpdate, out);
  if (!writeProtection_->update()) {
    failWrite(Error{"tls: cannot update traffic keys"});
    return false;
  }
  return true;
}

// --- State

bool RecordLayer::handshakeInputPending() const { return assembler_.buffered() > messageOutstanding_; }

bool RecordLayer::installReadKeys(const Suite13& suite, const Secret& trafficSecret) {
  readProtection_.emplace();
  if (readProtection_->init(suite, trafficSecret, false)) return true;
  readProtection_.reset();
  failRead(Error{"tls: cannot install traffic keys"});
  return false;
}

bool RecordLayer::installWriteKeys(const Suite13& suite, const Secret& trafficSecret) {
  sealPendingHandshake();
  writeProtection_.emplace();
  if (writeProtection_->init(suite, trafficSecret, true)) return true;
  // Nothing may leave unprotected once keys were meant to be in force.
  writeProtection_.reset();
  failWrite(Error{"tls: cannot install traffic keys"});
  return false;
}

bool RecordLayer::installReadKeys12(const Suite12& suite, const Keys12& keys) {
  read12_ = std::make_unique<RecordProtection12>();
  if (read12_->init(suite, keys, false)) {
    ccsExpected_ = true;
    return true;
  }
  read12_.reset();
  failRead(Error{"tls: cannot install traffic keys"});
  return false;
}

bool RecordLayer::installWriteKeys12(const Suite12& suite, const Keys12& keys) {
  sealPendingHandshake();
  write12_ = std::make_unique<RecordProtection12>();
  if (write12_->init(suite, keys, true)) return true;
  write12_.reset();
  failWrite(Error{"tls: cannot install traffic keys"});
  return false;
}

void RecordLayer::setHandshakeComplete() { handshakeComplete_ = true; }

void RecordLayer::discardKeys() {
  failRead(Error{"tls: use of closed connection"});
  failWrite(Error{"tls: use of closed connection"});
  readProtection_.reset();
  writeProtection_.reset();
  read12_.reset();
  write12_.reset();
  ccsExpected_ = false;
}

}  // namespace lantrel::tls
