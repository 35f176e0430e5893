#include "transport/error_reply.h"

#include <cstring>
#include <string>

namespace lantrel {

asio::awaitable<void> errorReply(ReplyWriter& w, std::string_view text, int status) {
  HeaderMap& h = w.headers();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeStatus(status);
  // The text and its line feed in one write; the usual short texts are
  // put together on the stack.
  char line[128];
  if (text.size() < sizeof line) {
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    (void)co_await w.write(std::string_view(line, text.size() + 1));
    co_return;
  }
  std::string body(text);
  body.push_back('\n');
  (void)co_await w.write(body);
}

}  // namespace lantrel
