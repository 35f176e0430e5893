#include "transport/worker_turn.h"

#include <sched.h>
#include <sys/resource.h>

#include <atomic>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace lantrel::turns {

namespace {
struct Turn {
  asio::io_context* context = nullptr;
  bool armed = false;
  // The current run: since the last yield, or since the worker last slept.
  std::chrono::steady_clock::time_point runStart{};
  // The thread's voluntary context switches when last looked at: each one is
  // a sleep (the reactor waiting for input, mostly).
  long sleeps = -1;
};
thread_local Turn turn;
std::atomic<unsigned long> yields{0};

void endOfPass() {
  turn.armed = false;
  turn.runStart = std::chrono::steady_clock::now();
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

long voluntarySwitches() {
  rusage usage;
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_nvcsw;
}

void tookInput() {
  if (!turn.context || turn.armed) return;
  // Within minimumRun of the start of the run nothing is posted.
  const auto now = std::chrono::steady_clock::now();
  if (now - turn.runStart < minimumRun) return;
  // A worker that slept since then was not holding the core: the other
  // worker had it meanwhile. Such a worker (serving one connection at a
  // time, handshakes one after the other) starts a new run instead of
  // paying for a turn: a posted handler, a look at the reactor and the
  // yield. A worker that has not slept for minimumRun is kept busy by its
  // input, and only then does the other worker's input wait on it.
  const long sleeps = voluntarySwitches();
  if (sleeps != turn.sleeps) {
    turn.sleeps = sleeps;
    turn.runStart = now;
    return;
  }
  turn.armed = true;
  // Posted behind every handler that is ready now (and behind the reactor's
  // next look, which queues what became ready meanwhile): it runs once the
  // pass has been served.
  asio::post(*turn.context, endOfPass);
}

unsigned long taken() { return yields.load(std::memory_order_relaxed); }

}  // namespace lantrel::turns
