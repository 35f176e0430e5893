// Stack traces and caller names for the diagnostics of handler failures.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace lantrel {

// failureTraceLimit: the most stack trace bytes a log line about a failed
// handler or connection carries.
inline constexpr size_t failureTraceLimit = 65536;

// captureStackTrace: the calling thread's stack, innermost frame first, one
// "function\n\tfile:line\n" pair per frame, cut to at most maxBytes; skip
// frames are left out from the top (beyond this function itself).
std::string captureStackTrace(size_t maxBytes, int skip = 0);

// CallerInfo: where a return address lies: the demangled function, the
// source file's base name and the line; "?" and 0 when unknown.
struct CallerInfo {
  std::string function = "?";
  std::string file = "?";
  int line = 0;
};

// describeCaller: CallerInfo of the code that returns to pc (a return
// address, as __builtin_return_address gives).
CallerInfo describeCaller(const void* pc);

}  // namespace lantrel

namespace lantrel {

// TracedLogicError: a programming error that carries the stack trace of
// the place it was raised, for the handler-failure log line.
class TracedLogicError : public std::logic_error {
 public:
  TracedLogicError(const std::string& what, std::string trace) : std::logic_error(what), trace_(std::move(trace)) {}
  const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

}  // namespace lantrel
