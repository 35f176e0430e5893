#include "transport/http2/header_budget.h"

#include <atomic>

namespace lantrel::http2 {

namespace {
std::atomic<size_t> processHeld_{0};
std::atomic<size_t> processLimit_{processHeaderBudget};
}  // namespace

void HeaderCharge::release() {
  if (budget_) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void HeaderCharge::merge(HeaderCharge&& o) {
  if (!o.budget_) return;
  if (!budget_) budget_ = o.budget_;
  bytes_ += std::exchange(o.bytes_, 0);
  o.budget_ = nullptr;
}

bool HeaderBudget::fits(size_t n) const {
  const size_t limit = processLimit_.load(std::memory_order_relaxed);
  const size_t cur = processHeld_.load(std::memory_order_relaxed);
  return n <= limit_ - held_ && cur <= limit && n <= limit - cur;
}

bool HeaderBudget::take(size_t n, HeaderCharge& into) {
  into.release();
  if (n > limit_ - held_) return false;
  // Reserved with a compare-and-swap, so threads racing for the last
  // octets cannot together pass the limit.
  const size_t limit = processLimit_.load(std::memory_order_relaxed);
  size_t cur = processHeld_.load(std::memory_order_relaxed);
  do {
    if (cur > limit || n > limit - cur) return false;
  } while (!processHeld_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  held_ += n;
  into.budget_ = this;
  into.bytes_ = n;
  return true;
}

void HeaderBudget::give(size_t n) {
  held_ -= n;
  processHeld_.fetch_sub(n, std::memory_order_relaxed);
}

size_t HeaderBudget::processHeld() {
  return processHeld_.load(std::memory_order_relaxed);
}

size_t HeaderBudget::setProcessLimit(size_t limit) {
  return processLimit_.exchange(limit);
}

}  // namespace lantrel::http2
