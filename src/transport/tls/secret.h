// Secret: key material that wipes itself, and the comparison that takes the
// same time whatever the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lantrel::tls {

// Secret: key material of up to `capacity` bytes, wiped when it dies.
// Move-only; clone() makes a deliberate copy. A size above the capacity is
// a programming error (every size is a constant of the suite) and throws
// std::length_error.
class Secret {
 public:
  static constexpr size_t capacity = 80;
  Secret() = default;
  explicit Secret(std::span<const uint8_t> bytes);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::span<const uint8_t> bytes() const { return {data_.data(), size_}; }
  std::span<uint8_t> writable(size_t n);  // resizes to n (at most capacity) and returns the bytes
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Secret clone() const { return Secret(bytes()); }
  void wipe();

 private:
  std::array<uint8_t, capacity> data_{};
  size_t size_ = 0;
};

// constantTimeEqual: compares two byte strings without a data-dependent time.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace lantrel::tls
