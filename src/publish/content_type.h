// The Content-Type of one file reply: from the name's extension, or sniffed
// from the file's first bytes when the extension gives nothing.
#pragma once

#include <string_view>

#include "publish/block_sender.h"

namespace lantrel {

// fileContentType: extensionType of name's extension when it has one;
// otherwise sniffType of the file's first readAhead bytes (the caller asks
// for at least the sniffed 512, or the whole file when it is shorter; a
// read error keeps what was read), which sender reads ahead so that a body
// starting at the file's start sends them without reading them again. fd stays owned by the caller and its position is not used; the
// returned view has static lifetime.
std::string_view fileContentType(std::string_view name, int fd, BlockSender& sender, size_t readAhead);

}  // namespace lantrel
