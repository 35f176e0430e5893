// fileReply: the reply for one open regular file: Last-Modified, the
// conditional headers, Content-Type, ranges, the length and the body.
#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "publish/multipart.h"
#include "transport/http_date.h"
#include "transport/reply_writer.h"
#include "transport/request.h"

namespace lantrel {

// fileReply: the reply for the file fd (positioned at its start; owned and
// closed by the caller after this returns). name is the final component of
// the opened path, which picks the Content-Type by its extension; modified
// and size come from the status taken right after opening. The reply is
// 200 with the whole file, 206 with one range or a multipart body, 304 or
// 412 from the preconditions, 416 for a refused range, or 500 when the
// file cannot be rewound after sniffing or no multipart boundary can be
// drawn from random. HEAD gets every header and no body. A body cut short
// (the file shrank, a read or a write failed) is not reported: the status
// is committed by then. random supplies the multipart boundaries.
asio::awaitable<void> fileReply(ReplyWriter& w, const Request& r, std::string_view name, Timestamp modified,
                                int64_t size, int fd, RandomFill random = secureRandom);

}  // namespace lantrel
