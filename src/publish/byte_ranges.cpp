/*
 * Parses a Range header against a file size into ranges clamped to the file, and measures and
 * writes the text of a multipart/byteranges body. parseRangeHeader splits the header into
 * comma-separated elements, trims each with trimRange and reads its numbers with parseDecimal.
 * multipartLength counts, through decimalDigits, the same text that rangeLine, partHeader and
 * closingDelimiter build, so a change to one layout must be made to the other as well.
 */
#include "publish/byte_ranges.h"

#include <limits>

namespace lantrel {

namespace {

bool isRangeSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimRange(std::string_view s) {
  while (!s.empty() && isRangeSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isRangeSpace(s.back())) s.remove_suffix(1);
  return s;
}

// parseDecimal: an optional sign, then one or more ASCII digits and nothing
// else, fitting a signed 64-bit integer.
bool parseDecimal(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate negatively so that the minimum value also fits.
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // The bound keeps v*10-d at or above min; the division truncates toward zero, which gives the
    // exact limit. For "9223372036854775808" the last step starts at -922337203685477580 with d 8,
    // equals the bound, and reaches min.
    if (v < (min + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    // min has no positive counterpart, so "+9223372036854775808" fails while
    // "-9223372036854775808" parses.
    if (v == min) return false;
    v = -v;
  }
  out = v;
  return true;
}

// Counts the characters std::to_string prints, the '-' included; the magnitude is taken in
// uint64_t so min does not overflow. For example, 0 gives 1 and -10 gives 3.
size_t decimalDigits(int64_t v) {
  size_t n = v < 0 ? 2 : 1;
  for (uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); u >= 10; u /= 10) ++n;
  return n;
}

}  // namespace

std::string_view rangeErrorText(RangeError e) {
  switch (e) {
    case RangeError::malformed: return "invalid range";
    case RangeError::noOverlap: return "invalid range: failed to overlap";
    default: return "";
  }
}

RangeParse parseRangeHeader(std::string_view text, int64_t size) {
  RangeParse result;
  // An empty text gives error none and no ranges.
  if (text.empty()) return result;
  constexpr std::string_view unit = "bytes=";
  if (!text.starts_with(unit)) return {RangeError::malformed, {}};
  text.remove_prefix(unit.size());

  bool noOverlap = false;
  for (;;) {
    // For the last element comma is npos, so substr takes the rest of the text, and the loop ends
    // after that element.
    const size_t comma = text.find(',');
    std::string_view element = trimRange(text.substr(0, comma));
    if (!element.empty()) {
      const size_t dash = element.find('-');
      if (dash == std::string_view::npos) return {RangeError::malformed, {}};
      std::string_view first = trimRange(element.substr(0, dash));
      std::string_view second = trimRange(element.substr(dash + 1));
      ByteRange r;
      bool selects = true;
      if (first.empty()) {
        // Suffix range: the last n bytes.
        int64_t n;
        // This check is needed because parseDecimal would take the '-' as a sign, so "--5" is
        // rejected. Longer suffixes are clamped: with size 100, "-500" gives start 0 and length
        // 100.
        if (second.empty() || second.front() == '-' || !parseDecimal(second, n) || n < 0)
          return {RangeError::malformed, {}};
        if (n > size) n = size;
        if (n == 0) {
          noOverlap = true;
          selects = false;
        } else {
          r = {size - n, n};
        }
      } else {
        int64_t start;
        if (!parseDecimal(first, start) || start < 0) return {RangeError::malformed, {}};
        // With size 100, "150-10" selects nothing instead of being malformed.
        if (start >= size) {
          // Past the end: the second half is not examined.
          noOverlap = true;
          selects = false;
        } else if (second.empty()) {
          r = {start, size - start};
        } else {
          int64_t end;
          if (!parseDecimal(second, end) || end < start) return {RangeError::malformed, {}};
          // With size 100, "90-200" gives start 90 and length 10.
          if (end >= size) end = size - 1;
          r = {start, end - start + 1};
        }
      }
      if (selects) result.ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // One element that selects anything hides the misses. With size 100, "200-,0-9" gives only
  // {0,10}.
  if (noOverlap && result.ranges.empty()) result.error = RangeError::noOverlap;
  return result;
}

std::string rangeLine(ByteRange r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string unsatisfiedRangeLine(int64_t size) { return "bytes */" + std::to_string(size); }

bool rangesExceedSize(std::span<const ByteRange> ranges, int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    // Compared before adding, so the sum never passes size and cannot overflow.
    if (r.length > size - sum) return true;
    sum += r.length;
  }
  return false;
}

std::string partHeader(bool first, std::string_view boundary, ByteRange r, std::string_view type, int64_t size) {
  std::string out;
  if (!first) out += "\r\n";
  out += "--";
  out += boundary;
  out += "\r\nContent-Range: ";
  out += rangeLine(r, size);
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\n\r\n";
  return out;
}

std::string closingDelimiter(std::string_view boundary) { return "\r\n--" + std::string(boundary) + "--\r\n"; }

int64_t multipartLength(std::span<const ByteRange> ranges, std::string_view type, int64_t size) {
  // Per part: the delimiter ("--" boundary CRLF, after a CRLF for every part
  // but the first), "Content-Range: " line CRLF, "Content-Type: " type CRLF,
  // CRLF, and the bytes.
  constexpr int64_t delimiter = 2 + static_cast<int64_t>(boundaryLength) + 2;
  constexpr int64_t fixedHeaders = 15 + 2 + 14 + 2 + 2;
  const int64_t sizeDigits = static_cast<int64_t>(decimalDigits(size));
  int64_t total = 2 + delimiter + 2;  // the closing delimiter: CRLF "--" boundary "--" CRLF
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    // "bytes " start "-" end "/" size
    const int64_t line = 6 + static_cast<int64_t>(decimalDigits(r.start)) + 1 +
                         static_cast<int64_t>(decimalDigits(r.start + r.length - 1)) + 1 + sizeDigits;
    // Worked example: one range {0,10}, size 100, type "text/plain". The line "bytes 0-9/100" is
    // 13 bytes, so the part is 64+35+13+10+10 = 132, and the closing 68 makes 200.
    total += (i == 0 ? 0 : 2) + delimiter + fixedHeaders + line + static_cast<int64_t>(type.size()) + r.length;
  }
  return total;
}

}  // namespace lantrel
