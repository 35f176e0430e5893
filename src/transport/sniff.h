// Content sniffing: the media type of a body from its first bytes. Used by
// the file reply and by both connection layers for replies without a
// Content-Type.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lantrel {

// sniffBytes: how many leading bytes sniffType looks at.
inline constexpr size_t sniffBytes = 512;

// sniffType: the media type for the first bytes of a body (at most
// sniffBytes are examined); "application/octet-stream" when nothing matches.
std::string_view sniffType(std::span<const uint8_t> data);

}  // namespace lantrel
