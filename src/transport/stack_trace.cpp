/*
 * Formats the current call stack as text and describes a single code address. With
 * LANTREL_HAVE_LIBBACKTRACE it reads this executable's debug information; otherwise it uses
 * execinfo backtrace and dladdr symbol names, which give no file or line. Both paths demangle
 * names and cap the trace at maxBytes.
 */
#include "transport/stack_trace.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef LANTREL_HAVE_LIBBACKTRACE
#include <backtrace.h>
#else
#include <dlfcn.h>
#include <execinfo.h>
#endif

namespace lantrel {

namespace {

std::string demangle(const char* name) {
  if (!name) return "?";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // On failure the mangled (or plain C) name is returned unchanged; on success the malloc'd buffer
  // is copied and then freed.
  if (status != 0 || !d) return name;
  std::string out(d);
  std::free(d);
  return out;
}

std::string baseName(const char* path) {
  if (!path) return "?";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

#ifdef LANTREL_HAVE_LIBBACKTRACE

backtrace_state* state() {
  // Thread-safe state over this executable's own debug information.
  static backtrace_state* s = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return s;
}

struct TraceOut {
  std::string text;
  size_t max;
};

// Appends one frame as "function\n\tfile:line\n" and skips frames with neither a name nor a file.
// Returning 1 stops the walk once the budget is reached, so the last frame can overshoot max;
// captureStackTrace truncates afterwards.
int traceFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* out = static_cast<TraceOut*>(data);
  if (!function && !file) return 0;
  out->text += demangle(function);
  out->text += "\n\t";
  out->text += file ? file : "?";
  out->text += ':';
  out->text += std::to_string(line);
  out->text += '\n';
  return out->text.size() >= out->max ? 1 : 0;
}

int callerFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* out = static_cast<CallerInfo*>(data);
  // The innermost (possibly inlined) frame at the address comes first.
  if (out->line != 0 || out->function != "?") return 1;
  out->function = demangle(function);
  out->file = baseName(file);
  out->line = line;
  return 1;
}

// Lookup errors are dropped, so the trace simply lacks those frames.
void ignoreError(void*, const char*, int) {}

#endif

}  // namespace

std::string captureStackTrace(size_t maxBytes, int skip) {
#ifdef LANTREL_HAVE_LIBBACKTRACE
  TraceOut out{{}, maxBytes};
  // skip + 1 also leaves out this function's own frame.
  if (backtrace_state* s = state()) backtrace_full(s, skip + 1, traceFrame, ignoreError, &out);
  if (out.text.size() > maxBytes) out.text.resize(maxBytes);
  return out.text;
#else
  // At most 128 frames are gathered. This path has no file or line, so each frame prints "?" in
  // their place.
  void* frames[128];
  int n = backtrace(frames, 128);
  std::string text;
  for (int i = skip + 1; i < n && text.size() < maxBytes; ++i) {
    Dl_info info{};
    const char* name = dladdr(frames[i], &info) ? info.dli_sname : nullptr;
    text += demangle(name);
    text += "\n\t?\n";
  }
  if (text.size() > maxBytes) text.resize(maxBytes);
  return text;
#endif
}

CallerInfo describeCaller(const void* pc) {
  CallerInfo info;
#ifdef LANTREL_HAVE_LIBBACKTRACE
  // A return address points after the call: look up the call itself.
  if (backtrace_state* s = state())
    backtrace_pcinfo(s, reinterpret_cast<uintptr_t>(pc) - 1, callerFrame, ignoreError, &info);
#else
  Dl_info dl{};
  // Only the function is filled here; file and line keep CallerInfo's defaults.
  if (dladdr(pc, &dl) && dl.dli_sname) info.function = demangle(dl.dli_sname);
#endif
  return info;
}

}  // namespace lantrel
