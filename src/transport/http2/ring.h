// Ring: a first-in, first-out queue in one growable array. Popping never
// frees and pushing allocates only when the queue is longer than ever
// before, so a connection's queues stop allocating once it is warm. An item
// type with a recycle() member keeps its buffers in the slot when popped,
// for the next item pushed there through emplace_back.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace lantrel::http2 {

template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return items_[head_]; }
  T& operator[](size_t i) { return items_[(head_ + i) & (items_.size() - 1)]; }

  void push_back(T v) { emplace_back() = std::move(v); }
  // emplace_back: the next slot, holding what its last item left there.
  T& emplace_back() {
    if (size_ == items_.size()) grow();
    ++size_;
    return items_[(head_ + size_ - 1) & (items_.size() - 1)];
  }
  void pop_front() {
    // Drop what the slot holds now (header fields, say), or recycle it.
    if constexpr (requires(T& t) { t.recycle(); })
      items_[head_].recycle();
    else
      items_[head_] = T{};
    head_ = (head_ + 1) & (items_.size() - 1);
    --size_;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }

 private:
  void grow() {
    // Small at first: most queues of an idle connection never held more
    // than a couple of items, and the storage stays for the connection's life.
    std::vector<T> bigger(items_.empty() ? 2 : items_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    items_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> items_;  // size a power of two
  size_t head_ = 0, size_ = 0;
};

}  // namespace lantrel::http2
