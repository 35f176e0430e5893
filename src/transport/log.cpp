/*
 * Formats messages as time-stamped lines and writes them to a descriptor held in an atomic, so
 * setLogFd can switch the sink while other threads are logging.
 */
#include "transport/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace lantrel {
namespace {
std::atomic<int> logFd{2};
}

void setLogFd(int fd) { logFd.store(fd); }

std::string formatLogLine(std::string_view message, long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0. The stamp, including its trailing blank, is 20
  // characters, well within the buffer.
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message, static_cast<long long>(std::time(nullptr)));
  // One write per line; a short write (a pipe under pressure) is finished
  // with further writes rather than lost.
  const char* p = line.data();
  size_t left = line.size();
  int fd = logFd.load();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A write error other than EINTR drops the rest of the line without reporting it.
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void fatal(const Error& error) {
  logLine(error.message);
  // _Exit ends the process without running atexit handlers or flushing stdio; the line has already
  // gone out through write.
  std::_Exit(1);
}

}  // namespace lantrel
