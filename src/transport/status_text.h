// Reason phrases of HTTP status codes, one table for the whole server.
#pragma once

#include <string_view>

namespace lantrel {

// statusText: the reason phrase of a code, or "" for a code without one.
std::string_view statusText(int code);

}  // namespace lantrel
