// Test support for record-layer tests: feeding bytes in, and counting heap
// allocations (through the sanitizer allocator's hooks) while records are
// protected and opened.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "transport/tls/record_layer.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace lantrel::tls::test {

// feed: hands bytes to the record layer as if read from the socket.
inline void feed(RecordLayer& rl, std::span<const uint8_t> bytes) {
  std::span<uint8_t> space = rl.inputSpace(rl.inputBuffered() + bytes.size());
  ASSERT_GE(space.size(), bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  rl.inputReceived(bytes.size());
}

// cut: data as consecutive pieces whose sizes cycle through `sizes` (0 makes
// an empty piece); the last piece takes what is left.
inline std::vector<std::span<const uint8_t>> cut(std::span<const uint8_t> data, std::initializer_list<size_t> sizes) {
  std::vector<std::span<const uint8_t>> pieces;
  for (auto it = sizes.begin(); !data.empty(); it = std::next(it) == sizes.end() ? sizes.begin() : std::next(it)) {
    const size_t n = std::min(*it, data.size());
    pieces.push_back(data.first(n));
    data = data.subspan(n);
  }
  return pieces;
}

#if defined(__SANITIZE_ADDRESS__)
// AllocationCounter: counts every allocation from construction to stop()
// (or destruction, on an early return). The sanitizer keeps every hook
// installed and calls each one, so the hooks go in once per process and a
// flag says whether to count.
class AllocationCounter {
 public:
  AllocationCounter() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    (void)installed;
    count_ = 0;
    counting_ = true;
  }
  ~AllocationCounter() { stop(); }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  // stop: ends the count and returns it.
  long stop() {
    counting_ = false;
    return count_.load();
  }

 private:
  static void onMalloc(const volatile void*, size_t) {
    if (counting_.load(std::memory_order_relaxed)) count_.fetch_add(1, std::memory_order_relaxed);
  }
  static void onFree(const volatile void*) {}
  static inline std::atomic<long> count_{0};
  static inline std::atomic<bool> counting_{false};
};
#endif

}  // namespace lantrel::tls::test
