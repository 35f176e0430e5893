#include "server/memory_trim.h"

#include <malloc.h>

#include <asio/steady_timer.hpp>
#include <memory>

#include "publish/block_sender.h"

namespace lantrel {

namespace {
// One worker runs one io_context on one thread, so a flag per thread is
// the worker's own.
thread_local bool trimScheduled = false;
}  // namespace

void scheduleMemoryTrim(const asio::any_io_executor& ex) {
  if (trimScheduled) return;
  trimScheduled = true;
  auto timer = std::make_shared<asio::steady_timer>(ex, memoryTrimDelay);
  timer->async_wait([timer](const asio::error_code& ec) {
    trimScheduled = false;
    if (ec) return;
    // The file blocks a burst of large replies left pooled go back first.
    releaseSpareBlocks();
    // glibc keeps pages freed in the middle of its heaps (the decoded
    // header lists of a closed HTTP/2 connection, its stream records) until
    // it is asked; malloc_trim hands every whole free page back, in every
    // arena.
    ::malloc_trim(0);
  });
}

}  // namespace lantrel
