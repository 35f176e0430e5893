#include "publish/http_date_parse.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <string>

#include "transport/http_syntax.h"

namespace lantrel {

namespace {

constexpr std::array<std::string_view, 7> shortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Cursor: reads the fields of one form from the front of the text. Every
// reader returns false and may leave the cursor anywhere on failure; a
// failed form is abandoned whole.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool atEnd() const { return s_.empty(); }

  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // blanks: a run of one or more blanks, standing for one blank of the form.
  bool blanks() {
    if (s_.empty() || s_.front() != ' ') return false;
    while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
    return true;
  }

  // number: between minDigits and maxDigits decimal digits (as many as present).
  bool number(size_t minDigits, size_t maxDigits, int& out) {
    size_t n = 0;
    int v = 0;
    while (n < maxDigits && n < s_.size() && isDigit(s_[n])) v = v * 10 + (s_[n++] - '0');
    if (n < minDigits) return false;
    s_.remove_prefix(n);
    out = v;
    return true;
  }

  // name: one of names, compared without regard to ASCII case; out is its index.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int& out) {
    for (size_t k = 0; k < N; ++k) {
      std::string_view n = names[k];
      if (s_.size() < n.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size() && same; ++i) same = asciiLower(s_[i]) == asciiLower(n[i]);
      if (same) {
        s_.remove_prefix(n.size());
        out = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }

  // clock: H or HH ":" MM ":" SS, then an optional fraction "." or "," and digits.
  bool clock(int& h, int& m, int& sec, uint32_t& nanos) {
    if (!number(1, 2, h) || !literal(":") || !number(2, 2, m) || !literal(":") || !number(2, 2, sec)) return false;
    nanos = 0;
    if (s_.size() >= 2 && (s_[0] == '.' || s_[0] == ',') && isDigit(s_[1])) {
      s_.remove_prefix(1);
      uint32_t scale = 100000000;
      while (!s_.empty() && isDigit(s_.front())) {
        nanos += static_cast<uint32_t>(s_.front() - '0') * scale;  // digits past nanoseconds add 0
        scale /= 10;
        s_.remove_prefix(1);
      }
    }
    return true;
  }

  // zone: an upper-case abbreviation: three letters, or four or five ending in "T".
  bool zone(std::string_view& out) {
    size_t n = 0;
    while (n < s_.size() && isUpper(s_[n])) ++n;
    if (n < 3 || n > 5 || (n > 3 && s_[n - 1] != 'T')) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// toTimestamp: the instant of a civil time read in a zone offsetSeconds east
// of UTC; nullopt for a date or time that does not exist.
std::optional<Timestamp> toTimestamp(const Civil& c, int64_t offsetSeconds) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  int64_t days = daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offsetSeconds;
  return Timestamp{secs, c.nanos};
}

// localZoneOffset: the offset of the local zone while it uses the
// abbreviation, found near the named time: at it, and half a year on either
// side (a zone's summer name read in winter still means summer time).
std::optional<int64_t> localZoneOffset(std::string_view abbreviation, int64_t civilAsUtc) {
  constexpr int64_t halfYear = 182 * 86400;
  for (int64_t probe : {civilAsUtc, civilAsUtc - halfYear, civilAsUtc + halfYear}) {
    time_t t = static_cast<time_t>(probe);
    struct tm tm;
    if (::localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) continue;
    if (abbreviation == tm.tm_zone) return static_cast<int64_t>(tm.tm_gmtoff);
  }
  return std::nullopt;
}

std::optional<Timestamp> parseImfFixdate(std::string_view text) {
  Cursor c(text);
  Civil v;
  int day, mon;
  if (!c.name(shortDays, day) || !c.literal(",") || !c.blanks() || !c.number(2, 2, v.day) || !c.blanks() ||
      !c.name(months, mon) || !c.blanks() || !c.number(4, 4, v.year) || !c.blanks() ||
      !c.clock(v.hour, v.minute, v.second, v.nanos) || !c.blanks() || !c.literal("GMT") || !c.atEnd())
    return std::nullopt;
  v.month = mon + 1;
  return toTimestamp(v, 0);
}

std::optional<Timestamp> parseRfc850(std::string_view text) {
  Cursor c(text);
  Civil v;
  int day, mon, yy;
  std::string_view zone;
  if (!c.name(longDays, day) || !c.literal(",") || !c.blanks() || !c.number(2, 2, v.day) || !c.literal("-") ||
      !c.name(months, mon) || !c.literal("-") || !c.number(2, 2, yy) || !c.blanks() ||
      !c.clock(v.hour, v.minute, v.second, v.nanos) || !c.blanks() || !c.zone(zone) || !c.atEnd())
    return std::nullopt;
  v.month = mon + 1;
  v.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  int64_t offset = 0;
  if (zone != "UTC" && zone != "GMT") {
    if (auto civil = toTimestamp(v, 0))
      offset = localZoneOffset(zone, civil->seconds).value_or(0);
  }
  return toTimestamp(v, offset);
}

std::optional<Timestamp> parseAsctime(std::string_view text) {
  Cursor c(text);
  Civil v;
  int day, mon;
  if (!c.name(shortDays, day) || !c.blanks() || !c.name(months, mon) || !c.blanks() || !c.number(1, 2, v.day) ||
      !c.blanks() || !c.clock(v.hour, v.minute, v.second, v.nanos) || !c.blanks() || !c.number(4, 4, v.year) ||
      !c.atEnd())
    return std::nullopt;
  v.month = mon + 1;
  return toTimestamp(v, 0);
}

}  // namespace

std::optional<Timestamp> parseHttpDate(std::string_view text) {
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

}  // namespace lantrel
