/*
 * Turns Unix seconds into IMF-fixdate text with pure integer calendar arithmetic, so no C library
 * time functions are called. httpDateText splits the seconds into whole days and time of day,
 * civilFromDays maps the days to year, month and day, and the text is written into the fixed
 * buffer. formatHttpDate copies that text into a string, and currentHttpDate keeps one formatted
 * second per thread.
 */
#include "transport/http_date.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace lantrel {

// Howard Hinnant's days-from-civil algorithms: exact for every year, no
// dependence on the C library's time_t range or the local zone.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start on March 1, so January and February belong to the previous year and a leap day
  // falls last in the year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of that March-based year: March 1 gives 0, January 1 gives (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = y + (month <= 2);
}

HttpDateText httpDateText(int64_t t) {
  static constexpr char dayNames[][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr char monthNames[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor division for times before the epoch: t = -1 gives days = -1 and secs = 86399, which is
  // 23:59:59 on 1969-12-31.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  // Day 0, 1970-01-01, was a Thursday, which is why the name table starts there.
  int64_t wd = days % 7;
  if (wd < 0) wd += 7;
  // "%s, %02u %s %04lld %02d:%02d:%02d GMT", written out by hand: this runs
  // for every reply.
  HttpDateText d;
  char* p = d.text;
  auto put = [&p](std::string_view s) {
    for (char c : s) *p++ = c;
  };
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  put(dayNames[wd]);
  put(", ");
  two(day);
  *p++ = ' ';
  put(monthNames[month - 1]);
  *p++ = ' ';
  // %04lld: at least four characters, a minus sign counting as one.
  char digits[24];
  // Negating in unsigned arithmetic avoids overflow for the most negative year.
  const uint64_t magnitude = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  if (year < 0) *p++ = '-';
  // The sign counts toward the width: year -5 gives n = 1, two zeros, then "-005".
  for (size_t w = n + (year < 0 ? 1 : 0); w < 4; ++w) *p++ = '0';
  put(std::string_view(digits, n));
  *p++ = ' ';
  two(static_cast<unsigned>(secs / 3600));
  *p++ = ':';
  two(static_cast<unsigned>(secs / 60 % 60));
  *p++ = ':';
  two(static_cast<unsigned>(secs % 60));
  put(" GMT");
  d.size = static_cast<size_t>(p - d.text);
  return d;
}

std::string formatHttpDate(int64_t t) { return std::string(httpDateText(t).view()); }

std::string_view currentHttpDate(int64_t now) {
  // INT64_MIN marks the cache as empty, so the thread's first call formats.
  thread_local int64_t second = INT64_MIN;
  thread_local HttpDateText text;
  if (now != second) {
    text = httpDateText(now);
    second = now;
  }
  return text.view();
}

}  // namespace lantrel
