// Conditional requests (RFC 9110 section 13) for file replies and listings.
// The modification time is the only validator: no reply carries an ETag.
#pragma once

#include <string>

#include "publish/entity_tags.h"
#include "transport/http_date.h"
#include "transport/reply_writer.h"
#include "transport/request.h"

namespace lantrel {

// isUnknownTime: the zero time and exactly the Unix epoch stand for "no
// modification time"; If-Modified-Since and If-Unmodified-Since then impose
// nothing.
bool isUnknownTime(Timestamp t);

// modifiedSinceTest: the If-Modified-Since test: none for a method other
// than GET and HEAD, an empty or unparseable value, or an unknown time;
// false (not modified) when the time cut to whole seconds is at or before
// the date; true otherwise.
Outcome modifiedSinceTest(const Request& r, Timestamp modified);

// sendNotModified: commits 304 after removing Content-Type, Content-Length
// and Content-Encoding; Last-Modified stays. Writes no body.
void sendNotModified(ReplyWriter& w);

// Preconditions: the result of evaluatePreconditions.
struct Preconditions {
  bool done = false;            // a 412 or 304 has been committed
  std::string effectiveRange;   // the Range value still to honour, or ""
};

// evaluatePreconditions: applies If-Match (else If-Unmodified-Since), then
// If-None-Match (else If-Modified-Since), committing 412 or 304 through w
// when one fails; otherwise returns the Range value, emptied when If-Range
// does not hold.
Preconditions evaluatePreconditions(const Request& r, Timestamp modified, ReplyWriter& w);

}  // namespace lantrel
