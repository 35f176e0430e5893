// What a connection layer adds to a handler's reply when its header goes
// out: the automatic length, the sniffed type and Date, and whether the
// status allows a body at all. One pure function, used by the HTTP/1.x and
// the HTTP/2 reply writer alike; each writer then frames the result in its
// own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "transport/header_map.h"

namespace lantrel {

// Body bytes a reply holds before its header must be sent: a body that is
// complete within them gets its length automatically.
inline constexpr size_t http1ReplyBufferSize = 2048;
inline constexpr size_t http2ReplyBufferSize = 4096;

// statusAllowsBody: false for 1xx, 204 and 304 (RFC 9110 sections 15.2,
// 15.3.5 and 15.4.5).
inline bool statusAllowsBody(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// ReplyFacts: what the defaults depend on at the moment the header goes out.
struct ReplyFacts {
  int status = 200;
  bool head = false;               // the request method is "HEAD"
  bool complete = false;           // the handler has returned: first is the whole body
  bool lengthDeclared = false;     // the handler set a Content-Length the writer keeps
  bool transferCoded = false;      // the handler set a Transfer-Encoding (HTTP/1.x only)
  std::span<const uint8_t> first;  // the first body bytes to be sent
};

// ReplyDefaults: what the writer adds.
struct ReplyDefaults {
  bool bodyAllowed = true;
  int64_t length = -1;           // automatic Content-Length; -1: none
  std::string_view contentType;  // sniffed from first; empty: none
  bool date = false;             // add Date: the handler set none
};

// replyDefaults: the defaults for the handler's committed headers h.
// - length: when no length was declared, the handler has returned, no
//   transfer coding was set, the status allows a body, and first is
//   non-empty or the method is not HEAD (a HEAD handler that wrote nothing
//   may just have skipped the body).
// - contentType: when the status allows a body, h has no Content-Type at all
//   (an empty value counts as set), no non-empty Content-Encoding, no
//   transfer coding was set, and first is non-empty.
// - date: when h has no Date.
ReplyDefaults replyDefaults(const ReplyFacts& facts, const HeaderMap& h);

}  // namespace lantrel
