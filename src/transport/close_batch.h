// Closing the files a worker's handlers are done with, a pass at a time.
//
// Every request opens its file afresh and closes it when its reply has
// taken the bytes (nothing is kept open between requests). On this kind of
// machine the system call's entry and exit cost about as much as the close
// itself, and a worker serving a burst of HTTP/2 streams closes one file
// per stream within a single pass of its event loop. So a worker's closes
// wait for the end of the pass, and the descriptors still open then are
// closed together, with one close_range() per run of adjacent numbers. A
// waiting descriptor refers to a file no request reads any more; nothing
// is served from it.
#pragma once

#include <cstddef>

namespace asio {
class io_context;
}

namespace lantrel::closes {

// maxWaiting: descriptors that may wait on one worker; the next close
// closes them all at once.
inline constexpr size_t maxWaiting = 64;

// enable: this thread runs `context`; its closes may wait for the end of the
// current pass. Called on the worker's own thread before it runs.
void enable(asio::io_context& context);

// disable: closes whatever waits; closes on this thread happen at once from
// now on.
void disable();

// closeFile: closes fd, a file descriptor counted in descriptors::openFiles,
// and uncounts it when it is closed: at once on a thread without a worker,
// under descriptor pressure, or when maxWaiting are already waiting, else at
// the end of the current pass.
void closeFile(int fd);

// flush: closes every descriptor waiting on this thread now.
void flush();

// waiting: descriptors waiting on this thread (for tests).
size_t waiting();

}  // namespace lantrel::closes
