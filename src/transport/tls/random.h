// randomBytes: the secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "transport/result.h"

namespace lantrel::tls {

// randomBytes: fills out from the secure random source; an error when it fails.
Result<void> randomBytes(std::span<uint8_t> out);

// drawRandomBytes: the same source without asking the fault seam, for
// callers that ask it themselves; false when the source fails.
bool drawRandomBytes(std::span<uint8_t> out);

}  // namespace lantrel::tls
