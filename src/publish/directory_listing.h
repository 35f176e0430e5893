// directoryListing: the HTML listing of a directory that has no index file.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "transport/reply_writer.h"
#include "transport/request.h"

namespace lantrel {

// listingLink: the href for an entry whose name (with "/" appended for a
// directory) is n: "*" for exactly "*", otherwise pathEncode(n), with "./"
// in front when the text before its first "/" holds a ":" that a browser
// would read as a URL scheme.
std::string listingLink(std::string_view n);

// directoryListing: reads every entry of the open directory dirFd (names
// only, "." and ".." left out), sorts them by bytes and writes the listing
// with status 200 (committed by the first write). fullPath names the
// directory in the log line of a read failure, which is answered with the
// plain error reply 500 "Error reading directory". dirFd stays owned by the
// caller; its read position is used up.
asio::awaitable<void> directoryListing(ReplyWriter& w, const Request& r, int dirFd, const std::string& fullPath);

}  // namespace lantrel
