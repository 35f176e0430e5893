// RecordBuffer: a byte vector whose resize leaves new bytes uninitialised,
// so sealing a record into it writes each byte once (the cipher's output)
// instead of zeroing it first.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace lantrel::tls {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using RecordBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace lantrel::tls
