/*
 * Evaluates the conditional request headers against a file's modification time, in a fixed order.
 * If-Match, or if it is absent If-Unmodified-Since, may end the request with 412. Next,
 * If-None-Match, or if it is absent If-Modified-Since, may end it with 304 (or 412). Last,
 * If-Range decides whether the Range header still applies. A header whose date cannot be parsed
 * counts as absent, except in If-Range, where it counts as a failed match.
 */
#include "publish/preconditions.h"

#include "publish/http_date_parse.h"

namespace lantrel {

namespace {

// Only GET and HEAD take If-Modified-Since, If-Range and the 304 reply.
bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// atOrBefore: whether the modification time, cut to whole seconds, is not
// later than the date. HTTP dates carry whole seconds, so a file changed
// within the second of its Last-Modified still counts as that second.
bool atOrBefore(Timestamp modified, Timestamp date) { return modified.seconds <= date.seconds; }

Outcome unmodifiedSinceTest(const Request& r, Timestamp modified) {
  std::string_view value = r.headers.get("If-Unmodified-Since");
  // When the file's time is unknown, the date cannot be compared, so the test does not apply.
  if (value.empty() || isUnknownTime(modified)) return Outcome::none;
  auto date = parseHttpDate(value);
  if (!date) return Outcome::none;
  return atOrBefore(modified, *date) ? Outcome::isTrue : Outcome::isFalse;
}

Outcome ifRangeTest(const Request& r, Timestamp modified) {
  if (!isGetOrHead(r)) return Outcome::none;
  std::string_view value = r.headers.get("If-Range");
  if (value.empty()) return Outcome::none;
  // No reply carries an entity tag, so a tag here can never match.
  if (scanEntityTag(value)) return Outcome::isFalse;
  // With no known time, If-Range cannot match, so the whole file is sent.
  if (modified == zeroTime) return Outcome::isFalse;
  auto date = parseHttpDate(value);
  if (!date) return Outcome::isFalse;
  // The second must match exactly. For example, a file changed at 100.7 s matches "…:40" only when
  // that date is 100 s.
  return date->seconds == modified.seconds ? Outcome::isTrue : Outcome::isFalse;
}

}  // namespace

bool isUnknownTime(Timestamp t) { return t == zeroTime || t == Timestamp{0, 0}; }

Outcome modifiedSinceTest(const Request& r, Timestamp modified) {
  if (!isGetOrHead(r)) return Outcome::none;
  std::string_view value = r.headers.get("If-Modified-Since");
  if (value.empty() || isUnknownTime(modified)) return Outcome::none;
  auto date = parseHttpDate(value);
  if (!date) return Outcome::none;
  // Here "false" means not modified. For example, a time of 100.9 s against a date of 100 s gives
  // isFalse, and the reply is 304.
  return atOrBefore(modified, *date) ? Outcome::isFalse : Outcome::isTrue;
}

void sendNotModified(ReplyWriter& w) {
  HeaderMap& h = w.headers();
  // A 304 has no body, so the headers that describe one are removed before the status is written.
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.writeStatus(304);
}

Preconditions evaluatePreconditions(const Request& r, Timestamp modified, ReplyWriter& w) {
  Outcome first = ifMatchOutcome(r.headers.get("If-Match"));
  if (first == Outcome::none) first = unmodifiedSinceTest(r, modified);
  if (first == Outcome::isFalse) {
    w.writeStatus(412);
    // A true first member tells the caller that the reply is already written.
    return {true, {}};
  }

  switch (ifNoneMatchOutcome(r.headers.get("If-None-Match"))) {
    case Outcome::isFalse:
      if (isGetOrHead(r)) sendNotModified(w);
      else w.writeStatus(412);
      return {true, {}};
    case Outcome::none:
      if (modifiedSinceTest(r, modified) == Outcome::isFalse) {
        sendNotModified(w);
        return {true, {}};
      }
      break;
    case Outcome::isTrue:
      break;
  }

  Preconditions result;
  result.effectiveRange = r.headers.get("Range");
  // A failed If-Range clears the range, so the full file is sent instead of parts.
  if (!result.effectiveRange.empty() && ifRangeTest(r, modified) == Outcome::isFalse) result.effectiveRange.clear();
  return result;
}

}  // namespace lantrel
