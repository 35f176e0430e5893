// ServerConnection: the serving flow of one HTTP/2 connection. It owns all
// connection and stream state; a reader flow hands it frames one at a time,
// handler flows and timers send it messages, and a write flow writes the
// frames it gathers.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "transport/byte_stream.h"
#include "transport/handler.h"
#include "transport/http2/exchange.h"
#include "transport/http2/frame.h"
#include "transport/http2/header_block.h"
#include "transport/http2/hpack_decoder.h"
#include "transport/http2/hpack_encoder.h"
#include "transport/http2/limits.h"
#include "transport/request.h"

namespace lantrel::http2 {

class ServerConnection {
 public:
  // timeouts: tests shorten the time limits; serveHttp2 uses the defaults.
  ServerConnection(ByteStream& conn, const TlsState& tls, Handler& handler, Timeouts timeouts = {});
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  ~ServerConnection();

  // run: serves the connection until it is closed.
  asio::awaitable<void> run();

  // Messages from handler flows; each returns at once.
  void postHeaders(std::shared_ptr<Exchange> ex, ReplyFields fields, bool endStream);
  // postData: ex->writePending must be set; it is cleared (and
  // ex->writeResult set) when the block has been written or cannot be.
  void postData(std::shared_ptr<Exchange> ex, std::span<const uint8_t> data, bool endStream);
  void postReset(std::shared_ptr<Exchange> ex, ErrorCode code);
  void postBodyRead(std::shared_ptr<Exchange> ex, size_t n);
  void postGracefulClose();

 private:
  enum class ReadEnd : uint8_t { silent, prefaceError, settingsTimeout, frameTooLarge, closed };

  struct FrameArrived {
    FrameHeader header;
    std::span<const uint8_t> payload;
  };
  struct ReaderEnded {
    ReadEnd kind;
    std::string text;
  };
  struct WriteDone {
    Result<void> result;
  };
  struct TimerFired {
    bool expired;
  };
  struct HeadersMsg {
    std::shared_ptr<Exchange> ex;
    ReplyFields fields;
    bool endStream;
  };
  struct DataMsg {
    std::shared_ptr<Exchange> ex;
    std::span<const uint8_t> data;
    bool endStream;
  };
  struct ResetMsg {
    std::shared_ptr<Exchange> ex;
    ErrorCode code;
  };
  struct BodyReadMsg {
    std::shared_ptr<Exchange> ex;
    size_t n;
  };
  struct GracefulCloseMsg {};
  struct HandlerDoneMsg {
    std::shared_ptr<Exchange> ex;
  };
  using Message = std::variant<FrameArrived, ReaderEnded, WriteDone, TimerFired, HeadersMsg, DataMsg, ResetMsg,
                               BodyReadMsg, GracefulCloseMsg, HandlerDoneMsg>;

  enum class StreamState : uint8_t { open, halfClosedRemote };

  // OutItem: a frame a handler queued on its stream.
  struct OutItem {
    bool headers = false;
    ReplyFields fields;             // HEADERS
    std::span<const uint8_t> data;  // DATA, owned by the waiting handler
    size_t offset = 0;              // DATA octets already framed
    bool endStream = false;
  };

  struct Stream {
    uint32_t id = 0;
    StreamState state = StreamState::open;
    bool resetQueued = false;
    bool trailersSeen = false;
    int64_t sendWindow = 0;
    int64_t recvWindow = 0;   // what the peer may still send
    uint32_t recvCredit = 0;  // returned, not yet announced
    int64_t received = 0;     // body octets
    std::shared_ptr<Exchange> ex;
    std::deque<OutItem> out;
    bool inReady = false;
  };

  // Control: a frame that belongs to no open stream; written first, in order.
  struct Control {
    FrameType type;
    uint32_t streamId = 0;
    uint32_t value = 0;  // error code or increment
    std::array<uint8_t, 8> ping{};
  };

  // BatchEvents: what happens once the frames gathered for one write are out.
  struct BatchEvents {
    std::vector<std::shared_ptr<Exchange>> dataDone;
    std::vector<uint32_t> endStreams;
    std::vector<uint32_t> resets;
    bool goAway = false;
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

  void post(Message m);
  asio::awaitable<Message> nextMessage();

  // Reader flow.
  asio::awaitable<void> readLoop();
  asio::awaitable<ReaderEnded> readFrames();
  asio::awaitable<Result<size_t>> fill(size_t n);

  // Incoming frames.
  void onFrame(const FrameHeader& h, std::span<const uint8_t> payload);
  void onData(const FrameHeader& h, const DataFrame& f);
  void onHeaders(const FrameHeader& h, const HeadersFrame& f, FrameFault fault);
  void onContinuation(const FrameHeader& h, const ContinuationFrame& f);
  void finishBlock(BlockStatus status);
  void openStream();
  void onTrailers(Stream& s);
  void onRstStream(const FrameHeader& h, const RstStreamFrame& f);
  void onSettings(const SettingsFrame& f);
  void onPing(const PingFrame& f);
  void onGoAway(const GoAwayFrame& f);
  void onWindowUpdate(const FrameHeader& h, const WindowUpdateFrame& f);
  void endRequestBody(Stream& s);

  // Messages from other flows.
  void onReaderEnded(const ReaderEnded& m);
  void onWriteDone(const WriteDone& m);
  void onTimer(const TimerFired& m);
  void onHeadersMsg(HeadersMsg& m);
  void onDataMsg(DataMsg& m);
  void onResetMsg(const ResetMsg& m);
  void onBodyRead(const BodyReadMsg& m);
  void onHandlerDone(const HandlerDoneMsg& m);

  // Streams and handlers.
  Stream* findStream(uint32_t id);
  Stream* streamOf(const Exchange& ex);
  void schedule(std::shared_ptr<Exchange> ex);
  void startHandler(std::shared_ptr<Exchange> ex);
  asio::awaitable<void> runExchange(std::shared_ptr<Exchange> ex);
  void endExchange(Exchange& ex, const char* bodyError);
  void streamError(uint32_t id, ErrorCode code);
  void closeStream(uint32_t id);
  void endStreamWritten(uint32_t id);
  void completeData(Exchange& ex, Result<void> r);
  void markReady(Stream& s);

  // Errors and going away.
  void connectionError(ErrorCode code, uint32_t streamId, bool log = true);
  void goAway(ErrorCode code);
  bool goingAwayWithError() const { return goingAway_ && goAwayCode_ != ErrorCode::noError; }
  void closeNow();
  void maybeFinishGracefulClose();
  bool finished() const;

  // Flow control.
  void returnConnectionCredit(uint32_t n);
  void returnStreamCredit(Stream& s, uint32_t n);

  // Writing.
  void queueControl(Control c);
  void pump();
  bool appendNextFrame();
  bool appendStreamFrame(Stream& s);
  void startWrite();
  asio::awaitable<void> writeFlow();
  void startCloseTimer();
  asio::awaitable<void> closeTimerFlow();

  ByteStream& conn_;
  const TlsState& tls_;
  Handler& handler_;
  const Timeouts timeouts_;
  asio::any_io_executor executor_;
  std::string peer_;

  std::deque<Message> inbox_;
  Waiter inboxWaiter_;

  // Reader.
  struct InputBuffer;
  std::unique_ptr<InputBuffer> in_;
  Waiter readerWaiter_;
  bool frameProcessed_ = false;
  bool stopReading_ = false;
  bool readerDone_ = false;

  // Connection state.
  hpack::Decoder decoder_;
  hpack::Encoder encoder_;
  HeaderBlockReader blockReader_;
  BlockState block_;
  bool expectingContinuation_ = false;
  bool sawFirstFrame_ = false;
  uint32_t highest_ = 0;  // highest client stream accepted
  std::unordered_map<uint32_t, std::unique_ptr<Stream>> streams_;
  std::unordered_set<uint32_t> resetting_;  // RST_STREAM queued for a stream not in streams_
  std::deque<std::shared_ptr<Exchange>> waiting_;
  size_t runningHandlers_ = 0;
  uint32_t unackedSettings_ = 0;
  int64_t connSendWindow_ = protocolInitialWindow;
  int64_t connRecvWindow_ = 0;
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
  bool closed_ = false;
  asio::steady_timer closeTimer_;
  size_t timers_ = 0;

  // Writing.
  std::deque<Control> control_;
  uint32_t settingsAcks_ = 0;
  std::deque<uint32_t> ready_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> inFlight_;
  std::vector<uint8_t> headerBlock_;
  BatchEvents batch_;
  BatchEvents inFlightEvents_;
  bool writing_ = false;
  bool flushWanted_ = false;  // something may be ready to write
};

}  // namespace lantrel::http2
