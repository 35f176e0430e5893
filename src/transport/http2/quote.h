// quoteText: a string in double quotes for log lines and error texts, with
// quotes, backslashes, control bytes and bytes above 0x7e escaped.
#pragma once

#include <string>
#include <string_view>

namespace lantrel::http2 {

std::string quoteText(std::string_view s);

}  // namespace lantrel::http2
