// The input hint: a flow that expects its next read to find bytes waiting
// says so for one stream, and that stream's next read may try the socket
// directly first, so that a read that succeeds completes inline instead of
// through a turn of the scheduler. Per thread: a stream and the flow that
// reads it live on one worker, and the hint is given right before the
// read it is for.
#pragma once

namespace lantrel::inputHint {

namespace detail {
inline thread_local const void* expected = nullptr;
}

// expect: the next read of `stream` will probably find bytes waiting.
inline void expect(const void* stream) { detail::expected = stream; }

// take: whether the hint is for `stream`; it is spent either way for that
// stream.
inline bool take(const void* stream) {
  if (detail::expected != stream) return false;
  detail::expected = nullptr;
  return true;
}

}  // namespace lantrel::inputHint
