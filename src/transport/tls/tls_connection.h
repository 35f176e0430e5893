// TlsConnection: one accepted TCP connection under TLS. It runs the server
// handshake and then offers the decrypted stream as a ByteStream to the HTTP
// layers. The record protocol itself lives in RecordLayer (no I/O); this
// class owns the socket, the deadlines and the order of writes.
//
// Reads and writes are separate directions: one coroutine may read while
// another writes. Writes (application data, and the alerts or KeyUpdate a
// read may have to send) are serialised by a write lock.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "transport/byte_stream.h"
#include "transport/io_deadline.h"
#include "transport/request.h"
#include "transport/tls/record_layer.h"
#include "transport/tls/server_handshake.h"

namespace lantrel::tls {

// Bound on sending close_notify when a connection is closed.
inline constexpr std::chrono::seconds closeNotifyTimeout{5};
// Application data taken per socket write: four full records.
inline constexpr size_t writeBatchBytes = 4 * maxPlaintext;
// The most plaintext a continued write holds back to lead the next record:
// the rest of a write past its last full record, when no larger. Each
// 32 KiB block of an HTTP/2 body comes with two frame headers, so without
// it every block would end in a record of a few bytes.
inline constexpr size_t heldTailLimit = 4096;

class TlsConnection final : public ByteStream {
 public:
  // TlsConnection: remote is the peer as accept reported it ("ip:port");
  // empty, it is read from the socket, which fails once the peer has reset.
  explicit TlsConnection(asio::ip::tcp::socket socket, std::string remote = {});
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // handshake: runs the server handshake with no time limit. On failure the
  // alert it called for has been sent, the error is returned, and every
  // later read and write fails with it.
  asio::awaitable<Result<void>> handshake(const HandshakeConfig& config);

  // tlsState: the negotiated state, filled when the handshake completes.
  const TlsState& tlsState() const { return tlsState_; }
  // negotiated: the handshake's outcome, including the group.
  Negotiated negotiated() const;
  // handshakePanicked: the failed handshake was aborted (Failure::panic),
  // not refused by the protocol.
  bool handshakePanicked() const { return handshakePanicked_; }

  // firstRecordHeader: set when the handshake failed because the first
  // record did not look like TLS: its five bytes, for the plain-HTTP answer.
  const std::optional<std::array<uint8_t, recordHeaderSize>>& firstRecordHeader() const {
    return records_.firstRecordHeader();
  }

  // writeRaw: writes bytes straight to the socket, outside TLS.
  asio::awaitable<Result<void>> writeRaw(std::span<const uint8_t> bytes);

  // readSome: decrypted bytes; 0 at the client's close_notify (or a TCP
  // close at a record boundary). A read stopped by its deadline fails with
  // timeoutMessage and keeps any partly received record.
  asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> out) override;
  // write: all bytes, in records of the growing size; fails for good once
  // a write has failed.
  asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override;
  // writeGather: as write, for the pieces' concatenation; each record is
  // sealed straight from the pieces.
  asio::awaitable<Result<void>> writeGather(ByteSpans pieces) override;
  // writeContinued: as writeGather; once records are at their full size the
  // plaintext past the last full record (up to heldTailLimit) waits to lead
  // the next record, and the sealed records wait while they are less than
  // a batch. Both go out first with the next write, alert or close_notify.
  asio::awaitable<Result<void>> writeContinued(ByteSpans pieces) override;
  bool holding() const override { return heldTailSize_ > 0 || !heldRecords_.empty(); }
  asio::awaitable<Result<void>> flushHeld() override;
  // closeWrite: sends close_notify (bounded by closeNotifyTimeout); later
  // writes fail. Before the handshake completes it sends nothing and fails.
  asio::awaitable<Result<void>> closeWrite() override;
  // close: sends close_notify after a completed handshake (unless a write is
  // in progress, which the close then cuts off) and closes the socket; a
  // second close fails.
  asio::awaitable<Result<void>> close() override;
  // writeAndClose: as write then close, with the last records and the
  // close_notify in one socket write.
  asio::awaitable<Result<void>> writeAndClose(std::span<const uint8_t> data) override;
  void setReadDeadline(Clock::time_point deadline) override;
  void setWriteDeadline(Clock::time_point deadline) override;
  std::string remoteAddress() const override { return remote_; }
  asio::any_io_executor executor() const override { return executor_; }

 private:
  struct WriteLock;
  struct WriteWaiter;

  // fill: reads until the record layer holds need bytes (or the input has
  // ended or failed, which the record layer then reports); one pass is
  // fillBegin, the socket read, fillEnd.
  asio::awaitable<Result<void>> fill(size_t need);
  struct FillStep {
    bool done = false;       // no read: fill ends with result
    Result<void> result;
    std::span<uint8_t> space;  // where to read
    bool idle = false;         // space is idleInput_
  };
  FillStep fillBegin(size_t need);
  // fillEnd: a result when fill ends with this read.
  std::optional<Result<void>> fillEnd(const FillStep& step, size_t need, std::error_code ec, size_t n);
  asio::awaitable<Result<void>> writeAll(std::span<const uint8_t> bytes);
  // writeRecords: seals and writes `pieces`, or `single` when pieces is
  // empty, after what is held; `continued` as for writeContinued.
  asio::awaitable<Result<void>> writeRecords(std::span<const uint8_t> single, ByteSpans pieces, bool continued);
  // sealHeld: appends the held records to out and seals the held
  // plaintext after them; nothing is held after it.
  void sealHeld(RecordBuffer& out);
  // dropHeld: forgets what is held (the connection failed or closed).
  void dropHeld();
  asio::awaitable<void> lockWrite();
  void unlockWrite();
  asio::awaitable<Result<HandshakeMessage>> readHandshakeMessage();
  asio::awaitable<Result<void>> flush();
  asio::awaitable<void> sendAlert(const Failure& failure);
  asio::awaitable<Result<void>> sendKeyUpdate();
  asio::awaitable<Result<void>> sendCloseNotify();
  // writeClosing: writes sealed records whose bytes from alertAt on are the
  // close_notify: in one socket write when the socket takes them all, else
  // the bytes before the alert as write() would (their outcome in
  // dataResult) and the alert within closeNotifyTimeout (the returned one).
  asio::awaitable<Result<void>> writeClosing(std::span<const uint8_t> all, size_t alertAt, Result<void>& dataResult);
  Error failHandshake(const Error& e);
  Error socketError(const char* op, const std::error_code& ec) const;
  Error closedError(const char* op) const;
  void closeSocket();
  void releaseIdleInput();

  asio::ip::tcp::socket socket_;
  asio::any_io_executor executor_;
  std::string remote_;
  RecordLayer records_;
  IoDeadline read_;
  IoDeadline write_;
  // The write lock: held by one coroutine, handed to waiters in order so a
  // long run of writes cannot starve a reader that must send an alert or
  // a KeyUpdate.
  bool writing_ = false;
  WriteWaiter* firstWaiter_ = nullptr;
  WriteWaiter* lastWaiter_ = nullptr;
  bool closing_ = false;
  bool closed_ = false;
  std::span<const uint8_t> pending_;  // decrypted bytes not yet delivered
  // What an idle connection reads into: small enough to keep in every
  // connection, large enough for the record of a typical request, and for
  // the ClientHello of most clients other than browsers (300 to 520 bytes),
  // which then takes one read that also tells the reactor the socket is
  // drained.
  std::array<uint8_t, 512> idleInput_{};
  std::optional<Error> handshakeError_;
  bool handshakePanicked_ = false;
  TlsState tlsState_;
  uint16_t group_ = 0;
  bool helloRetry_ = false;
  // Held back by continued writes: sealed records not yet written (no
  // capacity while empty) and plaintext to lead the next record (a pooled
  // block of heldTailLimit bytes while any is held). An idle connection
  // holds neither.
  RecordBuffer heldRecords_;
  uint8_t* heldTail_ = nullptr;
  size_t heldTailSize_ = 0;
};

}  // namespace lantrel::tls
