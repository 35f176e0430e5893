// Runtime: one io_context per core, each run by one thread. Every flow of a
// connection runs on its worker's io_context, so connection state needs no locks.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace lantrel {

class Runtime {
 public:
  // Runtime: `workers` io_contexts (0: one per core).
  explicit Runtime(unsigned workers = 0);
  ~Runtime();

  size_t size() const { return workers_.size(); }
  asio::io_context& worker(size_t i) { return *workers_[i]->context; }
  // next: the index of the worker for the next connection, round-robin.
  // Called only from the acceptor's thread.
  size_t next();

  // runAll: runs workers 1.. on their own threads and worker 0 on the
  // calling thread; returns when stop() has been called.
  void runAll();
  // stop: makes every worker return; thread-safe.
  void stop();

 private:
  struct Worker {
    std::unique_ptr<asio::io_context> context;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    explicit Worker(std::unique_ptr<asio::io_context> c) : context(std::move(c)), guard(context->get_executor()) {}
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

}  // namespace lantrel
