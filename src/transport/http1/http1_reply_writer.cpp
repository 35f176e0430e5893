#include "transport/http1/http1_reply_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "transport/buffer_pool.h"
#include "transport/decimal_text.h"
#include "transport/http_syntax.h"
#include "transport/stack_trace.h"
#include "transport/http_date.h"
#include "transport/log.h"
#include "transport/status_text.h"

namespace lantrel {

namespace {

void appendDecimal(std::string& out, int64_t v) { out += decimalText(v).view(); }

}  // namespace

Http1ReplyWriter::Http1ReplyWriter(ConnIo& io, Http1Clock clock) : io_(io), clock_(clock) {}

Http1ReplyWriter::~Http1ReplyWriter() { releaseBuffer(replyBuf_, http1ReplyBufferSize); }

void Http1ReplyWriter::begin(Request& request, RequestBody& body) {
  request_ = &request;
  body_ = &body;
  handlerHeaders_.clear();
  status_ = 0;
  headerSent_ = false;
  declaredLength_ = -1;
  written_ = 0;
  handlerDone_ = closeAfterReply_ = bodyLimitHit_ = chunking_ = false;
  isHead_ = request.method == "HEAD";
  // Read before the handler runs, which may change the request's headers.
  std::string_view connection = request.headers.get("Connection");
  wants10KeepAlive_ = request.major == 1 && request.minor == 0 && hasToken(connection, "keep-alive");
  wantsClose_ = request.close || hasToken(connection, "close");
  mayContinue_ = true;
  dropped_ = 0;
  replyLen_ = 0;
}

bool Http1ReplyWriter::bodyAllowed() const { return statusAllowsBody(status_); }

__attribute__((noinline)) void Http1ReplyWriter::writeStatus(int code) {
  if (code < 100 || code > 999)
    throw TracedLogicError("invalid WriteHeader code " + std::to_string(code), captureStackTrace(failureTraceLimit));
  if (status_ != 0) {
    CallerInfo c = describeCaller(__builtin_return_address(0));
    logLine("http: superfluous response.WriteHeader call from " + c.function + " (" + c.file + ":" +
            std::to_string(c.line) + ")");
    return;
  }
  status_ = code;
  mayContinue_ = false;
  committed_ = handlerHeaders_;
  if (std::string_view cl = committed_.get("Content-Length"); !cl.empty()) {
    if (auto v = parseDecimalLength(cl)) {
      declaredLength_ = *v;
    } else {
      logLine("http: invalid Content-Length of " + quoteText(cl));
      committed_.remove("Content-Length");
    }
  }
}

void Http1ReplyWriter::requestTooLarge() {
  closeAfterReply_ = true;
  bodyLimitHit_ = true;
  if (status_ == 0) handlerHeaders_.set("Connection", "close");
}

asio::awaitable<Result<size_t>> Http1ReplyWriter::write(std::span<const uint8_t> data) {
  return writeData(data, false);
}

asio::awaitable<Result<size_t>> Http1ReplyWriter::writeContinued(std::span<const uint8_t> data) {
  return writeData(data, true);
}

asio::awaitable<Result<size_t>> Http1ReplyWriter::writeData(std::span<const uint8_t> data, bool continued) {
  mayContinue_ = false;
  if (status_ == 0) writeStatus(200);
  if (data.empty()) co_return size_t{0};
  if (!bodyAllowed()) co_return Error{"http: request method or response status code does not allow body"};
  // Counted even when refused, so a reply that overran its length is never
  // taken for a complete one.
  written_ += static_cast<int64_t>(data.size());
  if (declaredLength_ != -1 && written_ > declaredLength_)
    co_return Error{"http: wrote more than the declared Content-Length"};
  if (io_.writeFailed()) co_return io_.writeError();
  size_t total = data.size();
  while (data.size() > http1ReplyBufferSize - replyLen_) {
    if (replyLen_ == 0) {
      // A block larger than the reply buffer skips it.
      if (auto r = co_await writeBody(data, continued); !r) co_return r.error();
      co_return total;
    }
    size_t n = http1ReplyBufferSize - replyLen_;
    std::memcpy(replyBuf_ + replyLen_, data.data(), n);
    replyLen_ += n;
    data = data.subspan(n);
    if (auto r = co_await flushReplyBuffer(); !r) co_return r.error();
  }
  if (!data.empty()) {
    if (!replyBuf_) replyBuf_ = acquireBuffer(http1ReplyBufferSize);
    std::memcpy(replyBuf_ + replyLen_, data.data(), data.size());
    replyLen_ += data.size();
  }
  co_return total;
}

asio::awaitable<Result<void>> Http1ReplyWriter::flushReplyBuffer() {
  if (replyLen_ == 0) co_return Result<void>{};
  auto r = co_await writeBody({replyBuf_, replyLen_});
  replyLen_ = 0;
  co_return r;
}

asio::awaitable<Result<void>> Http1ReplyWriter::flush() {
  if (status_ == 0) writeStatus(200);
  if (auto r = co_await flushReplyBuffer(); !r) co_return r;
  if (!headerSent_)
    if (auto r = co_await sendHeader({}); !r) co_return r;
  co_return co_await io_.flush();
}

asio::awaitable<Result<void>> Http1ReplyWriter::writeBody(std::span<const uint8_t> p, bool continued) {
  if (!headerSent_)
    if (auto r = co_await sendHeader(p); !r) co_return r;
  if (isHead_) co_return Result<void>{};
  if (chunking_) {
    char line[24];
    char* end = std::to_chars(line, line + sizeof line - 2, p.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    if (auto r = co_await io_.write(std::string_view(line, static_cast<size_t>(end - line))); !r) co_return r;
  }
  // A chunk's data is followed by its CR LF at once; only a bare body block
  // may wait for the next.
  if (auto r = co_await io_.write(p, continued && !chunking_); !r) co_return r;
  if (chunking_) co_return co_await io_.write(std::string_view("\r\n"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http1ReplyWriter::sendHeader(std::span<const uint8_t> p) {
  headerSent_ = true;
  const HeaderMap& h = committed_;
  bool is11 = request_->major > 1 || (request_->major == 1 && request_->minor >= 1);
  bool hasEncoding = !h.get("Transfer-Encoding").empty();
  addLength_ = false;
  addConnection_ = {};
  // A reply that is complete when its header goes out gets an exact length,
  // even 0, so HTTP/1.0 keep-alive clients can keep the connection. Not for
  // HEAD with nothing written: the handler may just have skipped the body.
  // An unusable handler length was dropped at the commit.
  defaults_ = replyDefaults({.status = status_,
                             .head = isHead_,
                             .complete = handlerDone_,
                             .lengthDeclared = h.has("Content-Length"),
                             .transferCoded = hasEncoding,
                             .first = p},
                            h);
  if (defaults_.length != -1) {
    declaredLength_ = defaults_.length;
    addLength_ = true;
  }
  // HTTP/1.0 keeps the connection only when asked to and when the reply's
  // end can be told without closing (RFC 9112 appendix C.2.2).
  if (wants10KeepAlive_ && (isHead_ || declaredLength_ != -1 || !bodyAllowed())) {
    if (!h.has("Connection")) addConnection_ = "keep-alive";
  } else if (!is11 || wantsClose_) {
    closeAfterReply_ = true;
  }
  if (h.get("Connection") == "close") closeAfterReply_ = true;
  // The client held its body back for a "100 Continue" it never got: what
  // it sends next could be body or request, so the connection is not reused.
  if (body_->usesContinue() && !body_->sawEnd()) closeAfterReply_ = true;
  // Unread request body: reading a little of it keeps the connection
  // usable, and some clients deadlock if the reply starts while their body
  // is unread (they read only after sending). More is refused by closing.
  if (request_->contentLength != 0 && !closeAfterReply_ && !body_->usesContinue()) {
    bool tooBig = false;
    if (body_->closed()) {
      if (!body_->sawEnd()) closeAfterReply_ = true;
    } else if (body_->unreadDeclared() >= unreadBodyAllowance) {
      tooBig = true;
    } else {
      auto r = co_await body_->discard(unreadBodyAllowance + 1);
      if (!r) closeAfterReply_ = true;  // malformed chunking: the rest cannot be framed
      else if (*r == unreadBodyAllowance + 1) tooBig = true;
    }
    if (tooBig) {
      requestTooLarge();
      dropped_ |= dropConnection;
      addConnection_ = "close";
    }
  }
  composeHeader(is11);
  co_return co_await io_.write(head_);
}

void Http1ReplyWriter::composeHeader(bool is11) {
  const HeaderMap& h = committed_;
  std::string_view te = h.get("Transfer-Encoding");
  bool hasEncoding = !te.empty();
  std::string_view addType = defaults_.contentType;
  if (!bodyAllowed()) {
    // RFC 9110 sections 15.3.5 and 15.4.5: no framing on 1xx, 204 and 304,
    // and 304 describes the selected representation without its type.
    dropped_ |= dropLength | dropEncoding;
    if (status_ == 304) dropped_ |= dropType;
  }
  bool addDate = defaults_.date;
  bool hasLength = declaredLength_ != -1;
  if (hasLength && hasEncoding && te != "identity" && !addLength_) {
    logLine("http: WriteHeader called with both Transfer-Encoding of " + quoteText(te) + " and a Content-Length of " +
            std::to_string(declaredLength_));
    dropped_ |= dropLength;
    hasLength = false;
  }
  std::string_view addEncoding;
  if (isHead_ || !bodyAllowed()) {
    dropped_ |= dropEncoding;
  } else if (hasLength) {
    dropped_ |= dropEncoding;
  } else if (is11) {
    if (hasEncoding && te == "identity") {
      chunking_ = false;
      closeAfterReply_ = true;
      dropped_ |= dropEncoding;
    } else {
      chunking_ = true;
      addEncoding = "chunked";
      if (te == "chunked") dropped_ |= dropEncoding;
    }
  } else {
    // HTTP/1.0 without a length: the body ends when the connection does.
    closeAfterReply_ = true;
    dropped_ |= dropEncoding;
  }
  if (chunking_) dropped_ |= dropLength;
  if (closeAfterReply_) {
    std::string_view connection = (dropped_ & dropConnection) ? std::string_view{} : h.get("Connection");
    bool protocolSwitch = status_ == 101 && !h.get("Upgrade").empty() && anyHasToken(h.values("Connection"), "Upgrade");
    if (!hasToken(connection, "close") && !protocolSwitch) {
      dropped_ |= dropConnection;
      if (is11) addConnection_ = "close";
    }
  }

  head_.clear();
  head_ += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  if (std::string_view text = statusText(status_); !text.empty()) {
    appendDecimal(head_, status_);
    head_ += ' ';
    head_ += text;
    head_ += "\r\n";
  } else {
    // "%03d status code %d": the code is 100 to 999, three digits either way.
    DecimalText code = decimalText(status_);
    head_ += code.view();
    head_ += " status code ";
    head_ += code.view();
    head_ += "\r\n";
  }
  sorted_.clear();
  for (const auto& e : h.entries()) {
    if (!isToken(e.name)) continue;
    if (((dropped_ & dropLength) && e.name == "Content-Length") ||
        ((dropped_ & dropEncoding) && e.name == "Transfer-Encoding") ||
        ((dropped_ & dropType) && e.name == "Content-Type") ||
        ((dropped_ & dropConnection) && e.name == "Connection"))
      continue;
    sorted_.push_back(&e);
  }
  std::sort(sorted_.begin(), sorted_.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* e : sorted_) {
    for (const auto& value : e->values) {
      head_ += e->name;
      head_ += ": ";
      // Line breaks in a value would start a header of the handler's
      // choosing (response splitting): they become blanks.
      std::string_view v = value;
      while (!v.empty() && (isBlank(v.front()) || v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
      while (!v.empty() && (isBlank(v.back()) || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
      for (char c : v) head_ += (c == '\r' || c == '\n') ? ' ' : c;
      head_ += "\r\n";
    }
  }
  if (addDate) {
    head_ += "Date: ";
    head_ += currentHttpDate(clock_());
    head_ += "\r\n";
  }
  if (addLength_) {
    head_ += "Content-Length: ";
    appendDecimal(head_, declaredLength_);
    head_ += "\r\n";
  }
  if (!addType.empty()) {
    head_ += "Content-Type: ";
    head_ += addType;
    head_ += "\r\n";
  }
  if (!addConnection_.empty()) {
    head_ += "Connection: ";
    head_ += addConnection_;
    head_ += "\r\n";
  }
  if (!addEncoding.empty()) {
    head_ += "Transfer-Encoding: ";
    head_ += addEncoding;
    head_ += "\r\n";
  }
  head_ += "\r\n";
}

asio::awaitable<void> Http1ReplyWriter::finish() {
  handlerDone_ = true;
  if (status_ == 0) writeStatus(200);
  (void)co_await flushReplyBuffer();
  if (!headerSent_) (void)co_await sendHeader({});
  // The last chunk; no trailers are ever sent.
  if (chunking_) (void)co_await io_.write(std::string_view("0\r\n\r\n"));
  // A reply after which the connection closes, with nothing of the request
  // left to read, stays in the output buffer for the close, which flushes
  // it: over TLS its last records and the close_notify then leave in one
  // socket write.
  if (!(closeAfterReply_ && body_->sawEnd())) (void)co_await io_.flush();
  releaseBuffer(replyBuf_, http1ReplyBufferSize);
  replyBuf_ = nullptr;
  if (io_.watchReading()) co_await io_.stopWatch();
  else io_.dropWatch();
  co_await body_->close(request_->close);
}

bool Http1ReplyWriter::reusable() const {
  if (closeAfterReply_) return false;
  // A body shorter (or longer) than declared leaves the client unable to
  // find the next reply.
  if (!isHead_ && declaredLength_ != -1 && bodyAllowed() && declaredLength_ != written_) return false;
  if (io_.writeFailed()) return false;
  if (body_->abandoned()) return false;
  return true;
}

}  // namespace lantrel
