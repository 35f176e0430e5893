/*
 * Counts decoded header octets against one connection's ledger and a process-wide atomic total.
 * take reserves from both and hands out a HeaderCharge pointing at the ledger, and release gives
 * both back. Whichever ends last, the budget or its last charge, deletes the ledger.
 */
#include "transport/http2/header_budget.h"

#include <atomic>

namespace lantrel::http2 {

namespace {
std::atomic<size_t> processHeld_{0};
std::atomic<size_t> processLimit_{processHeaderBudget};
}  // namespace

void HeaderCharge::release() {
  if (!ledger_) return;
  ledger_->held -= bytes_;
  processHeld_.fetch_sub(bytes_, std::memory_order_relaxed);
  // Frees the ledger only once its budget is destroyed; while the budget lives, its destructor
  // frees it.
  if (--ledger_->charges == 0 && ledger_->budgetGone) delete ledger_;
  ledger_ = nullptr;
  bytes_ = 0;
}

void HeaderCharge::merge(HeaderCharge&& o) {
  if (!o.ledger_) return;
  if (!ledger_) {
    *this = std::move(o);
    return;
  }
  bytes_ += std::exchange(o.bytes_, 0);
  --std::exchange(o.ledger_, nullptr)->charges;  // this one stays, so never the last
}

HeaderBudget::~HeaderBudget() {
  if (!ledger_) return;
  if (ledger_->charges == 0)
    delete ledger_;
  else
    ledger_->budgetGone = true;
}

bool HeaderBudget::take(size_t n, HeaderCharge& into) {
  into.release();
  if (n == 0) return true;
  if (n > limit_ - held()) return false;
  // Reserved with a compare-and-swap, so threads racing for the last
  // octets cannot together pass the limit.
  const size_t limit = processLimit_.load(std::memory_order_relaxed);
  size_t cur = processHeld_.load(std::memory_order_relaxed);
  do {
    // Testing cur > limit first covers a limit lowered below what is already held, so limit - cur
    // cannot wrap.
    if (cur > limit || n > limit - cur) return false;
  } while (!processHeld_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  // The ledger is created on the first successful charge, so held() stays 0 until then.
  if (!ledger_) ledger_ = new detail::HeaderLedger;
  ledger_->held += n;
  ++ledger_->charges;
  into.ledger_ = ledger_;
  into.bytes_ = n;
  return true;
}

size_t HeaderBudget::processHeld() {
  return processHeld_.load(std::memory_order_relaxed);
}

size_t HeaderBudget::setProcessLimit(size_t limit) {
  return processLimit_.exchange(limit);
}

}  // namespace lantrel::http2
