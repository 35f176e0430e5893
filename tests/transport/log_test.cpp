/*
 * Tests the local-time log line form, that whole lines from concurrent writers reach the log
 * descriptor unsplit, and the HTTP date form.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "transport/http_date.h"
#include "transport/log.h"

namespace lantrel {
namespace {

TEST(Log, LineFormInLocalTime) {
  // The stamp follows TZ, so each zone is set and applied with tzset: 784111777 is 1994/11/06
  // 08:49:37 in UTC, and the epoch reads 09:00:00 in Tokyo, nine hours ahead.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatLogLine("hello", 784111777), "1994/11/06 08:49:37 hello\n");
  // A message that already ends in a newline gets no second one.
  EXPECT_EQ(formatLogLine("ends\n", 0), "1970/01/01 00:00:00 ends\n");
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ(formatLogLine("x", 0), "1970/01/01 09:00:00 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setLogFd(fds[1]);
  std::string reader;
  // The pipe is drained on its own thread so the writers never stall on a full pipe.
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) reader.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logLine(std::string(1000, static_cast<char>('a' + t)));
    });
  for (auto& w : writers) w.join();
  // Logging goes back to stderr before the write end closes, which lets the drain thread's read
  // return 0 and finish.
  setLogFd(2);
  close(fds[1]);
  drain.join();
  close(fds[0]);
  // Each line: a 20-byte stamp, then 1000 copies of one letter.
  auto wellFormed = [](std::string_view l) {
    // The stamp is 19 bytes plus a blank, so 4 threads of 200 lines give 800 lines of 20 + 1000 +
    // 1 = 1021 bytes each.
    if (l.size() != 20 + 1000 + 1 || l[4] != '/' || l[7] != '/' || l[10] != ' ' || l[13] != ':' || l[19] != ' ')
      return false;
    return l.find_first_not_of(l[20], 20) == 1020 && l[20] >= 'a' && l[20] <= 'd';
  };
  size_t lines = 0;
  for (size_t pos = 0; pos < reader.size(); ++lines) {
    size_t nl = reader.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_TRUE(wellFormed(std::string_view(reader).substr(pos, nl + 1 - pos))) << reader.substr(pos, 40);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // -1 is the last second before the epoch, 951782400 a leap day and 253402300799 the last second
  // of year 9999.
  EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

}  // namespace
}  // namespace lantrel
