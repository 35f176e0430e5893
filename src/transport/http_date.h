// Timestamps and the IMF-fixdate form of HTTP dates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lantrel {

// Timestamp: seconds since the Unix epoch (may be negative) and nanoseconds.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
};

// zeroTime: January 1 of year 1, 00:00:00 UTC, the "no time" value.
inline constexpr Timestamp zeroTime{-62135596800, 0};

// formatHttpDate: the IMF-fixdate of RFC 9110 in GMT ("Sun, 06 Nov 1994 08:49:37 GMT");
// the fraction of a second is dropped.
std::string formatHttpDate(int64_t unixSeconds);

// HttpDateText / httpDateText: the same text in a buffer of its own, for
// the request path (no allocation, no formatting library).
struct HttpDateText {
  char text[48];
  size_t size = 0;
  std::string_view view() const { return {text, size}; }
};
HttpDateText httpDateText(int64_t unixSeconds);

// currentHttpDate: the same text for the current second, formatted once per
// second per thread; valid until the thread's next call.
std::string_view currentHttpDate(int64_t unixSeconds);

// civilFromDays / daysFromCivil: proleptic Gregorian calendar conversions.
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);

}  // namespace lantrel
