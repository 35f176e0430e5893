// Turning a stream's validated header block into the shared Request, and
// the refusals that are answered before any handler sees the request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/http2/header_block.h"
#include "transport/request.h"

namespace lantrel::http2 {

// RequestHead: what the stream needs beyond the Request itself.
struct RequestHead {
  bool expectContinue = false;            // send 100 before the first body read
  std::vector<std::string> trailerNames;  // announced, canonical
  int64_t declaredLength = -1;            // body length to check DATA against; -1: none

  // reset: back to the defaults above, in place for a pooled stream record
  // (a long list of announced trailer names is not kept).
  void reset() {
    expectContinue = false;
    if (trailerNames.capacity() > 8)
      std::vector<std::string>().swap(trailerNames);
    else
      trailerNames.clear();
    declaredLength = -1;
  }
};

// buildRequest: fills method, target, url, protocol, version, headers, host
// and contentLength of req from the fields of a block (pseudo-header fields
// first, as the block reader guarantees). endStream: the HEADERS frame ended
// the stream, so there is no body. Returns false when the fields do not make
// a request (missing or invalid pseudo-header fields, an unparsable
// ":path"): a stream PROTOCOL_ERROR.
bool buildRequest(std::span<const HeaderField> fields, bool endStream, Request& req, RequestHead& head);

// heldOctets: the storage a request's parsed fields and header values hold.
// keptRequestOctets: what a pooled record may keep.
size_t heldOctets(const Request& req);
inline constexpr size_t keptRequestOctets = 16384;

// Refusal: a reply given instead of the handler's.
struct Refusal {
  int status;
  std::string text;
};

// requestRefusal: the 400 refusal for connection-specific header fields and
// a "TE" other than "trailers", or nullopt.
std::optional<Refusal> requestRefusal(const Request& req);

// forbiddenTrailer: a trailer field that may not appear after the body
// (framing, routing, authentication and the like).
bool forbiddenTrailer(std::string_view canonicalName);

}  // namespace lantrel::http2
