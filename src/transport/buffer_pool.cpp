#include "transport/buffer_pool.h"

#include <array>
#include <vector>

namespace lantrel {

namespace {

// pooledBlocksPerSize: free blocks kept per thread and size; enough for the
// connections and streams that are mid-request at once on a worker, small
// enough that a burst does not pin memory for good.
constexpr size_t pooledBlocksPerSize = 256;

// A list per block size, made on first use; the server uses four sizes.
struct Pool {
  struct List {
    size_t size = 0;
    std::vector<uint8_t*> free;
  };
  std::array<List, 6> lists;
  ~Pool() {
    for (auto& l : lists)
      for (auto* b : l.free) delete[] b;
  }
  List* forSize(size_t size) {
    for (auto& l : lists) {
      if (l.size == size) return &l;
      if (l.size == 0) {
        l.size = size;
        return &l;
      }
    }
    return nullptr;
  }
};

thread_local Pool pool;

}  // namespace

uint8_t* acquireBuffer(size_t size) {
  Pool::List* l = pool.forSize(size);
  if (!l || l->free.empty()) return new uint8_t[size];
  uint8_t* b = l->free.back();
  l->free.pop_back();
  return b;
}

void releaseBuffer(uint8_t* block, size_t size) {
  if (!block) return;
  Pool::List* l = pool.forSize(size);
  if (!l || l->free.size() >= pooledBlocksPerSize) {
    delete[] block;
    return;
  }
  if (l->free.capacity() == 0) l->free.reserve(pooledBlocksPerSize);
  l->free.push_back(block);
}

}  // namespace lantrel
