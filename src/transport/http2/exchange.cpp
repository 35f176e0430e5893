#include "transport/http2/exchange.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "transport/buffer_pool.h"
#include "transport/decimal_text.h"
#include "transport/http2/limits.h"
#include "transport/http2/server_connection.h"
#include "transport/http_date.h"
#include "transport/http_syntax.h"
#include "transport/reply_defaults.h"

namespace lantrel::http2 {

namespace {

// lentBlocks: blocks a handler may have queued (ReplyWriter::writeBlock)
// before it waits for the oldest to be written: a 64 KiB file's two, so its
// handler never sleeps, while a download holds at most three blocks (two
// queued, one being read).
constexpr size_t lentBlocks = 2;

}  // namespace

asio::awaitable<void> Waiter::wait() {
  if (woken_) {
    woken_ = false;
    co_return;
  }
  waiting_ = true;
  (void)co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  waiting_ = false;
}

void Exchange::dataWritten() {
  if (pendingData.empty()) return;
  const PendingData p = pendingData.front();
  pendingData.pop_front();
  if (p.block) p.release(p.block);
}

void Exchange::failPendingData(Result<void> r) {
  while (!pendingData.empty()) dataWritten();
  if (!r) writeResult = std::move(r);
}

void RequestBody::clear() {
  std::vector<uint8_t>().swap(data);
  readPos = 0;
}

void RequestBody::reset() {
  if (data.capacity() > readChunk)
    clear();
  else
    data.clear(), readPos = 0;
  ended = false;
  error.reset();
  trailers.clear();
}

asio::execution_context::id ExchangePool::id;

ExchangePool::~ExchangePool() = default;

ExchangePool& ExchangePool::of(const asio::any_io_executor& ex) {
  return asio::use_service<ExchangePool>(asio::query(ex, asio::execution::context));
}

Exchange* ExchangePool::acquire(ServerConnection& conn, const asio::any_io_executor& ex) {
  std::unique_ptr<Exchange> record;
  {
    std::lock_guard lock(mu_);
    while (!free_.empty() && !record) {
      record = std::move(free_.back());
      free_.pop_back();
      // Records are interchangeable only between connections on the same
      // executor; another one's are let go.
      if (record->executor != ex) record.reset();
    }
  }
  if (!record) record = std::make_unique<Exchange>(ex);
  record->conn = &conn;
  return record.release();
}

void ExchangePool::release(Exchange* ex) {
  std::unique_ptr<Exchange> record(ex);
  record->reset();
  std::lock_guard lock(mu_);
  if (shutDown_ || free_.size() >= keptRecords) return;
  if (free_.capacity() == 0) free_.reserve(keptRecords);
  free_.push_back(std::move(record));
}

void ExchangePool::shutdown() {
  std::vector<std::unique_ptr<Exchange>> records;
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    records.swap(free_);
  }
  // Idle handler flows wait on waiters in their own frames; the context
  // destroys those frames, and nothing may wake them meanwhile.
  idleFlows_.clear();
}

void Exchange::reset() {
  conn = nullptr;
  streamId = 0;
  truncated = false;
  body.reset();
  request->trailers.clear();
  request->cancelled.reset();
  // The files the handler opened are closed (and uncounted) with its frame;
  // the next stream may belong to another connection.
  request->descriptors = nullptr;
  failPendingData(Result<void>{});
  writeResult = Result<void>{};
  gone = false;
  inSession = handlerRunning = false;
  headersOut.clear();
  headerCharge.release();
  // A record that held a large request does not keep its storage: the
  // header budgets bound what requests hold, and pooled records must not
  // hold more behind their back.
  if (heldOctets(*request) > keptRequestOctets) {
    request->method = request->target = request->protocol = request->host = std::string();
    request->url = Url{};
    request->headers = HeaderMap();
  }
  bodyWaiter.clear();
  writeWaiter.clear();
  writer.reset();
}

void renderFields(const HeaderMap& h, ReplyFields& out, std::vector<const HeaderMap::Entry*>& sorted,
                  std::initializer_list<std::string_view> skip) {
  sorted.clear();
  for (const auto& e : h.entries())
    if (std::find(skip.begin(), skip.end(), e.name) == skip.end()) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* e : sorted) {
    if (!isToken(e->name)) continue;
    // Transfer codings do not exist in HTTP/2; only the TE-style
    // "trailers" is meaningful.
    const bool transferEncoding = asciiEqualFold(e->name, "transfer-encoding");
    for (const std::string& v : e->values) {
      if (!isFieldValue(v)) continue;
      if (transferEncoding && v != "trailers") continue;
      out.addLowered(e->name, v);
    }
  }
}

asio::awaitable<Result<size_t>> Http2BodyReader::read(std::span<uint8_t> out) {
  Exchange& ex = ex_;
  // Expect: 100-continue: the client waits for an interim reply before it
  // sends the body; it goes out on the first read, never after the reply.
  if (ex.head.expectContinue) {
    ex.head.expectContinue = false;
    if (!ex.writer.headersSent() && !ex.gone) {
      ReplyFields fields{{":status", "100"}};
      ex.conn->postHeaders(ex, fields, false);
    }
  }
  for (;;) {
    RequestBody& b = ex.body;
    if (b.buffered() > 0) {
      size_t n = std::min(out.size(), b.buffered());
      std::copy_n(b.data.begin() + static_cast<std::ptrdiff_t>(b.readPos), n, out.begin());
      b.readPos += n;
      if (b.readPos == b.data.size()) {
        // Drained: give the memory back rather than hold up to a window's worth.
        if (b.data.capacity() > readChunk)
          b.clear();
        else
          b.data.clear(), b.readPos = 0;
      }
      if (n > 0) ex.conn->postBodyRead(ex, n);
      co_return n;
    }
    if (b.error) co_return *b.error;
    if (b.ended) {
      if (!b.trailers.empty()) {
        for (const auto& e : b.trailers.entries())
          for (const auto& v : e.values) ex.request->trailers.addCanonical(e.name, v);
        b.trailers.clear();
      }
      co_return size_t{0};
    }
    if (out.empty()) co_return size_t{0};
    co_await ex.bodyWaiter.wait();
  }
}

namespace {

// sortedScratch: renderFields' scratch, shared by the writers of a thread.
std::vector<const HeaderMap::Entry*>& sortedScratch() {
  thread_local std::vector<const HeaderMap::Entry*> sorted;
  return sorted;
}

// Reply header map storage kept per thread between handlers: as many as
// handlers that wait at once commonly hold; more go with their records.
constexpr size_t pooledReplyMaps = 32;

std::vector<HeaderMap::Storage>& replyMapStorage() {
  thread_local std::vector<HeaderMap::Storage> stack;
  return stack;
}

}  // namespace

void Http2ReplyWriter::borrowHeaders() {
  auto& stack = replyMapStorage();
  if (!stack.empty() && headers_.adoptStorage(stack.back())) stack.pop_back();
}

void Http2ReplyWriter::returnHeaders() {
  auto& stack = replyMapStorage();
  if (stack.size() >= pooledReplyMaps) return;
  if (stack.capacity() == 0) stack.reserve(pooledReplyMaps);
  headers_.unfreeze();
  stack.push_back(headers_.takeStorage());
}

Http2ReplyWriter::~Http2ReplyWriter() {
  releaseBuffer(buffer_, http2ReplyBufferSize);
}

void Http2ReplyWriter::reset() {
  headers_.unfreeze();
  headers_.clear();
  snapshot_.clear();
  fields_.clear();
  status_ = 0;
  headersSent_ = ended_ = handlerDone_ = hasTrailers_ = false;
  declared_ = -1;
  written_ = 0;
  releaseBuffer(buffer_, http2ReplyBufferSize);
  buffer_ = nullptr;
  buffered_ = 0;
}

void Http2ReplyWriter::writeStatus(int code) {
  if (code < 100 || code > 999) throw std::logic_error("invalid WriteHeader code " + std::to_string(code));
  if (status_ != 0) return;
  if (code <= 199) {
    // Interim replies leave the final status open; they carry the headers
    // set so far (RFC 8297), without framing fields.
    if (ex_.gone || headersSent_) return;
    HeaderMap h = headers_;
    h.remove("Content-Length");
    h.remove("Transfer-Encoding");
    ReplyFields fields{{":status", decimalText(code).view()}};
    renderFields(h, fields, sortedScratch());
    ex_.conn->postHeaders(ex_, fields, false);
    return;
  }
  status_ = code;
  headers_.freezeInto(&snapshot_);
  // The declared length is enforced from the commit on, so buffered octets
  // can never exceed what the HEADERS frame will announce.
  if (const auto* v = committed().values("Content-Length"); v && !v->empty())
    declared_ = parseDecimalLength(v->front()).value_or(-1);
}

void Http2ReplyWriter::append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (!buffer_) buffer_ = acquireBuffer(http2ReplyBufferSize);
  std::memcpy(buffer_ + buffered_, data.data(), data.size());
  buffered_ += data.size();
}

// checkBody: whether n more body octets may be written (committing 200
// when no status is committed).
Result<void> Http2ReplyWriter::checkBody(size_t n) {
  if (status_ == 0) writeStatus(200);
  if (!statusAllowsBody(status_)) return Error{"http: request method or response status code does not allow body"};
  if (ex_.gone) return Error{streamClosedMessage};
  if (declared_ >= 0 && written_ + n > static_cast<uint64_t>(declared_))
    return Error{"http2: handler wrote more than declared Content-Length"};
  return Result<void>{};
}

bool Http2ReplyWriter::writeAtOnce(std::span<const uint8_t> data, Result<size_t>& result) {
  // write's checks, then its last step when the bytes fit the buffer.
  if (auto r = checkBody(data.size()); !r) {
    result = r.error();
    return true;
  }
  if (data.size() > http2ReplyBufferSize - buffered_) return false;
  written_ += data.size();
  append(data);
  result = data.size();
  return true;
}

asio::awaitable<Result<size_t>> Http2ReplyWriter::write(std::span<const uint8_t> data) {
  return writeBody(data, false);
}

asio::awaitable<Result<size_t>> Http2ReplyWriter::writeContinued(std::span<const uint8_t> data) {
  return writeBody(data, true);
}

asio::awaitable<Result<size_t>> Http2ReplyWriter::writeBlock(uint8_t* block, size_t n, void (*release)(uint8_t*),
                                                             bool continued) {
  GivenBlock given(block, release);
  const std::span<const uint8_t> p(block, n);
  // Only a block that goes out whole, as its own DATA, can be kept until
  // written; anything else takes write's way and is given back after it.
  if (buffered_ > 0 || n <= http2ReplyBufferSize) co_return co_await writeBody(p, continued);
  if (auto r = checkBody(n); !r) co_return r.error();
  written_ += n;
  // sendBlock's steps, without waiting for this block's write: the handler
  // reads its next block meanwhile, and a reply of a few blocks is queued
  // whole without its handler sleeping once.
  if (postHeadersOnce(p, false) || ex_.request->method == "HEAD") co_return n;
  if (auto r = postData(p, false, continued, {given.take(), release}); !r) co_return r.error();
  while (ex_.pendingData.size() > lentBlocks) co_await ex_.writeWaiter.wait();
  if (!ex_.writeResult) co_return ex_.writeResult.error();
  co_return n;
}

asio::awaitable<Result<size_t>> Http2ReplyWriter::writeBody(std::span<const uint8_t> data, bool continued) {
  if (auto r = checkBody(data.size()); !r) co_return r.error();
  written_ += data.size();
  const size_t n = data.size();
  // What does not fit the buffer goes out now: a block larger than the
  // whole buffer as it is, otherwise by filling and sending the buffer.
  while (data.size() > http2ReplyBufferSize - buffered_) {
    if (buffered_ == 0) {
      if (auto r = co_await sendBlock(data, continued); !r) co_return r.error();
      co_return n;
    }
    const size_t take = http2ReplyBufferSize - buffered_;
    append(data.first(take));
    data = data.subspan(take);
    auto r = co_await sendBlock(buffered());
    buffered_ = 0;
    if (!r) co_return r.error();
  }
  append(data);
  co_return n;
}

asio::awaitable<Result<void>> Http2ReplyWriter::flush() {
  if (status_ == 0) writeStatus(200);
  if (ended_) co_return Result<void>{};
  auto r = co_await sendBlock(buffered());
  buffered_ = 0;
  co_return r;
}

Result<void> Http2ReplyWriter::finish() {
  handlerDone_ = true;
  if (status_ == 0) writeStatus(200);
  if (ended_) return Result<void>{};
  return sendFinal(buffered());
}

// postHeadersOnce: the reply's HEADERS on the first block; true when they
// end the stream (and with it the reply).
bool Http2ReplyWriter::postHeadersOnce(std::span<const uint8_t> p, bool final) {
  if (headersSent_) return false;
  bool endStream = false;
  replyHeaders(p, final, endStream);
  headersSent_ = true;
  ex_.conn->postHeaders(ex_, fields_, endStream);
  if (endStream) ended_ = true;
  return endStream;
}

// sendBlock: a block that is not the last; the handler's block is read
// where it lies, so this waits until it has been written. continued: the
// handler sends its next block at once.
asio::awaitable<Result<void>> Http2ReplyWriter::sendBlock(std::span<const uint8_t> p, bool continued) {
  if (ex_.gone) co_return Error{streamClosedMessage};
  if (postHeadersOnce(p, false)) co_return Result<void>{};
  if (ex_.request->method == "HEAD") co_return Result<void>{};  // counted, never sent
  if (p.empty()) co_return Result<void>{};
  (void)postData(p, false, continued);
  while (ex_.writePending()) co_await ex_.writeWaiter.wait();
  co_return ex_.writeResult;
}

// sendFinal: the last block is the writer's buffer, which outlives the
// stream: it is handed over without waiting, so nothing here suspends.
Result<void> Http2ReplyWriter::sendFinal(std::span<const uint8_t> p) {
  if (ex_.gone) return Error{streamClosedMessage};
  if (postHeadersOnce(p, true)) return Result<void>{};
  if (ex_.request->method == "HEAD") return Result<void>{};  // counted, never sent
  ended_ = true;
  if (!hasTrailers_) return postData(p, true);
  // Announced trailers end the stream with a trailer block of their own;
  // no handler here sets trailer values, so it is empty.
  if (!p.empty())
    if (auto r = postData(p, false); !r) return r;
  fields_.clear();
  ex_.conn->postHeaders(ex_, fields_, true);
  return Result<void>{};
}

Result<void> Http2ReplyWriter::postData(std::span<const uint8_t> p, bool endStream, bool continued, PendingData given) {
  if (ex_.gone) {
    if (given.block) given.release(given.block);
    return Error{streamClosedMessage};
  }
  ex_.pendingData.push_back(given);
  ex_.conn->postData(ex_, p, endStream, continued);
  return Result<void>{};
}

void Http2ReplyWriter::replyHeaders(std::span<const uint8_t> p, bool final, bool& endStream) {
  const HeaderMap& h = committed();
  const bool head = ex_.request->method == "HEAD";
  DecimalText contentLength;
  // 1. The handler's length is sent after its other fields, if valid. The
  // commit parsed it from these same headers (-1: absent or not valid).
  if (declared_ >= 0) contentLength = decimalText(declared_);
  // 2. to 4. A body complete within the buffer gets its length, a type
  // sniffed from its first octets, and Date. Transfer codings do not exist
  // here, so the handler's "Transfer-Encoding" changes nothing.
  const ReplyDefaults d = replyDefaults(
      {.status = status_, .head = head, .complete = final, .lengthDeclared = contentLength.size > 0, .first = p}, h);
  if (d.length != -1) contentLength = decimalText(d.length);
  // 5. Announced trailers.
  if (const auto* v = h.values("Trailer"))
    for (const std::string& t : *v)
      if (t.find_first_not_of(" \t,") != std::string::npos) hasTrailers_ = true;
  // 6. Connection: close asks for a graceful close; the field itself is
  // connection-specific and never sent.
  if (const auto* v = h.values("Connection"))
    if (!v->empty() && v->front() == "close") ex_.conn->postGracefulClose();
  // 7. END_STREAM on the HEADERS frame itself.
  endStream = head || (final && !hasTrailers_ && p.empty());
  // 8. The block.
  fields_.clear();
  fields_.add(":status", decimalText(status_).view());
  // The handler's length goes after its other fields (1.), Connection never.
  renderFields(h, fields_, sortedScratch(), {"Content-Length", "Connection"});
  if (!d.contentType.empty()) fields_.add("content-type", d.contentType);
  if (contentLength.size > 0) fields_.add("content-length", contentLength.view());
  if (d.date) fields_.add("date", currentHttpDate(static_cast<int64_t>(std::time(nullptr))));
}

}  // namespace lantrel::http2
