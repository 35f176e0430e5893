// The request head of HTTP/1.x (RFC 9112 sections 2 to 6): the incremental
// parser that turns the bytes of a request line and header block into a
// RequestHead, the checks that follow, and the raw replies for a head that
// cannot be served. Pure code over bytes: no I/O, no Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transport/header_map.h"
#include "transport/http1/header_lines.h"
#include "transport/url.h"

namespace lantrel {

// requestHeadBudget: the most connection bytes that reading one request line
// and header block may consume (1 MiB plus 4 KiB of slack), so a client
// cannot make the server buffer an unbounded head.
inline constexpr size_t requestHeadBudget = 1048576 + 4096;

// RequestHead: a parsed request head, in the fields a Request carries.
struct RequestHead {
  std::string method;
  std::string target;    // exactly as on the request line
  std::string protocol;  // "HTTP/1.1"
  int major = 1;
  int minor = 1;
  Url url;
  HeaderMap headers;     // without Host
  std::string host;      // from an absolute target, else the Host header
  int64_t contentLength = 0;  // -1 for a chunked body (and the HTTP/2 preface)
  bool chunked = false;
  HeaderMap trailers;    // names announced by "Trailer", without values
  bool close = false;    // the client asked to close after this exchange
  bool h2Preface = false;  // "PRI * HTTP/2.0" without headers

  // atLeast: whether the version is at least major.minor.
  bool atLeast(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

// HeadFailure: why a head cannot be served; each has its raw reply.
enum class HeadFailure {
  malformed,            // 400 Bad Request
  unsupportedCoding,    // 501, a Transfer-Encoding other than one "chunked"
  tooLarge,             // 431, the budget was spent
  versionNotSupported,  // 505 "unsupported protocol version"
  missingHost,          // 400 "missing required Host header"
  malformedHost,        // 400 "malformed Host header"
  invalidHeaderName,    // 400 "invalid header name"
};

// rawErrorReply: the exact bytes sent for a failure, written straight to the
// connection; the connection is closed after them.
std::string_view rawErrorReply(HeadFailure failure);

// budgetOverrides: whether a failure becomes tooLarge when the head budget
// was spent: the grammar failures may be the budget's end of input in
// disguise, the checks made on a complete head are not.
bool budgetOverrides(HeadFailure failure);

class RequestHeadParser {
 public:
  enum class Status { done, needMore, error };

  // reset: prepares for the next head, keeping the storage of the last.
  void reset();

  // parse: in holds every byte of this head received so far, starting at
  // its first byte; bytes seen by earlier calls must be unchanged (the
  // buffer may move or grow between calls). Returns:
  //   done: head() holds the request; consumed() is the length of the head;
  //   needMore: call again with more bytes;
  //   error: failure() says which raw reply to send.
  // A malformed request line, target or field line is reported as soon as
  // the line is complete; the framing and the checks when the head is.
  Status parse(std::span<const uint8_t> in);

  // atEndOfInput: the failure when the input ends before the head does
  // (a malformed request); call only after needMore with at least one byte.
  HeadFailure atEndOfInput() const { return HeadFailure::malformed; }

  RequestHead& head() { return head_; }
  size_t consumed() const { return consumed_; }
  HeadFailure failure() const { return failure_; }

 private:
  Status fail(HeadFailure f) {
    failure_ = f;
    return Status::error;
  }
  bool parseRequestLine(std::string_view line);
  Status finishHead();

  bool haveRequestLine_ = false;
  size_t scan_ = 0;
  size_t consumed_ = 0;
  HeadFailure failure_ = HeadFailure::malformed;
  HeaderLines lines_;
  RequestHead head_;
};

}  // namespace lantrel
