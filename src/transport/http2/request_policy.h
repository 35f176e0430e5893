// The answers the HTTP/2 layer gives itself, before any handler: a header
// list cut at our limit, connection-specific fields, a bad "TE", and the
// server-wide "OPTIONS *".
#pragma once

#include <asio/awaitable.hpp>

#include "transport/reply_writer.h"
#include "transport/request.h"

namespace lantrel::http2 {

// body431: the body of the reply to a header list cut at the limit.
inline constexpr char body431[] = "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";

// answerByPolicy: writes the reply the connection layer gives in place of
// the handler's, in this order: 431 when the header list was cut
// (truncated), the 400 refusal of requestRefusal, 200 with an empty body
// for "OPTIONS *". Returns false when the request is the handler's.
asio::awaitable<bool> answerByPolicy(ReplyWriter& w, const Request& req, bool truncated);

// policyAnswers: whether answerByPolicy would answer the request, without a
// coroutine: nearly every request is the handler's.
bool policyAnswers(const Request& req, bool truncated);

}  // namespace lantrel::http2
