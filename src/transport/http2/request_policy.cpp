/*
 * Writes the replies the HTTP/2 layer gives before any handler runs; policyAnswers repeats
 * answerByPolicy's three tests synchronously, so the handler flow enters the coroutine only for
 * requests it will answer.
 */
#include "transport/http2/request_policy.h"

#include "transport/error_reply.h"
#include "transport/http2/request_builder.h"

namespace lantrel::http2 {

asio::awaitable<bool> answerByPolicy(ReplyWriter& w, const Request& req, bool truncated) {
  if (truncated) {
    w.writeStatus(431);
    (void)co_await w.write(std::string_view(body431));
    co_return true;
  }
  if (auto refusal = requestRefusal(req)) {
    co_await errorReply(w, refusal->text, refusal->status);
    co_return true;
  }
  if (req.method == "OPTIONS" && req.target == "*") {
    // The server-wide OPTIONS answer, without the dispatcher.
    w.headers().set("Content-Length", "0");
    w.writeStatus(200);
    co_return true;
  }
  co_return false;
}

bool policyAnswers(const Request& req, bool truncated) {
  // This must match answerByPolicy's conditions exactly. A case added only there is never reached,
  // because the handler flow skips answerByPolicy when this returns false.
  return truncated || requestRefusal(req) || (req.method == "OPTIONS" && req.target == "*");
}

}  // namespace lantrel::http2
