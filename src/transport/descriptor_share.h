// Descriptors that clients make the process hold: one per connection and
// one per file a handler is sending. They are counted where they are
// opened and closed (an atomic add, never a scan of /proc), so a connection
// can be told cheaply, before it starts another request, whether it already
// holds more than its share.
//
// The rule: while the count stays at or below the high-water mark (three
// quarters of the descriptor limit) every request goes on. Above it, a
// connection whose handlers hold its fair share of files or more (the mark
// split between the connections) starts no further request until some
// close. Connections that took many files before the mark was reached keep
// them, so past seven eighths of the limit only a connection holding fewer
// than a small floor may start one. What is left stays for clients that
// hold little: one that stalls hundreds of replies on each of many
// connections cannot starve everyone else's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lantrel {

// DescriptorAccount: the files held open by the handlers of one
// connection. Touched only on that connection's thread; it must outlive
// every file counted in it.
struct DescriptorAccount {
  size_t files = 0;
};

namespace descriptors {

// minFairShare: files a connection may always hold, whatever the pressure,
// so a browser's parallel fetches on one connection still go through (and
// streams refused past it are retried by the browser).
inline constexpr size_t minFairShare = 16;

// Process-wide counts; limit 0 means no limit is known and nothing is ever
// refused.
inline std::atomic<size_t> limit{0};
inline std::atomic<size_t> openFiles{0};
inline std::atomic<size_t> openConnections{0};

inline size_t highWater(size_t lim) {
  return lim / 4 * 3;
}
inline size_t floorMark(size_t lim) {
  return lim - lim / 8;
}

// fairShare: files a connection may hold when held descriptors are counted
// and connections are live: unlimited up to the high-water mark, then the
// mark split between the connections, and past seven eighths the floor.
inline size_t fairShare(size_t lim, size_t held, size_t connections) {
  if (lim == 0 || held <= highWater(lim)) return SIZE_MAX;
  if (held > floorMark(lim)) return minFairShare;
  return std::max(minFairShare, highWater(lim) / std::max<size_t>(connections, 1));
}

// mayStartRequest: whether the connection of account may start another
// request, which may open a file.
inline bool mayStartRequest(const DescriptorAccount& account) {
  const size_t connections = openConnections.load(std::memory_order_relaxed);
  const size_t held = openFiles.load(std::memory_order_relaxed) + connections;
  return account.files < fairShare(limit.load(std::memory_order_relaxed), held, connections);
}

inline void fileOpened(DescriptorAccount* account) {
  openFiles.fetch_add(1, std::memory_order_relaxed);
  if (account) ++account->files;
}
inline void fileClosed(DescriptorAccount* account) {
  openFiles.fetch_sub(1, std::memory_order_relaxed);
  if (account) --account->files;
}

// ConnectionHold: counts one connection for as long as it lives.
class ConnectionHold {
 public:
  ConnectionHold() { openConnections.fetch_add(1, std::memory_order_relaxed); }
  ~ConnectionHold() { openConnections.fetch_sub(1, std::memory_order_relaxed); }
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;
};

}  // namespace descriptors
}  // namespace lantrel
