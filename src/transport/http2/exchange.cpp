#include "transport/http2/exchange.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <ctime>
#include <stdexcept>

#include "transport/http2/limits.h"
#include "transport/http2/server_connection.h"
#include "transport/http_date.h"
#include "transport/http_syntax.h"
#include "transport/reply_defaults.h"

namespace lantrel::http2 {

asio::awaitable<void> Waiter::wait() {
  (void)co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

void RequestBody::clear() {
  std::vector<uint8_t>().swap(data);
  readPos = 0;
}

void renderFields(const HeaderMap& h, ReplyFields& out) {
  std::vector<const HeaderMap::Entry*> sorted;
  sorted.reserve(h.size());
  for (const auto& e : h.entries()) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* e : sorted) {
    if (!isToken(e->name)) continue;
    std::string name = asciiLower(e->name);
    for (const std::string& v : e->values) {
      if (!isFieldValue(v)) continue;
      // Transfer codings do not exist in HTTP/2; only the TE-style
      // "trailers" is meaningful.
      if (name == "transfer-encoding" && v != "trailers") continue;
      out.emplace_back(name, v);
    }
  }
}

asio::awaitable<Result<size_t>> Http2BodyReader::read(std::span<uint8_t> out) {
  Exchange& ex = ex_;
  // Expect: 100-continue: the client waits for an interim reply before it
  // sends the body; it goes out on the first read, never after the reply.
  if (ex.head.expectContinue) {
    ex.head.expectContinue = false;
    if (!ex.writer.headersSent() && !ex.gone) ex.conn.postHeaders(ex.shared_from_this(), {{":status", "100"}}, false);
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
      if (n > 0) ex.conn.postBodyRead(ex.shared_from_this(), n);
      co_return n;
    }
    if (b.error) co_return *b.error;
    if (b.ended) {
      if (!b.trailers.empty()) {
        for (const auto& e : b.trailers.entries())
          for (const auto& v : e.values) ex.request.trailers.addCanonical(e.name, v);
        b.trailers.clear();
      }
      co_return size_t{0};
    }
    if (out.empty()) co_return size_t{0};
    co_await ex.bodyWaiter.wait();
  }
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
    ReplyFields fields{{":status", std::to_string(code)}};
    renderFields(h, fields);
    ex_.conn.postHeaders(ex_.shared_from_this(), std::move(fields), false);
    return;
  }
  status_ = code;
  snapshot_ = headers_;
  // The declared length is enforced from the commit on, so buffered octets
  // can never exceed what the HEADERS frame will announce.
  if (const auto* v = snapshot_.values("Content-Length"); v && !v->empty())
    declared_ = parseDecimalLength(v->front()).value_or(-1);
}

asio::awaitable<Result<size_t>> Http2ReplyWriter::write(std::span<const uint8_t> data) {
  if (status_ == 0) writeStatus(200);
  if (!statusAllowsBody(status_)) co_return Error{"http: request method or response status code does not allow body"};
  if (ex_.gone) co_return Error{streamClosedMessage};
  if (declared_ >= 0 && written_ + data.size() > static_cast<uint64_t>(declared_))
    co_return Error{"http2: handler wrote more than declared Content-Length"};
  written_ += data.size();
  const size_t n = data.size();
  // What does not fit the buffer goes out now: a block larger than the
  // whole buffer as it is, otherwise by filling and sending the buffer.
  while (data.size() > http2ReplyBufferSize - buffer_.size()) {
    if (buffer_.empty()) {
      if (auto r = co_await sendBlock(data, false); !r) co_return r.error();
      co_return n;
    }
    const size_t take = http2ReplyBufferSize - buffer_.size();
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    auto r = co_await sendBlock(buffer_, false);
    buffer_.clear();
    if (!r) co_return r.error();
  }
  if (buffer_.capacity() < http2ReplyBufferSize) buffer_.reserve(http2ReplyBufferSize);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  co_return n;
}

asio::awaitable<Result<void>> Http2ReplyWriter::flush() {
  if (status_ == 0) writeStatus(200);
  if (ended_) co_return Result<void>{};
  auto r = co_await sendBlock(buffer_, false);
  buffer_.clear();
  co_return r;
}

asio::awaitable<Result<void>> Http2ReplyWriter::finish() {
  handlerDone_ = true;
  if (status_ == 0) writeStatus(200);
  Result<void> r;
  if (!ended_) r = co_await sendBlock(buffer_, true);
  std::vector<uint8_t>().swap(buffer_);
  co_return r;
}

asio::awaitable<Result<void>> Http2ReplyWriter::sendBlock(std::span<const uint8_t> p, bool final) {
  if (ex_.gone) co_return Error{streamClosedMessage};
  if (!headersSent_) {
    bool endStream = false;
    ReplyFields fields = replyHeaders(p, final, endStream);
    headersSent_ = true;
    ex_.conn.postHeaders(ex_.shared_from_this(), std::move(fields), endStream);
    if (endStream) {
      ended_ = true;
      co_return Result<void>{};
    }
  }
  if (ex_.request.method == "HEAD") co_return Result<void>{};  // counted, never sent
  if (!final) {
    if (p.empty()) co_return Result<void>{};
    co_return co_await sendData(p, false);
  }
  ended_ = true;
  if (!hasTrailers_) co_return co_await sendData(p, true);
  // Announced trailers end the stream with a trailer block of their own;
  // no handler here sets trailer values, so it is empty.
  if (!p.empty())
    if (auto r = co_await sendData(p, false); !r) co_return r;
  ex_.conn.postHeaders(ex_.shared_from_this(), {}, true);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http2ReplyWriter::sendData(std::span<const uint8_t> p, bool endStream) {
  if (ex_.gone) co_return Error{streamClosedMessage};
  ex_.writePending = true;
  ex_.conn.postData(ex_.shared_from_this(), p, endStream);
  while (ex_.writePending) co_await ex_.writeWaiter.wait();
  co_return ex_.writeResult;
}

ReplyFields Http2ReplyWriter::replyHeaders(std::span<const uint8_t> p, bool final, bool& endStream) {
  HeaderMap& h = snapshot_;
  const bool head = ex_.request.method == "HEAD";
  std::string contentLength;
  // 1. The handler's length is sent after its other fields, if valid.
  if (const auto* v = h.values("Content-Length")) {
    std::string first = v->empty() ? std::string() : v->front();
    h.remove("Content-Length");
    if (auto n = parseDecimalLength(first)) {
      declared_ = *n;
      contentLength = std::to_string(*n);
    } else {
      declared_ = -1;
    }
  }
  // 2. to 4. A body complete within the buffer gets its length, a type
  // sniffed from its first octets, and Date. Transfer codings do not exist
  // here, so the handler's "Transfer-Encoding" changes nothing.
  const ReplyDefaults d = replyDefaults(
      {.status = status_, .head = head, .complete = final, .lengthDeclared = !contentLength.empty(), .first = p}, h);
  if (d.length != -1) contentLength = std::to_string(d.length);
  std::string date;
  if (d.date) date = formatHttpDate(static_cast<int64_t>(std::time(nullptr)));
  // 5. Announced trailers.
  if (const auto* v = h.values("Trailer"))
    for (const std::string& t : *v)
      if (t.find_first_not_of(" \t,") != std::string::npos) hasTrailers_ = true;
  // 6. Connection: close asks for a graceful close; the field itself is
  // connection-specific and never sent.
  if (const auto* v = h.values("Connection")) {
    const bool close = !v->empty() && v->front() == "close";
    h.remove("Connection");
    if (close) ex_.conn.postGracefulClose();
  }
  // 7. END_STREAM on the HEADERS frame itself.
  endStream = head || (final && !hasTrailers_ && p.empty());
  // 8. The block.
  ReplyFields fields{{":status", std::to_string(status_)}};
  renderFields(h, fields);
  if (!d.contentType.empty()) fields.emplace_back("content-type", std::string(d.contentType));
  if (!contentLength.empty()) fields.emplace_back("content-length", std::move(contentLength));
  if (!date.empty()) fields.emplace_back("date", std::move(date));
  return fields;
}

}  // namespace lantrel::http2
