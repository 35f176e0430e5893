/*
 * Parses an HTTP/1.x request head incrementally and maps each parse failure to a fixed,
 * ready-to-send error reply. parse first looks for the request line's LF and remembers in scan_
 * how far it searched, so repeated calls on a growing buffer do not rescan. It then hands the
 * header lines to lines_ and, once they are complete, calls finishHead. finishHead settles the
 * host, the close flag and the framing, collects announced trailer names, recognises the HTTP/2
 * preface, and checks the version, Host and header names, recording each refusal through fail.
 * reset clears this state between requests.
 */
#include "transport/http1/request_head.h"

#include <cstring>

#include "transport/byte_reader.h"
#include "transport/http_syntax.h"
#include "transport/request_target.h"

namespace lantrel {

namespace {

#define LANTREL_RAW_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// The status line's reason is the phrase followed by ": " and the text, the code is stringized
// from the macro argument, and the body repeats code, phrase and text.
#define LANTREL_TEXTED(code, phrase, text) \
  "HTTP/1.1 " #code " " phrase ": " text LANTREL_RAW_HEADERS #code " " phrase ": " text

constexpr std::string_view badRequestReply = "HTTP/1.1 400 Bad Request" LANTREL_RAW_HEADERS "400 Bad Request";
constexpr std::string_view tooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large" LANTREL_RAW_HEADERS "431 Request Header Fields Too Large";
// The coding is never echoed: it is attacker text and would make the reply
// a reflection vector.
constexpr std::string_view unsupportedCodingReply =
    "HTTP/1.1 501 Not Implemented" LANTREL_RAW_HEADERS "Unsupported transfer encoding";
constexpr std::string_view versionReply =
    LANTREL_TEXTED(505, "HTTP Version Not Supported", "unsupported protocol version");
constexpr std::string_view missingHostReply = LANTREL_TEXTED(400, "Bad Request", "missing required Host header");
constexpr std::string_view malformedHostReply = LANTREL_TEXTED(400, "Bad Request", "malformed Host header");
constexpr std::string_view headerNameReply = LANTREL_TEXTED(400, "Bad Request", "invalid header name");

#undef LANTREL_TEXTED
#undef LANTREL_RAW_HEADERS

// RFC 9112 section 2.3: HTTP-version = "HTTP/" DIGIT "." DIGIT, exactly.
bool parseVersion(std::string_view v, int& major, int& minor) {
  // The value must be exactly eight bytes like "HTTP/1.1" with single digits, so "HTTP/1.10" and
  // "HTTP/11.0" are rejected.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// The bytes RFC 3986 allows in a host and port, as a Host value may carry them.
bool isHostValueByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Every reply carries "Connection: close" and a plain-text body; the return after the switch
// covers values outside the enum.
std::string_view rawErrorReply(HeadFailure failure) {
  switch (failure) {
    case HeadFailure::malformed: return badRequestReply;
    case HeadFailure::unsupportedCoding: return unsupportedCodingReply;
    case HeadFailure::tooLarge: return tooLargeReply;
    case HeadFailure::versionNotSupported: return versionReply;
    case HeadFailure::missingHost: return missingHostReply;
    case HeadFailure::malformedHost: return malformedHostReply;
    case HeadFailure::invalidHeaderName: return headerNameReply;
  }
  return badRequestReply;
}

bool budgetOverrides(HeadFailure failure) {
  return failure == HeadFailure::malformed || failure == HeadFailure::unsupportedCoding;
}

void RequestHeadParser::reset() {
  haveRequestLine_ = false;
  scan_ = 0;
  consumed_ = 0;
  // method, target and protocol are not cleared here; they are reassigned when the next request
  // line parses.
  failure_ = HeadFailure::malformed;
  head_.headers.clear();
  head_.trailers.clear();
  head_.host.clear();
  head_.contentLength = 0;
  head_.chunked = false;
  head_.close = false;
  head_.h2Preface = false;
}

// The line is split on its first two spaces, and everything after the second becomes the version:
// in "GET /a b HTTP/1.1" the version is "b HTTP/1.1", which parseVersion rejects.
bool RequestHeadParser::parseRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return false;
  if (!parseVersion(version, head_.major, head_.minor)) return false;
  head_.method.assign(method);
  head_.target.assign(target);
  head_.protocol.assign(version);
  return parseRequestTarget(method, target, head_.url).ok();
}

RequestHeadParser::Status RequestHeadParser::parse(std::span<const uint8_t> in) {
  if (!haveRequestLine_) {
    const void* p = scan_ < in.size() ? std::memchr(in.data() + scan_, '\n', in.size() - scan_) : nullptr;
    if (!p) {
      scan_ = in.size();
      return Status::needMore;
    }
    size_t lf = static_cast<size_t>(static_cast<const uint8_t*>(p) - in.data());
    std::string_view line = asText(in.first(lf));
    // A bare LF also ends the line; only one trailing CR is dropped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!parseRequestLine(line)) return fail(HeadFailure::malformed);
    haveRequestLine_ = true;
    // Header lines start right after the request line's LF; from here on lines_ tracks progress
    // across calls.
    lines_.reset(lf + 1);
  }
  switch (lines_.parse(in, head_.headers)) {
    case HeaderLines::Status::needMore: return Status::needMore;
    case HeaderLines::Status::malformed: return fail(HeadFailure::malformed);
    case HeaderLines::Status::done: break;
  }
  // consumed_ is the head's length within in, which is where the body begins.
  consumed_ = lines_.end();
  return finishHead();
}

RequestHeadParser::Status RequestHeadParser::finishHead() {
  RequestHead& h = head_;
  HeaderMap& hdr = h.headers;
  const auto* hosts = hdr.values("Host");
  // Two or more Host fields are refused rather than choosing one.
  if (hosts && hosts->size() > 1) return fail(HeadFailure::malformed);
  // RFC 9112 section 3.2.2: an absolute target's authority wins over Host.
  if (!h.url.host.empty()) h.host = h.url.host;
  else h.host.assign(hdr.get("Host"));

  // RFC 9111 section 5.4: "Pragma: no-cache" means "Cache-Control: no-cache"
  // to a cache that only reads the latter.
  if (const auto* pragma = hdr.values("Pragma"); pragma && !pragma->empty() && pragma->front() == "no-cache" &&
                                                 !hdr.has("Cache-Control"))
    hdr.set("Cache-Control", "no-cache");

  const auto* connection = hdr.values("Connection");
  // Versions below 1 always close. HTTP/1.0 closes unless keep-alive is present and close is
  // absent. Later versions close only on close.
  if (h.major < 1) h.close = true;
  else if (h.major == 1 && h.minor == 0)
    h.close = anyHasToken(connection, "close") || !anyHasToken(connection, "keep-alive");
  else h.close = anyHasToken(connection, "close");

  // Framing (RFC 9112 section 6). Only one plain "chunked" coding is
  // accepted: every other combination is a request-smuggling risk between
  // us and any intermediary that reads it differently.
  if (const auto* te = hdr.values("Transfer-Encoding")) {
    // Before HTTP/1.1, Transfer-Encoding is deleted, so any Content-Length frames the body.
    if (!h.atLeast(1, 1)) {
      hdr.remove("Transfer-Encoding");
    } else {
      // Only a single field whose value is "chunked" in any case passes; "gzip, chunked" or two
      // fields fail. A chunked body then loses Content-Length, which could otherwise disagree with
      // the chunks.
      if (te->size() != 1 || !asciiEqualFold(te->front(), "chunked")) return fail(HeadFailure::unsupportedCoding);
      hdr.remove("Content-Length");
      h.chunked = true;
    }
  }
  // Repeated Content-Length fields pass only when they are equal after trimming, such as "5" and "
  // 5 ", and they collapse into one value.
  if (auto* lengths = hdr.values("Content-Length"); lengths && lengths->size() > 1) {
    std::string_view first = trimBlanks(lengths->front());
    for (size_t i = 1; i < lengths->size(); ++i)
      if (trimBlanks((*lengths)[i]) != first) return fail(HeadFailure::malformed);
    std::string merged(first);
    hdr.set("Content-Length", merged);
  }
  if (h.chunked) {
    // -1 marks a length that is unknown until the last chunk.
    h.contentLength = -1;
  } else if (const auto* lengths = hdr.values("Content-Length"); lengths && !lengths->empty()) {
    auto length = parseDecimalLength(trimBlanks(lengths->front()));
    if (!length) return fail(HeadFailure::malformed);
    h.contentLength = *length;
  } else {
    h.contentLength = 0;
  }
  if (h.chunked) {
    if (const auto* announced = hdr.values("Trailer")) {
      for (const auto& v : *announced) {
        std::string_view rest = v;
        while (!rest.empty()) {
          // Each comma-separated name is trimmed, and empty pieces are skipped, as in "a,,b" or a
          // trailing comma.
          size_t comma = rest.find(',');
          std::string_view name = trimBlanks(rest.substr(0, comma));
          rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
          if (name.empty()) continue;
          std::string key = canonicalHeaderKey(name);
          // Framing fields in a trailer would change the message after the fact.
          if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length")
            return fail(HeadFailure::malformed);
          if (!h.trailers.has(key)) {
            // add followed by clear leaves the name present with no values; a name announced twice
            // is entered once.
            h.trailers.add(key, "");
            h.trailers.values(key)->clear();
          }
        }
      }
    }
  }
  // The HTTP/2 connection preface read as HTTP/1 (RFC 9113 section 3.4):
  // answered once, then the connection closes.
  if (h.method == "PRI" && hdr.empty() && h.url.path == "*" && h.protocol == "HTTP/2.0") {
    // The preface is given an unknown length and a close, so nothing after it is read as a further
    // request.
    h.contentLength = -1;
    h.close = true;
    h.h2Preface = true;
  }

  // Apart from the PRI * HTTP/2.0 form, only major version 1 passes; "HTTP/0.9" or "HTTP/3.0" are
  // refused.
  if (h.major != 1 && !(h.major == 2 && h.minor == 0 && h.method == "PRI" && h.target == "*"))
    return fail(HeadFailure::versionNotSupported);
  hosts = hdr.values("Host");
  // RFC 9112 section 3.2: HTTP/1.1 requests must carry Host.
  if (h.atLeast(1, 1) && (!hosts || hosts->empty()) && !h.h2Preface && h.method != "CONNECT")
    return fail(HeadFailure::missingHost);
  // Each byte of a single Host value must be in the host byte set; an empty value passes.
  if (hosts && hosts->size() == 1)
    for (unsigned char c : hosts->front())
      if (!isHostValueByte(c)) return fail(HeadFailure::malformedHost);
  for (const auto& e : hdr.entries())
    if (!isToken(e.name)) return fail(HeadFailure::invalidHeaderName);
  // h.host already holds the chosen host, so the field itself leaves the header map.
  hdr.remove("Host");
  return Status::done;
}

}  // namespace lantrel
