// The plain error reply: a status with a one-line text body. Both HTTP
// layers answer refusals with it, and the publisher builds its own error
// forms on it.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "transport/reply_writer.h"

namespace lantrel {

// errorReply: text/plain error with "nosniff", the text and a line feed as
// body. A handler "Content-Length" is dropped so the automatic length
// applies. Failure of the write is the connection layer's concern.
asio::awaitable<void> errorReply(ReplyWriter& w, std::string_view text, int status);

}  // namespace lantrel
