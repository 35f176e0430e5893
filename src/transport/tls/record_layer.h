// RecordLayer: the TLS record protocol of one connection, without I/O.
// It parses, checks and opens incoming records from a buffer the caller fills
// from the socket, reassembles handshake messages, handles alerts, ignored
// records and post-handshake messages, and seals outgoing records into
// buffers the caller writes. The caller (TlsConnection) owns the socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/result.h"
#include "transport/tls/alert.h"
#include "transport/tls/cipher_suites.h"
#include "transport/tls/handshake_assembler.h"
#include "transport/byte_gather.h"
#include "transport/tls/record_buffer.h"
#include "transport/tls/record_protection.h"

namespace lantrel::tls {

inline constexpr size_t recordHeaderSize = 5;
// Plaintext of a record in either direction (RFC 8446 5.1).
inline constexpr size_t maxPlaintext = 16384;
// Incoming length field: TLS 1.3 allows 256 bytes of expansion (RFC 8446
// 5.2); TLS 1.2, and a peer whose version is not yet known, 2048.
inline constexpr size_t maxCiphertextTls13 = maxPlaintext + 256;
inline constexpr size_t maxCiphertextOther = maxPlaintext + 2048;
// Records that carry nothing new (empty application data, warning alerts,
// change_cipher_spec, post-handshake messages): more than this many in a
// row end the connection, so a peer cannot keep us busy for free.
inline constexpr int maxIgnoredRecords = 16;
// Application data starts in records that fit one TCP segment of this many
// payload bytes, growing by one such size per record ...
inline constexpr size_t sizingSegmentPayload = 1208;
// ... until this many bytes have been written in total, or this many records sized.
inline constexpr uint64_t sizingBoostBytes = 131072;
inline constexpr uint64_t sizingMaxRecords = 1000;
// The input buffer holds the largest record a peer may send.
inline constexpr size_t inputCapacity = recordHeaderSize + maxCiphertextOther;

// HandshakeMessage: one whole handshake message, valid until the next read.
struct HandshakeMessage {
  uint8_t type = 0;
  std::span<const uint8_t> bytes;  // header and body, as the transcript takes it
  std::span<const uint8_t> body;
};

// ReadEvent: what read() found in the buffered input.
struct ReadEvent {
  enum class Kind {
    needMore,            // fill the input until it holds `need` bytes, then read again
    handshakeMessage,    // during the handshake: the next message
    applicationData,     // after the handshake: decrypted bytes, valid until the next read
    endOfStream,         // the peer's close_notify
    keyUpdateRequested,  // the peer asked for our KeyUpdate: send it (sealKeyUpdate), then read again
    failure,             // reading failed; send failure.alert if it has one
  };
  Kind kind = Kind::needMore;
  size_t need = 0;
  HandshakeMessage message;
  std::span<const uint8_t> data;
  Failure failure;
};

class RecordLayer {
 public:
  RecordLayer();
  ~RecordLayer();
  RecordLayer(const RecordLayer&) = delete;
  RecordLayer& operator=(const RecordLayer&) = delete;

  // --- Input. The caller reads from the socket into inputSpace(need) and
  // reports the count with inputReceived.

  // inputSpace: free space after the buffered bytes, enough for `need`
  // bytes in all; allocates the buffer when it was released.
  std::span<uint8_t> inputSpace(size_t need);
  void inputReceived(size_t n) { inEnd_ += n; }
  // inputIdle: no unread input and no partial handshake message, so the
  // buffers can be given back while the connection waits.
  bool inputIdle() const { return inStart_ == inEnd_ && assembler_.empty(); }
  // releaseInput: frees the input buffers (only when idle).
  void releaseInput();
  // inputBuffered: bytes received and not yet taken by a record.
  size_t inputBuffered() const { return inEnd_ - inStart_; }
  bool hasInputBuffer() const { return in_ != nullptr; }
  // endOfInput: the peer closed the TCP stream. At a record boundary that is
  // a clean end of stream (read() reports endOfStream; a handshake fails
  // with "EOF"); inside a record reading fails with "unexpected EOF".
  void endOfInput();

  // read: processes buffered records until there is something to report.
  ReadEvent read();

  // firstRecordHeader: the five bytes of a first record that did not look
  // like TLS (the first-record failure), for the plain-HTTP answer.
  const std::optional<std::array<uint8_t, recordHeaderSize>>& firstRecordHeader() const { return firstRecord_; }

  // --- Output.

  // writeHandshake: queues a handshake message; messages under the same keys
  // share records, and every record holds at most 16384 bytes.
  void writeHandshake(std::span<const uint8_t> message);
  // writeChangeCipherSpec: queues the one-byte change_cipher_spec record.
  void writeChangeCipherSpec();
  // output: every record queued so far, to be written with one write.
  std::span<const uint8_t> output();
  // outputWritten: forgets the queued records once written.
  void outputWritten();

  // sealApplicationData: cuts data into records by the growing record size
  // and appends them to out until `budget` bytes of data are taken (the last
  // record may pass it, and a rest of less than a full record is taken
  // too); returns the bytes taken. Reserves out once, so sealing each
  // record allocates nothing.
  size_t sealApplicationData(std::span<const uint8_t> data, RecordBuffer& out, size_t budget);
  // sealApplicationData: the same for data spread over pieces, taken from
  // the front of `data`; the records are those of the pieces' concatenation.
  size_t sealApplicationData(ByteGather& data, RecordBuffer& out, size_t budget);
  // sealAlert: appends an alert record. Any alert but close_notify fails the
  // write direction with its local-alert failure.
  void sealAlert(AlertDescription alert, RecordBuffer& out);
  // sealKeyUpdate: appends our KeyUpdate (update_not_requested) and moves the
  // write keys on; false when the keys cannot be moved.
  bool sealKeyUpdate(RecordBuffer& out);

  // --- State the handshake sets.

  void setVersion(uint16_t version) { version_ = version; }
  uint16_t version() const { return version_; }
  // installReadKeys / installWriteKeys: TLS 1.3 traffic keys for a direction.
  // Reading fails (unexpected_message) when a handshake message would span
  // the key change (RFC 8446 5.1); see handshakeInputPending.
  bool installReadKeys(const Suite13& suite, const Secret& trafficSecret);
  bool installWriteKeys(const Suite13& suite, const Secret& trafficSecret);
  // installWriteKeys12: TLS 1.2 keys for writing. Records queued after this
  // call are protected; call it right after writeChangeCipherSpec()
  // (handshake messages queued before it are sealed under the old
  // protection first). The key bytes are copied.
  bool installWriteKeys12(const Suite12& suite, const Keys12& keys);
  // installReadKeys12: TLS 1.2 keys for reading. They wait for the peer's
  // change_cipher_spec: until it arrives, a handshake or application-data
  // record in its place gets unexpected_message; the change_cipher_spec
  // (exactly the byte 1, else decode_error) switches reading to them.
  bool installReadKeys12(const Suite12& suite, const Keys12& keys);
  // handshakeInputPending: handshake bytes are buffered beyond the messages
  // consumed, so a key change now would split a message from its keys.
  bool handshakeInputPending() const;
  void setHandshakeComplete();
  bool handshakeComplete() const { return handshakeComplete_; }
  // discardKeys: wipes both directions' keys when the connection ends;
  // reading and writing fail from then on.
  void discardKeys();

  // --- Errors: each direction keeps its first failure.

  const std::optional<Error>& readError() const { return readError_; }
  const std::optional<Error>& writeError() const { return writeError_; }
  void failRead(const Error& e) {
    if (!readError_) readError_ = e;
  }
  void failWrite(const Error& e) {
    if (!writeError_) writeError_ = e;
  }
  bool closeNotifySent() const { return closeNotifySent_; }

  // bytesWritten: every byte sealed for the socket so far, headers included.
  uint64_t bytesWritten() const { return bytesWritten_; }
  // recordsAtFullSize: application data is cut into records of maxPlaintext
  // from now on (the growing sizes are over).
  bool recordsAtFullSize() const { return bytesWritten_ >= sizingBoostBytes || recordsSized_ > sizingMaxRecords; }

 private:
  struct Record {
    ContentType type{};
    std::span<uint8_t> plaintext;
  };
  enum class RecordStatus { record, needMore, failure };

  RecordStatus nextRecord(Record& record, ReadEvent& event);
  std::optional<ReadEvent> nextMessage();
  std::optional<ReadEvent> postHandshakeMessage(const HandshakeAssembler::Next& next);
  std::optional<ReadEvent> countIgnored(const char* message);
  ReadEvent fail(Failure failure);
  size_t nextRecordLimit();
  size_t basePayload() const;
  bool readProtected() const { return readProtection_.has_value() || (read12_ != nullptr && !ccsExpected_); }
  void sealRecord(ContentType type, std::span<const uint8_t> content, RecordBuffer& out);
  // sealRecord: one record of the pieces' concatenation, `size` octets.
  void sealRecord(ContentType type, ByteSpans content, size_t size, RecordBuffer& out);
  void sealPendingHandshake();

  // Input.
  std::unique_ptr<uint8_t[]> in_;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  HandshakeAssembler assembler_;
  size_t messageOutstanding_ = 0;  // bytes of the message last returned, consumed at the next read
  int ignored_ = 0;
  bool endOfStream_ = false;  // close_notify, or a TCP close at a record boundary
  std::optional<std::array<uint8_t, recordHeaderSize>> firstRecord_;

  // Output.
  RecordBuffer out_;
  // One record's content pieces while it is sealed from a ByteGather, and
  // its content gathered into one run where the protection needs that.
  std::vector<std::span<const uint8_t>> recordPieces_;
  std::vector<uint8_t> recordContent_;
  std::vector<uint8_t> pendingHandshake_;
  uint64_t bytesWritten_ = 0;
  uint64_t recordsSized_ = 0;
  bool closeNotifySent_ = false;

  // Protection and state.
  std::optional<RecordProtection13> readProtection_;
  std::optional<RecordProtection13> writeProtection_;
  // TLS 1.2 protection lives on the heap, so a TLS 1.3 connection carries
  // only the pointers while it idles.
  std::unique_ptr<RecordProtection12> read12_;  // waits for the change_cipher_spec while ccsExpected_
  std::unique_ptr<RecordProtection12> write12_;
  bool ccsExpected_ = false;
  uint16_t version_ = 0;
  bool handshakeComplete_ = false;
  std::optional<Error> readError_;
  std::optional<Error> writeError_;
};

}  // namespace lantrel::tls
