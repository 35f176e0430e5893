// The Content-Type of one file reply: from the name's extension, or sniffed
// from the file's first bytes when the extension gives nothing.
#pragma once

#include <string_view>

#include "transport/result.h"

namespace lantrel {

// rewindFailureText: the error fileContentType reports when the file cannot
// be repositioned after sniffing; it is also the text of the 500 reply.
inline constexpr std::string_view rewindFailureText = "seeker can't seek";

// fileContentType: extensionType of name's extension when it has one;
// otherwise sniffType of the first 512 bytes of fd (read errors keep what
// was read), after which fd is repositioned at its start. Fails with
// rewindFailureText when that repositioning fails. fd stays owned by the
// caller; the returned view has static lifetime.
Result<std::string_view> fileContentType(std::string_view name, int fd);

}  // namespace lantrel
