#include "transport/error_reply.h"

#include <string>

namespace lantrel {

asio::awaitable<void> errorReply(ReplyWriter& w, std::string_view text, int status) {
  HeaderMap& h = w.headers();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeStatus(status);
  std::string body(text);
  body.push_back('\n');
  (void)co_await w.write(body);
}

}  // namespace lantrel
