// System error texts in the lower-case form used in our messages.
#pragma once

#include <string>

namespace lantrel {

// errnoText: the system's reason for an errno value, first letter lower-cased
// ("address already in use", "no such file or directory").
std::string errnoText(int err);

}  // namespace lantrel
