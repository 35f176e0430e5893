// Dispatcher: the handler the connection layers call for every request.
// Refuses the target "*", redirects non-canonical paths, and passes every
// other request to the one route's handler.
#pragma once

#include "transport/handler.h"

namespace lantrel {

class Dispatcher : public Handler {
 public:
  // Dispatcher: routes every non-empty path ("/" pattern) to route; route
  // is registered once at start-up and must outlive the dispatcher.
  explicit Dispatcher(Handler& route) : route_(route) {}

  asio::awaitable<void> handle(ReplyWriter& w, Request& r) override;

 private:
  // dispatch: everything but a plain canonical path, which handle passes
  // to the route as it is (no coroutine of its own, no copies of the path).
  asio::awaitable<void> dispatch(ReplyWriter& w, Request& r);

  Handler& route_;
};

}  // namespace lantrel
