#include "transport/sniff.h"

namespace lantrel {

// Only the fallback so far: the signature table is not built yet.
std::string_view sniffType(std::span<const uint8_t>) { return "application/octet-stream"; }

}  // namespace lantrel
