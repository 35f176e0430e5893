// The reply forms shared by dispatch and the publisher: the file error
// reply (over the transport's plain errorReply), redirects and the
// Last-Modified stamp. None reports failure: a write that
// fails is the connection layer's concern.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "transport/error_reply.h"
#include "transport/http_date.h"
#include "transport/reply_writer.h"
#include "transport/request.h"

namespace lantrel {

// fileErrorReply: errorReply after dropping Cache-Control, Content-Encoding,
// Etag and Last-Modified.
asio::awaitable<void> fileErrorReply(ReplyWriter& w, std::string_view text, int status);

// canonicalRedirect: 301 to a canonical path (plus query); an HTML body for GET.
asio::awaitable<void> canonicalRedirect(ReplyWriter& w, const Request& r, std::string_view location);

// relativeRedirect: 301 with Location set to the target (plus the raw
// query) exactly as given; no body.
void relativeRedirect(ReplyWriter& w, const Request& r, std::string_view target);

// stampLastModified: sets Last-Modified unless t is the zero time or exactly the epoch.
void stampLastModified(ReplyWriter& w, Timestamp t);

}  // namespace lantrel
