// Worker turns: workers that share a core hand it over between passes.
//
// A worker is one thread running one io_context. When the workers outnumber
// the cores the process may run on, two of them time-share a core, and the
// kernel switches between two busy threads only once the running one has
// used up its slice, which (user code not being preempted otherwise) it
// notices at the next tick: 4 ms at 250 Hz. Under a keep-alive load a worker
// is never idle (its clients answer each reply with the next request while
// it serves the others), so it holds the core for the whole tick while the
// requests of the other worker's connections wait; those requests make the
// latency tail. With turns on, a worker that has taken input posts a turn
// behind the work that is ready; the turn runs once that pass is over and
// yields the core, so two busy workers alternate pass by pass, as one event
// loop would serve their connections.
#pragma once

#include <chrono>

namespace asio {
class io_context;
}

namespace lantrel::turns {

// minimumRun: a worker yields at most once in this long. A yield moves the
// worker's virtual deadline a slice later, so yielding after every short
// pass would hand the core to unrelated threads too; and the system call
// is not free.
inline constexpr std::chrono::microseconds minimumRun{500};

// enable: this thread runs `context` and hands the core over between
// passes. Called on the worker's own thread before it runs.
void enable(asio::io_context& context);

// disable: this thread no longer runs a worker (its turn, if armed, is
// dropped with the context).
void disable();

// shouldEnable: `workers` outnumber the cores this process may run on.
bool shouldEnable(unsigned workers);

// tookInput: a socket read completed on this thread; arms the turn for the
// end of the current pass (once a pass). Nothing when turns are off.
void tookInput();

// taken: yields made by every worker of the process so far.
unsigned long taken();

}  // namespace lantrel::turns
