// ServerConnection: the driver of one HTTP/2 connection. Every decision is
// the Session's; this class moves bytes and messages to and from it: a
// reader flow hands it frames one at a time, handler flows and the close
// timer send it messages, a write flow writes what the session gathered,
// and the session's events start handlers and feed their exchanges.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transport/byte_stream.h"
#include "transport/handler.h"
#include "transport/http2/exchange.h"
#include "transport/http2/limits.h"
#include "transport/http2/session.h"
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
  struct FrameArrived {
    FrameHeader header;
    std::span<const uint8_t> payload;
  };
  struct ReaderEnded {
    InputEnd kind;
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

  void post(Message m);
  asio::awaitable<Message> nextMessage();
  void deliver(Message& m);

  // Reader flow.
  asio::awaitable<void> readLoop();
  asio::awaitable<ReaderEnded> readFrames();
  asio::awaitable<Result<size_t>> fill(size_t n);

  // Session events.
  void drainEvents();
  void onStreamOpened(SessionEvent& e);
  void startHandler(std::shared_ptr<Exchange> ex);
  asio::awaitable<void> runExchange(std::shared_ptr<Exchange> ex);
  void endExchange(Exchange& ex, const char* bodyError);
  void completeData(Exchange& ex, Result<void> r);
  void stopIo();
  bool finished() const;

  // Writing.
  void pump();
  asio::awaitable<void> writeFlow(std::span<const uint8_t> bytes);
  asio::awaitable<void> closeTimerFlow();

  ByteStream& conn_;
  const TlsState& tls_;
  Handler& handler_;
  const Timeouts timeouts_;
  asio::any_io_executor executor_;
  std::string peer_;
  Session session_;

  std::deque<Message> inbox_;
  Waiter inboxWaiter_;

  // Reader.
  struct InputBuffer;
  std::unique_ptr<InputBuffer> in_;
  Waiter readerWaiter_;
  bool frameProcessed_ = false;
  bool stopReading_ = false;
  bool readerDone_ = false;

  // The exchange of each stream record of the session, by its slot.
  std::vector<std::shared_ptr<Exchange>> exchanges_;
  size_t nextEvent_ = 0;  // the first session event not yet acted on

  bool closed_ = false;
  asio::steady_timer closeTimer_;
  size_t timers_ = 0;
  bool flushWanted_ = false;  // something may be ready to write
};

}  // namespace lantrel::http2
