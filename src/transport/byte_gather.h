// ByteGather: bytes spread over several spans, read from the front, so a
// writer can hand over frame headers and body blocks where they lie
// instead of copying them into one buffer first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lantrel {

using ByteSpans = std::span<const std::span<const uint8_t>>;

// appendJoined: appends the pieces' concatenation to into.
inline void appendJoined(ByteSpans pieces, std::vector<uint8_t>& into) {
  for (const std::span<const uint8_t> p : pieces) into.insert(into.end(), p.begin(), p.end());
}

class ByteGather {
 public:
  explicit ByteGather(ByteSpans pieces) : pieces_(pieces) {
    for (const auto& p : pieces) left_ += p.size();
  }
  // ByteGather: the first `limit` bytes of lead followed by the pieces.
  ByteGather(std::span<const uint8_t> lead, ByteSpans pieces, size_t limit) : lead_(lead), pieces_(pieces) {
    left_ = lead.size();
    for (const auto& p : pieces) left_ += p.size();
    if (limit < left_) left_ = limit;
  }
  size_t size() const { return left_; }
  bool empty() const { return left_ == 0; }

  // take: appends the next n bytes (at most size()) to into as spans, and
  // moves past them.
  void take(size_t n, std::vector<std::span<const uint8_t>>& into) {
    left_ -= n;
    if (n > 0 && !lead_.empty()) {
      const size_t k = std::min(n, lead_.size());
      into.push_back(lead_.first(k));
      lead_ = lead_.subspan(k);
      n -= k;
    }
    while (n > 0) {
      const std::span<const uint8_t> p = pieces_[index_].subspan(offset_);
      if (p.size() > n) {
        into.push_back(p.first(n));
        offset_ += n;
        return;
      }
      if (!p.empty()) into.push_back(p);
      n -= p.size();
      ++index_;
      offset_ = 0;
    }
  }

 private:
  std::span<const uint8_t> lead_;
  ByteSpans pieces_;
  size_t index_ = 0;
  size_t offset_ = 0;
  size_t left_ = 0;
};

}  // namespace lantrel
