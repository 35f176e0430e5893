#include "transport/worker_turn.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <thread>

namespace lantrel {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps the thread on its core (no sleep) for `d`.
void spin(std::chrono::microseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

// Yields taken by running `pass` as one handler of a worker's context.
template <typename Pass>
unsigned long yieldsOf(Pass pass) {
  asio::io_context context{1};
  turns::enable(context);
  const unsigned long before = turns::taken();
  asio::post(context, pass);
  context.run();
  turns::disable();
  return turns::taken() - before;
}

// A worker yields once its input has kept it busy, without a sleep, for a
// whole run, and once only however many inputs the pass took; a worker that
// slept in between was not holding the core and does not pay for a turn.
TEST(WorkerTurns, OnlyAWorkerBusyForAWholeRunYields) {
  const auto run = turns::minimumRun + std::chrono::microseconds(200);
  EXPECT_EQ(yieldsOf([&] {
              turns::tookInput();
              spin(run);
              turns::tookInput();
              turns::tookInput();
            }),
            1u);
  EXPECT_EQ(yieldsOf([&] {
              turns::tookInput();
              std::this_thread::sleep_for(run);
              turns::tookInput();
            }),
            0u);
  EXPECT_EQ(yieldsOf([&] {
              turns::tookInput();
              spin(run / 4);
              turns::tookInput();
            }),
            0u);
}

}  // namespace
}  // namespace lantrel
