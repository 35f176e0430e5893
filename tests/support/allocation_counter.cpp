// The replacement operator new and delete behind AllocationCounter. A
// replacement is per binary, so this file is built into its own library,
// linked only by the tests that count.
#include "support/allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Read with relaxed order on every allocation, so the hot path pays no fence; start and stop use
// the default sequentially consistent stores.
std::atomic<bool> counting{false};
// A default-constructed id matches no running thread, so nothing is counted until countThisThread
// has named one, even while counting is on.
std::atomic<std::thread::id> countedThread{};
std::atomic<long> allocations{0};

// Every replacement new comes here. The count is taken before the block is obtained, so a request
// that then fails with bad_alloc is still counted. A zero-byte request is raised to one byte, so
// each call returns its own non-null block.
void* allocate(std::size_t size, std::size_t align = 0) {
  if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() == countedThread.load())
    allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  // aligned_alloc is given a size rounded up to a multiple of the alignment, e.g. 100 bytes at
  // 64-byte alignment becomes (100 + 63) / 64 * 64 = 128; alignments up to max_align_t take plain
  // malloc.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace lantrel::test {

void AllocationCounter::countThisThread() {
  countedThread.store(std::this_thread::get_id());
}

void AllocationCounter::start() {
  allocations.store(0);
  counting.store(true);
}

long AllocationCounter::stop() {
  counting.store(false);
  return allocations.load();
}

}  // namespace lantrel::test

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
// The nothrow forms reuse the throwing path and turn its bad_alloc into nullptr.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
// Blocks from malloc and aligned_alloc are both released by free, so each delete form drops its
// size and alignment arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
