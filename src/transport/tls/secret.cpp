/*
 * Holds key material in a fixed array of capacity bytes, copying it in on construction and move
 * and clearing the whole array with OPENSSL_cleanse whenever it is wiped, moved from or destroyed;
 * constantTimeEqual compares through CRYPTO_memcmp.
 */
#include "transport/tls/secret.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

namespace lantrel::tls {

Secret::Secret(std::span<const uint8_t> bytes) {
  if (bytes.size() > capacity) throw std::length_error("tls: secret larger than its capacity");
  std::memcpy(data_.data(), bytes.data(), bytes.size());
  size_ = bytes.size();
}

// The source is wiped after the copy, so only one object still holds the bytes.
Secret::Secret(Secret&& other) noexcept : size_(other.size_) {
  std::memcpy(data_.data(), other.data_.data(), size_);
  other.wipe();
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // The self-move check above matters: without it this wipe would clear the bytes about to be
    // copied.
    wipe();
    size_ = other.size_;
    std::memcpy(data_.data(), other.data_.data(), size_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

std::span<uint8_t> Secret::writable(size_t n) {
  if (n > capacity) throw std::length_error("tls: secret larger than its capacity");
  size_ = n;
  return {data_.data(), n};
}

void Secret::wipe() {
  // Cleanses the full capacity rather than size_ bytes, so shorter later contents leave no trace
  // of longer earlier ones.
  OPENSSL_cleanse(data_.data(), data_.size());
  size_ = 0;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Unequal lengths return false at once; only the byte comparison is data-independent.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lantrel::tls
