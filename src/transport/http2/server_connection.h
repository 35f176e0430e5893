// ServerConnection: the driver of one HTTP/2 connection. Every decision is
// the Session's; this class moves bytes and messages to and from it: a
// reader flow hands it frames one at a time, handler flows (the exchange
// pool's) and the close timer send it messages, a write flow writes what the
// session gathered, and the session's events start handlers and feed their
// exchanges.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transport/byte_stream.h"
#include "transport/handler.h"
#include "transport/http2/exchange.h"
#include "transport/http2/limits.h"
#include "transport/http2/ring.h"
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
  // postHeaders: fields are taken by swapping (left empty, with storage).
  void postHeaders(Exchange& ex, ReplyFields& fields, bool endStream);
  // postData: the block must be in ex.pendingData; it leaves it when it has
  // been written (or ex.writeResult is set when it cannot be).
  // continued: the handler sends its next block at once.
  void postData(Exchange& ex, std::span<const uint8_t> data, bool endStream, bool continued = false);
  void postReset(Exchange& ex, ErrorCode code);
  void postBodyRead(Exchange& ex, size_t n);
  void postGracefulClose();

 private:
  // The pool's handler flows run the handlers and report to us.
  friend class ExchangePool;

  // Message: what the reader, the writer, the timer and handler flows tell
  // the serving flow. One plain record for every kind, kept in a ring, so
  // passing messages does not allocate; header lists wait in the exchange.
  struct Message {
    enum class Kind : uint8_t {
      framesArrived,  // data: whole frames (the preface already read)
      readerEnded,    // end, text
      writeDone,      // flag: the write succeeded
      heldFlushed,    // flushFlow ended
      timerFired,     // flag: the timer expired (not cancelled)
      headers,        // ex (its next header list), flag: END_STREAM
      data,           // ex, data, flag: END_STREAM
      reset,          // ex, code
      bodyRead,       // ex, n
      gracefulClose,
      handlerDone,  // ex
    };
    Kind kind = Kind::framesArrived;
    bool flag = false;
    bool continued = false;  // data: the handler sends its next block at once
    InputEnd end = InputEnd::closed;
    ErrorCode code = ErrorCode::noError;
    Exchange* ex = nullptr;
    std::span<const uint8_t> data;
    size_t n = 0;
    std::string text;
    void recycle() {
      ex = nullptr;
      data = {};
      text.clear();
    }
    // swap: member by member; std::swap would move the whole message, its
    // text included, three times.
    void swap(Message& o) noexcept {
      std::swap(kind, o.kind);
      std::swap(flag, o.flag);
      std::swap(continued, o.continued);
      std::swap(end, o.end);
      std::swap(code, o.code);
      std::swap(ex, o.ex);
      std::swap(data, o.data);
      std::swap(n, o.n);
      text.swap(o.text);
    }
  };

  Message& post(Message::Kind kind, Exchange* ex = nullptr);
  void deliver(Message& m);
  void deliverFrames(std::span<const uint8_t> frames);

  // Reader flow.
  asio::awaitable<void> readFrames();
  void readerEnded(InputEnd kind, std::string text = {});

  // Session events.
  void drainEvents();
  void onStreamOpened(SessionEvent& e);
  void startHandler(Exchange& ex);
  void endExchange(Exchange& ex, const char* bodyError);
  // releaseIfDone: the record goes back to the pool once neither the
  // session nor a handler uses it.
  void releaseIfDone(Exchange& ex);
  // failData: ex's pending blocks will not be written: they fail, now or
  // once the write in flight is done.
  void failData(Exchange& ex);
  void stopIo();
  bool finished() const;

  // Writing.
  void pump();
  asio::awaitable<void> writeFlow(ByteSpans pieces, bool continued);
  // flushFlow: sends what continued writes left held in the stream.
  asio::awaitable<void> flushFlow();
  // holdForWrite: ex's blocks may be in the write in flight, which reads
  // them where they lie: its pending write is failed and the record released
  // only once that write is done.
  void holdForWrite(Exchange& ex);
  void releaseHeld();
  asio::awaitable<void> closeTimerFlow();

  ByteStream& conn_;
  const TlsState& tls_;
  Handler& handler_;
  const Timeouts timeouts_;
  asio::any_io_executor executor_;
  std::string peer_;
  // The files the handlers hold; declared before the session that reads it.
  DescriptorAccount descriptors_;
  Session session_;

  Ring<Message> inbox_;
  Message current_;  // the message being delivered, swapped out of the ring
  Waiter inboxWaiter_;
  ExchangePool& exchangePool_;

  // Reader.
  struct InputBuffer;
  std::unique_ptr<InputBuffer> in_;
  Waiter readerWaiter_;
  bool frameProcessed_ = false;
  bool stopReading_ = false;
  bool readerDone_ = false;

  // The exchange of each stream record of the session, by its slot.
  std::vector<Exchange*> exchanges_;
  std::vector<Exchange*> heldForWrite_;
  size_t nextEvent_ = 0;  // the first session event not yet acted on

  bool closed_ = false;
  asio::steady_timer closeTimer_;
  size_t timers_ = 0;
  bool flushWanted_ = false;  // something may be ready to write
  bool flushingHeld_ = false;  // flushFlow runs
  bool yielded_ = false;      // the flows had a turn since the last write began
  bool wokeFlow_ = false;     // a handler or the reader was woken or started since that turn
};

}  // namespace lantrel::http2
