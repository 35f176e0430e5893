// Byte ranges (RFC 9110 section 14): parsing a Range header against a file
// size and the multipart/byteranges body layout. Pure functions; the body is
// written by multipart.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lantrel {

// ByteRange: one selected range: 0 <= start < size, 1 <= length <= size - start.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// RangeError: why a Range header selects nothing.
enum class RangeError {
  none,
  malformed,  // "invalid range"
  noOverlap,  // "invalid range: failed to overlap"
};

// rangeErrorText: the reply text of a RangeError ("" for none).
std::string_view rangeErrorText(RangeError e);

// RangeParse: the ranges in header order (neither sorted nor merged), or an error.
struct RangeParse {
  RangeError error = RangeError::none;
  std::vector<ByteRange> ranges;
};

// parseRangeHeader: the ranges of a "bytes=" header against size. An empty
// text, or one whose elements are all empty, gives no ranges. Elements that
// start at or past the end, and suffix ranges of 0, select nothing; when
// nothing else is selected the result is noOverlap. Any unreadable element
// makes the whole header malformed.
RangeParse parseRangeHeader(std::string_view text, int64_t size);

// rangeLine: "bytes START-END/SIZE" for a Content-Range header or part.
std::string rangeLine(ByteRange r, int64_t size);
// unsatisfiedRangeLine: "bytes */SIZE".
std::string unsatisfiedRangeLine(int64_t size);

// rangesExceedSize: whether the lengths add up to more than size; such a
// request is answered with the whole file, so overlapping ranges cannot make
// a reply larger than the file.
bool rangesExceedSize(std::span<const ByteRange> ranges, int64_t size);

// boundaryLength: a multipart boundary is 60 lower-case hexadecimal digits.
inline constexpr size_t boundaryLength = 60;

// partHeader: the delimiter and header lines before one part's bytes:
// "--" boundary CRLF (CRLF first for every part but the first), then
// "Content-Range: " line CRLF "Content-Type: " type CRLF and an empty line.
std::string partHeader(bool first, std::string_view boundary, ByteRange r, std::string_view type, int64_t size);
// closingDelimiter: CRLF "--" boundary "--" CRLF.
std::string closingDelimiter(std::string_view boundary);

// multipartLength: the exact length of the multipart/byteranges body for
// these ranges (with a boundary of boundaryLength), computed without
// reading the file. ranges must not be empty.
int64_t multipartLength(std::span<const ByteRange> ranges, std::string_view type, int64_t size);

}  // namespace lantrel
