/*
 * Creates the workers, each an io_context hinted for one thread and kept from returning when idle
 * by its work guard; runAll runs them all and stop makes them return.
 */
#include "server/runtime.h"

#include "transport/close_batch.h"
#include "transport/worker_turn.h"

namespace lantrel {

Runtime::Runtime(unsigned workers) {
  // hardware_concurrency may report 0, so at least one worker is made.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i)
    workers_.push_back(std::make_unique<Worker>(std::make_unique<asio::io_context>(1)));
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

size_t Runtime::next() {
  const size_t i = next_;
  // Wraps around: with 4 workers the calls return 0, 1, 2, 3, 0.
  next_ = (next_ + 1) % workers_.size();
  return i;
}

void Runtime::runAll() {
  // Workers that must share cores take turns on them (see worker_turn.h).
  const bool takeTurns = turns::shouldEnable(static_cast<unsigned>(workers_.size()));
  auto run = [takeTurns](asio::io_context& context) {
    if (takeTurns) turns::enable(context);
    closes::enable(context);
    context.run();
    // Worker 0's thread is the caller's, and outlives the context.
    closes::disable();
    turns::disable();
  };
  // Starts at 1 because worker 0 runs on the calling thread below.
  for (size_t i = 1; i < workers_.size(); ++i) threads_.emplace_back([this, i, run] { run(*workers_[i]->context); });
  run(*workers_[0]->context);
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Runtime::stop() {
  // stop is needed because the work guards keep run from returning on its own.
  for (auto& w : workers_) w->context->stop();
}

}  // namespace lantrel
