#include "server/runtime.h"

namespace lantrel {

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i)
    workers_.push_back(std::make_unique<Worker>(std::make_unique<asio::io_context>(1)));
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

size_t Runtime::pick() const {
  size_t best = 0;
  size_t fewest = workers_[0]->connections.load(std::memory_order_relaxed);
  for (size_t i = 1; i < workers_.size() && fewest != 0; ++i) {
    size_t n = workers_[i]->connections.load(std::memory_order_relaxed);
    if (n < fewest) {
      best = i;
      fewest = n;
    }
  }
  return best;
}

void Runtime::runAll() {
  for (size_t i = 1; i < workers_.size(); ++i) threads_.emplace_back([this, i] { workers_[i]->context->run(); });
  workers_[0]->context->run();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Runtime::stop() {
  for (auto& w : workers_) w->context->stop();
}

}  // namespace lantrel
