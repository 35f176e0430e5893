// ByteReader: a bounds-checked, non-owning view over input bytes.
// Every getter returns false when the input is too short and leaves the reader
// unchanged; a length-prefixed field becomes a child reader that cannot see
// past its prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lantrel {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<const uint8_t> rest() const { return data_; }

  bool u8(uint8_t& out) { return uint(1, out); }
  bool u16(uint16_t& out) { return uint(2, out); }
  bool u24(uint32_t& out) { return uint(3, out); }
  bool u32(uint32_t& out) { return uint(4, out); }
  bool u64(uint64_t& out) { return uint(8, out); }

  // bytes: takes the next n bytes as a span into the input.
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // bytes: copies the next out.size() bytes.
  template <size_t N>
  bool bytes(uint8_t (&out)[N]) {
    if (data_.size() < N) return false;
    for (size_t i = 0; i < N; ++i) out[i] = data_[i];
    data_ = data_.subspan(N);
    return true;
  }
  bool skip(size_t n) {
    if (data_.size() < n) return false;
    data_ = data_.subspan(n);
    return true;
  }

  bool u8Prefixed(ByteReader& child) { return prefixed(1, child); }
  bool u16Prefixed(ByteReader& child) { return prefixed(2, child); }
  bool u24Prefixed(ByteReader& child) { return prefixed(3, child); }

 private:
  template <typename T>
  bool uint(size_t n, T& out) {
    if (data_.size() < n) return false;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | data_[i]);
    out = v;
    data_ = data_.subspan(n);
    return true;
  }
  bool prefixed(size_t n, ByteReader& child) {
    ByteReader save = *this;
    uint64_t len = 0;
    if (!uint(n, len) || data_.size() < len) {
      *this = save;
      return false;
    }
    child = ByteReader(data_.first(len));
    data_ = data_.subspan(len);
    return true;
  }

  std::span<const uint8_t> data_;
};

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace lantrel
