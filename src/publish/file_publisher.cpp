#include "publish/file_publisher.h"

#include "publish/reply_forms.h"

namespace lantrel {

// The lookup beneath the root is not built yet; every path is not found.
asio::awaitable<void> FilePublisher::handle(ReplyWriter& w, Request&) {
  co_await fileErrorReply(w, "404 page not found", 404);
}

}  // namespace lantrel
