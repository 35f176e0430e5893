// The log: one line per message on standard error, written with a single
// write(2) so lines from concurrent connections never interleave.
// Form: "YYYY/MM/DD HH:MM:SS message\n" in local time; the line feed is added
// only when the message does not already end with one.
#pragma once

#include <string>
#include <string_view>

#include "transport/result.h"

namespace lantrel {

// logLine: writes one log line to the log sink.
void logLine(std::string_view message);

// fatal: writes the error's message as one log line and exits with status 1.
[[noreturn]] void fatal(const Error& error);

// formatLogLine: the full line for a message at the given Unix time (local zone).
std::string formatLogLine(std::string_view message, long long unixSeconds);

// setLogFd: redirects the log (tests); the default is standard error (2).
void setLogFd(int fd);

}  // namespace lantrel
