#include "publish/multipart.h"

#include <openssl/rand.h>

namespace lantrel {

bool secureRandom(std::span<uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

std::optional<std::string> drawBoundary(RandomFill fill) {
  uint8_t bytes[boundaryLength / 2];
  if (!fill(std::span<uint8_t>(bytes))) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(boundaryLength);
  for (uint8_t b : bytes) {
    boundary.push_back(hex[b >> 4]);
    boundary.push_back(hex[b & 15]);
  }
  return boundary;
}

asio::awaitable<bool> writeMultipartRanges(std::span<const ByteRange> ranges, std::string_view type, int64_t size,
                                           std::string_view boundary, int fd, BlockSender& sink) {
  // The parts are produced in order on the sender's own flow: production
  // stops the moment sending stops, and nothing reads the file afterwards.
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    if (!co_await sink.append(partHeader(i == 0, boundary, r, type, size))) co_return false;
    if (!co_await sink.copyFromFile(fd, r.start, r.length)) co_return false;
  }
  co_return co_await sink.append(closingDelimiter(boundary));
}

}  // namespace lantrel
