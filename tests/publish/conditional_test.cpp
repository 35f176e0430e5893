/*
 * Tests the parts of conditional requests. parseHttpDate is run on its three date forms. Entity
 * tags are scanned, and If-Match and If-None-Match lists are matched. evaluatePreconditions reads
 * a request's conditional headers against a file's modification time, and either answers through
 * the writer with 304 or 412 or reports the Range value that still applies. Each table case feeds
 * in one input and checks the parsed time, tag, outcome, status or effective range.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "publish/entity_tags.h"
#include "publish/http_date_parse.h"
#include "publish/preconditions.h"
#include "support/recording_writer.h"

namespace lantrel {
namespace {

using test::RecordingWriter;

constexpr int64_t nov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// When ok is false the parse must fail, and seconds and nanos are checked only on success.
struct DateCase {
  const char* text;
  bool ok;
  int64_t seconds;
  uint32_t nanos;
};

// An ASSERT failure returns from this helper, so the remaining cases in that list are skipped
// after a wrong success or failure.
void expectDates(std::initializer_list<DateCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseHttpDate(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (t) { EXPECT_EQ(*t, (Timestamp{c.seconds, c.nanos})); }
  }
}

// In IMF-fixdate, month and day names may be in any case and the day name is not checked against
// the date. Runs of spaces may separate fields, and the hour may be one digit, but the day,
// minutes, seconds and year may not be shortened. A fraction after . or , keeps nine digits,
// truncated rather than rounded. The zone must be upper-case GMT, with no blanks around the text.
// Leap days follow the Gregorian rules: 1900 is rejected and 2000 accepted.
TEST(ParseHttpDate, ThreeForms) {
  // In the RFC 850 form, years 69 to 99 mean 19xx and 00 to 68 mean 20xx: "68" gives 2068, and
  // "01-Jan-69" gives -31536000, 365 days of 86400 s before the epoch. The zone may be GMT, UTC,
  // any three upper-case letters, or four or five letters ending in T, and an abbreviation that is
  // not local means UTC. In asctime, the day may be padded with a space or a zero, and nothing may
  // follow the year.
  expectDates({
      // IMF-fixdate.
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, nov6, 0},
      {"sUN, 06 nOV 1994 08:49:37 GMT", true, nov6, 0},
      {"Mon, 06 Nov 1994 08:49:37 GMT", true, nov6, 0},  // the day name is not checked
      {"Sun,   06  Nov   1994 08:49:37    GMT", true, nov6, 0},
      {"Sun, 06 Nov 1994 8:49:37 GMT", true, nov6, 0},
      {"Sun, 06 Nov 1994 08:49:37.5 GMT", true, nov6, 500000000},
      {"Sun, 06 Nov 1994 08:49:37,123456789987 GMT", true, nov6, 123456789},
      {"Thu, 29 Feb 1996 00:00:00 GMT", true, 825552000, 0},
      {"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400, 0},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0, 0},
      {"Sun, 06 Nov 1994 08:49:37 gmt", false, 0, 0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0, 0},
      {"Sun,06 Nov 1994 08:49:37 GMT", false, 0, 0},
      {" Sun, 06 Nov 1994 08:49:37 GMT", false, 0, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0, 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0, 0},
      {"Sun, 06 Nov 94 08:49:37 GMT", false, 0, 0},
      {"Sun, 06 Nov 1994 08:49:7 GMT", false, 0, 0},
      {"Sun, 06 Nov 1994 108:49:37 GMT", false, 0, 0},
      {"Sun, 06 Nov 1994 08:49:37. GMT", false, 0, 0},
      {"Sun, 06 Nov 1994 08:49:37\tGMT", false, 0, 0},
      {"Sun, 29 Feb 1995 00:00:00 GMT", false, 0, 0},
      {"Sun, 29 Feb 1900 00:00:00 GMT", false, 0, 0},
      {"Sun, 31 Apr 1994 00:00:00 GMT", false, 0, 0},
      {"Sun, 00 Nov 1994 00:00:00 GMT", false, 0, 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0, 0},
      {"Sun, 06 Nov 1994 23:60:00 GMT", false, 0, 0},
      {"Sun, 06 Nov 1994 23:00:60 GMT", false, 0, 0},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", false, 0, 0},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", false, 0, 0},
      {"", false, 0, 0},
      // RFC 850 with two-digit years and zone abbreviations.
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, nov6, 0},
      {"sUNDAY, 06-nov-94 08:49:37 UTC", true, nov6, 0},
      {"Sunday,  06-Nov-94  08:49:37.25  GMT", true, nov6, 250000000},
      {"Sunday, 06-Nov-68 08:49:37 GMT", true, 3119417377, 0},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", true, -31536000, 0},
      {"Sunday, 06-Nov-94 08:49:37 XYZ", true, nov6, 0},    // not a local abbreviation: UTC
      {"Sunday, 06-Nov-94 08:49:37 ABCT", true, nov6, 0},
      {"Sunday, 06-Nov-94 08:49:37 ABCDT", true, nov6, 0},
      {"Sunday, 06-Nov-94 08:49:37 ABCD", false, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 ABCDET", false, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 XY", false, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 Gmt", false, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37", false, 0, 0},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", false, 0, 0},
      {"Sun, 06-Nov-94 08:49:37 GMT", false, 0, 0},
      {"Sunday, 06 Nov 94 08:49:37 GMT", false, 0, 0},
      // asctime.
      {"Sun Nov  6 08:49:37 1994", true, nov6, 0},
      {"Sun Nov 6 08:49:37 1994", true, nov6, 0},
      {"Sun Nov 06 08:49:37 1994", true, nov6, 0},
      {"sun NOV  6 08:49:37.1 1994", true, nov6, 100000000},
      {"Sun Nov  6 08:49:37 1994 ", false, 0, 0},
      {"Sun Nov  6 08:49:37 94", false, 0, 0},
      {"Sun Nov 106 08:49:37 1994", false, 0, 0},
      {"Sun Nov  6 08:49:37 1994 GMT", false, 0, 0},
  });
}

// Zone abbreviations of the server's local zone apply its offset, also when
// a summer abbreviation names a winter date.
TEST(ParseHttpDate, LocalZoneAbbreviations) {
  // TZ is process-wide, so it is saved here and restored at the end to keep it from leaking into
  // later tests.
  const char* saved = std::getenv("TZ");
  std::string savedTz = saved ? saved : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  // Under EST5EDT, EST adds 5 hours to reach UTC and EDT adds 4, chosen by the abbreviation alone:
  // 06 Nov written in EDT still gets 4. PST is not this zone's abbreviation, so it reads as UTC.
  expectDates({
      {"Sunday, 06-Nov-94 08:49:37 EST", true, nov6 + 5 * 3600, 0},
      {"Wednesday, 06-Jul-94 08:49:37 EDT", true, 773484577 + 4 * 3600, 0},
      {"Sunday, 06-Nov-94 08:49:37 EDT", true, nov6 + 4 * 3600, 0},
      {"Sunday, 06-Nov-94 08:49:37 PST", true, nov6, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, nov6, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, nov6, 0},
  });
  // Puts back the previous TZ, or removes it if it was unset, and tzset reloads it.
  if (saved) ::setenv("TZ", savedTz.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Blanks before the tag are skipped and the trailing CR LF does not reach rest, while the space
// right after the tag does. Inside the quotes, printable characters and bytes from 0x80 to 0xFF
// are accepted, but space, DEL and NUL fail. The W/ prefix must be upper-case.
TEST(EntityTags, Scan) {
  struct Case {
    std::string text;
    const char* tag;  // nullptr: the scan fails
    const char* rest;
  } cases[] = {
      {"\"abc\"", "\"abc\"", ""},
      {" \t W/\"abc\" , x\r\n", "W/\"abc\"", " , x"},
      {"\"\"", "\"\"", ""},
      {"\"a!#~\x80\xFF\"rest", "\"a!#~\x80\xFF\"", "rest"},
      {"\"", nullptr, nullptr},
      {"W/", nullptr, nullptr},
      {"W/\"", nullptr, nullptr},
      {"w/\"a\"", nullptr, nullptr},
      {"abc", nullptr, nullptr},
      {"\"a b\"", nullptr, nullptr},
      {"\"a\x7F\"", nullptr, nullptr},
      {std::string("\"a\0\"", 4), nullptr, nullptr},
      {"\"abc", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = scanEntityTag(c.text);
    if (c.tag == nullptr) {
      EXPECT_FALSE(s.has_value());
    } else {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->tag, c.tag);
      EXPECT_EQ(s->rest, c.rest);
    }
  }
}

// none comes only from an empty value. Once the scan reaches a star, If-Match is true and
// If-None-Match false, and "*garbage" still counts as a star. A malformed element stops the scan,
// so in "a, *" the star is never seen. A list of only commas, like one whose tags all differ,
// matches nothing.
TEST(EntityTags, MatchLists) {
  struct Case {
    const char* value;
    Outcome ifMatch, ifNoneMatch;
  } cases[] = {
      {"", Outcome::none, Outcome::none},
      {"*", Outcome::isTrue, Outcome::isFalse},
      {"*garbage", Outcome::isTrue, Outcome::isFalse},
      {"\"a\"", Outcome::isFalse, Outcome::isTrue},
      {"\"a\", W/\"b\"", Outcome::isFalse, Outcome::isTrue},
      {" , ,\"a\" ,  *", Outcome::isTrue, Outcome::isFalse},
      {"\"a\"\"b\"*", Outcome::isTrue, Outcome::isFalse},  // no comma needed between elements
      {"a, *", Outcome::isFalse, Outcome::isTrue},         // malformed first element
      {" , ", Outcome::isFalse, Outcome::isTrue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ifMatchOutcome(c.value), c.ifMatch);
    EXPECT_EQ(ifNoneMatchOutcome(c.value), c.ifNoneMatch);
  }
}

const std::string atMod = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
// A modification time 0.7 s into the second that Last-Modified shows.
constexpr Timestamp modified{nov6, 700000000};
constexpr Timestamp epoch{0, 0};

// A status of 0 means evaluation gave no answer. effectiveRange is the Range value still to apply,
// and it is empty when there is none or when If-Range removed it.
struct PreconditionCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  Timestamp modified;
  int status;  // 0: not done
  const char* effectiveRange;
};

TEST(Preconditions, Evaluation) {
  // modified lies 0.7 s past atMod, yet If-Modified-Since atMod gives 304 and If-Unmodified-Since
  // atMod passes, so the file time is compared at whole seconds. "before" is a full second earlier
  // and counts as modified. File times of epoch or zeroTime make both date conditions ignored.
  const std::string range = "bytes=0-1";
  // The cases fix the order of checks. If-Match comes first and hides If-Unmodified-Since.
  // If-Unmodified-Since comes next, and its 412 wins over If-None-Match. If-None-Match then hides
  // If-Modified-Since whenever it is present, even when malformed. A 304 comes only for GET or
  // HEAD in exact case. A matching If-None-Match on other methods gives 412, and If-Modified-Since
  // is ignored for them.
  PreconditionCase cases[] = {
      {"no headers", "GET", {}, modified, 0, ""},
      {"ims equal", "GET", {{"If-Modified-Since", atMod}}, modified, 304, ""},
      {"ims equal head", "HEAD", {{"If-Modified-Since", atMod}}, modified, 304, ""},
      {"ims a second earlier", "GET", {{"If-Modified-Since", before}}, modified, 0, ""},
      {"ims later", "GET", {{"If-Modified-Since", after}}, modified, 304, ""},
      {"ims lower-case zone ignored", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 gmt"}}, modified, 0, ""},
      {"ims POST ignored", "POST", {{"If-Modified-Since", after}}, modified, 0, ""},
      {"ims lower-case get ignored", "get", {{"If-Modified-Since", after}}, modified, 0, ""},
      {"ims rfc850 2068", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-68 08:49:37 GMT"}}, modified, 304, ""},
      {"ims asctime two blanks", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, modified, 304, ""},
      {"ims epoch file ignored", "GET", {{"If-Modified-Since", after}}, epoch, 0, ""},
      {"ims zero time ignored", "GET", {{"If-Modified-Since", after}}, zeroTime, 0, ""},
      {"inm star GET", "GET", {{"If-None-Match", "*"}}, modified, 304, ""},
      {"inm star POST", "POST", {{"If-None-Match", "*"}}, modified, 412, ""},
      {"inm tags beat ims", "GET", {{"If-None-Match", "\"a\", \"b\""}, {"If-Modified-Since", after}}, modified, 0, ""},
      {"inm malformed beats ims", "GET", {{"If-None-Match", "x"}, {"If-Modified-Since", after}}, modified, 0, ""},
      {"im star", "GET", {{"If-Match", "*"}}, modified, 0, ""},
      {"im tags only", "GET", {{"If-Match", "\"a\", W/\"b\""}}, modified, 412, ""},
      {"im tag then star", "GET", {{"If-Match", "\"a\", *"}}, modified, 0, ""},
      {"im unquoted then star", "GET", {{"If-Match", "a, *"}}, modified, 412, ""},
      {"im hides ius", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, modified, 0, ""},
      {"ius earlier GET", "GET", {{"If-Unmodified-Since", before}}, modified, 412, ""},
      {"ius earlier DELETE", "DELETE", {{"If-Unmodified-Since", before}}, modified, 412, ""},
      {"ius equal", "GET", {{"If-Unmodified-Since", atMod}}, modified, 0, ""},
      {"ius unparseable", "GET", {{"If-Unmodified-Since", "yesterday"}}, modified, 0, ""},
      {"ius epoch file ignored", "GET", {{"If-Unmodified-Since", before}}, epoch, 0, ""},
      {"ius before inm", "GET", {{"If-Unmodified-Since", before}, {"If-None-Match", "*"}}, modified, 412, ""},
      {"range kept", "GET", {{"Range", range}}, modified, 0, "bytes=0-1"},
      {"if-range same second", "GET", {{"Range", range}, {"If-Range", atMod}}, modified, 0, "bytes=0-1"},
      {"if-range other date", "GET", {{"Range", range}, {"If-Range", before}}, modified, 0, ""},
      {"if-range entity tag", "GET", {{"Range", range}, {"If-Range", "\"a\""}}, modified, 0, ""},
      {"if-range neither", "GET", {{"Range", range}, {"If-Range", "neither"}}, modified, 0, ""},
      {"if-range ignored for POST", "POST", {{"Range", range}, {"If-Range", "neither"}}, modified, 0, "bytes=0-1"},
      {"if-range epoch matches", "GET", {{"Range", range}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, epoch, 0,
       "bytes=0-1"},
      {"if-range zero time", "GET", {{"Range", range}, {"If-Range", "Mon, 01 Jan 0001 00:00:00 GMT"}}, zeroTime, 0,
       ""},
  };
  // If-Range is considered only for GET. The range is kept only when the If-Range date equals the
  // file time at whole seconds. An entity tag or text that is not a date drops the range. An epoch
  // date matches an epoch file time, but a zeroTime file drops the range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    RecordingWriter w;
    // When done, the status is written to w. The body stays empty in every case.
    Preconditions p = evaluatePreconditions(r, c.modified, w);
    EXPECT_EQ(p.done, c.status != 0);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(p.effectiveRange, c.effectiveRange);
    EXPECT_TRUE(w.body().empty());
  }
}

// A 412 leaves the prepared reply headers as they were. A 304 removes the entity headers and keeps
// only Last-Modified.
TEST(Preconditions, ReplyHeaders) {
  const auto prepared = [] {
    auto w = std::make_unique<RecordingWriter>();
    w->headers().set("Last-Modified", atMod);
    w->headers().set("Content-Type", "text/plain");
    w->headers().set("Content-Length", "5");
    w->headers().set("Content-Encoding", "gzip");
    return w;
  };
  Request r;
  r.method = "GET";
  r.headers.set("If-Unmodified-Since", before);
  auto w412 = prepared();
  ASSERT_TRUE(evaluatePreconditions(r, modified, *w412).done);
  EXPECT_EQ(w412->status(), 412);
  EXPECT_EQ(w412->sent().size(), 4u);  // nothing removed, nothing added

  r.headers.clear();
  r.headers.set("If-Modified-Since", atMod);
  auto w304 = prepared();
  ASSERT_TRUE(evaluatePreconditions(r, modified, *w304).done);
  EXPECT_EQ(w304->status(), 304);
  // Of the four prepared headers, only Last-Modified survives the 304.
  EXPECT_EQ(w304->sent().size(), 1u);
  EXPECT_EQ(w304->sent().get("Last-Modified"), atMod);
}

}  // namespace
}  // namespace lantrel
