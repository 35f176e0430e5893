// parseRangeHeader: every selected range lies inside the file, failures
// carry no ranges, the ranges re-encode to a header that parses to the same
// list, and multipartLength counts exactly the bytes the part headers and
// ranges make up.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "publish/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantrel;
  if (size < 5) return 0;
  // The first five bytes choose a file size below 2^40.
  int64_t fileSize = 0;
  for (size_t i = 0; i < 5; ++i) fileSize = (fileSize << 8) | data[i];
  std::string_view text(reinterpret_cast<const char*>(data) + 5, size - 5);

  RangeParse p = parseRangeHeader(text, fileSize);
  if (p.error != RangeError::none && !p.ranges.empty()) std::abort();
  if (text.empty() && (p.error != RangeError::none || !p.ranges.empty())) std::abort();
  if (!text.empty() && !text.starts_with("bytes=") && p.error != RangeError::malformed) std::abort();
  if (p.error != RangeError::none) return 0;

  std::string again = "bytes=";
  for (const ByteRange& r : p.ranges) {
    if (r.start < 0 || r.start >= fileSize || r.length < 1 || r.length > fileSize - r.start) std::abort();
    again += std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + ",";
  }
  RangeParse q = parseRangeHeader(again, fileSize);
  if (q.error != RangeError::none || q.ranges != p.ranges) std::abort();

  if (p.ranges.empty() || p.ranges.size() > 64 || rangesExceedSize(p.ranges, fileSize)) return 0;
  const std::string boundary(boundaryLength, 'b');
  const std::string_view type = "text/plain; charset=utf-8";
  int64_t built = static_cast<int64_t>(closingDelimiter(boundary).size());
  for (size_t i = 0; i < p.ranges.size(); ++i)
    built += static_cast<int64_t>(partHeader(i == 0, boundary, p.ranges[i], type, fileSize).size()) +
             p.ranges[i].length;
  if (built != multipartLength(p.ranges, type, fileSize)) std::abort();
  return 0;
}
