#include "transport/close_batch.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "transport/descriptor_share.h"

namespace lantrel::closes {

namespace {

struct Waiting {
  asio::io_context* context = nullptr;
  std::array<int, maxWaiting> fds{};
  size_t count = 0;
  bool posted = false;  // a flush is queued on the context
};
thread_local Waiting waiting_;

// underPressure: the process holds more descriptors than the high-water
// mark; then every descriptor given back counts, and none waits.
bool underPressure() {
  const size_t lim = descriptors::limit.load(std::memory_order_relaxed);
  if (lim == 0) return false;
  const size_t held = descriptors::openFiles.load(std::memory_order_relaxed) +
                      descriptors::openConnections.load(std::memory_order_relaxed);
  return held > descriptors::highWater(lim);
}

}  // namespace

void enable(asio::io_context& context) { waiting_.context = &context; }

void disable() {
  flush();
  waiting_ = Waiting{};
}

void flush() {
  Waiting& w = waiting_;
  if (w.count == 0) return;
  const size_t n = w.count;
  w.count = 0;
  std::sort(w.fds.begin(), w.fds.begin() + static_cast<std::ptrdiff_t>(n));
  // Every number of a run is one of ours and still open, so no other
  // descriptor can lie inside it.
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && w.fds[j] == w.fds[j - 1] + 1) ++j;
    if (j - i == 1 || ::close_range(static_cast<unsigned>(w.fds[i]), static_cast<unsigned>(w.fds[j - 1]), 0) != 0)
      for (size_t k = i; k < j; ++k) ::close(w.fds[k]);
    i = j;
  }
  descriptors::openFiles.fetch_sub(n, std::memory_order_relaxed);
}

void closeFile(int fd) {
  Waiting& w = waiting_;
  if (!w.context || underPressure()) {
    ::close(fd);
    descriptors::openFiles.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  if (w.count == maxWaiting) flush();
  // The first to wait posts the flush behind the work that is ready now: it
  // runs once this pass of the event loop has been served, before the
  // replies of the pass are written.
  if (!w.posted) {
    w.posted = true;
    asio::post(*w.context, [] {
      waiting_.posted = false;
      flush();
    });
  }
  w.fds[w.count++] = fd;
}

size_t waiting() { return waiting_.count; }

}  // namespace lantrel::closes
