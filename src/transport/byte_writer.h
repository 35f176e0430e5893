// ByteWriter: appends to a growable buffer, with scoped length prefixes.
// A child opened for a length prefix patches the length when it goes out of
// scope. Errors are sticky: a body too long for its prefix marks the writer
// failed, it is never truncated. Check ok() once at the end.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lantrel {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(&out), ok_(&okStorage_) {}
  // Children are returned as prvalues (guaranteed elision), so no copy or move exists.
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  ~ByteWriter() { close(); }

  bool ok() const { return *ok_; }
  // fail: marks the whole writer failed (for a caller's own limit checks).
  void fail() { *ok_ = false; }

  void u8(uint8_t v) { put(v, 1); }
  void u16(uint16_t v) { put(v, 2); }
  void u24(uint32_t v) { put(v, 3); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(std::span<const uint8_t> b) {
    assertWritable();
    out_->insert(out_->end(), b.begin(), b.end());
  }
  void bytes(std::string_view s) { bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }

  ByteWriter u8Prefixed() { return child(1); }
  ByteWriter u16Prefixed() { return child(2); }
  ByteWriter u24Prefixed() { return child(3); }

  // close: patches this child's length prefix; called by the destructor.
  void close() {
    if (lenSize_ == 0) return;
    size_t len = out_->size() - lenAt_ - lenSize_;
    if (lenSize_ < 8 && len >= (uint64_t{1} << (8 * lenSize_))) *ok_ = false;
    for (size_t i = 0; i < lenSize_; ++i) (*out_)[lenAt_ + i] = static_cast<uint8_t>(len >> (8 * (lenSize_ - 1 - i)));
    lenSize_ = 0;
    if (parent_) parent_->childOpen_ = false;
  }

 private:
  ByteWriter(std::vector<uint8_t>* out, bool* ok, ByteWriter* parent, size_t lenSize)
      : out_(out), ok_(ok), parent_(parent), lenAt_(out->size()), lenSize_(lenSize) {
    out_->insert(out_->end(), lenSize, 0);
  }
  ByteWriter child(size_t n) {
    assertWritable();
    childOpen_ = true;
    return ByteWriter(out_, ok_, this, n);
  }
  void put(uint64_t v, size_t n) {
    assertWritable();
    for (size_t i = 0; i < n; ++i) out_->push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
  }
  void assertWritable() const { assert(!childOpen_ && "write to a parent while a child is open"); }

  std::vector<uint8_t>* out_;
  bool okStorage_ = true;
  bool* ok_;
  ByteWriter* parent_ = nullptr;
  size_t lenAt_ = 0;
  size_t lenSize_ = 0;
  bool childOpen_ = false;
};

}  // namespace lantrel
