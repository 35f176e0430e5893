#include "transport/reply_defaults.h"

#include "transport/sniff.h"

namespace lantrel {

ReplyDefaults replyDefaults(const ReplyFacts& f, const HeaderMap& h) {
  ReplyDefaults d;
  d.bodyAllowed = statusAllowsBody(f.status);
  if (f.complete && !f.lengthDeclared && !f.transferCoded && d.bodyAllowed && (!f.head || !f.first.empty()))
    d.length = static_cast<int64_t>(f.first.size());
  // MIME sniffing (RFC 9110 section 8.3) only for bytes that are not encoded.
  if (d.bodyAllowed && !h.has("Content-Type") && h.get("Content-Encoding").empty() && !f.transferCoded &&
      !f.first.empty())
    d.contentType = sniffType(f.first);
  d.date = !h.has("Date");
  return d;
}

}  // namespace lantrel
