// Session: the decisions of one HTTP/2 server connection, without I/O.
// It takes the client's bytes (or whole frames), the messages of the
// connection's handlers and the expiry of its close timer, and answers with
// frames gathered in one output buffer and with events for the driver
// (stream opened, handler to start, body data, stream ended, DATA written,
// close). Every fault goes through one mapping to the wire: connection
// errors become GOAWAY, stream errors RST_STREAM.
//
// Stream records are pooled and the queues keep their capacity, so a warm
// connection does not allocate per frame or per stream here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/byte_gather.h"
#include "transport/descriptor_share.h"
#include "transport/http2/frame.h"
#include "transport/http2/header_block.h"
#include "transport/http2/header_budget.h"
#include "transport/http2/hpack_decoder.h"
#include "transport/http2/hpack_encoder.h"
#include "transport/http2/limits.h"
#include "transport/http2/request_builder.h"
#include "transport/http2/ring.h"
#include "transport/request.h"

namespace lantrel::http2 {

// ReplyFields: a header list to send, names in lower case. Names and values
// share one text buffer, so a list refilled for every reply stops
// allocating once it has held its largest; lists are passed on by swapping.
class ReplyFields {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  ReplyFields() = default;
  ReplyFields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    for (const auto& [n, v] : fields) add(n, v);
  }
  void add(std::string_view name, std::string_view value) {
    text_.append(name);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(value);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
  }
  // addLowered: add, with the name's ASCII letters in lower case.
  void addLowered(std::string_view name, std::string_view value) {
    const size_t at = text_.size();
    text_.append(name);
    for (size_t i = at; i < text_.size(); ++i)
      if (text_[i] >= 'A' && text_[i] <= 'Z') text_[i] = static_cast<char>(text_[i] - 'A' + 'a');
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(value);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
  }
  // clear: drops the fields and keeps the storage.
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void swap(ReplyFields& other) noexcept {
    text_.swap(other.text_);
    ends_.swap(other.ends_);
  }
  bool empty() const { return ends_.empty(); }
  size_t size() const { return ends_.size() / 2; }
  Field operator[](size_t i) const {
    const uint32_t start = i == 0 ? 0 : ends_[2 * i - 1];
    const std::string_view t = text_;
    return {t.substr(start, ends_[2 * i] - start), t.substr(ends_[2 * i], ends_[2 * i + 1] - ends_[2 * i])};
  }
  // capacity: the octets of storage held, to let a huge list go.
  size_t capacity() const { return text_.capacity() + ends_.capacity() * sizeof(uint32_t); }
  void release() { ReplyFields().swap(*this); }
  // recycle: a Ring slot keeps a modest list's storage.
  void recycle() {
    if (capacity() > 4096)
      release();
    else
      clear();
  }

 private:
  std::string text_;
  std::vector<uint32_t> ends_;  // per field: where its name ends, then its value
};

// InputEnd: why the client's input ended before the connection did.
enum class InputEnd : uint8_t {
  silent,           // no preface in time, or end of stream before it: close quietly
  prefaceError,     // wrong preface bytes or a read failure: logged, closed
  settingsTimeout,  // no frame in time after the preface: logged, closed
  frameTooLarge,    // a frame header announced more than we accept: GOAWAY
  closed,           // end of stream or a read failure while serving: close
};

// prefaceFault: "bogus greeting %q" when the 24 octets are not the client
// preface, or nullopt.
std::optional<std::string> prefaceFault(std::span<const uint8_t> preface);

// SessionEvent: one thing the driver must do. Spans and pointers stay valid
// until the next call into the session.
struct SessionEvent {
  enum Kind : uint8_t {
    streamOpened,     // request, head, truncated, endStream: a stream for a handler
    startHandler,     // start the stream's handler now
    bodyData,         // data: request body octets, in order
    bodyEnd,          // the body ended; text non-empty: with that error
    trailers,         // fields: trailer fields, names in lower case as received
    streamEnded,      // reset or closed: cancel the handler; no event for it follows
    dataWritten,      // a DATA block submitted by the stream's handler has been written
    startCloseTimer,  // GOAWAY is out: start the close timer
    log,              // text: write this log line
    close,            // stop reading and writing and close the connection
  };
  Kind kind;
  uint32_t streamId = 0;
  uint32_t slot = 0;  // the stream's record, reused once streamEnded is seen
  bool truncated = false;
  bool endStream = false;
  std::span<const uint8_t> data;
  std::span<const HeaderField> fields;
  // streamOpened: the stream's request record, taken by swapping in one
  // of the driver's (buildRequest overwrites every field it parses).
  std::unique_ptr<Request>* request = nullptr;
  const RequestHead* head = nullptr;
  // streamOpened, trailers: the decoded fields' share of the header
  // budgets, to be kept as long as the request or its trailers are.
  HeaderCharge charge;
  std::string text;
};

class Session {
 public:
  // peer: the client's address for log lines.
  explicit Session(std::string peer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // start: admission, then our SETTINGS and the connection window update.
  // Returns false when the TLS version or suite may not carry HTTP/2: the
  // GOAWAY refusal is then in refusal() and the connection is to be closed.
  bool start(uint16_t tlsVersion, uint16_t cipherSuite);
  std::span<const uint8_t> refusal() const { return refusal_; }

  // Input. receive: consumes the preface and then whole frames from in;
  // returns the octets consumed (an incomplete unit is left for later).
  // receivePreface / receiveFrame / inputEnded: the same, for a driver
  // that frames the input itself.
  size_t receive(std::span<const uint8_t> in);
  void receivePreface(std::span<const uint8_t> preface);
  void receiveFrame(const FrameHeader& h, std::span<const uint8_t> payload);
  void inputEnded(InputEnd why, std::string text = {});

  // Messages from the handler of stream id.
  // submitHeaders: the fields are taken by swapping; fields is left empty,
  // with storage the caller may reuse.
  void submitHeaders(uint32_t id, ReplyFields&& fields, bool endStream);
  // submitData: data stays owned by the caller until dataWritten or
  // streamEnded for the stream; false when it cannot be sent at all.
  // continued: the handler sends its next block at once (see
  // writeContinues).
  bool submitData(uint32_t id, std::span<const uint8_t> data, bool endStream, bool continued = false);
  void submitReset(uint32_t id, ErrorCode code);
  void bodyRead(uint32_t id, size_t n);
  void handlerFinished(uint32_t id);
  void gracefulClose();
  // closeTimerExpired: the timer started on startCloseTimer has run out.
  void closeTimerExpired();
  // closeNow: ends everything at once (a failure the rules do not cover).
  void closeNow();

  // Output. nextWrite: when no write is in flight, gathers the frames that
  // are ready into the output buffer and returns it (empty: nothing to
  // write). The octets stay valid until written(). written: the write
  // finished; ok false closes the connection.
  std::span<const uint8_t> nextWrite();
  // nextWritePieces: as nextWrite, with the frames as pieces to be written
  // one after the other: DATA payloads of at least gatherMinPayload octets
  // are not copied into the output buffer but referred to where their
  // handler keeps them (which stay untouched until written()).
  ByteSpans nextWritePieces();
  void written(bool ok);
  bool writing() const { return writing_; }
  // writeContinues: the DATA frames of the write in flight are all of one
  // stream whose handler sends its next block at once, so the stream may
  // hold part of it back for that block (ByteStream::writeContinued). A
  // batch that also carries a reply's last block, or another stream's
  // DATA, is written whole: with several streams the batches fill anyway.
  bool writeContinues() const { return inFlightEvents_.continued && !inFlightEvents_.plainData; }

  // events: what happened since the last clearEvents().
  std::vector<SessionEvent>& events() { return events_; }
  // clearEvents: the driver has acted on the events; what they pointed to
  // (a trailer block's fields) may go.
  void clearEvents() {
    events_.clear();
    if (!expectingContinuation_) blockReader_.release();
    if (streamCount_ == 0 && !pool_.empty()) releaseIdleRecords();
  }

  bool closing() const { return closing_; }
  size_t runningHandlers() const { return runningHandlers_; }

  // setDescriptorAccount: the files this connection's handlers hold. Under
  // descriptor pressure a connection at or past its fair share gets
  // REFUSED_STREAM for new streams. Without one, nothing is refused so.
  void setDescriptorAccount(const DescriptorAccount* account) { descriptors_ = account; }

  // Inspection for tests and the fuzz target.
  int64_t connectionSendWindow() const { return connSendWindow_; }
  int64_t connectionReceiveWindow() const { return connRecvWindow_; }
  size_t openStreams() const { return streamCount_; }
  const HeaderBudget& headerBudget() const { return headerBudget_; }
  // forEachStream: f(id, sendWindow, recvWindow) for each stream record.
  template <typename F>
  void forEachStream(F f) const {
    for (const auto& s : pool_)
      if (s->live) f(s->id, s->sendWindow, s->recvWindow);
  }

 private:
  enum class StreamState : uint8_t { open, halfClosedRemote };

  // OutItem: a frame a handler queued on its stream. A slot keeps its
  // field storage for the next HEADERS queued in it.
  struct OutItem {
    bool headers = false;
    ReplyFields fields;             // HEADERS
    std::span<const uint8_t> data;  // DATA, owned by the waiting handler
    size_t offset = 0;              // DATA octets already framed
    bool endStream = false;
    bool continued = false;  // DATA: the handler sends its next block at once
    void recycle() {
      headers = endStream = continued = false;
      fields.recycle();
      data = {};
      offset = 0;
    }
  };

  struct Stream {
    uint32_t id = 0;
    uint32_t slot = 0;
    bool live = false;       // in the table
    bool announced = false;  // the driver saw streamOpened
    bool ended = false;      // the driver saw streamEnded
    StreamState state = StreamState::open;
    bool resetQueued = false;
    bool trailersSeen = false;
    bool inReady = false;
    int64_t sendWindow = 0;
    int64_t recvWindow = 0;   // what the peer may still send
    uint32_t recvCredit = 0;  // returned, not yet announced
    int64_t received = 0;     // body octets
    int64_t unread = 0;       // body octets handed over and not yet reported read
    // Built here, handed over with streamOpened. Behind a pointer, so the
    // driver takes the record just written instead of copying its fields
    // into one of its own that has gone cold.
    std::unique_ptr<Request> request = std::make_unique<Request>();
    const Request* built = nullptr;  // the record the last request was built in
    HeaderCharge charge;      // the request's, until handed over with it
    RequestHead head;
    Ring<OutItem> out;
  };

  // Control: a frame that belongs to no open stream; written first, in order.
  struct Control {
    FrameType type = FrameType::settings;
    uint32_t streamId = 0;
    uint32_t value = 0;  // error code or increment
    std::array<uint8_t, 8> ping{};
  };

  // BatchEvents: what happens once the frames gathered for one write are out.
  struct BatchEvents {
    std::vector<uint32_t> dataDone;
    std::vector<uint32_t> endStreams;
    std::vector<uint32_t> resets;
    bool goAway = false;
    bool continued = false;  // DATA of an item marked continued
    bool plainData = false;  // DATA of an item not marked so, or of a second stream
    uint32_t dataStream = 0;  // the stream of the first DATA frame
    void clear() {
      dataDone.clear();
      endStreams.clear();
      resets.clear();
      goAway = false;
      continued = plainData = false;
      dataStream = 0;
    }
  };

  // Header block being assembled.
  enum class BlockMode : uint8_t { normal, discard, skip };
  struct BlockState {
    uint32_t streamId = 0;
    bool newStream = false;
    bool endStream = false;
    bool selfDependent = false;
    BlockMode mode = BlockMode::normal;
  };

  // Incoming frames.
  void onFrame(const FrameHeader& h, std::span<const uint8_t> payload);
  void onData(const FrameHeader& h, const DataFrame& f);
  void onHeaders(const FrameHeader& h, const HeadersFrame& f, FrameFault fault);
  void onContinuation(const ContinuationFrame& f);
  void finishBlock(BlockStatus status);
  void openStream();
  // refuseStream: REFUSED_STREAM for a new stream over a budget or share.
  void refuseStream(uint32_t id);
  void onTrailers(Stream& s);
  void onRstStream(const FrameHeader& h);
  void onSettings(const SettingsFrame& f);
  void onPing(const PingFrame& f);
  void onGoAway(const GoAwayFrame& f);
  void onWindowUpdate(const FrameHeader& h, const WindowUpdateFrame& f);
  void endRequestBody(Stream& s);
  // countIgnored: one more frame that changed nothing; past
  // maxIgnoredFrames in a row, the connection goes away. streamAdvanced: a
  // frame that did change something ends the run.
  void countIgnored();
  void streamAdvanced() { ignored_ = 0; }

  // Streams and handlers.
  Stream* findStream(uint32_t id);
  Stream& newStream(uint32_t id);
  void schedule(Stream& s);
  void startHandler(Stream& s);
  void retire(Stream& s);  // streamEnded, once, for a stream the driver knows
  void closeStream(uint32_t id);
  void endStreamWritten(uint32_t id);
  void markReady(Stream& s);
  SessionEvent& emit(SessionEvent::Kind kind, const Stream* s = nullptr);

  // Faults: the one mapping to the wire.
  void fault(ErrorScope scope, ErrorCode code, uint32_t streamId, bool log = true);
  void streamError(uint32_t id, ErrorCode code) { fault(ErrorScope::stream, code, id); }
  void connectionError(ErrorCode code, uint32_t streamId, bool log = true) {
    fault(ErrorScope::connection, code, streamId, log);
  }
  void goAway(ErrorCode code);
  bool goingAwayWithError() const { return goingAway_ && goAwayCode_ != ErrorCode::noError; }
  void maybeFinishGracefulClose();
  void logLine(std::string text);

  // Flow control.
  void returnConnectionCredit(uint32_t n);
  void returnStreamCredit(Stream& s, uint32_t n);

  // Writing.
  void queueControl(const Control& c);
  bool appendNextFrame();
  bool appendStreamFrame(Stream& s);

  // Stream table: open addressing over the pool, kept at most half full;
  // it grows with the number of streams open at once (at most
  // ourMaxConcurrentStreams) and never shrinks.
  static constexpr size_t firstTableSize = 16;
  // An idle session (no stream open) holds no stream records: they wait in
  // a per-thread list (at most spareRecords) for the next session on the
  // thread that opens a stream, so an idle connection costs none and a
  // request after a quiet moment does not allocate. Released only once the
  // driver has acted on the events, some of which point into the records.
  static constexpr size_t spareRecords = 256;
  static std::vector<std::unique_ptr<Stream>>& spareStreams();
  void releaseIdleRecords();
  // TableSlot: a stream's id beside its record's place in pool_, so a
  // probe compares ids without loading the records it passes (each a
  // cache miss when many streams are open), in the eight octets a pointer
  // took: an idle connection keeps its table.
  struct TableSlot {
    uint32_t id = 0;  // 0: empty (stream 0 is never in the table)
    uint32_t slot = 0;
  };
  TableSlot* tableSlot(uint32_t id);
  void tableInsert(Stream* s);
  void tableErase(uint32_t id);

  const std::string peer_;
  HeaderBudget headerBudget_;
  const DescriptorAccount* descriptors_ = nullptr;
  bool refusedForDescriptors_ = false;  // logged once per connection
  std::vector<SessionEvent> events_;
  std::vector<uint8_t> refusal_;

  // Input.
  bool prefaceSeen_ = false;
  bool inputDone_ = false;

  // Connection state.
  hpack::Decoder decoder_;
  hpack::Encoder encoder_;
  HeaderBlockReader blockReader_;
  BlockState block_;
  bool expectingContinuation_ = false;
  bool sawFirstFrame_ = false;
  uint32_t ignored_ = 0;  // frames in a row that changed nothing
  uint32_t highest_ = 0;  // highest client stream accepted
  std::vector<std::unique_ptr<Stream>> pool_;
  std::vector<uint32_t> freeSlots_;
  std::unique_ptr<TableSlot[]> table_;  // tableSize_ entries, made with the first stream
  size_t tableSize_ = 0;              // a power of two
  size_t streamCount_ = 0;
  std::vector<uint32_t> resetting_;  // RST_STREAM queued for a stream not in the table
  Ring<uint32_t> waiting_;           // streams whose handler waits for a turn
  size_t runningHandlers_ = 0;
  uint32_t unackedSettings_ = 0;
  int64_t connSendWindow_ = protocolInitialWindow;
  int64_t connRecvWindow_ = connectionWindow;
  uint32_t connCredit_ = 0;
  int64_t peerInitialWindow_ = protocolInitialWindow;
  uint32_t peerMaxFrameSize_ = minMaxFrameSize;

  // Going away.
  bool goingAway_ = false;
  bool goAwayPending_ = false;
  bool goAwaySent_ = false;
  ErrorCode goAwayCode_ = ErrorCode::noError;
  uint32_t lastStreamId_ = 0;
  bool closeTimerElapsed_ = false;
  bool closing_ = false;

  // Writing.
  Ring<Control> control_;
  uint32_t settingsAcks_ = 0;
  Ring<uint32_t> ready_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> inFlight_;
  // The pieces of the write being gathered: a run of out_ (external null)
  // or a DATA payload where its handler keeps it.
  struct OutPiece {
    const uint8_t* external;
    size_t at;
    size_t size;
  };
  std::vector<OutPiece> pieces_;
  size_t runStart_ = 0;       // out_ from here on is in no piece yet
  size_t externalBytes_ = 0;  // payload octets of the pieces
  std::vector<std::span<const uint8_t>> inFlightPieces_;
  std::vector<uint8_t> joined_;  // nextWrite's one run
  std::vector<uint8_t> headerBlock_;
  std::vector<hpack::FieldRef> fieldRefs_;
  BatchEvents batch_;
  BatchEvents inFlightEvents_;
  bool writing_ = false;
};

}  // namespace lantrel::http2
