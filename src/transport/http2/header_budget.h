// Budgets for the decoded header fields that requests hold. HPACK lets a
// client reference one large table entry many times, so a few kilobytes on
// the wire can decode to a full header list; the header list limit bounds
// one request, these bound what all the requests of a connection, and of
// the whole process, may hold at once. A request over budget is refused
// before it is built (REFUSED_STREAM, RFC 9113 section 8.7: the client may
// retry it), and the connection goes on.
#pragma once

#include <cstddef>
#include <utility>

#include "transport/http2/header_block.h"

namespace lantrel::http2 {

// connectionHeaderBudget: decoded header octets (counted as the header list
// limit counts them) held by the requests of one connection: four full
// header lists, or thousands of ordinary requests.
inline constexpr size_t connectionHeaderBudget = 4 * maxHeaderListSize;
// processHeaderBudget: the same, for all connections of the process.
inline constexpr size_t processHeaderBudget = 64 * maxHeaderListSize;

class HeaderBudget;

namespace detail {
// HeaderLedger: a connection's count, kept on the heap so that charges can
// outlive their connection's session (coroutine frames destroyed in any
// order at shutdown); the last of the session and its charges frees it.
struct HeaderLedger {
  size_t held = 0;
  size_t charges = 0;  // live charges drawing on it
  bool budgetGone = false;
};
}  // namespace detail

// HeaderCharge: octets taken from a connection's budget (and the process
// budget), given back when the charge is destroyed or released. It travels
// with the request it pays for. Move-only.
class HeaderCharge {
 public:
  HeaderCharge() = default;
  HeaderCharge(HeaderCharge&& o) noexcept
      : ledger_(std::exchange(o.ledger_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  HeaderCharge& operator=(HeaderCharge&& o) noexcept {
    if (this != &o) {
      release();
      ledger_ = std::exchange(o.ledger_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  HeaderCharge(const HeaderCharge&) = delete;
  HeaderCharge& operator=(const HeaderCharge&) = delete;
  ~HeaderCharge() { release(); }

  size_t bytes() const { return bytes_; }
  void release();
  // merge: takes over o's octets (o must come from the same budget, or be
  // empty).
  void merge(HeaderCharge&& o);

 private:
  friend class HeaderBudget;
  detail::HeaderLedger* ledger_ = nullptr;
  size_t bytes_ = 0;
};

// HeaderBudget: the budget of one connection. Used on the connection's own
// thread; the process budget it draws on is shared between threads.
class HeaderBudget {
 public:
  explicit HeaderBudget(size_t limit = connectionHeaderBudget) : limit_(limit) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;
  ~HeaderBudget();

  // take: charges n octets when both this connection and the process stay
  // within their budgets; otherwise leaves into empty and returns false.
  bool take(size_t n, HeaderCharge& into);

  size_t held() const { return ledger_ ? ledger_->held : 0; }
  // processHeld: octets held by all connections.
  static size_t processHeld();
  // setProcessLimit: replaces the process budget (tests); returns the old one.
  static size_t setProcessLimit(size_t limit);

 private:
  size_t limit_;
  detail::HeaderLedger* ledger_ = nullptr;  // made with the first charge
};

}  // namespace lantrel::http2
