#include "transport/worker_turn.h"

#include <sched.h>

#include <atomic>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace lantrel::turns {

namespace {
struct Turn {
  asio::io_context* context = nullptr;
  bool armed = false;
  std::chrono::steady_clock::time_point lastYield{};
};
thread_local Turn turn;
std::atomic<unsigned long> yields{0};

void endOfPass() {
  turn.armed = false;
  turn.lastYield = std::chrono::steady_clock::now();
  yields.fetch_add(1, std::memory_order_relaxed);
  // With no other thread runnable on this core the call returns at once.
  ::sched_yield();
}
}  // namespace

void enable(asio::io_context& context) { turn.context = &context; }

void disable() { turn = Turn{}; }

bool shouldEnable(unsigned workers) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return static_cast<unsigned>(CPU_COUNT(&set)) < workers;
}

void tookInput() {
  if (!turn.context || turn.armed) return;
  // Within minimumRun of the last yield nothing is posted: a worker that
  // serves one connection at a time (handshakes one after the other) takes
  // several inputs a connection, and each turn posted costs a handler and a
  // look at the reactor.
  if (std::chrono::steady_clock::now() - turn.lastYield < minimumRun) return;
  turn.armed = true;
  // Posted behind every handler that is ready now (and behind the reactor's
  // next look, which queues what became ready meanwhile): it runs once the
  // pass has been served.
  asio::post(*turn.context, endOfPass);
}

unsigned long taken() { return yields.load(std::memory_order_relaxed); }

}  // namespace lantrel::turns
