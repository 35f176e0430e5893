// One request/reply exchange on an HTTP/2 stream, as its handler sees it:
// the Request with its body, and the ReplyWriter. The serving flow owns the
// stream; the exchange is shared between it and the handler's flow, both on
// the connection's thread, so nothing here needs a lock. Exchange records
// are pooled: a record and every buffer in it serve stream after stream.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http2/request_builder.h"
#include "transport/http2/ring.h"
#include "transport/http2/session.h"
#include "transport/reply_writer.h"
#include "transport/request.h"

namespace lantrel::http2 {

class ServerConnection;
struct Exchange;

// streamClosedMessage: the failure of reads and writes on a stream that was
// reset or whose connection ended.
inline constexpr const char* streamClosedMessage = "http2: stream closed";

// OneSlotChannelTraits: Asio's channel traits with a buffer of at most one
// element held in place. The default buffer is a std::deque, which takes
// two heap blocks (over half a kilobyte) as soon as it is made, for every
// Waiter of every connection, although a Waiter never buffers more than one.
template <typename T>
class OneSlot {
 public:
  size_t size() const { return item_ ? 1 : 0; }
  template <typename U>
  void push_back(U&& v) {
    item_.emplace(std::forward<U>(v));
  }
  T& front() { return *item_; }
  void pop_front() { item_.reset(); }
  void clear() { item_.reset(); }

 private:
  std::optional<T> item_;
};

template <typename... Signatures>
struct OneSlotChannelTraits : asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = OneSlotChannelTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = OneSlot<Element>;
  };
};

// Waiter: lets one flow sleep until another wakes it. Wake-ups are not
// counted: the sleeper re-checks its condition after each.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : channel_(ex, 1) {}
  // wake: a sleeper is handed the wake-up at once; otherwise it is noted,
  // so the channel never has to buffer one.
  void wake() {
    if (waiting_) {
      waiting_ = false;
      channel_.try_send(asio::error_code{}, true);
    } else {
      woken_ = true;
    }
  }
  asio::awaitable<void> wait();
  // clear: forgets a wake-up nobody waited for.
  void clear() { woken_ = false; }

 private:
  bool waiting_ = false;
  bool woken_ = false;
  // A value rides along: channels of a bare error_code do not compile in
  // this Asio version.
  asio::experimental::basic_channel<asio::any_io_executor, OneSlotChannelTraits<>, void(asio::error_code, bool)>
      channel_;
};

// PendingData: a DATA block posted and not yet written; block and release
// when the writer was given the block (ReplyWriter::writeBlock) and gives
// it back once it is written.
struct PendingData {
  uint8_t* block = nullptr;
  void (*release)(uint8_t*) = nullptr;
};

// RequestBody: DATA payloads not yet read by the handler. Bounded by the
// stream receive window.
struct RequestBody {
  std::vector<uint8_t> data;
  size_t readPos = 0;
  bool ended = false;          // END_STREAM seen (or no body at all)
  std::optional<Error> error;  // the body ended with this failure
  HeaderMap trailers;          // handed to the Request when read to its end
  size_t buffered() const { return data.size() - readPos; }
  void clear();
  // reset: empty and not ended, for the next stream; a large buffer goes.
  void reset();
};

class Http2BodyReader : public BodyReader {
 public:
  explicit Http2BodyReader(Exchange& ex) : ex_(ex) {}
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> out) override;

 private:
  Exchange& ex_;
};

class Http2ReplyWriter : public ReplyWriter {
 public:
  explicit Http2ReplyWriter(Exchange& ex) : ex_(ex) {}
  ~Http2ReplyWriter() override;
  HeaderMap& headers() override { return headers_; }
  void writeStatus(int code) override;
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override;
  asio::awaitable<Result<size_t>> writeContinued(std::span<const uint8_t> data) override;
  // writeBlock: a block that goes out as it is (nothing buffered before it)
  // is queued and kept until written; the handler waits only while more
  // than lentBlocks of its blocks are queued.
  asio::awaitable<Result<size_t>> writeBlock(uint8_t* block, size_t n, void (*release)(uint8_t*),
                                             bool continued) override;
  asio::awaitable<Result<void>> flush() override;
  bool writeAtOnce(std::span<const uint8_t> data, Result<size_t>& result) override;
  using ReplyWriter::write;

  // finish: ends the reply once the handler has returned: commits 200 if
  // nothing was committed and sends what is left with END_STREAM. The last
  // block is the writer's own buffer, so finish does not wait for it to be
  // written: the buffer stays with the exchange until its stream has ended.
  Result<void> finish();
  bool headersSent() const { return headersSent_; }

  // reset: a fresh writer for the next stream; the buffer goes back to the
  // pool (the stream that used it has ended).
  void reset();

  // borrowHeaders / returnHeaders: the header map's storage while the
  // handler runs, from a per-thread stack. A record's own storage was last
  // used as many streams ago as are open on the worker, so filling it
  // missed the cache on every entry and string; the stack hands the next
  // handler the storage the last one just gave back. returnHeaders only
  // once the handler has returned and the writer has finished: the header
  // block has been rendered by then and nothing reads the map again.
  void borrowHeaders();
  void returnHeaders();

 private:
  asio::awaitable<Result<size_t>> writeBody(std::span<const uint8_t> data, bool continued);
  asio::awaitable<Result<void>> sendBlock(std::span<const uint8_t> p, bool continued = false);
  Result<void> sendFinal(std::span<const uint8_t> p);
  bool postHeadersOnce(std::span<const uint8_t> p, bool final);
  Result<void> postData(std::span<const uint8_t> p, bool endStream, bool continued = false, PendingData given = {});
  Result<void> checkBody(size_t n);
  void replyHeaders(std::span<const uint8_t> p, bool final, bool& endStream);
  std::span<const uint8_t> buffered() const { return {buffer_, buffered_}; }
  void append(std::span<const uint8_t> data);

  Exchange& ex_;
  // committed: the headers as they were when the status was committed.
  // headers_ stands for them while the handler changes nothing after the
  // commit; a change first copies them into snapshot_ (HeaderMap::freezeInto).
  const HeaderMap& committed() const { return headers_.frozenInto() == &snapshot_ ? headers_ : snapshot_; }

  HeaderMap headers_;
  HeaderMap snapshot_;
  ReplyFields fields_;  // the next header block, handed over by swapping
  int status_ = 0;
  bool headersSent_ = false;
  bool ended_ = false;  // END_STREAM queued
  bool handlerDone_ = false;
  bool hasTrailers_ = false;
  int64_t declared_ = -1;  // the handler's Content-Length; -1: none
  uint64_t written_ = 0;   // body octets accepted
  // The reply buffer, http2ReplyBufferSize octets from the thread's pool
  // once the first body octet is written.
  uint8_t* buffer_ = nullptr;
  size_t buffered_ = 0;
};

// Exchange: the record of one stream's request and reply. It is in use
// while the session knows its stream (until streamEnded) and while the
// stream's handler runs (until HandlerDone is delivered); then it goes back
// to the pool of its io_context.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex)
      : executor(ex), bodyWaiter(ex), writeWaiter(ex), reader(*this), writer(*this) {
    request->body = &reader;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ~Exchange() { failPendingData(Result<void>{}); }

  // reset: ready for another stream; everything but storage is dropped.
  void reset();

  const asio::any_io_executor executor;  // the waiters' executor
  ServerConnection* conn = nullptr;
  uint32_t streamId = 0;
  // The session's parsed request record, taken by swapping when the stream
  // opens; this record's own goes to the session for a later stream.
  std::unique_ptr<Request> request = std::make_unique<Request>();
  RequestHead head;
  HeaderCharge headerCharge;  // held while the request and its trailers are
  bool truncated = false;     // the header list was cut: answer 431
  RequestBody body;
  Waiter bodyWaiter;
  Waiter writeWaiter;
  Ring<PendingData> pendingData;  // DATA blocks posted and not yet written
  bool writePending() const { return !pendingData.empty(); }
  // dataWritten: the oldest pending block has been written.
  void dataWritten();
  // failPendingData: none of the pending blocks will be written (and no
  // write in flight reads them): they are given back, and r is the result.
  void failPendingData(Result<void> r);
  Result<void> writeResult;  // an error stays until the record is reset
  bool gone = false;            // stream reset or closed, or connection ended
  bool inSession = false;       // the session has not ended the stream yet
  bool handlerRunning = false;  // the handler flow has not finished yet
  bool heldForWrite = false;    // ended while a write that may read its blocks was in flight
  // Header lists posted and not yet handed to the session, in order; the
  // slots keep their storage.
  Ring<ReplyFields> headersOut;
  Http2BodyReader reader;
  Http2ReplyWriter writer;
};

// ExchangePool: exchange records kept per io_context (a worker's), so a
// connection takes records for a burst of streams without allocating and an
// idle connection holds none. A service of the context, so the records'
// waiters never outlive the context they are bound to.
//
// The pool also runs the handlers: startHandler queues an exchange, and
// handler flows kept for the context take the queued exchanges one at a time
// (answer, handle, finish, then HandlerDone to the exchange's connection)
// and sleep when none is left. While the queue is not empty one flow is
// always awake (woken or spawned, not yet run), so a handler that waits
// never holds up those queued behind it, and a handler that completes
// without waiting (a small file) lets the same flow run the next at once.
// So a stream costs no coroutine spawn of its own, and an idle connection
// keeps no flow. When the context's last HTTP/2 connection ends, the idle
// flows end too: they would otherwise keep the context's work count up.
class ExchangePool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ExchangePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~ExchangePool() override;
  // of: the pool of the executor's context.
  static ExchangePool& of(const asio::any_io_executor& ex);
  // acquire: a reset record for a stream of conn, bound to ex.
  Exchange* acquire(ServerConnection& conn, const asio::any_io_executor& ex);
  void release(Exchange* ex);
  // startHandler: runs the handler of ex (its record's connection's) on a
  // handler flow. The connection counts it as running until HandlerDone.
  void startHandler(Exchange& ex);
  // attach, detach: an HTTP/2 connection of the context begins and ends.
  void attach() { ++connections_; }
  void detach();

 private:
  void shutdown() override;
  void wakeHandlerFlow(const asio::any_io_executor& ex);
  asio::awaitable<void> handlerFlow(asio::any_io_executor ex);

  // keptRecords: free records kept per context; a larger burst's extra
  // records go back to the heap. Idle handler flows are kept as many.
  static constexpr size_t keptRecords = 256;
  std::mutex mu_;
  std::vector<std::unique_ptr<Exchange>> free_;
  bool shutDown_ = false;

  // Handler flows, used on the context's thread only.
  Ring<Exchange*> ready_;
  std::vector<Waiter*> idleFlows_;
  bool flowAwake_ = false;
  size_t connections_ = 0;
};

// renderFields: appends the fields of a header map in sorted order, names
// lower-cased, leaving out the canonical names in skip, names that are not
// tokens, values with control octets, and a "transfer-encoding" other than
// "trailers". sorted is scratch space kept by the caller.
void renderFields(const HeaderMap& h, ReplyFields& out, std::vector<const HeaderMap::Entry*>& sorted,
                  std::initializer_list<std::string_view> skip = {});

}  // namespace lantrel::http2
