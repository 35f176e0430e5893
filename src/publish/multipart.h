// The multipart/byteranges body of a multi-range reply (RFC 9110 section
// 14.6), streamed part by part from the open file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "publish/block_sender.h"
#include "publish/byte_ranges.h"

namespace lantrel {

// RandomFill: fills out with bytes from a cryptographically secure source;
// false when the source fails.
using RandomFill = bool (*)(std::span<uint8_t> out);

// secureRandom: the process's secure random source (libcrypto's RAND_bytes).
bool secureRandom(std::span<uint8_t> out);

// drawBoundary: boundaryLength lower-case hexadecimal digits from 30 random
// bytes, or nullopt when the random source fails.
std::optional<std::string> drawBoundary(RandomFill fill);

// writeMultipartRanges: the body for ranges of fd (each part's delimiter,
// Content-Range and Content-Type lines, then its bytes, read from the range's
// start), and the closing delimiter, into sink. Exactly
// multipartLength bytes unless it stops early: false when a read
// fails, the file ends too soon, or a write fails. Nothing runs after it
// returns, so the caller may close fd at once; the caller finishes the sink.
asio::awaitable<bool> writeMultipartRanges(std::span<const ByteRange> ranges, std::string_view type, int64_t size,
                                           std::string_view boundary, int fd, BlockSender& sink);

}  // namespace lantrel
