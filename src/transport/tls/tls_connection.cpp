#include "transport/tls/tls_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "transport/after_eagain_read.h"
#include "transport/input_hint.h"
#include "transport/buffer_pool.h"
#include "transport/net_address.h"
#include "transport/system_error.h"
#include "transport/worker_turn.h"

namespace lantrel::tls {

namespace {

constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

std::string addressText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  return formatSocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Sealed output is built in buffers taken from a per-thread pool: a write
// on a warm connection allocates nothing, and an idle connection holds no
// output buffer. A write that waits for the socket keeps its buffer, so the
// pool holds a few.
constexpr size_t pooledOutputBuffers = 4;
thread_local std::vector<RecordBuffer> outputPool;

struct PooledOutput {
  RecordBuffer buffer;
  // PooledOutput: continues the records in *held when there are any (and
  // leaves *held without capacity), else takes a buffer from the pool.
  explicit PooledOutput(RecordBuffer* held = nullptr) {
    if (held && !held->empty()) {
      buffer.swap(*held);
      return;
    }
    if (!outputPool.empty()) {
      buffer = std::move(outputPool.back());
      outputPool.pop_back();
    }
    buffer.clear();
  }
  ~PooledOutput() {
    if (buffer.capacity() > 0 && outputPool.size() < pooledOutputBuffers && buffer.capacity() <= 2 * writeBatchBytes) {
      if (outputPool.capacity() == 0) outputPool.reserve(pooledOutputBuffers);
      outputPool.push_back(std::move(buffer));
    }
  }
  PooledOutput(const PooledOutput&) = delete;
  PooledOutput& operator=(const PooledOutput&) = delete;
};

}  // namespace

// WriteLock: holds the write direction for one coroutine; released on
// every path out of its scope.
struct TlsConnection::WriteLock {
  TlsConnection* c;
  ~WriteLock() { c->unlockWrite(); }
};

// WriteWaiter: a coroutine queued for the write lock. It lives in the
// waiting coroutine's frame and leaves the queue if that frame is destroyed
// while it waits.
struct TlsConnection::WriteWaiter {
  explicit WriteWaiter(TlsConnection* conn) : c(conn), wake(conn->executor_) {
    wake.expires_at(asio::steady_timer::time_point::max());
    if (c->lastWaiter_)
      c->lastWaiter_->next = this;
    else
      c->firstWaiter_ = this;
    c->lastWaiter_ = this;
  }
  ~WriteWaiter() {
    if (granted) return;
    WriteWaiter** link = &c->firstWaiter_;
    WriteWaiter* prev = nullptr;
    while (*link && *link != this) {
      prev = *link;
      link = &(*link)->next;
    }
    if (*link == this) {
      *link = next;
      if (c->lastWaiter_ == this) c->lastWaiter_ = prev;
    }
  }
  TlsConnection* c;
  asio::steady_timer wake;
  WriteWaiter* next = nullptr;
  bool granted = false;
};

TlsConnection::TlsConnection(asio::ip::tcp::socket socket, std::string remote)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      remote_(remote.empty() ? addressText(socket_.native_handle(), true) : std::move(remote)),
      read_(executor_),
      write_(executor_) {
  std::error_code ec;
  // Reads and writes are tried at once and wait only when the socket has
  // nothing to give or no room.
  socket_.non_blocking(true, ec);
}

TlsConnection::~TlsConnection() { dropHeld(); }

Error TlsConnection::socketError(const char* op, const std::error_code& ec) const {
  // "read tcp 127.0.0.1:443->127.0.0.1:5000: read: connection reset by peer"
  return Error{std::string(op) + " tcp " + addressText(const_cast<asio::ip::tcp::socket&>(socket_).native_handle(),
                                                       false) +
               "->" + remote_ + ": " + op + ": " + errnoText(ec.value())};
}

Error TlsConnection::closedError(const char* op) const {
  return Error{std::string(op) + " tcp " + remote_ + ": use of closed network connection"};
}

// --- Deadlines

void TlsConnection::setReadDeadline(Clock::time_point deadline) { read_.set(deadline); }
void TlsConnection::setWriteDeadline(Clock::time_point deadline) { write_.set(deadline); }

// --- Socket input

// fill: reads until the input holds `need` bytes, the peer closes, or
// reading fails. Failures of the socket are handed to the record layer (and
// reported by its next read); only a deadline or a local close is returned
// here, since neither may stick.
//
// Every read goes through the reactor's async_read_some: the socket's
// readiness stays registered (edge-triggered) from its first use and a read
// that would block waits for the next edge without re-arming it (a wait by
// async_wait costs an epoll_ctl each time). Asio's reactor still tries the
// socket once before it waits. A connection with nothing partly received
// waits with a small buffer of its own and takes the record buffers only
// once input arrives, so an idle connection holds none.
asio::awaitable<Result<void>> TlsConnection::fill(size_t need) {
  for (;;) {
    FillStep step = fillBegin(need);
    if (step.done) co_return std::move(step.result);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(step.space.data(), step.space.size()),
                                                    asio::bind_cancellation_slot(read_.begin(), tupled));
    if (auto end = fillEnd(step, need, ec, n)) co_return std::move(*end);
  }
}

TlsConnection::FillStep TlsConnection::fillBegin(size_t need) {
  FillStep step;
  if (closed_) return {true, closedError("read")};
  if (records_.readError() || records_.inputBuffered() >= need) return {true, Result<void>{}};
  if (read_.expired()) return {true, Error{timeoutMessage}};
  step.idle = records_.inputBuffered() == 0;
  if (step.idle) records_.releaseInput();
  step.space = step.idle ? std::span<uint8_t>(idleInput_) : records_.inputSpace(need);
  return step;
}

std::optional<Result<void>> TlsConnection::fillEnd(const FillStep& step, size_t need, std::error_code ec, size_t n) {
  read_.end();
  turns::tookInput();
  if (closed_) return closedError("read");
  if (ec == asio::error::eof) {
    records_.endOfInput();
    return Result<void>{};
  }
  if (ec == asio::error::operation_aborted) return Error{timeoutMessage};
  if (ec) {
    records_.failRead(socketError("read", ec));
    return Result<void>{};
  }
  if (step.idle) {
    std::span<uint8_t> into = records_.inputSpace(need);
    std::memcpy(into.data(), idleInput_.data(), n);
  }
  records_.inputReceived(n);
  return std::nullopt;
}

void TlsConnection::releaseIdleInput() {
  if (pending_.empty() && records_.inputIdle()) records_.releaseInput();
}

// --- Socket output

asio::awaitable<void> TlsConnection::lockWrite() {
  if (!writing_) {
    writing_ = true;
    co_return;
  }
  WriteWaiter waiter(this);
  while (!waiter.granted) co_await waiter.wake.async_wait(tupled);
}

void TlsConnection::unlockWrite() {
  // Hand the lock straight to the first waiter: it stays held, so the
  // releasing coroutine cannot take it back before the waiter runs.
  if (WriteWaiter* w = firstWaiter_) {
    firstWaiter_ = w->next;
    if (!firstWaiter_) lastWaiter_ = nullptr;
    w->granted = true;
    w->wake.cancel();
    return;
  }
  writing_ = false;
}

asio::awaitable<Result<void>> TlsConnection::writeAll(std::span<const uint8_t> bytes) {
  if (closed_) co_return closedError("write");
  if (write_.expired()) {
    records_.failWrite(Error{timeoutMessage});
    co_return Error{timeoutMessage};
  }
  std::error_code ec;
  size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec) {
    bytes = bytes.subspan(n);
  } else if (!wouldBlock(ec)) {
    Error e = socketError("write", ec);
    records_.failWrite(e);
    co_return e;
  }
  if (bytes.empty()) co_return Result<void>{};
  auto [wec, written] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                   asio::bind_cancellation_slot(write_.begin(), tupled));
  write_.end();
  if (!wec) co_return Result<void>{};
  Error e = closed_                                   ? closedError("write")
            : wec == asio::error::operation_aborted ? Error{timeoutMessage}
                                                      : socketError("write", wec);
  // A write cut short leaves the record stream broken: it fails for good.
  records_.failWrite(e);
  co_return e;
}

asio::awaitable<Result<void>> TlsConnection::writeRaw(std::span<const uint8_t> bytes) {
  co_await lockWrite();
  WriteLock lock{this};
  co_return co_await writeAll(bytes);
}

asio::awaitable<void> TlsConnection::sendAlert(const Failure& failure) {
  if (!failure.alert || closed_ || records_.writeError()) co_return;
  co_await lockWrite();
  WriteLock lock{this};
  if (closed_ || records_.writeError()) co_return;
  RecordBuffer out;
  sealHeld(out);
  records_.sealAlert(*failure.alert, out);
  // The alert is a courtesy: the connection fails whether or not it arrives.
  (void)co_await writeAll(out);
}

asio::awaitable<Result<void>> TlsConnection::sendKeyUpdate() {
  co_await lockWrite();
  WriteLock lock{this};
  if (auto& e = records_.writeError()) co_return *e;
  RecordBuffer out;
  sealHeld(out);
  if (!records_.sealKeyUpdate(out)) co_return records_.writeError().value_or(Error{"tls: cannot update traffic keys"});
  co_return co_await writeAll(out);
}

asio::awaitable<Result<void>> TlsConnection::sendCloseNotify() {
  if (!writing_ && !closed_ && !records_.closeNotifySent() && !records_.writeError()) {
    // Nothing else is writing, so the lock is free: the alert is tried at
    // once and needs the deadline (a timer armed and cancelled) only when
    // the socket does not take it whole.
    writing_ = true;
    Result<void> result;
    {
      WriteLock lock{this};
      RecordBuffer out;
      sealHeld(out);
      const size_t alertAt = out.size();
      records_.sealAlert(AlertDescription::closeNotify, out);
      Result<void> none;
      result = co_await writeClosing({out.data(), out.size()}, alertAt, none);
    }
    setWriteDeadline(Clock::now());
    co_return result;
  }
  setWriteDeadline(Clock::now() + closeNotifyTimeout);
  Result<void> result;
  {
    co_await lockWrite();
    WriteLock lock{this};
    if (records_.closeNotifySent()) co_return Result<void>{};
    if (auto& e = records_.writeError()) {
      result = *e;
    } else {
      RecordBuffer out;
      sealHeld(out);
      records_.sealAlert(AlertDescription::closeNotify, out);
      result = co_await writeAll(out);
    }
  }
  // Later writes fail at once.
  setWriteDeadline(Clock::now());
  co_return result;
}

asio::awaitable<Result<void>> TlsConnection::writeClosing(std::span<const uint8_t> all, size_t alertAt,
                                                          Result<void>& dataResult) {
  // The bytes before the alert keep the write deadline in force, as
  // write() would: one already past fails them below, in writeAll.
  size_t sent = 0;
  if (alertAt == 0 || !write_.expired()) {
    std::error_code ec;
    sent = socket_.write_some(asio::buffer(all.data(), all.size()), ec);
    if (ec && !wouldBlock(ec)) {
      Error e = socketError("write", ec);
      records_.failWrite(e);
      dataResult = e;
      co_return e;
    }
    if (ec) sent = 0;
  }
  if (sent < alertAt) {
    dataResult = co_await writeAll(all.subspan(sent, alertAt - sent));
    if (!dataResult) co_return dataResult;
    sent = alertAt;
  }
  if (sent == all.size()) co_return Result<void>{};
  setWriteDeadline(Clock::now() + closeNotifyTimeout);
  co_return co_await writeAll(all.subspan(sent));
}

// --- Handshake

asio::awaitable<Result<HandshakeMessage>> TlsConnection::readHandshakeMessage() {
  for (;;) {
    ReadEvent ev = records_.read();
    switch (ev.kind) {
      case ReadEvent::Kind::needMore:
        if (auto r = co_await fill(ev.need); !r) co_return r.error();
        break;
      case ReadEvent::Kind::handshakeMessage:
        co_return ev.message;
      case ReadEvent::Kind::endOfStream:
        co_return Error{"EOF"};
      case ReadEvent::Kind::failure:
        co_await sendAlert(ev.failure);
        co_return ev.failure.error();
      case ReadEvent::Kind::applicationData:
      case ReadEvent::Kind::keyUpdateRequested: {
        // The record layer reports neither before the handshake completes.
        Failure f = Failure::local(AlertDescription::internalError);
        co_await sendAlert(f);
        co_return f.error();
      }
    }
  }
}

asio::awaitable<Result<void>> TlsConnection::flush() {
  co_await lockWrite();
  WriteLock lock{this};
  const std::span<const uint8_t> out = records_.output();
  // A record that could not be sealed (the random source failed for a CBC
  // IV) must not leave as a flight cut short that the handshake takes for
  // sent.
  if (const std::optional<Error>& e = records_.writeError()) {
    records_.outputWritten();
    co_return *e;
  }
  Result<void> r = co_await writeAll(out);
  records_.outputWritten();
  co_return r;
}

Error TlsConnection::failHandshake(const Error& e) {
  handshakeError_ = e;
  records_.failRead(e);
  records_.failWrite(e);
  records_.outputWritten();
  pending_ = {};
  return e;
}

asio::awaitable<Result<void>> TlsConnection::handshake(const HandshakeConfig& config) {
  if (handshakeError_) co_return *handshakeError_;
  ServerHandshake hs(records_, config);
  for (;;) {
    switch (hs.advance()) {
      case Wait::readMessage: {
        Result<HandshakeMessage> m = co_await readHandshakeMessage();
        if (!m) co_return failHandshake(m.error());
        hs.receive(*m);
        break;
      }
      case Wait::flush: {
        if (auto r = co_await flush(); !r) co_return failHandshake(r.error());
        break;
      }
      case Wait::done: {
        const Negotiated& n = hs.negotiated();
        tlsState_.version = n.version;
        tlsState_.cipherSuite = n.cipherSuite;
        tlsState_.alpn = n.alpn;
        tlsState_.serverName = n.serverName;
        tlsState_.resumed = n.resumed;
        tlsState_.handshakeComplete = true;
        group_ = n.group;
        helloRetry_ = n.helloRetry;
        releaseIdleInput();
        co_return Result<void>{};
      }
      case Wait::error:
        handshakePanicked_ = hs.failure().panic;
        co_await sendAlert(hs.failure());
        co_return failHandshake(hs.failure().error());
    }
  }
}

Negotiated TlsConnection::negotiated() const {
  Negotiated n;
  n.version = tlsState_.version;
  n.cipherSuite = tlsState_.cipherSuite;
  n.group = group_;
  n.alpn = tlsState_.alpn;
  n.serverName = tlsState_.serverName;
  n.resumed = tlsState_.resumed;
  n.helloRetry = helloRetry_;
  return n;
}

// --- Application data

asio::awaitable<Result<size_t>> TlsConnection::readSome(std::span<uint8_t> out) {
  if (handshakeError_) co_return *handshakeError_;
  if (closed_) co_return closedError("read");
  if (out.empty()) co_return size_t{0};
  // The hint is for this read only, whether or not it reaches the socket.
  bool tryDirect = inputHint::take(static_cast<const ByteStream*>(this));
  for (;;) {
    if (!pending_.empty()) {
      const size_t n = std::min(out.size(), pending_.size());
      std::memcpy(out.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      releaseIdleInput();
      co_return n;
    }
    ReadEvent ev = records_.read();
    switch (ev.kind) {
      case ReadEvent::Kind::needMore: {
        // One read of fill() made here: an idle connection waits in this
        // read, and a coroutine of its own would keep its frame allocated
        // for as long as the connection is idle. The record layer asks for
        // more again until it has what it needs.
        FillStep step = fillBegin(ev.need);
        if (step.done) {
          if (!step.result) co_return step.result.error();
          break;
        }
        if (std::exchange(tryDirect, false)) {
          // The caller expects bytes to be waiting: a read that finds them
          // goes on here, where the reactor would queue its completion for
          // the next turn of the scheduler. After EAGAIN the reactor waits
          // for the next edge without trying the socket a second time.
          std::error_code ec;
          const size_t n = socket_.read_some(asio::buffer(step.space.data(), step.space.size()), ec);
          if (!wouldBlock(ec)) {
            if (auto end = fillEnd(step, ev.need, ec, n); end && !*end) co_return end->error();
            break;
          }
          auto [wec, wn] = co_await socket_.async_read_some(AfterEagainBuffer(step.space.data(), step.space.size()),
                                                            asio::bind_cancellation_slot(read_.begin(), tupled));
          if (auto end = fillEnd(step, ev.need, wec, wn); end && !*end) co_return end->error();
          break;
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(step.space.data(), step.space.size()),
                                                        asio::bind_cancellation_slot(read_.begin(), tupled));
        if (auto end = fillEnd(step, ev.need, ec, n); end && !*end) co_return end->error();
        break;
      }
      case ReadEvent::Kind::applicationData:
        pending_ = ev.data;
        break;
      case ReadEvent::Kind::endOfStream:
        releaseIdleInput();
        co_return size_t{0};
      case ReadEvent::Kind::keyUpdateRequested:
        if (auto r = co_await sendKeyUpdate(); !r) {
          records_.failRead(r.error());
          co_return r.error();
        }
        break;
      case ReadEvent::Kind::failure:
        co_await sendAlert(ev.failure);
        co_return ev.failure.error();
      case ReadEvent::Kind::handshakeMessage: {
        // After the handshake the record layer handles handshake messages itself.
        Failure f = Failure::local(AlertDescription::internalError);
        records_.failRead(f.error());
        co_await sendAlert(f);
        co_return f.error();
      }
    }
  }
}

// write and writeGather return writeRecords' own coroutine, so a write
// costs one coroutine frame, not one nested in another.
asio::awaitable<Result<void>> TlsConnection::write(std::span<const uint8_t> data) {
  return writeRecords(data, {}, false);
}

asio::awaitable<Result<void>> TlsConnection::writeGather(ByteSpans pieces) { return writeRecords({}, pieces, false); }

asio::awaitable<Result<void>> TlsConnection::writeContinued(ByteSpans pieces) {
  return writeRecords({}, pieces, true);
}

asio::awaitable<Result<void>> TlsConnection::flushHeld() {
  if (!holding()) co_return Result<void>{};
  co_return co_await writeRecords({}, {}, false);
}

namespace {

// copyLast: the last n bytes of lead followed by pieces, in order, to out,
// which may be lead's own storage (the lead part is moved down first).
void copyLast(std::span<const uint8_t> lead, ByteSpans pieces, size_t n, uint8_t* out) {
  size_t skip = lead.size();
  for (const auto& p : pieces) skip += p.size();
  skip -= n;
  uint8_t* at = out;
  auto copy = [&](std::span<const uint8_t> p) {
    if (skip >= p.size()) {
      skip -= p.size();
      return;
    }
    p = p.subspan(skip);
    skip = 0;
    std::memmove(at, p.data(), p.size());
    at += p.size();
  };
  copy(lead);
  for (const auto& p : pieces) copy(p);
}

}  // namespace

asio::awaitable<Result<void>> TlsConnection::writeRecords(std::span<const uint8_t> single, ByteSpans pieces,
                                                          bool continued) {
  // The one span of a plain write lives here, in this coroutine's frame.
  const std::span<const uint8_t> one[1] = {single};
  if (pieces.empty()) pieces = one;
  if (handshakeError_) co_return *handshakeError_;
  if (!records_.handshakeComplete()) co_return Error{"tls: write before the handshake is complete"};
  co_await lockWrite();
  WriteLock lock{this};
  if (closed_) co_return closedError("write");
  // Records held back by the last write lead this one's output, and the
  // plaintext held back leads its data.
  PooledOutput pooled(&heldRecords_);
  RecordBuffer& out = pooled.buffer;
  const std::span<const uint8_t> lead(heldTail_, heldTailSize_);
  size_t total = lead.size();
  for (const auto& p : pieces) total += p.size();
  // A continued write keeps back what would make a short record, when it
  // is small: the next write's bytes fill that record. (While the records
  // still grow, their sizes do not line up with maxPlaintext.)
  size_t keep = 0;
  if (continued && records_.recordsAtFullSize()) {
    keep = total % maxPlaintext;
    if (keep > heldTailLimit) keep = 0;
  }
  ByteGather data(lead, pieces, total - keep);
  for (;;) {
    if (!data.empty()) {
      if (auto& e = records_.writeError()) co_return *e;
      if (records_.closeNotifySent()) co_return Error{"tls: protocol is shutdown"};
      if (records_.sealApplicationData(data, out, writeBatchBytes) == 0)
        co_return records_.writeError().value_or(Error{"tls: cannot protect record"});
    }
    const bool last = data.empty();
    // A continued write's records wait while they are less than a batch.
    if (last && (out.empty() || (continued && out.size() < writeBatchBytes))) break;
    if (auto r = co_await writeAll({out.data(), out.size()}); !r) {
      dropHeld();
      co_return r;
    }
    out.clear();
    if (last) break;
  }
  // A close while the last batch was written took what was held.
  if (closed_) co_return closedError("write");
  if (keep > 0) {
    if (!heldTail_) heldTail_ = acquireBuffer(heldTailLimit);
    copyLast(lead, pieces, keep, heldTail_);
  } else if (heldTail_) {
    releaseBuffer(heldTail_, heldTailLimit);
    heldTail_ = nullptr;
  }
  heldTailSize_ = keep;
  if (!out.empty()) heldRecords_.swap(out);
  co_return Result<void>{};
}

void TlsConnection::sealHeld(RecordBuffer& out) {
  if (!heldRecords_.empty()) {
    out.insert(out.end(), heldRecords_.begin(), heldRecords_.end());
    RecordBuffer().swap(heldRecords_);
  }
  if (heldTailSize_ > 0 && !records_.writeError()) {
    const std::span<const uint8_t> tail(heldTail_, heldTailSize_);
    (void)records_.sealApplicationData(tail, out, heldTailLimit);
  }
  dropHeld();
}

void TlsConnection::dropHeld() {
  RecordBuffer().swap(heldRecords_);
  if (heldTail_) releaseBuffer(heldTail_, heldTailLimit);
  heldTail_ = nullptr;
  heldTailSize_ = 0;
}

// --- Closing

asio::awaitable<Result<void>> TlsConnection::closeWrite() {
  if (!records_.handshakeComplete() || handshakeError_)
    co_return Error{"tls: CloseWrite called before handshake complete"};
  if (closed_) co_return closedError("write");
  co_return co_await sendCloseNotify();
}

void TlsConnection::closeSocket() {
  closed_ = true;
  read_.stop();
  write_.stop();
  std::error_code ec;
  socket_.close(ec);
  pending_ = {};
  dropHeld();
  // The traffic secrets and keys go as soon as the connection ends.
  records_.discardKeys();
}

asio::awaitable<Result<void>> TlsConnection::close() {
  if (closing_) co_return Error{"close tcp " + remote_ + ": use of closed network connection"};
  closing_ = true;
  // A close must not wait behind a write that may never finish: with a
  // write in progress the socket is closed at once, without close_notify.
  if (!writing_ && records_.handshakeComplete() && !handshakeError_ && !records_.closeNotifySent() &&
      !records_.writeError())
    (void)co_await sendCloseNotify();
  closeSocket();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TlsConnection::writeAndClose(std::span<const uint8_t> data) {
  // Only when close would send close_notify and nothing else writes; else
  // the two steps as they are.
  if (closing_ || closed_ || writing_ || handshakeError_ || !records_.handshakeComplete() ||
      records_.closeNotifySent() || records_.writeError())
    co_return co_await ByteStream::writeAndClose(data);
  closing_ = true;
  writing_ = true;  // the lock was free
  Result<void> result;
  {
    WriteLock lock{this};
    PooledOutput pooled(&heldRecords_);
    RecordBuffer& out = pooled.buffer;
    sealHeld(out);
    // Every batch but the last is written as write() would.
    while (result && !data.empty()) {
      if (auto& e = records_.writeError()) {
        result = *e;
        break;
      }
      const size_t n = records_.sealApplicationData(data, out, writeBatchBytes);
      if (n == 0) {
        result = records_.writeError().value_or(Error{"tls: cannot protect record"});
        break;
      }
      data = data.subspan(n);
      if (!data.empty()) {
        result = co_await writeAll({out.data(), out.size()});
        out.clear();
      }
    }
    if (result && !records_.writeError()) {
      const size_t alertAt = out.size();
      records_.sealAlert(AlertDescription::closeNotify, out);
      // The alert's own failure is the close's, which callers ignore.
      (void)co_await writeClosing({out.data(), out.size()}, alertAt, result);
    }
  }
  closeSocket();
  co_return result;
}

}  // namespace lantrel::tls
