// Handler: the operation a connection layer calls once per request.
#pragma once

#include <asio/awaitable.hpp>

#include "transport/reply_writer.h"
#include "transport/request.h"

namespace lantrel {

class Handler {
 public:
  virtual ~Handler() = default;
  // handle: produces the reply through the writer; returns when it is done.
  // Failures of writes are the connection layer's concern; an exception
  // escaping handle is a handler failure (logged, connection or stream ended).
  virtual asio::awaitable<void> handle(ReplyWriter& writer, Request& request) = 0;
};

}  // namespace lantrel
