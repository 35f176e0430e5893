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

asio::io_context& Runtime::next() {
  asio::io_context& c = *workers_[next_]->context;
  next_ = (next_ + 1) % workers_.size();
  return c;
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
